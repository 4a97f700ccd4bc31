#include "platform/speech/qttexttospeechengine.h"

#include "platform/diaglog.h"

#include <QAudioDevice>
#include <QCoroSignal>
#include <QMediaDevices>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTextToSpeech>
#include <algorithm>
#include <cmath>

namespace {

double finiteOr(double value, double fallback)
{
    return std::isfinite(value) ? value : fallback;
}

// The speed the display's rate asks for: 0.5 normal (x1), 0 half as fast, 1 twice as fast.
double speedFactor(double rate)
{
    return std::pow(2.0, (std::clamp(finiteOr(rate, 0.5), 0.0, 1.0) - 0.5) * 2.0);
}

struct ParsedTag
{
    QLocale locale;
    bool hasRegion = false;
};

// Parses "en-IN", "ar-kw", "zh_Hant_TW" into a locale without trusting QLocale with the case.
ParsedTag parseTag(const QString &tag)
{
    const QStringList parts =
        tag.trimmed().split(QRegularExpression(QStringLiteral("[-_]")), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return {QLocale::c(), false};
    QString name = parts.first().toLower();
    bool hasRegion = false;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString &part = parts[i];
        if (part.size() == 4) {
            name += QLatin1Char('_') + part.left(1).toUpper() + part.mid(1).toLower();
        } else if (part.size() == 2 || part.size() == 3) {
            name += QLatin1Char('_') + part.toUpper();
            hasRegion = true;
        }
    }
    return {QLocale(name), hasRegion};
}

// The one Qt TextToSpeech backend of the process, on its thread, shared by the engines alive.
std::shared_ptr<TextToSpeechThread> sharedTextToSpeech(const QString &engineName)
{
    static std::weak_ptr<TextToSpeechThread> current;
    if (auto thread = current.lock())
        return thread;
    auto thread = std::make_shared<TextToSpeechThread>(engineName);
    current = thread;
    return thread;
}

} // namespace

QtTextToSpeechEngine::QtTextToSpeechEngine(const QString &engineName, QObject *parent)
    : QueuedSpeechEngine(parent)
{
    m_watchdog.setSingleShot(true);
    connect(&m_watchdog, &QTimer::timeout, this, [this] {
        const UtteranceRecord *utterance = currentUtterance();
        qCWarning(lcSpeech).noquote() << "speech: the Qt TextToSpeech backend" << backendName()
                                      << "did not report the end of an utterance; treated as ended"
                                      << (utterance ? utterance->text.left(60) : QString());
        endCurrent({});
    });
    m_timeLimit.setSingleShot(true);
    m_timeLimit.setTimerType(Qt::PreciseTimer); // a coarse timer may stop it up to 5 % early
    connect(&m_timeLimit, &QTimer::timeout, this, [this] {
        UtteranceRecord *utterance = currentUtterance();
        if (!m_speaking || !utterance)
            return;
        utterance->stoppedAtLimit = true;
        qCWarning(lcSpeech).noquote()
            << QStringLiteral("speech: an utterance still spoken after %1 s is stopped:")
                   .arg(limits().maxUtteranceSeconds)
            << utterance->text.left(60);
        m_speaking = false; // the backend's own report of the stop is not waited for
        if (m_thread)
            m_thread->stop();
        endCurrent({});
    });

    const QStringList engines = QTextToSpeech::availableEngines();
    if (engines.isEmpty()) {
        setUnavailable(QStringLiteral("no Qt TextToSpeech engine is available (no plugin installed)"));
        return;
    }
    if (!engineName.isEmpty() && !engines.contains(engineName)) {
        setUnavailable(QStringLiteral("the Qt TextToSpeech engine \"%1\" is not available (there are: %2)")
                           .arg(engineName, engines.join(QStringLiteral(", "))));
        return;
    }
    m_requestedEngine = engineName;
    m_thread = sharedTextToSpeech(engineName);
    TextToSpeechWorker *worker = m_thread->worker();
    connect(worker, &TextToSpeechWorker::made, this, &QtTextToSpeechEngine::onMade);
    connect(worker, &TextToSpeechWorker::stateChanged, this, &QtTextToSpeechEngine::onStateChanged);
    connect(worker, &TextToSpeechWorker::voiceChosen, this, &QtTextToSpeechEngine::onVoiceChosen);
    m_sinceMade.start();
    m_startLimit.setSingleShot(true);
    connect(&m_startLimit, &QTimer::timeout, this, &QtTextToSpeechEngine::onStartLimit);
    m_silentEnd.setSingleShot(true);
    m_silentEnd.setTimerType(Qt::PreciseTimer); // a coarse timer may end it up to 5 % early
    connect(&m_silentEnd, &QTimer::timeout, this, [this] { endCurrent({}); });
    if (const std::optional<TextToSpeechFacts> facts = m_thread->facts())
        onMade(*facts); // made for an engine before this one
    else
        m_startLimit.start(defaultStartLimitMs);
}

