#pragma once

#include <QString>
#include <memory>

// The platform's hold on the screen: keeping the screen saver and power saving from blanking it
// while the display is open, and switching the screen off and on for the night. One for each
// platform (X11, Windows); where there is none, the calls do nothing.
class ScreenPower
{
public:
    virtual ~ScreenPower();
    // What it uses, for the diagnostic log ("X11: MIT-SCREEN-SAVER suspend, DPMS").
    virtual QString name() const = 0;
    // false where the platform offers no way to keep the screen on or switch it off.
    virtual bool works() const { return true; }
    // Keeps the screen saver and power saving from blanking the screen (true), or lets them again.
    virtual void setKeepAwake(bool keep) = 0;
    // Counts as activity of the user, for a blanker that watches the idle time rather than the
    // platform's own timers; called now and then while the screen is kept awake.
    virtual void nudge() = 0;
    // Switches the screen off (true: power saving, or blanked where the screen has none) or on again.
    virtual void setScreenOff(bool off) = 0;
};

// The screen power of the platform this process runs on: X11 when the windows go to an X server,
// Windows on Windows, else one that does nothing (works() false).
std::unique_ptr<ScreenPower> makeScreenPower();
