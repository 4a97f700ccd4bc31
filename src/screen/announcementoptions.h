#pragma once

#include <QString>
#include <chrono>

// How the announcement cycle walks, beside its period.
struct CycleOptions
{
    // false: one entry a tick, due or not. true: a tick passes every entry that is not due up to
    // and including the next due one and announces that one; a tick that reaches the end of the
    // list that way ends the pass there and then.
    bool skipQuietEntries = false;
    // Seconds without a successful queue load after which the calls of the list held are no longer
    // announced: the walk holds (nothing passed, nothing acknowledged) and the queue is reloaded at
    // every tick until a load succeeds. 0: the list is walked however old it is.
    int staleCallsAfterSeconds = 0;
};

// The voice of the announcements beside the server's rate.
struct AnnouncementVoice
{
    double volume = 1.0;    // the engine's volume, 0..1, set before every utterance
    bool callChime = false; // a two-tone chime before the English words of every call
};

// What the queue screen's own work reads of the configuration.
struct AnnouncementOptions
{
    CycleOptions cycle;
    AnnouncementVoice voice;
    // Spoken once at the first show, in English.
    QString welcomeText = QStringLiteral("Welcome to velmora");
    // How often the settings are loaded again while the display runs; 0: only at the start and on
    // the header's tap.
    std::chrono::milliseconds settingsRefresh{0};
};
