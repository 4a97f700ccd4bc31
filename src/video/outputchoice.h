#pragma once

#include <QString>

// How the advertisement video is drawn.
enum class VideoOutputKind {
    Window, // GStreamer into a native window of its own over the video area (X11)
    Scene,  // Qt Multimedia into a VideoOutput of the Qt Quick scene
};

// The configured videoOutput ("auto", "window", "scene") resolved for a platform: "auto" is the
// native window on X11 (platform "xcb") where it can start, and the scene everywhere else; "window"
// falls back to the scene where the native window cannot start.
VideoOutputKind chooseVideoOutput(const QString &configured, const QString &platformName,
                                  bool nativeAvailable);

QString videoOutputName(VideoOutputKind kind);
