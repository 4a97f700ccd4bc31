/*
 * Queues PCM for an audio sink and works out when an utterance has ended, by the sink's report or,
 * when silent, by a clock. Samples go from append() into m_buffer, and feed() moves them on as the
 * sink has room, called directly and by a 10 ms timer. After finish(), the end comes through
 * done() from the sink going idle, the watchdog or the silent timer. m_active gates these paths,
 * so one utterance ends once. Everything relies on begin() coming first: append() and finish() do
 * nothing without it.
 */
#include "platform/speech/pcmplayer.h"

#include "platform/diaglog.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>
#include <cmath>

namespace {
constexpr int bytesPerSample = 2;
constexpr int feedIntervalMs = 10;
// How long after its expected end the sink may take to report an utterance as played.
constexpr int sinkEndGraceMs = 2000;

QAudioFormat pcmFormat(int sampleRate)
{
    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}
} // namespace

// A rate of zero or less becomes 22050, which keeps the later divisions by m_sampleRate defined.
PcmPlayer::PcmPlayer(int sampleRate, Output output, QObject *parent)
    : QObject(parent), m_sampleRate(sampleRate > 0 ? sampleRate : 22050)
{
    m_feedTimer.setInterval(feedIntervalMs);
    connect(&m_feedTimer, &QTimer::timeout, this, &PcmPlayer::feed);
    m_endTimer.setSingleShot(true);
    m_endTimer.setTimerType(Qt::PreciseTimer);

    if (output == Output::Silent) {
        m_silent = true;
        return;
    }
    if (QMediaDevices::audioOutputs().isEmpty()) {
        goSilent(QStringLiteral("no audio output on this machine"));
        return;
    }
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (!device.isFormatSupported(pcmFormat(m_sampleRate))) {
        goSilent(QStringLiteral("the audio output %1 does not take 16-bit mono at %2 Hz")
                     .arg(device.description())
                     .arg(m_sampleRate));
        return;
    }
    m_sink = new QAudioSink(device, pcmFormat(m_sampleRate), this);
    connect(m_sink, &QAudioSink::stateChanged, this, &PcmPlayer::onSinkState);
}

PcmPlayer::~PcmPlayer()
{
    if (m_sink)
        m_sink->stop();
}

// Lasts for the life of the object, since nothing resets m_silent. The sink is disconnected before
// stop() so that its state change does not come back here, and deleted later because this can run
// inside the sink's own signal.
void PcmPlayer::goSilent(const QString &why)
{
    qCInfo(lcSpeech).noquote() << "speech audio:" << why << "- speech plays silently, with its real duration";
    m_silent = true;
    m_feedTimer.stop();
    m_endTimer.stop();
    if (m_sink) {
        QAudioSink *sink = m_sink;
        m_sink = nullptr;
        m_io = nullptr;
        sink->disconnect(this);
        sink->stop();
        sink->deleteLater();
    }
    m_buffer.clear();
    if (m_active) {
        // The sound of this utterance starts over, silently: its end stays no earlier than real playback.
        m_clock.start();
        if (m_finished)
            armSilentEnd();
    }
}

void PcmPlayer::begin()
{
    abort();
    m_active = true;
    m_finished = false;
    m_samples = 0;
    m_buffer.clear();
    // The clock starts with the first samples, so time spent waiting for synthesis does not count
    // as playback.
    m_clock.invalidate();
}

void PcmPlayer::openSink()
{
    m_io = m_sink->start();
    if (!m_io || m_sink->error() == QAudio::OpenError || m_sink->error() == QAudio::FatalError) {
        goSilent(QStringLiteral("the audio output cannot be opened"));
        return;
    }
    m_feedTimer.start();
}

void PcmPlayer::append(const QByteArray &pcm)
{
    if (!m_active || m_finished || pcm.isEmpty())
        return;
    if (!m_clock.isValid())
        m_clock.start();
    // Counted before the silent return, because silent playback takes its duration from this
    // number.
    m_samples += pcm.size() / bytesPerSample;
    if (m_silent)
        return;
    m_buffer.append(pcm);
    if (!m_io)
        openSink();
    feed();
}

