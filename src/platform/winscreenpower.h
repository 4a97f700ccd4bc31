#pragma once

#include "platform/screenpower.h"

// The screen on Windows. The UI thread's execution state keeps it on while the display is open
// (ES_DISPLAY_REQUIRED, which resets the display's idle time-out for as long as it is set) and keeps
// the machine running at night (ES_SYSTEM_REQUIRED: a machine that went to sleep would not wake the
// display in the morning, nor load meanwhile). The screen is switched off by the monitor power
// message and on again by it and a mouse move of no distance (which a monitor asleep takes as input).
class WinScreenPower final : public ScreenPower
{
public:
    QString name() const override;
    void setKeepAwake(bool keep) override;
    void nudge() override {}
    void setScreenOff(bool off) override;

private:
    void applyExecutionState();

    bool m_keep = false;
    bool m_off = false;
};
