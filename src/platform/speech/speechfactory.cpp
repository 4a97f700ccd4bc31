#include "platform/speech/speechfactory.h"

#include "platform/speech/speechengine.h"

std::unique_ptr<SpeechEngine> makeSpeechEngine(const DisplayConfig &)
{
    return nullptr;
}