void PcmPlayer::finish()
{
    if (!m_active || m_finished)
        return;
    m_finished = true;
    if (!m_clock.isValid())
        m_clock.start();
    // Without samples the sink was never opened and would report nothing, so the timer ends the
    // utterance.
    if (m_silent || m_samples == 0) {
        armSilentEnd();
        return;
    }
    feed();
    armWatchdog();
    // The sink may have gone idle already, waiting for samples that no longer come.
    if (m_sink && m_buffer.isEmpty() && m_sink->state() == QAudio::IdleState)
        done();
}

void PcmPlayer::abort()
{
    // Cleared before the sink stops, so a state change raised by stop() cannot reach done().
    m_active = false;
    m_finished = false;
    m_feedTimer.stop();
    m_endTimer.stop();
    m_endTimer.disconnect();
    m_buffer.clear();
    if (m_sink && m_io) {
        m_sink->stop();
        m_io = nullptr;
    }
}

void PcmPlayer::feed()
{
    if (!m_sink || !m_io)
        return;
    while (!m_buffer.isEmpty()) {
        qsizetype room = m_sink->bytesFree();
        // Only whole samples are written: 7 free bytes become 6. What does not fit waits for the
        // next tick.
        room -= room % bytesPerSample;
        if (room <= 0)
            break;
        const qint64 written = m_io->write(m_buffer.constData(), qMin<qsizetype>(room, m_buffer.size()));
        if (written <= 0)
            break;
        m_buffer.remove(0, written);
    }
}

void PcmPlayer::onSinkState()
{
    if (!m_sink)
        return;
    const QAudio::State state = m_sink->state();
    const QAudio::Error error = m_sink->error();
    if (state == QAudio::StoppedState &&
        (error == QAudio::OpenError || error == QAudio::IOError || error == QAudio::FatalError)) {
        goSilent(QStringLiteral("the audio output stopped (error %1)").arg(int(error)));
        return;
    }
    // Idle before finish() only means that the sink ran out of samples while more may come.
    if (state == QAudio::IdleState && m_active && m_finished && m_buffer.isEmpty())
        done();
}

// Re-arms itself until the clock has passed the duration, so an early timeout cannot end the
// speech early. 22050 samples at 22050 Hz last 1 s; with 400 ms elapsed, it waits 600 ms.
void PcmPlayer::armSilentEnd()
{
    m_endTimer.stop();
    // Both kinds of end share this timer, so the old handler must go or it would fire as well.
    m_endTimer.disconnect();
    const qint64 durationNs = m_samples * 1'000'000'000LL / m_sampleRate;
    const qint64 remainingNs = durationNs - m_clock.nsecsElapsed();
    if (remainingNs <= 0) {
        // Still answered on a later turn of the event loop.
        connect(&m_endTimer, &QTimer::timeout, this, &PcmPlayer::done);
        m_endTimer.start(0);
        return;
    }
    connect(&m_endTimer, &QTimer::timeout, this, &PcmPlayer::armSilentEnd);
    m_endTimer.start(int(std::ceil(double(remainingNs) / 1e6)));
}

void PcmPlayer::armWatchdog()
{
    m_endTimer.stop();
    m_endTimer.disconnect();
    const qint64 durationMs = m_samples * 1000 / m_sampleRate;
    const qint64 remainingMs = qMax<qint64>(0, durationMs - m_clock.elapsed());
    connect(&m_endTimer, &QTimer::timeout, this, [this] {
        qCWarning(lcSpeech)
            << "speech audio: the output did not report the end of the utterance; treated as ended";
        done();
    });
    // For 44100 samples at 22050 Hz with 500 ms elapsed, this is 1500 + 2000 = 3500 ms.
    m_endTimer.start(int(remainingMs + sinkEndGraceMs));
}

void PcmPlayer::done()
{
    if (!m_active)
        return;
    m_active = false;
    m_finished = false;
    m_feedTimer.stop();
    m_endTimer.stop();
    m_endTimer.disconnect();
    if (m_sink && m_io) {
        m_sink->stop();
        m_io = nullptr;
    }
    // Emitted last, with the state already reset, so a slot may call begin() straight away.
    emit drained();
}
