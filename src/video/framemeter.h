#pragma once

#include "video/advertplayer.h"

#include <atomic>

// The frames of a player as they reach its sink, counted where they arrive (a streaming thread) and
// read on any thread: how many, how many passes of the loop, and the gap at each loop point (from
// the last frame of one pass to the first of the next).
class FrameMeter
{
public:
    // A frame has arrived, to be shown for durationNs (0: not known); passBegins: it is the first of
    // a new pass. Returns the gap to the frame before in nanoseconds when it begins a pass (and
    // there was a frame before it), else -1.
    qint64 frame(bool passBegins, qint64 durationNs = 0);
    // The next frame follows one shown at frameNs (the steady clock's nanoseconds) elsewhere, and
    // begins a pass: the gap between the two is a loop point.
    void continueFrom(qint64 frameNs);
    // Forgets the last frame (a new run begins with a first frame, not a loop point).
    void restart();
    qint64 lastFrameNs() const { return m_lastFrameNs.load(); }
    bool passPending() const { return m_passPending.load(); }
    FrameTiming timing() const;

    static qint64 steadyNs();

private:
    std::atomic<quint64> m_frames{0};
    std::atomic<quint64> m_loops{0};
    std::atomic<qint64> m_lastFrameNs{0};
    std::atomic<bool> m_passPending{false};
    std::atomic<qint64> m_largestLoopGapNs{0};
    std::atomic<qint64> m_lastLoopGapNs{0};
    std::atomic<qint64> m_lastDurationNs{0};
};
