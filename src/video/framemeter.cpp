/*
 * Times frames on the steady clock and keeps the results in atomics, so readers need no lock.
 * frame() swaps in each arrival time and measures a gap only where a pass begins; continueFrom()
 * and restart() change what the next frame is measured against, not the totals.
 */
#include "video/framemeter.h"

#include <chrono>

qint64 FrameMeter::steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 FrameMeter::frame(bool passBegins, qint64 durationNs)
{
    m_lastDurationNs = durationNs > 0 ? durationNs : 0;
    const qint64 now = steadyNs();
    const qint64 previous = m_lastFrameNs.exchange(now);
    ++m_frames;
    // The exchange stands first so that this frame uses up the pending mark even when passBegins
    // is true.
    if (!(m_passPending.exchange(false) || passBegins) || previous <= 0)
        return -1;
    const qint64 gap = now - previous;
    m_lastLoopGapNs = gap;
    qint64 largest = m_largestLoopGapNs.load();
    // A failed exchange reloads largest, so a bigger gap stored meanwhile is kept.
    while (gap > largest && !m_largestLoopGapNs.compare_exchange_weak(largest, gap)) {
    }
    ++m_loops;
    return gap;
}

void FrameMeter::continueFrom(qint64 frameNs)
{
    m_lastFrameNs = frameNs;
    m_passPending = frameNs > 0;
}

void FrameMeter::restart()
{
    m_lastFrameNs = 0;
    m_passPending = false;
}

FrameTiming FrameMeter::timing() const
{
    FrameTiming t;
    t.frames = m_frames.load();
    t.loops = m_loops.load();
    t.largestLoopGapMs = m_largestLoopGapNs.load() / 1e6;
    t.lastLoopGapMs = m_lastLoopGapNs.load() / 1e6;
    t.lastFrameMs = m_lastDurationNs.load() / 1e6;
    return t;
}
