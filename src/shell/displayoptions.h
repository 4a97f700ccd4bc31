#pragma once

#include "platform/config.h"
#include "screen/announcementoptions.h"
#include "video/cache/mediacache.h"

#include <QString>

// What each part of the interface reads of the configuration, made from it once at wiring time
// (AppWiring, a test's fixture) and handed down by the application context: a part sees its own
// options, never the whole configuration. A new setting for one of these parts is a field here,
// set in DisplayOptions::from.

// The main window: the monitor it opens on, and whether it fills it.
struct WindowOptions
{
    QString screen; // a name as xrandr prints it, or an index; empty: the primary
    bool fullScreen = false;
};

// The status line under the loading animation.
struct StatusLineOptions
{
    int afterSeconds = 0; // how long the settings or the queue must have failed before it speaks
};

// The advertisement panel: the server the video comes from, how it is drawn, the kept copy.
struct VideoPanelOptions
{
    QString serverBaseUrl;
    QString output; // "auto", "window" or "scene"
    MediaCacheOptions cache;
};

// What the status endpoint reports of the configuration.
struct StatusFactsOptions
{
    QString server;
    QString openHours;
};

// The limits of the screen's speech engine.
struct SpeechOptions
{
    int maxSeconds = 0; // the longest an utterance is spoken, in seconds of speech
};

// The mark of a list that may be out of date, in the token list's header.
struct StaleMarkOptions
{
    int afterSeconds = 120; // without a successful queue load; 0: never shown
};

struct DisplayOptions
{
    WindowOptions window;
    StatusLineOptions statusLine;
    VideoPanelOptions video;
    StatusFactsOptions status;
    SpeechOptions speech;
    // The queue screen's own work: the walk, the voice, the welcome, the settings refresh.
    AnnouncementOptions announcements;
    StaleMarkOptions staleMark;

    static DisplayOptions from(const DisplayConfig &config);
};
