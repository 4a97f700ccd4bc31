#pragma once

#include "video/outputchoice.h"

#include <QString>

class AdvertPlayer;
class QObject;
class QQuickItem;

// The one place that knows the kinds of player: which output this process uses, the start-up work
// of each, and the player made for the advertisement panel.

// True when this build has the native window and it can start here (GStreamer starts and has its
// elements). Checked once; the answer is kept.
bool nativeVideoWindowAvailable(QString *why = nullptr);

// Starts the video backend's own start-up (GStreamer and its registry, where this build has it)
// on a thread of its own: called first thing in main, so that nothing of it runs on the UI thread
// before the first frame. Elsewhere nothing.
void startVideoBackendEarly();

// The configured videoOutput resolved for this process: the running platform and
// nativeVideoWindowAvailable().
VideoOutputKind chooseVideoOutput(const QString &configured);

// With the native window in use, starts its start-up work in the background now (before the scene
// loads); elsewhere nothing.
void warmUpVideoOutput(VideoOutputKind kind);

// The player for the configured output, drawing over area (the video area of the panel), owned by
// parent. Writes one diagnostic-log entry naming the output in use ("video output: window
// (ximagesink)", "video output: scene"), and one more when a configured "window" cannot be had.
AdvertPlayer *makeAdvertPlayer(const QString &configured, QQuickItem *area, QObject *parent);
