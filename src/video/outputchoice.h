#pragma once

#include <QString>

// How the advertisement video is drawn.
enum class VideoOutputKind {
    Window, // GStreamer into a native window of its own over the video area (X11)
    Scene,  // Qt Multimedia into a VideoOutput of the Qt Quick scene
};

// True when this build has the native window path and it can start here (GStreamer starts and has
// its elements). Checked once; the answer is kept.
bool nativeVideoWindowAvailable(QString *why = nullptr);

// The configured videoOutput ("auto", "window", "scene") resolved for this platform: "auto" is the
// native window on X11 (platform "xcb") where it can start, and the scene everywhere else; "window"
// falls back to the scene where the native window cannot start.
VideoOutputKind chooseVideoOutput(const QString &configured, const QString &platformName,
                                  bool nativeAvailable);

// The same for this process: the running platform and nativeVideoWindowAvailable().
VideoOutputKind chooseVideoOutput(const QString &configured);

QString videoOutputName(VideoOutputKind kind);

// With the native window in use, starts its start-up work in the background now (before the scene
// loads); elsewhere nothing.
void warmUpVideoOutput(VideoOutputKind kind);
