#pragma once

#include "net/httpclient.h"
#include "net/loadhealth.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/displaysleep.h"
#include "shell/appcontext.h"
#include "shell/modelslot.h"

#include <memory>

class PreferenceStore;

// The model slot and the application context wired the standard way: the slot's creation routine
// makes the one Controller from config, the HTTP client of the posts, the preference store and the
// load health, with the slot's standard release and subscription hook; the context above the slot
// hands the configuration, the speech engine maker, the clock, the load health, the display's
// sleep (its opening hours, from config), the HTTP client and the reports of the cycle and the
// video panel down to the interface. main makes one, and so does every
// fixture that needs the shell as the display has it.
//
// The parts are public for fixtures. The model is made at the slot's first lookup and reads config
// then, so a fixture may change config until that moment; the context holds a copy of its own,
// made here (a fixture that changes what the interface reads makes the context again).
// Take the interface down before this (the context is taken down first, then the slot, which
// releases the model, then the HTTP client).
struct AppWiring
{
    // clock: the wall clock to use (not owned; a test's own); none: the system clock.
    AppWiring(DisplayConfig config, std::shared_ptr<PreferenceStore> preferences,
              AppContext::SpeechEngineMaker makeSpeechEngine, Clock *clock = nullptr);
    ~AppWiring();
    AppWiring(const AppWiring &) = delete;
    AppWiring &operator=(const AppWiring &) = delete;

    DisplayConfig config;
    std::unique_ptr<Clock> ownClock; // when none was given
    Clock *clock;
    LoadHealth health;
    DisplaySleep sleep;
    CycleStatus cycleStatus;
    VideoStatus videoStatus;
    http::HttpClient http;
    std::shared_ptr<PreferenceStore> preferences;
    std::unique_ptr<ModelSlot> slot;
    std::unique_ptr<AppContext> context;
};
