#include "shell/appcontext.h"

#include "platform/speech/queuedspeechengine.h"
#include "platform/speech/speechengine.h"

AppContext::AppContext(ModelSlot *slot, DisplayOptions options, SpeechEngineMaker makeSpeechEngine,
                       QObject *parent)
    : AppContext(slot, std::move(options), std::move(makeSpeechEngine), Services{}, parent)
{
}

AppContext::AppContext(ModelSlot *slot, DisplayOptions options, SpeechEngineMaker makeSpeechEngine,
                       Services services, QObject *parent)
    : QObject(parent), m_slot(slot), m_options(std::move(options)),
      m_makeSpeechEngine(std::move(makeSpeechEngine)), m_services(services)
{
    // The parts not given are the context's own (children of it).
    if (!m_services.clock)
        m_services.clock = new Clock(this);
    if (!m_services.health)
        m_services.health = new LoadHealth(m_services.clock, this);
    if (!m_services.sleep)
        m_services.sleep = new DisplaySleep(OpeningHours(), m_services.clock, this);
    if (!m_services.cycle)
        m_services.cycle = new CycleStatus(this);
    if (!m_services.video)
        m_services.video = new VideoStatus(this);
}

AppContext::~AppContext() = default;

std::unique_ptr<SpeechEngine> AppContext::makeSpeechEngine(std::chrono::microseconds announcementPeriod) const
{
    std::unique_ptr<SpeechEngine> engine = m_makeSpeechEngine ? m_makeSpeechEngine() : nullptr;
    // No utterance longer than the configured time; one longer than the announcement period is a
    // long message, which gives way to the calls after it when the speech falls behind.
    if (engine)
        engine->setLimits({double(m_options.speech.maxSeconds), double(announcementPeriod.count()) / 1e6});
    m_speechEngine = dynamic_cast<QueuedSpeechEngine *>(engine.get());
    return engine;
}

QueuedSpeechEngine *AppContext::speechEngine() const
{
    return static_cast<QueuedSpeechEngine *>(m_speechEngine.data());
}