void QtTextToSpeechEngine::setStartLimitMs(int ms)
{
    if (isSettled())
        return;
    m_startLimit.start(int(std::max<qint64>(0, ms - m_sinceMade.elapsed())));
}

void QtTextToSpeechEngine::onMade(const TextToSpeechFacts &facts)
{
    if (m_facts)
        return;
    m_startLimit.stop();
    const bool wasSilent = std::exchange(m_silent, false);
    m_facts = facts;
    m_defaultLocale = facts.defaultLocale;
    if (!facts.error.isEmpty()) {
        setUnavailable(
            QStringLiteral("the Qt TextToSpeech engine %1 failed: %2").arg(facts.engine, facts.error));
    } else if (wasSilent) {
        qCInfo(lcSpeech).noquote() << QStringLiteral(
                                          "speech: the Qt TextToSpeech engine %1 started after %2 s; "
                                          "the calls are spoken from now on")
                                          .arg(facts.engine)
                                          .arg(double(m_sinceMade.elapsed()) / 1000.0, 0, 'f', 1);
    } else {
        qCInfo(lcSpeech).noquote() << "speech: Qt TextToSpeech engine" << facts.engine
                                   << "ready, default locale" << m_defaultLocale.name();
    }
    if (!wasSilent)
        emit settled();
}

void QtTextToSpeechEngine::onStartLimit()
{
    if (isSettled())
        return;
    m_silent = true;
    m_thread->giveUp();
    qCWarning(lcSpeech).noquote()
        << QStringLiteral("speech: the Qt TextToSpeech engine %1 did not start within %2 s; the calls go on "
                          "silently")
               .arg(m_requestedEngine.isEmpty() ? QStringLiteral("(the default)") : m_requestedEngine)
               .arg(double(m_sinceMade.elapsed()) / 1000.0, 0, 'f', 1);
    emit settled();
}

QCoro::Task<> QtTextToSpeechEngine::speak(QString text)
{
    if (!isSettled()) {
        QPointer<QtTextToSpeechEngine> self(this);
        co_await qCoro(this, &QtTextToSpeechEngine::settled);
        if (!self)
            co_return;
    }
    co_await QueuedSpeechEngine::speak(std::move(text));
}

QtTextToSpeechEngine::~QtTextToSpeechEngine()
{
    if (m_thread)
        disconnect(m_thread->worker(), nullptr, this, nullptr);
    abandonAll(QStringLiteral("the speech engine was shut down"));
}

QString QtTextToSpeechEngine::backendName() const
{
    if (m_facts)
        return m_facts->engine;
    return m_thread ? m_requestedEngine : QString();
}

std::optional<QLocale> QtTextToSpeechEngine::chooseLocale(const QList<QLocale> &available,
                                                          const QString &languageTag)
{
    const ParsedTag parsed = parseTag(languageTag);
    const QLocale &wanted = parsed.locale;
    if (wanted.language() == QLocale::C || wanted.language() == QLocale::AnyLanguage)
        return std::nullopt;
    if (parsed.hasRegion) {
        for (const QLocale &locale : available)
            if (locale.language() == wanted.language() && locale.territory() == wanted.territory())
                return locale;
    }
    // The same language: the system's own locale of it first, else the first one the backend has.
    const QLocale system = QLocale::system();
    for (const QLocale &locale : available)
        if (locale.language() == wanted.language() && locale == system)
            return locale;
    for (const QLocale &locale : available)
        if (locale.language() == wanted.language())
            return locale;
    return std::nullopt;
}

double QtTextToSpeechEngine::qtVolume(double volume)
{
    return std::clamp(finiteOr(volume, 1.0), 0.0, 1.0);
}

double QtTextToSpeechEngine::qtPitch(double pitch)
{
    return std::clamp((finiteOr(pitch, 1.0) - 1.0) * 2.0, -1.0, 1.0);
}

double QtTextToSpeechEngine::qtRate(double rate, const QString &backend)
{
    const double speed = speedFactor(rate);
    if (backend == QLatin1String("winrt")) {
        // WinRT's speaking rate is a speed factor (0.5..6, 1 normal) that Qt reaches unevenly from
        // its -1..1: half the range below normal, five times above. Invert that to get the speed.
        const double q = speed < 1.0 ? (speed - 1.0) / 0.5 : (speed - 1.0) / 5.0;
        return std::clamp(q, -1.0, 1.0);
    }
    // SAPI, AVSpeechSynthesizer, speech-dispatcher: -1..1 spans about a halving to a doubling.
    return std::clamp(std::log2(speed), -1.0, 1.0);
}

