/*
 * Chooses the speech engine from the configured name, trimmed and lower-cased, so " ESpeak "
 * counts as espeak. Preparing and making an engine each work out the choice for themselves, so a
 * change to the rule in one has to be made in the other. The default depends on the build as well
 * as the system: espeak needs both Linux and QD_WITH_ESPEAK.
 */
#include "platform/speech/speechfactory.h"

#include "platform/diaglog.h"
#include "platform/speech/qttexttospeechengine.h"
#include "platform/speech/speechengine.h"
#ifdef QD_WITH_ESPEAK
#include "platform/speech/espeakengine.h"
#endif

QString defaultSpeechEngineName()
{
#if defined(Q_OS_LINUX) && defined(QD_WITH_ESPEAK)
    return QStringLiteral("espeak");
#else
    return QStringLiteral("qt");
#endif
}

void prepareSpeechEngine(const DisplayConfig &config)
{
#ifdef QD_WITH_ESPEAK
    const QString name = config.speechEngine.trimmed().toLower();
    // An empty or unknown name takes the default here too, but silently: makeSpeechEngine writes
    // the warning.
    if (name == QLatin1String("espeak") ||
        (name != QLatin1String("qt") && defaultSpeechEngineName() == QLatin1String("espeak")))
        EspeakEngine::setUpInBackground();
#else
    Q_UNUSED(config);
#endif
}

std::unique_ptr<SpeechEngine> makeSpeechEngine(const DisplayConfig &config)
{
    QString name = config.speechEngine.trimmed().toLower();
    if (name.isEmpty()) {
        name = defaultSpeechEngineName();
    } else if (name != QLatin1String("espeak") && name != QLatin1String("qt")) {
        qCWarning(lcSpeech).noquote() << "speech: unknown speechEngine" << config.speechEngine << "- using"
                                      << defaultSpeechEngineName();
        name = defaultSpeechEngineName();
    }
    if (name == QLatin1String("espeak")) {
#ifdef QD_WITH_ESPEAK
        return std::make_unique<EspeakEngine>();
#else
        qCWarning(lcSpeech) << "speech: this build has no espeak-ng engine - using qt";
#endif
    }
    return std::make_unique<QtTextToSpeechEngine>();
}
