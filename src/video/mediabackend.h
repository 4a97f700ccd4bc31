#pragma once

// Chooses the video playback backend before the first player is made. On Linux that is GStreamer
// unless the user has chosen one (QT_MEDIA_BACKEND): the FFmpeg backend of Qt 6.4 ignores the loop
// count and crashes without PulseAudio. On Windows it is the system's media backend.
void selectStartupMediaBackend();
// On Windows, selects the system's media backend for players made from now on; elsewhere nothing.
// Qt reads QT_MEDIA_BACKEND once, when the first multimedia object of the process is made, so this
// takes effect only when no multimedia object has been made before it.
void selectWindowsMediaBackend();
