#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <memory>

class DisplaySleep;
class ScreenPower;

// Holds the screen for the display: while it is open, keeps the screen saver and power saving from
// blanking the screen (unless keepScreenOn is off), nudging the platform now and then; while it is
// asleep (outside its opening hours), lets them and switches the screen off, and on again when it
// wakes. Made in main after the toolkit, with the platform's ScreenPower; the sleep is followed
// through its asleepChanged.
class ScreenKeeper : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultNudgeInterval{30'000};

    ScreenKeeper(bool keepScreenOn, DisplaySleep *sleep, std::unique_ptr<ScreenPower> power,
                 std::chrono::milliseconds nudgeInterval = defaultNudgeInterval, QObject *parent = nullptr);
    // Lets the screen saver work again, and switches a screen that is off for the night back on.
    ~ScreenKeeper() override;

    ScreenPower *power() const { return m_power.get(); }
    bool keepingAwake() const { return m_keepingAwake; }
    bool screenOff() const { return m_screenOff; }
    bool nudging() const { return m_nudge.isActive(); }

private:
    void apply(bool asleep);

    bool m_keepScreenOn;
    QPointer<DisplaySleep> m_sleep;
    std::unique_ptr<ScreenPower> m_power;
    QTimer m_nudge;
    bool m_keepingAwake = false;
    bool m_screenOff = false;
};
