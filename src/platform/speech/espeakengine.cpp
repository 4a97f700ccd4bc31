#include "platform/speech/espeakengine.h"

#include "platform/earlystart.h"

#include "platform/diaglog.h"
#include "platform/speech/chime.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <espeak-ng/speak_lib.h>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {
constexpr int chunkMs = 50; // length of the sound buffers espeak-ng hands over

bool writeWav(const QString &path, const QByteArray &pcm, int sampleRate, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    auto u32 = [](quint32 v) {
        QByteArray b(4, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    auto u16 = [](quint16 v) {
        QByteArray b(2, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    QByteArray header;
    header += "RIFF" + u32(36 + quint32(pcm.size())) + "WAVE";
    header += "fmt " + u32(16) + u16(1) + u16(1) + u32(quint32(sampleRate)) + u32(quint32(sampleRate) * 2) +
              u16(2) + u16(16);
    header += "data" + u32(quint32(pcm.size()));
    QByteArray little = pcm;
    if constexpr (QSysInfo::ByteOrder == QSysInfo::BigEndian) {
        for (qsizetype i = 0; i + 1 < little.size(); i += 2)
            std::swap(little[i], little[i + 1]);
    }
    if (file.write(header) != header.size() || file.write(little) != little.size()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
} // namespace

// The one espeak-ng synthesis thread's worker. Every espeak-ng call happens on that thread.
class EspeakSynthesizer : public QObject
{
    Q_OBJECT
public:
    struct Job
    {
        quint64 id = 0;
        QByteArray text;            // UTF-8
        QByteArray voiceIdentifier; // empty: keep the current voice
        int rate = espeakRATE_NORMAL;
        int pitch = 50;
        int volume = 100;
        QString wavPath; // set: collect the samples and write them there instead of handing them over
        // Above 0: the speech ends with the last word that ends within this many samples.
        qint64 maxSamples = 0;
        QByteArray lead; // samples before the speech (the call chime), outside its time limit
    };

    // Results of initialize(), read by the UI thread after the blocking call returned.
    int sampleRate = 0;
    QString error;
    QList<EspeakEngine::Voice> voices;
    std::atomic<bool> stopping{false};

    // Called from any thread: the job's synthesis stops at its next sound buffer (or never starts).
    void cancel(quint64 job)
    {
        QMutexLocker lock(&m_cancelMutex);
        m_cancelled.insert(job);
    }
    bool isCancelled(quint64 job)
    {
        QMutexLocker lock(&m_cancelMutex);
        return m_cancelled.contains(job);
    }
    void forget(quint64 job)
    {
        QMutexLocker lock(&m_cancelMutex);
        m_cancelled.remove(job);
    }

    // espeak-ng is set up once per process and never taken down: espeak_Terminate after a second
    // espeak_Initialize deadlocks in espeak-ng 1.51. Later synthesis threads reuse the first set-up,
    // which may have run on a thread of its own (setUpInBackground()).
    struct SetUp
    {
        int sampleRate = 0;
        QString failure;
        QList<EspeakEngine::Voice> voices;
    };
    static const SetUp &setUpOnce()
    {
        // A second caller waits here until the first one's set-up is done.
        static const SetUp done = [] {
            SetUp s;
            setUp(&s.sampleRate, &s.failure, &s.voices);
            return s;
        }();
        return done;
    }

    void initialize()
    {
        const SetUp &done = setUpOnce();
        sampleRate = done.sampleRate;
        error = done.failure;
        voices = done.voices;
        initialized = done.failure.isEmpty();
    }

    static void setUp(int *sampleRate, QString *error, QList<EspeakEngine::Voice> *voices)
    {
        const int rate =
            espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, chunkMs, nullptr, espeakINITIALIZE_DONT_EXIT);
        if (rate <= 0) {
            *error = QStringLiteral("espeak-ng could not be initialised (no espeak-ng-data?)");
            return;
        }
        *sampleRate = rate;
        espeak_SetSynthCallback(&EspeakSynthesizer::callback);
        const espeak_VOICE **list = espeak_ListVoices(nullptr);
        for (int i = 0; list && list[i]; ++i) {
            const espeak_VOICE *v = list[i];
            EspeakEngine::Voice voice;
            voice.name = QString::fromUtf8(v->name ? v->name : "");
            voice.identifier = QString::fromUtf8(v->identifier ? v->identifier : "");
            if (voice.identifier.startsWith(QLatin1String("mb/")) ||
                voice.identifier.startsWith(QLatin1String("!v")))
                continue; // mbrola voices need the mbrola program; variants are not voices of their own
            // A list of (priority byte, NUL-terminated language), ended by a zero priority byte.
            for (const char *p = v->languages; p && *p;) {
                const int priority = static_cast<unsigned char>(*p);
                const char *language = p + 1;
                voice.languages.append({priority, QString::fromUtf8(language).toLower()});
                p = language + std::strlen(language) + 1;
            }
            voices->append(voice);
        }
        if (voices->isEmpty())
            *error = QStringLiteral("espeak-ng found no voices");
    }

    void synthesize(const Job &job)
    {
        QString failure;
        qint64 samples = 0;
        if (stopping || !initialized || isCancelled(job.id)) {
            forget(job.id);
            emit synthesized(job.id, 0, QStringLiteral("espeak-ng is shutting down"), -1);
            return;
        }
        if (!job.voiceIdentifier.isEmpty() && job.voiceIdentifier != m_voice) {
            if (espeak_SetVoiceByName(job.voiceIdentifier.constData()) != EE_OK) {
                emit synthesized(job.id, 0,
                                 QStringLiteral("espeak-ng cannot load the voice %1")
                                     .arg(QString::fromUtf8(job.voiceIdentifier)),
                                 -1);
                return;
            }
            m_voice = job.voiceIdentifier;
        }
        espeak_SetParameter(espeakRATE, job.rate, 0);
        espeak_SetParameter(espeakPITCH, job.pitch, 0);
        espeak_SetParameter(espeakVOLUME, job.volume, 0);

        m_job = &job;
        m_samples = 0;
        m_collected.clear();
        m_held.clear();
        m_heldFrom = 0;
        m_wordStart = 0;
        m_wordStartCharacters = 0;
        m_firstWordCharacters = 0;
        m_wordsStarted = 0;
        m_cutCharacters = -1;
        if (!job.lead.isEmpty()) {
            if (!job.wavPath.isEmpty())
                m_collected.append(job.lead);
            else
                emit chunk(job.id, job.lead);
        }
        s_active = this;
        const espeak_ERROR result = espeak_Synth(job.text.constData(), size_t(job.text.size()) + 1, 0,
                                                 POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
        s_active = nullptr;
        const bool cut = m_cutCharacters >= 0;
        if (!cut)
            handOver(m_samples); // the rest of the last word
        m_job = nullptr;
        samples = m_heldFrom + job.lead.size() / 2;
        // A cut aborts the synthesis on purpose: espeak-ng then reports an error of its own.
        if (result != EE_OK && !cut)
            failure = QStringLiteral("espeak-ng could not synthesize the text (error %1)").arg(int(result));
        else if (stopping || isCancelled(job.id))
            failure = QStringLiteral("espeak-ng is shutting down");
        else if (!job.wavPath.isEmpty())
            writeWav(job.wavPath, m_collected, sampleRate, &failure);
        m_collected.clear();
        m_held.clear();
        forget(job.id);
        emit synthesized(job.id, samples, failure, m_cutCharacters);
    }

signals:
    void chunk(quint64 job, const QByteArray &pcm);
    // cutCharacters: the characters spoken when the time limit cut the text, else -1.
    void synthesized(quint64 job, qint64 samples, const QString &error, qint64 cutCharacters);

private:
    static int callback(short *wav, int count, espeak_EVENT *events)
    {
        EspeakSynthesizer *self = s_active;
        if (!self || self->stopping || self->isCancelled(self->m_job->id))
            return 1; // abort the synthesis
        return self->take(wav, count, events) ? 0 : 1;
    }

    // One sound buffer of the current job and the events in it. Without a time limit the samples
    // are handed over at once. With one they are held back until the word they belong to is known
    // to end within the limit (the next word starts in time); the first word that does not ends the
    // speech where it begins. Returns false when the synthesis is to stop there.
    bool take(short *wav, int count, espeak_EVENT *events)
    {
        const Job &job = *m_job;
        const qint64 limit = job.maxSamples;
        bool overLimit = false;
        if (limit > 0) {
            for (espeak_EVENT *e = events; e && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
                if (e->type != espeakEVENT_WORD)
                    continue;
                const qint64 at = qint64(e->audio_position) * sampleRate / 1000;
                if (at > limit) {
                    overLimit = true;
                    break;
                }
                if (m_wordsStarted++ == 0)
                    m_firstWordCharacters = e->text_position - 1 + e->length;
                m_wordStart = at;
                m_wordStartCharacters = e->text_position - 1;
            }
        }
        if (wav && count > 0) {
            const QByteArray pcm(reinterpret_cast<const char *>(wav), qsizetype(count) * 2);
            m_samples += count;
            m_held.append(pcm);
        }
        if (limit <= 0) {
            handOver(m_samples);
            return true;
        }
        if (overLimit || m_samples > limit) {
            if (m_wordsStarted > 1) {
                // Up to the start of the word that does not fit: every word before it is whole.
                handOver(m_wordStart);
                m_cutCharacters = m_wordStartCharacters;
            } else {
                // Not even the first word fits: it is cut inside, at the limit.
                handOver(limit);
                m_cutCharacters = m_firstWordCharacters;
            }
            return false;
        }
        handOver(m_wordStart);
        return true;
    }

    // Hands the held samples before sample `upTo` (counted from the start of the job) over.
    void handOver(qint64 upTo)
    {
        const qint64 bytes = std::min<qint64>(upTo - m_heldFrom, m_held.size() / 2) * 2;
        if (bytes <= 0)
            return;
        const QByteArray pcm = m_held.left(bytes);
        m_held.remove(0, bytes);
        m_heldFrom += bytes / 2;
        if (!m_job->wavPath.isEmpty())
            m_collected.append(pcm);
        else
            emit chunk(m_job->id, pcm);
    }

    static inline thread_local EspeakSynthesizer *s_active = nullptr;
    bool initialized = false;
    QByteArray m_voice;
    const Job *m_job = nullptr;
    qint64 m_samples = 0;
    QByteArray m_collected;
    QByteArray m_held;                // samples not handed over yet
    qint64 m_heldFrom = 0;            // the first of them, counted from the start of the job
    qint64 m_wordStart = 0;           // where the last word that starts within the limit starts
    qint64 m_wordStartCharacters = 0; // the characters of the text before that word
    qint64 m_firstWordCharacters = 0; // the characters of the text up to the end of its first word
    int m_wordsStarted = 0;
    qint64 m_cutCharacters = -1; // the characters spoken when the limit cut the text
    QMutex m_cancelMutex;
    QSet<quint64> m_cancelled;
};

namespace {
// The set-up begun by setUpInBackground().
EarlyStart &earlySetUp()
{
    static EarlyStart early;
    return early;
}
} // namespace

// The process-wide espeak-ng: its thread and worker, shared by every EspeakEngine alive.
class EspeakService
{
public:
    static std::shared_ptr<EspeakService> shared()
    {
        static QMutex mutex;
        static std::weak_ptr<EspeakService> current;
        QMutexLocker lock(&mutex);
        std::shared_ptr<EspeakService> service = current.lock();
        if (!service) {
            service = std::make_shared<EspeakService>();
            current = service;
        }
        return service;
    }

    EspeakService()
    {
        m_thread.setObjectName(QStringLiteral("espeak-ng"));
        synthesizer = new EspeakSynthesizer;
        synthesizer->moveToThread(&m_thread);
        m_thread.start();
        EspeakSynthesizer *worker = synthesizer;
        QMetaObject::invokeMethod(
            worker, [worker] { worker->initialize(); }, Qt::BlockingQueuedConnection);
        // The set-up is done: a thread that did it early goes.
        earlySetUp().finish();
        if (!worker->error.isEmpty())
            qCWarning(lcSpeech).noquote() << "speech:" << worker->error;
        else
            qCInfo(lcSpeech).noquote() << "speech: espeak-ng ready," << worker->voices.size() << "voices,"
                                       << worker->sampleRate << "Hz";
    }

    ~EspeakService()
    {
        EspeakSynthesizer *worker = synthesizer;
        worker->stopping = true;
        m_thread.quit();
        m_thread.wait();
        delete worker;
    }

    quint64 nextJobId() { return ++m_lastJob; }

    void post(EspeakSynthesizer::Job job)
    {
        EspeakSynthesizer *worker = synthesizer;
        QMetaObject::invokeMethod(
            worker, [worker, job = std::move(job)] { worker->synthesize(job); }, Qt::QueuedConnection);
    }

    EspeakSynthesizer *synthesizer = nullptr;

private:
    QThread m_thread;
    std::atomic<quint64> m_lastJob{0};
};

void EspeakEngine::setUpInBackground()
{
    earlySetUp().start([] { EspeakSynthesizer::setUpOnce(); });
}

namespace {
EspeakSynthesizer::Job makeJob(quint64 id, const QString &text, const EspeakEngine::Voice *voice,
                               const SpeechSettings &settings, qint64 maxSamples = 0, QByteArray lead = {})
{
    EspeakSynthesizer::Job job;
    job.id = id;
    job.text = text.toUtf8();
    job.voiceIdentifier = voice ? voice->identifier.toUtf8() : QByteArray();
    job.rate = EspeakEngine::espeakRate(settings.rate);
    job.pitch = EspeakEngine::espeakPitch(settings.pitch);
    job.volume = EspeakEngine::espeakVolume(settings.volume);
    job.maxSamples = maxSamples;
    job.lead = std::move(lead);
    return job;
}
} // namespace

EspeakEngine::EspeakEngine(PcmPlayer::Output output, QObject *parent)
    : QueuedSpeechEngine(parent), m_service(EspeakService::shared())
{
    EspeakSynthesizer *worker = m_service->synthesizer;
    if (!worker->error.isEmpty()) {
        setUnavailable(worker->error);
        return;
    }
    m_player = new PcmPlayer(worker->sampleRate, output, this);
    connect(m_player, &PcmPlayer::drained, this, &EspeakEngine::onDrained);
    connect(worker, &EspeakSynthesizer::chunk, this, &EspeakEngine::onChunk, Qt::QueuedConnection);
    connect(worker, &EspeakSynthesizer::synthesized, this, &EspeakEngine::onSynthesized,
            Qt::QueuedConnection);
}

double EspeakEngine::estimatedCharactersPerSecond(double rate) const
{
    // About a word of six characters for every 12 / 60 s at the words a minute: espeak-ng's pauses
    // between clauses make its speech a little slower than its rate.
    return espeakRate(rate) / 12.0;
}

EspeakEngine::~EspeakEngine()
{
    if (m_synthesizing)
        m_service->synthesizer->cancel(m_currentJob);
    abandonAll(QStringLiteral("the speech engine was shut down"));
    if (m_player)
        m_player->abort();
}

int EspeakEngine::sampleRate() const
{
    return m_service->synthesizer->sampleRate;
}

bool EspeakEngine::isSilentOutput() const
{
    return !m_player || m_player->isSilent();
}

QList<EspeakEngine::Voice> EspeakEngine::voices() const
{
    return m_service->synthesizer->voices;
}

QString EspeakEngine::voiceFor(const QString &languageTag) const
{
    const QList<Voice> &all = m_service->synthesizer->voices;
    const Voice *voice = chooseVoice(all, languageTag);
    return voice ? voice->name : QString();
}

QueuedSpeechEngine::VoiceChoice EspeakEngine::voiceChoice(const QString &languageTag) const
{
    const Voice *voice = chooseVoice(m_service->synthesizer->voices, languageTag);
    if (!voice)
        return {};
    // The language the voice puts first (the lowest priority number).
    QString language;
    int priority = INT_MAX;
    for (const auto &[p, l] : voice->languages)
        if (p < priority) {
            priority = p;
            language = l;
        }
    return {voice->name, language};
}

QString EspeakEngine::defaultVoiceName() const
{
    return voiceFor(QString());
}

void EspeakEngine::beginUtterance(UtteranceRecord &utterance)
{
    const QList<Voice> &all = m_service->synthesizer->voices;
    const Voice *voice = chooseVoice(all, utterance.languageTag);
    utterance.voiceName = voice ? voice->name : QString();
    utterance.sampleRate = sampleRate();
    m_lastVoiceName = utterance.voiceName;

    static QSet<QString> reported;
    const QString tag = normalizedTag(utterance.languageTag);
    if (voice && !tag.isEmpty() && voice->name == defaultVoiceName() &&
        tag.section(QLatin1Char('-'), 0, 0) != QLatin1String("en") && !reported.contains(tag)) {
        reported.insert(tag);
        qCWarning(lcSpeech).noquote() << "speech: no espeak-ng voice for" << utterance.languageTag
                                      << "- the default voice" << voice->name << "speaks it";
    }

    const qint64 maxSamples = qint64(std::max(0.1, limits().maxUtteranceSeconds) * sampleRate());
    const EspeakSynthesizer::Job job =
        makeJob(m_service->nextJobId(), utterance.text, voice, utterance.settings, maxSamples,
                utterance.chime ? chime::pcm(sampleRate(), utterance.settings.volume) : QByteArray());
    utterance.chimeSamples = job.lead.size() / 2;
    m_currentJob = job.id;
    m_synthesizing = true;
    m_player->begin();
    m_service->post(job);
}

double EspeakEngine::chimeSeconds() const
{
    return double(chime::samplesOf(chime::kFirstSeconds, sampleRate()) +
                  chime::samplesOf(chime::kSecondSeconds, sampleRate()) +
                  chime::samplesOf(chime::kGapSeconds, sampleRate())) /
           std::max(1, sampleRate());
}

void EspeakEngine::onChunk(quint64 job, const QByteArray &pcm)
{
    UtteranceRecord *utterance = currentUtterance();
    if (job != m_currentJob || !utterance)
        return;
    utterance->samples += pcm.size() / 2;
    m_player->append(pcm);
    markUtteranceStarted();
}

void EspeakEngine::onSynthesized(quint64 job, qint64 samples, const QString &error, qint64 cutCharacters)
{
    Q_UNUSED(samples) // the player counts what it was handed, chunk by chunk
    UtteranceRecord *utterance = currentUtterance();
    if (job != m_currentJob || !utterance)
        return;
    m_synthesizing = false;
    if (!error.isEmpty()) {
        m_currentJob = 0;
        m_player->abort();
        finishUtterance(error);
        return;
    }
    if (cutCharacters >= 0)
        cutCurrentText(cutCharacters);
    reportCut(*utterance);
    // Every sample has been handed over (the chunks came before this answer): its length is known.
    utterance->expectedSeconds = utterance->durationSeconds();
    m_player->finish();
}

void EspeakEngine::onDrained()
{
    m_currentJob = 0;
    if (UtteranceRecord *utterance = currentUtterance())
        utterance->silent = m_player->utteranceSilent();
    finishUtterance();
}

QCoro::Task<qint64> EspeakEngine::synthesizeToWav(QString text, QString languageTag, QString path, bool chime)
{
    if (!unavailableReason().isEmpty()) {
        co_await speech::answerOnNextTurn(unavailableReason());
        co_return 0;
    }
    const QList<Voice> &all = m_service->synthesizer->voices;
    EspeakSynthesizer::Job job =
        makeJob(m_service->nextJobId(), text, chooseVoice(all, languageTag), settings(), 0,
                chime ? chime::pcm(sampleRate(), settings().volume) : QByteArray());
    job.wavPath = path;
    auto completion = std::make_shared<SpeechCompletion>();
    auto samples = std::make_shared<qint64>(0);
    auto connection = std::make_shared<QMetaObject::Connection>();
    SpeechCompletion *done = completion.get();
    const quint64 id = job.id;
    auto onSynthesized = [id, done, samples, connection](quint64 finished, qint64 count, const QString &error,
                                                         qint64) {
        if (finished != id)
            return;
        *samples = count;
        QObject::disconnect(*connection);
        done->finishLater(error.toStdString());
    };
    *connection = connect(m_service->synthesizer, &EspeakSynthesizer::synthesized, done, onSynthesized,
                          Qt::QueuedConnection);
    // The service outlives this task's wait even if the engine goes: the task keeps it.
    std::shared_ptr<EspeakService> service = m_service;
    service->post(std::move(job));
    co_await speech::awaitCompletion(completion);
    co_return *samples;
}

#include "espeakengine.moc"
