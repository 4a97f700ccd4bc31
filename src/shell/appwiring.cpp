/*
 * Builds the shell's parts so that each exists before another is given a pointer to it, and takes
 * the context and the slot down while what they use still lives.
 */
#include "shell/appwiring.h"

#include "controller/controller.h"
#include "platform/preferences.h"

namespace {
OpeningHours openingHoursOf(const DisplayConfig &config)
{
    // The configuration has refused a value that is not a schedule already.
    return OpeningHours::parse(config.openHours).value_or(OpeningHours());
}
} // namespace

// Members are initialized in the order the struct declares them, so clock is set before health and
// sleep receive it.
AppWiring::AppWiring(DisplayConfig config_, std::shared_ptr<PreferenceStore> preferences_,
                     AppContext::SpeechEngineMaker makeSpeechEngine, Clock *clock_)
    : config(std::move(config_)), ownClock(clock_ ? nullptr : std::make_unique<Clock>()),
      clock(clock_ ? clock_ : ownClock.get()), health(clock), sleep(openingHoursOf(config), clock),
      preferences(std::move(preferences_))
{
    slot = std::make_unique<ModelSlot>(
        [this] {
            return new Controller(ServerLink{config, &http, preferences, &health});
        },
        ModelSlot::standardRelease(), ModelSlot::standardHook());
    context = std::make_unique<AppContext>(
        slot.get(), DisplayOptions::from(config), std::move(makeSpeechEngine),
        AppContext::Services{clock, &health, &sleep, &http, &cycleStatus, &videoStatus});
}

AppWiring::~AppWiring()
{
    // The context holds a bare pointer to the slot, so it goes first.
    context.reset();
    slot.reset();
}
