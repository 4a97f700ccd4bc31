#pragma once

// Chooses the video playback backend before the first player is made. On Linux that is GStreamer
// unless the user has chosen one (QT_MEDIA_BACKEND): the FFmpeg backend of Qt 6.4 ignores the loop
// count and crashes without PulseAudio.
void selectStartupMediaBackend();
// On Windows, selects the system's media backend for players made from now on; elsewhere nothing.
void selectWindowsMediaBackend();