int QtTextToSpeechEngine::watchdogMs(const QString &text, double rate, int baseMs)
{
    // baseMs covers the backend's start-up and trailing silence
    constexpr double perCharacterMs = 120.0; // well above normal speech (about 70 ms a character)
    return int(baseMs + perCharacterMs * double(text.size()) / speedFactor(rate));
}

QLocale QtTextToSpeechEngine::targetLocale(const QString &languageTag) const
{
    const std::optional<QLocale> chosen =
        chooseLocale(m_facts ? m_facts->locales : QList<QLocale>{}, languageTag);
    return chosen ? *chosen : m_defaultLocale;
}

QueuedSpeechEngine::VoiceChoice QtTextToSpeechEngine::voiceChoice(const QString &languageTag) const
{
    if (!m_facts || !m_facts->error.isEmpty())
        return {};
    // The backend names its voices only for the locale it is set to: the locale stands for its voice.
    const QLocale locale = targetLocale(languageTag);
    return {QStringLiteral("%1 (%2)").arg(QLocale::languageToString(locale.language()), locale.name()),
            locale.bcp47Name()};
}

void QtTextToSpeechEngine::beginUtterance(UtteranceRecord &utterance)
{
    if (!m_thread || !unavailableReason().isEmpty()) {
        endCurrent(unavailableReason());
        return;
    }
    if (m_silent || !m_facts) {
        // The backend was given up at its start: the utterance lasts as long as it would spoken.
        utterance.silent = true;
        markUtteranceStarted();
        m_silentEnd.start(int(std::max(0.0, utterance.expectedSeconds) * 1000.0));
        return;
    }
    const QString &tag = utterance.languageTag;
    const std::optional<QLocale> chosen = chooseLocale(m_facts->locales, tag);
    if (!chosen && !tag.isEmpty()) {
        static QSet<QString> reported;
        if (!reported.contains(tag)) {
            reported.insert(tag);
            qCWarning(lcSpeech).noquote() << "speech: the Qt TextToSpeech engine" << backendName()
                                          << "has no voice for" << tag << "- the default voice speaks it";
        }
    }
    // Never a locale the backend lacks: either one of its own, or the one it started with.
    TextToSpeechRequest request;
    request.id = utterance.id;
    request.locale = chosen ? *chosen : m_defaultLocale;
    request.volume = qtVolume(utterance.settings.volume);
    request.pitch = qtPitch(utterance.settings.pitch);
    request.rate = qtRate(utterance.settings.rate, backendName());
    request.text = utterance.text;

    if (utterance.text.trimmed().isEmpty()) {
        endCurrent({}); // nothing to say; answered on a later turn all the same
        return;
    }
    m_sawSpeaking = false;
    m_speaking = true;
    m_watchdog.start(watchdogMs(utterance.text, utterance.settings.rate, m_watchdogBaseMs));
    m_timeLimit.start(int(std::max(0.1, limits().maxUtteranceSeconds) * 1000) + limitGraceMs);
    m_thread->say(request);
}

void QtTextToSpeechEngine::onVoiceChosen(quint64 id, const QString &voiceName)
{
    UtteranceRecord *utterance = currentUtterance();
    if (m_speaking && utterance && utterance->id == id)
        utterance->voiceName = voiceName;
}

void QtTextToSpeechEngine::onStateChanged(int state, const QString &error)
{
    if (!m_speaking || !m_thread)
        return;
    switch (QTextToSpeech::State(state)) {
    case QTextToSpeech::Error:
        endCurrent(QStringLiteral("the Qt TextToSpeech engine %1 failed: %2").arg(backendName(), error));
        break;
    case QTextToSpeech::Ready:
        if (m_sawSpeaking)
            endCurrent({});
        break;
    case QTextToSpeech::Paused:
        break;
    default: // Speaking (and, from Qt 6.6, Synthesizing)
        m_sawSpeaking = true;
        markUtteranceStarted();
        break;
    }
}

void QtTextToSpeechEngine::endCurrent(const QString &error)
{
    m_speaking = false;
    m_sawSpeaking = false;
    m_watchdog.stop();
    m_timeLimit.stop();
    m_silentEnd.stop();
    // The system's voice plays into the default audio output; with none, nobody heard it (nor an
    // utterance timed silently while the backend was given up).
    if (UtteranceRecord *utterance = currentUtterance(); utterance && error.isEmpty())
        utterance->silent = utterance->silent || QMediaDevices::audioOutputs().isEmpty();
    finishUtterance(error);
}

bool QtTextToSpeechEngine::hasAudioOutput() const
{
    return !QMediaDevices::audioOutputs().isEmpty();
}
