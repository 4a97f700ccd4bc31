#include "platform/speech/pcmoutput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>

#if defined(QD_WITH_PULSE) || defined(QD_WITH_ALSA)
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#endif
#ifdef QD_WITH_PULSE
#include <pulse/error.h>
#include <pulse/simple.h>
#endif
#ifdef QD_WITH_ALSA
#include <alsa/asoundlib.h>
#endif

namespace {

constexpr int bytesPerSample = 2;

// Qt Multimedia: a new QAudioSink on the default output of the moment at each open, fed as the
// samples arrive (push mode).
class QtPcmOutput final : public PcmOutput
{
public:
    explicit QtPcmOutput(QObject *parent) : PcmOutput(parent)
    {
        m_feedTimer.setInterval(10);
        connect(&m_feedTimer, &QTimer::timeout, this, &QtPcmOutput::feed);
    }
    ~QtPcmOutput() override { close(); }

    void open(int sampleRate) override
    {
        close();
        QAudioFormat format;
        format.setSampleRate(sampleRate);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull())
            return failLater(QStringLiteral("no audio output on this machine"));
        if (!device.isFormatSupported(format))
            return failLater(QStringLiteral("the audio output %1 does not take 16-bit mono at %2 Hz")
                                 .arg(device.description())
                                 .arg(sampleRate));
        m_sink = new QAudioSink(device, format); // no parent: it goes by deleteLater() only
        connect(m_sink, &QAudioSink::stateChanged, this, &QtPcmOutput::onState);
        m_io = m_sink->start();
        if (!m_io || m_sink->error() == QAudio::OpenError || m_sink->error() == QAudio::FatalError)
            return failLater(
                QStringLiteral("the audio output %1 cannot be opened").arg(device.description()));
        const QString name = device.description();
        later([this, name] { emit opened(name); });
        m_feedTimer.start();
    }
    void write(const QByteArray &pcm) override
    {
        if (!m_sink)
            return;
        m_buffer.append(pcm);
        feed();
    }
    void drain() override
    {
        if (!m_sink)
            return;
        m_draining = true;
        feed();
        if (m_buffer.isEmpty() && m_sink->state() == QAudio::IdleState)
            finishLater();
    }
    void close() override
    {
        ++m_generation; // no answer of what was open comes after this
        m_feedTimer.stop();
        m_buffer.clear();
        m_draining = false;
        m_io = nullptr;
        if (QAudioSink *sink = m_sink) {
            m_sink = nullptr;
            sink->disconnect(this);
            sink->stop();
            sink->deleteLater(); // with it go the answers still queued on it
        }
    }

private:
    // Runs answer on a later turn of the event loop, unless a close() comes first.
    template <typename Answer> void later(Answer answer)
    {
        const quint64 generation = m_generation;
        QTimer::singleShot(0, this, [this, generation, answer] {
            if (generation == m_generation)
                answer();
        });
    }
    void failLater(const QString &why)
    {
        close();
        later([this, why] { emit failed(why); });
    }
    void finishLater()
    {
        m_draining = false;
        later([this] { emit drained(); });
    }
    void feed()
    {
        if (!m_sink || !m_io)
            return;
        while (!m_buffer.isEmpty()) {
            qsizetype room = m_sink->bytesFree();
            room -= room % bytesPerSample;
            if (room <= 0)
                break;
            const qint64 written = m_io->write(m_buffer.constData(), qMin<qsizetype>(room, m_buffer.size()));
            if (written <= 0)
                break;
            m_buffer.remove(0, written);
        }
    }
    void onState()
    {
        if (!m_sink)
            return;
        const QAudio::Error error = m_sink->error();
        if (m_sink->state() == QAudio::StoppedState &&
            (error == QAudio::OpenError || error == QAudio::IOError || error == QAudio::FatalError)) {
            failLater(QStringLiteral("the audio output stopped (error %1)").arg(int(error)));
            return;
        }
        if (m_sink->state() == QAudio::IdleState && m_draining && m_buffer.isEmpty())
            finishLater();
    }

    QAudioSink *m_sink = nullptr;
    QPointer<QIODevice> m_io;
    quint64 m_generation = 0;
    QByteArray m_buffer;
    bool m_draining = false;
    QTimer m_feedTimer;
};

#if defined(QD_WITH_PULSE) || defined(QD_WITH_ALSA)

#ifdef QD_WITH_ALSA
void ignoreAlsaError(const char *, int, const char *, int, const char *, ...) {}
#endif

// One connection to the sound: the PulseAudio service (PulseAudio itself, or PipeWire's), else
// ALSA's default device. Blocking calls, made on the output's own thread only.
class BlockingDevice
{
public:
    ~BlockingDevice() { close(false); }

