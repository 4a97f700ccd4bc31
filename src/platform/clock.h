#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// The wall clock of the display, in local time: what the opening hours and the status line read.
// The real one follows the system clock, and looks each second whether it jumped (set by hand, by
// NTP mending a dead battery, a change of time zone): the wall clock then moved other than the
// monotonic clock did, and jumped() tells the readers within a second or two. A test gives one of
// its own and moves it (set), which tells the readers the same way.
class Clock : public QObject
{
    Q_OBJECT
public:
    // How far the wall clock may move apart from the monotonic clock before it counts as a jump.
    static constexpr qint64 jumpThresholdMs = 2000;
    static constexpr int watchIntervalMs = 1000;

    explicit Clock(QObject *parent = nullptr);
    ~Clock() override;

    // Now, in local time.
    virtual QDateTime now() const;

signals:
    // The time moved other than by running on (a clock set by hand); readers that wait for a time
    // work out again how long to wait.
    void jumped();

protected:
    // A clock whose every move is told by the one who moves it (jumped()), not watched for.
    enum class Watch { Jumps, None };
    Clock(QObject *parent, Watch watch);

private:
    void look();
    qint64 offsetMs() const; // the wall clock's time less the monotonic clock's, in ms

    QElapsedTimer m_monotonic;
    qint64 m_offsetMs = 0;
    QTimer m_watch;
};
