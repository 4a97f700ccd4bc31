#pragma once

#include <QDateTime>
#include <QObject>

// The wall clock of the display, in local time: what the opening hours and the status line read.
// The real one follows the system clock; a test gives one of its own and moves it (set), which
// tells the readers through jumped() that they must look again.
class Clock : public QObject
{
    Q_OBJECT
public:
    explicit Clock(QObject *parent = nullptr);
    ~Clock() override;

    // Now, in local time.
    virtual QDateTime now() const;

signals:
    // The time moved other than by running on (a clock set by hand); readers that wait for a time
    // work out again how long to wait.
    void jumped();
};