    // Opens the first output that takes the format; false with why when there is none.
    bool open(int sampleRate, QString *name, QString *why)
    {
        close(false);
        QStringList reasons;
#ifdef QD_WITH_PULSE
        pa_sample_spec sample{};
        sample.format = PA_SAMPLE_S16NE;
        sample.rate = uint32_t(sampleRate);
        sample.channels = 1;
        // A short buffer: an utterance cut off stops within about a tenth of a second.
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(sampleRate / 10 * bytesPerSample);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        int error = 0;
        m_pulse = pa_simple_new(nullptr, "queue-display", PA_STREAM_PLAYBACK, nullptr, "speech", &sample,
                                nullptr, &attr, &error);
        if (m_pulse) {
            *name = QStringLiteral("PulseAudio");
            return true;
        }
        reasons << QStringLiteral("PulseAudio: %1").arg(QString::fromUtf8(pa_strerror(error)));
#endif
#ifdef QD_WITH_ALSA
        // ALSA writes every failed open to standard error itself; the reason is in why instead.
        static const bool quiet = (snd_lib_error_set_handler(&ignoreAlsaError), true);
        Q_UNUSED(quiet)
        int result = snd_pcm_open(&m_alsa, "default", SND_PCM_STREAM_PLAYBACK, 0);
        if (result >= 0)
            result = snd_pcm_set_params(m_alsa, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                                        unsigned(sampleRate), 1, 100'000);
        if (result >= 0) {
            *name = QStringLiteral("ALSA default");
            return true;
        }
        if (m_alsa) {
            snd_pcm_close(m_alsa);
            m_alsa = nullptr;
        }
        reasons << QStringLiteral("ALSA: %1").arg(QString::fromUtf8(snd_strerror(result)));
#endif
        *why = QStringLiteral("no audio output (%1)").arg(reasons.join(QStringLiteral("; ")));
        return false;
    }
    bool isOpen() const
    {
        return m_pulse || m_alsa;
    }

    // Plays bytes (blocks while the output's buffer is full); false with why when the output broke.
    bool write(const char *data, size_t bytes, QString *why)
    {
#ifdef QD_WITH_PULSE
        if (m_pulse) {
            int error = 0;
            if (pa_simple_write(m_pulse, data, bytes, &error) < 0) {
                *why = QStringLiteral("the audio output stopped (PulseAudio: %1)")
                           .arg(QString::fromUtf8(pa_strerror(error)));
                return false;
            }
            return true;
        }
#endif
#ifdef QD_WITH_ALSA
        if (m_alsa) {
            snd_pcm_uframes_t frames = bytes / bytesPerSample;
            while (frames > 0) {
                snd_pcm_sframes_t done = snd_pcm_writei(m_alsa, data, frames);
                if (done < 0)
                    done = snd_pcm_recover(m_alsa, int(done), 1);
                if (done < 0) {
                    *why = QStringLiteral("the audio output stopped (ALSA: %1)")
                               .arg(QString::fromUtf8(snd_strerror(int(done))));
                    return false;
                }
                data += done * bytesPerSample;
                frames -= snd_pcm_uframes_t(done);
            }
            return true;
        }
#endif
        Q_UNUSED(data)
        Q_UNUSED(bytes)
        *why = QStringLiteral("the audio output is closed");
        return false;
    }
    // Waits until what was written has been played, then closes.
    bool drainAndClose(QString *why)
    {
        bool ok = true;
#ifdef QD_WITH_PULSE
        if (m_pulse) {
            int error = 0;
            if (pa_simple_drain(m_pulse, &error) < 0) {
                *why = QStringLiteral("the audio output stopped (PulseAudio: %1)")
                           .arg(QString::fromUtf8(pa_strerror(error)));
                ok = false;
            }
        }
#endif
#ifdef QD_WITH_ALSA
        if (m_alsa) {
            const int result = snd_pcm_drain(m_alsa);
            if (result < 0) {
                *why = QStringLiteral("the audio output stopped (ALSA: %1)")
                           .arg(QString::fromUtf8(snd_strerror(result)));
                ok = false;
            }
        }
#endif
        close(false);
        return ok;
    }
    // Closes, dropping what is not played yet when flush.
    void close(bool flush)
    {
#ifdef QD_WITH_PULSE
        if (m_pulse) {
            if (flush)
                pa_simple_flush(m_pulse, nullptr);
            pa_simple_free(m_pulse);
            m_pulse = nullptr;
        }
#endif
#ifdef QD_WITH_ALSA
        if (m_alsa) {
            if (flush)
                snd_pcm_drop(m_alsa);
            snd_pcm_close(m_alsa);
            m_alsa = nullptr;
        }
#endif
        Q_UNUSED(flush)
    }

private:
#ifdef QD_WITH_PULSE
    pa_simple *m_pulse = nullptr;
#else
    void *m_pulse = nullptr;
#endif
#ifdef QD_WITH_ALSA
    snd_pcm_t *m_alsa = nullptr;
#else
    void *m_alsa = nullptr;
#endif
};

// The system's output on Linux, driven on a thread of its own (its calls block while the sound
// plays). Each utterance is one generation: what an earlier one left in the line is skipped, and its
// answers are dropped.
class ThreadedPcmOutput final : public PcmOutput
{
public:
    explicit ThreadedPcmOutput(QObject *parent) : PcmOutput(parent)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~ThreadedPcmOutput() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
            m_wanted = 0;
            m_commands.clear();
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void open(int sampleRate) override
    {
        const quint64 generation = ++m_lastGeneration;
        post({Command::Open, generation, {}, sampleRate}, generation);
    }
    void write(const QByteArray &pcm) override { post({Command::Write, m_lastGeneration, pcm, 0}); }
    void drain() override { post({Command::Drain, m_lastGeneration, {}, 0}); }
    void close() override { post({Command::Close, m_lastGeneration, {}, 0}, 0); }

private:
    struct Command
    {
        enum Kind { Open, Write, Drain, Close } kind;
        quint64 generation;
        QByteArray pcm;
        int sampleRate;
    };

