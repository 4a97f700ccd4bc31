#pragma once

#include <QString>
#include <string>

// What GStreamer offers this process, found out once: whether it starts with the elements the
// native video window needs, which audio sink works here, and whether the X server scales (an Xv
// port). The start-up work runs on a thread of its own while the scene loads.
namespace gstvideo {

struct SystemProbe
{
    std::string audioSink; // empty: none opens (no sound device); a sink that needs no device is used
    bool xvPort = false;
};

// Whether GStreamer starts and has the elements the native window needs. The answer is kept; a
// call while startEarly()'s thread finds it out waits for that answer.
bool canStart(QString *why = nullptr);
// Starts GStreamer (its registry) and the check of canStart() on a thread of its own, at the
// very start of the process, so neither holds the UI thread on the way to the first frame. Once.
void startEarly();
// Starts, on a thread of its own, the start-up work the first player needs (the system probe,
// loading the plugins a network MP4 goes through), so it overlaps the loading of the scene.
void warmUp();
// The probe's answer; waits for the warm-up (starting it if need be).
SystemProbe systemProbe();

// From now on no GStreamer HTTP source of this process follows a redirect (the display's own
// players and Qt Multimedia's alike): a video address that redirects fails as a load. Once.
void refuseRedirects();

} // namespace gstvideo
