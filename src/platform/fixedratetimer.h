#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

// A periodic timer at a fixed rate on the thread it lives in. Tick n is due at start + n x period,
// measured on a monotonic clock; a tick that falls due while the thread is busy runs late, and the
// ticks that fell due meanwhile are dropped rather than delivered in a burst.
class FixedRateTimer : public QObject
{
    Q_OBJECT
public:
    explicit FixedRateTimer(std::chrono::microseconds period, std::function<void()> onTick,
                            QObject *parent = nullptr);

    void start();
    bool isActive() const { return m_timer.isActive(); }
    std::chrono::microseconds period() const { return m_period; }
    // Number of the last tick delivered (1 for the first); skipped ticks are counted too.
    qint64 tickNumber() const { return m_tickNumber; }
    // Ticks delivered, and ticks dropped because the thread was busy when they fell due.
    qint64 ticksDelivered() const { return m_delivered; }
    qint64 ticksDropped() const { return m_tickNumber - m_delivered; }
    // How late the last tick was delivered after its due time, and the latest any tick was (the
    // ticks dropped aside), in nanoseconds.
    qint64 lastLatenessNs() const { return m_lastLatenessNs; }
    qint64 maxLatenessNs() const { return m_maxLatenessNs; }

private:
    void scheduleNext();
    void fire();

    std::chrono::microseconds m_period;
    std::function<void()> m_onTick;
    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_tickNumber = 0;
    qint64 m_delivered = 0;
    qint64 m_lastLatenessNs = 0;
    qint64 m_maxLatenessNs = 0;
};
