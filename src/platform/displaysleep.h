#pragma once

#include "platform/openinghours.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "platform/clock.h"

// Whether the display is asleep now: outside its opening hours. While asleep the screen is switched
// off (ScreenKeeper), no speech is made and the video should not be decoded; the loads go on, so that
// the screen is current the moment it wakes. asleepChanged tells every follower when it changes.
//
// It looks at the clock again at the next change of the opening hours (and at least once a minute,
// for a system clock that was set), and at once when the clock says it jumped.
class DisplaySleep : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the shell")
    Q_PROPERTY(bool asleep READ asleep NOTIFY asleepChanged)
public:
    // clock is not owned and must outlive this object.
    DisplaySleep(OpeningHours hours, Clock *clock, QObject *parent = nullptr);
    ~DisplaySleep() override;

    bool asleep() const { return m_asleep; }
    const OpeningHours &hours() const { return m_hours; }
    // When the state changes next; invalid when it never does.
    QDateTime nextChange() const { return m_nextChange; }

    // Looks at the clock now (also done on its own; for a caller that knows the time moved).
    void update();

signals:
    void asleepChanged(bool asleep);

private:
    OpeningHours m_hours;
    QPointer<Clock> m_clock;
    QTimer m_timer;
    bool m_asleep = false;
    QDateTime m_nextChange;
};
