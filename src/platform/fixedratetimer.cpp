#include "platform/fixedratetimer.h"

#include <algorithm>

FixedRateTimer::FixedRateTimer(std::chrono::microseconds period, std::function<void()> onTick,
                               QObject *parent)
    : QObject(parent), m_period(std::max(period, std::chrono::microseconds(1000))),
      m_onTick(std::move(onTick))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &FixedRateTimer::fire);
}

void FixedRateTimer::start()
{
    m_clock.start();
    m_tickNumber = 0;
    m_delivered = 0;
    m_lastLatenessNs = 0;
    m_maxLatenessNs = 0;
    scheduleNext();
}

void FixedRateTimer::scheduleNext()
{
    const qint64 periodNs = std::chrono::nanoseconds(m_period).count();
    const qint64 nextDueNs = (m_tickNumber + 1) * periodNs;
    const qint64 waitNs = std::max<qint64>(0, nextDueNs - m_clock.nsecsElapsed());
    m_timer.start(static_cast<int>((waitNs + 999'999) / 1'000'000));
}

void FixedRateTimer::fire()
{
    const qint64 periodNs = std::chrono::nanoseconds(m_period).count();
    const qint64 nowNs = m_clock.nsecsElapsed();
    // The due tick is the latest one whose time has come; any earlier ones were missed and are dropped.
    const qint64 dueTick = std::max<qint64>(m_tickNumber + 1, nowNs / periodNs);
    if (dueTick * periodNs > nowNs) {
        // Woken a little early (timer granularity): wait for the real due time.
        scheduleNext();
        return;
    }
    m_tickNumber = dueTick;
    ++m_delivered;
    m_lastLatenessNs = nowNs - dueTick * periodNs;
    m_maxLatenessNs = std::max(m_maxLatenessNs, m_lastLatenessNs);
    scheduleNext();
    if (m_onTick)
        m_onTick();
}
