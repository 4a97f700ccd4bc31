#pragma once

#include "platform/screenpower.h"

// The screen on Windows: kept on by the UI thread's execution state (ES_DISPLAY_REQUIRED, which
// resets the display's idle time-out for as long as it is set), switched off by the monitor power
// message and on again by it and a mouse move of no distance (which a monitor that went to sleep
// takes as input).
class WinScreenPower final : public ScreenPower
{
public:
    QString name() const override;
    void setKeepAwake(bool keep) override;
    void nudge() override {}
    void setScreenOff(bool off) override;
};
