#pragma once

#include "platform/clock.h"

#include <QDateTime>

// A wall clock that stands still until the test sets it; every change tells the readers (jumped).
class ManualClock : public Clock
{
    Q_OBJECT
public:
    explicit ManualClock(QDateTime now, QObject *parent = nullptr)
        : Clock(parent, Watch::None), m_now(std::move(now))
    {
    }

    QDateTime now() const override { return m_now; }
    void set(const QDateTime &now)
    {
        m_now = now;
        emit jumped();
    }
    void advance(qint64 seconds) { set(m_now.addSecs(seconds)); }

private:
    QDateTime m_now;
};
