#include "shell/appwiring.h"

#include "controller/controller.h"
#include "platform/preferences.h"

AppWiring::AppWiring(DisplayConfig config_, std::shared_ptr<PreferenceStore> preferences_,
                     AppContext::SpeechEngineMaker makeSpeechEngine)
    : config(std::move(config_)), preferences(std::move(preferences_))
{
    slot = std::make_unique<ModelSlot>(
        [this] {
            return new Controller(ServerLink{config, &http, preferences});
        },
        ModelSlot::standardRelease(), ModelSlot::standardHook());
    context = std::make_unique<AppContext>(slot.get(), config, std::move(makeSpeechEngine));
}

AppWiring::~AppWiring()
{
    context.reset();
    slot.reset();
}
