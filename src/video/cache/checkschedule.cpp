/*
 * Counts the checks in a row that found another video and stretches the check interval once that
 * count passes a threshold. note() takes each answer; interval() reads the count.
 */
#include "video/cache/checkschedule.h"

#include <algorithm>

CheckSchedule::CheckSchedule(Milliseconds interval, int churnChecks, Milliseconds longest)
    : m_interval(interval), m_churnChecks(churnChecks), m_longest(longest)
{
}

CheckSchedule::Turn CheckSchedule::note(const Validators *offered)
{
    const bool changed = offered && m_last && !validators::sameOffer(*m_last, *offered);
    if (offered)
        m_last = *offered;
    const bool wasChurning = m_changesInARow > m_churnChecks;
    if (changed) {
        ++m_changesInARow;
        return !wasChurning && m_changesInARow > m_churnChecks ? Turn::Churning : Turn::None;
    }
    m_changesInARow = 0;
    return wasChurning ? Turn::Settled : Turn::None;
}

CheckSchedule::Milliseconds CheckSchedule::interval() const
{
    const int extra = m_changesInARow - m_churnChecks;
    if (extra <= 0)
        return m_interval;
    const qint64 cap = longest().count();
    // With 3 churn checks and 60 s, the fifth change in a row gives 60 << 2 = 240 s, if the cap
    // allows it.
    const qint64 grown = extra >= 40 ? cap : m_interval.count() << extra;
    return Milliseconds(std::min(grown, cap));
}
