#include "shell/appcontext.h"

#include "platform/speech/speechengine.h"

AppContext::AppContext(ModelSlot *slot, DisplayConfig config, SpeechEngineMaker makeSpeechEngine, QObject *parent)
    : QObject(parent), m_slot(slot), m_config(std::move(config)), m_makeSpeechEngine(std::move(makeSpeechEngine))
{
}

AppContext::~AppContext() = default;

std::unique_ptr<SpeechEngine> AppContext::makeSpeechEngine() const
{
    return m_makeSpeechEngine ? m_makeSpeechEngine() : nullptr;
}
