#include "platform/speech/qttexttospeechengine.h"

#include "platform/diaglog.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QRegularExpression>
#include <QSet>
#include <QTextToSpeech>
#include <QVoice>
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

// The one QTextToSpeech of the process, with the locale it started with (its default voice).
struct SharedTextToSpeech
{
    std::shared_ptr<QTextToSpeech> tts;
    QLocale defaultLocale;
};

SharedTextToSpeech sharedTextToSpeech(const QString &engineName)
{
    static std::weak_ptr<QTextToSpeech> current;
    static QLocale currentDefault;
    if (auto tts = current.lock())
        return {tts, currentDefault};
    std::shared_ptr<QTextToSpeech> tts(engineName.isEmpty() ? new QTextToSpeech
                                                            : new QTextToSpeech(engineName));
    current = tts;
    currentDefault = tts->locale();
    return {tts, currentDefault};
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
        if (m_tts)
            m_tts->stop(QTextToSpeech::BoundaryHint::Word);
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
    SharedTextToSpeech shared = sharedTextToSpeech(engineName);
    m_tts = shared.tts;
    m_defaultLocale = shared.defaultLocale;
    if (m_tts->state() == QTextToSpeech::Error) {
        setUnavailable(QStringLiteral("the Qt TextToSpeech engine %1 failed: %2")
                           .arg(m_tts->engine(), m_tts->errorString()));
        return;
    }
    m_stateConnection =
        connect(m_tts.get(), &QTextToSpeech::stateChanged, this, &QtTextToSpeechEngine::onStateChanged);
    qCInfo(lcSpeech).noquote() << "speech: Qt TextToSpeech engine" << m_tts->engine()
                               << "ready, default locale" << m_defaultLocale.name();
}

QtTextToSpeechEngine::~QtTextToSpeechEngine()
{
    disconnect(m_stateConnection);
    abandonAll(QStringLiteral("the speech engine was shut down"));
}

QString QtTextToSpeechEngine::backendName() const
{
    return m_tts ? m_tts->engine() : QString();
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
    const std::optional<QLocale> chosen = chooseLocale(m_tts->availableLocales(), languageTag);
    return chosen ? *chosen : m_defaultLocale;
}

QueuedSpeechEngine::VoiceChoice QtTextToSpeechEngine::voiceChoice(const QString &languageTag) const
{
    if (!m_tts)
        return {};
    // The backend names its voices only for the locale it is set to: the locale stands for its voice.
    const QLocale locale = targetLocale(languageTag);
    return {QStringLiteral("%1 (%2)").arg(QLocale::languageToString(locale.language()), locale.name()),
            locale.bcp47Name()};
}

void QtTextToSpeechEngine::beginUtterance(UtteranceRecord &utterance)
{
    if (!m_tts) {
        endCurrent(unavailableReason());
        return;
    }
    const QString &tag = utterance.languageTag;
    const std::optional<QLocale> chosen = chooseLocale(m_tts->availableLocales(), tag);
    if (!chosen && !tag.isEmpty()) {
        static QSet<QString> reported;
        if (!reported.contains(tag)) {
            reported.insert(tag);
            qCWarning(lcSpeech).noquote() << "speech: the Qt TextToSpeech engine" << backendName()
                                          << "has no voice for" << tag << "- the default voice speaks it";
        }
    }
    // Never a locale the backend lacks: either one of its own, or the one it started with.
    const QLocale target = chosen ? *chosen : m_defaultLocale;
    if (m_tts->locale() != target)
        m_tts->setLocale(target);
    utterance.voiceName = m_tts->voice().name();
    m_tts->setVolume(qtVolume(utterance.settings.volume));
    m_tts->setPitch(qtPitch(utterance.settings.pitch));
    m_tts->setRate(qtRate(utterance.settings.rate, backendName()));

    if (utterance.text.trimmed().isEmpty()) {
        endCurrent({}); // nothing to say; answered on a later turn all the same
        return;
    }
    m_sawSpeaking = false;
    m_speaking = true;
    m_watchdog.start(watchdogMs(utterance.text, utterance.settings.rate, m_watchdogBaseMs));
    m_timeLimit.start(int(std::max(0.1, limits().maxUtteranceSeconds) * 1000) + limitGraceMs);
    m_tts->say(utterance.text);
}

void QtTextToSpeechEngine::onStateChanged()
{
    if (!m_speaking || !m_tts)
        return;
    switch (m_tts->state()) {
    case QTextToSpeech::Error:
        endCurrent(QStringLiteral("the Qt TextToSpeech engine %1 failed: %2")
                       .arg(backendName(), m_tts->errorString()));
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
    // The system's voice plays into the default audio output; with none, nobody heard it.
    if (UtteranceRecord *utterance = currentUtterance(); utterance && error.isEmpty())
        utterance->silent = QMediaDevices::audioOutputs().isEmpty();
    finishUtterance(error);
}

bool QtTextToSpeechEngine::hasAudioOutput() const
{
    return !QMediaDevices::audioOutputs().isEmpty();
}
