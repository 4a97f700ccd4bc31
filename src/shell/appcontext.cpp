#include "shell/appcontext.h"

#include "platform/speech/speechengine.h"

AppContext::AppContext(ModelSlot *slot, DisplayConfig config, SpeechEngineMaker makeSpeechEngine,
                       QObject *parent)
    : QObject(parent), m_slot(slot), m_config(std::move(config)),
      m_makeSpeechEngine(std::move(makeSpeechEngine))
{
}

AppContext::~AppContext() = default;

std::unique_ptr<SpeechEngine> AppContext::makeSpeechEngine() const
{
    std::unique_ptr<SpeechEngine> engine = m_makeSpeechEngine ? m_makeSpeechEngine() : nullptr;
    // No utterance longer than the configured time; one longer than the announcement period is a
    // long message, which gives way to the calls after it when the speech falls behind.
    if (engine)
        engine->setLimits({double(m_config.maxSpeechSeconds), double(m_announcementPeriod.count()) / 1e6});
    return engine;
}
