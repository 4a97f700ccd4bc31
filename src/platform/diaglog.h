#pragma once

#include <QLoggingCategory>

// The diagnostic log: Qt logging on standard error, separate from the console trace lines. One
// category per area, below "queue-display", so QT_LOGGING_RULES can quiet or open one of them
// (e.g. "queue-display.cache.info=false"). Debug notes are off unless a rule turns them on.
Q_DECLARE_LOGGING_CATEGORY(lcConfig)  // queue-display.config: the configuration read at start
Q_DECLARE_LOGGING_CATEGORY(lcScreen)  // queue-display.screen: the window, its screen, the typeface
Q_DECLARE_LOGGING_CATEGORY(lcNet)     // queue-display.net: the requests to the clinic server
Q_DECLARE_LOGGING_CATEGORY(lcSpeech)  // queue-display.speech: the speech engines and their audio
Q_DECLARE_LOGGING_CATEGORY(lcVideo)   // queue-display.video: the advertisement panel and its player
Q_DECLARE_LOGGING_CATEGORY(lcCache)   // queue-display.cache: the copy of the advertisement kept on disk
Q_DECLARE_LOGGING_CATEGORY(lcService) // queue-display.service: the service manager's notifications
Q_DECLARE_LOGGING_CATEGORY(
    lcStatus) // queue-display.status: the status endpoint (/status, /metrics, /screenshot.png)