    // wanted: the generation whose work is wanted from now on (kept as it is when negative).
    void post(Command command, qint64 wanted = -1)
    {
        {
            std::lock_guard lock(m_mutex);
            if (wanted >= 0)
                m_wanted = quint64(wanted);
            m_commands.push_back(std::move(command));
        }
        m_wake.notify_one();
    }

    void answer(quint64 generation, int kind, const QString &text)
    {
        QPointer<ThreadedPcmOutput> self(this);
        QMetaObject::invokeMethod(
            this,
            [self, generation, kind, text] {
                if (!self || generation != self->m_lastGeneration || self->m_wanted != generation)
                    return;
                if (kind == 0)
                    emit self->opened(text);
                else if (kind == 1)
                    emit self->failed(text);
                else
                    emit self->drained();
            },
            Qt::QueuedConnection);
    }

    void run()
    {
        BlockingDevice device;
        quint64 failedGeneration = 0; // the generation whose output broke: the rest of it is skipped
        for (;;) {
            Command command;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_quit || !m_commands.empty(); });
                if (m_quit)
                    return;
                command = std::move(m_commands.front());
                m_commands.pop_front();
            }
            const bool wanted = command.generation == m_wanted.load();
            switch (command.kind) {
            case Command::Open: {
                device.close(true);
                if (!wanted)
                    break;
                QString name;
                QString why;
                if (device.open(command.sampleRate, &name, &why)) {
                    answer(command.generation, 0, name);
                } else {
                    failedGeneration = command.generation;
                    answer(command.generation, 1, why);
                }
                break;
            }
            case Command::Write: {
                if (!wanted || failedGeneration == command.generation || !device.isOpen())
                    break;
                // In pieces of about 50 ms, so that a close() waits no longer than one of them.
                const qsizetype piece = qsizetype(2205) * bytesPerSample;
                for (qsizetype at = 0; at < command.pcm.size(); at += piece) {
                    if (command.generation != m_wanted.load())
                        break;
                    QString why;
                    const size_t bytes = size_t(qMin(piece, command.pcm.size() - at));
                    if (!device.write(command.pcm.constData() + at, bytes, &why)) {
                        device.close(false);
                        failedGeneration = command.generation;
                        answer(command.generation, 1, why);
                        break;
                    }
                }
                break;
            }
            case Command::Drain: {
                if (!wanted || failedGeneration == command.generation || !device.isOpen())
                    break;
                QString why;
                if (device.drainAndClose(&why)) {
                    answer(command.generation, 2, {});
                } else {
                    failedGeneration = command.generation;
                    answer(command.generation, 1, why);
                }
                break;
            }
            case Command::Close:
                device.close(true);
                break;
            }
        }
    }

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Command> m_commands;
    bool m_quit = false;
    std::atomic<quint64> m_wanted{0};
    quint64 m_lastGeneration = 0; // UI thread only
};

#endif

} // namespace

std::unique_ptr<PcmOutput> PcmOutput::makeQtOutput(QObject *parent)
{
    return std::make_unique<QtPcmOutput>(parent);
}

std::unique_ptr<PcmOutput> PcmOutput::makeSystemOutput(QObject *parent)
{
#if defined(QD_WITH_PULSE) || defined(QD_WITH_ALSA)
    // Qt Multimedia 6.4 on Linux connects to PulseAudio once per process and never again: a sound
    // server that starts after the display, or restarts, is never used. This output connects at
    // every utterance.
    return std::make_unique<ThreadedPcmOutput>(parent);
#else
    return makeQtOutput(parent);
#endif
}
