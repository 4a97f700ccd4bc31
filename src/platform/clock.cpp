#include "platform/clock.h"

#include <cstdlib>

Clock::Clock(QObject *parent) : Clock(parent, Watch::Jumps) {}

Clock::Clock(QObject *parent, Watch watch) : QObject(parent)
{
    if (watch == Watch::None)
        return;
    m_monotonic.start();
    // (now() is virtual: the first look is on the event loop, once a derived clock is made)
    m_watch.setInterval(watchIntervalMs);
    connect(&m_watch, &QTimer::timeout, this, &Clock::look);
    QTimer::singleShot(0, this, [this] {
        m_offsetMs = offsetMs();
        m_watch.start();
    });
}

Clock::~Clock() = default;

QDateTime Clock::now() const
{
    return QDateTime::currentDateTime();
}

qint64 Clock::offsetMs() const
{
    return now().toMSecsSinceEpoch() - m_monotonic.elapsed();
}

void Clock::look()
{
    const qint64 offset = offsetMs();
    if (std::llabs(offset - m_offsetMs) <= jumpThresholdMs)
        return;
    m_offsetMs = offset;
    emit jumped();
}
