#pragma once

#include "video/cache/validators.h"

#include <chrono>
#include <optional>

// When the next check of the server is due. Usually the check interval after the end of the last
// check; but a video that has been another one at more than churnChecks checks in a row (two
// servers behind one name, each with ETags of its own, so every answer is "a new video") is checked
// at an interval that doubles at each further change, up to the longest one, until a check finds it
// unchanged. A plain value: answers in, the interval out.
class CheckSchedule
{
public:
    using Milliseconds = std::chrono::milliseconds;

    CheckSchedule(Milliseconds interval, int churnChecks, Milliseconds longest);

    // What the answer of a check made of the schedule.
    enum class Turn {
        None,     // as before
        Churning, // the video has now changed at more than churnChecks checks in a row
        Settled,  // it was churning and is the same again
    };
    // The video a check's answer offers; null when the answer is that the video is unchanged. The
    // first video noted (the kept copy at start, or the first one offered) is no change.
    Turn note(const Validators *offered);

    Milliseconds interval() const;
    Milliseconds longest() const { return std::max(m_longest, m_interval); }
    int changesInARow() const { return m_changesInARow; }

private:
    Milliseconds m_interval;
    int m_churnChecks;
    Milliseconds m_longest;
    std::optional<Validators> m_last;
    int m_changesInARow = 0;
};
