#pragma once

#include "platform/screenpower.h"

#include <QByteArray>
#include <memory>

struct xcb_connection_t;

// The screen of an X server, through a connection of its own (DISPLAY). Kept awake by the
// MIT-SCREEN-SAVER extension's suspend, which holds off both the screen saver and DPMS for as long
// as this connection lives (it ends with the process, however that ends), and by a reset of the
// screen saver at every nudge (which also resets the idle time that desktop blankers watch).
// Switched off through DPMS (enabled for the night where it was off, as it was afterwards); on a
// server without DPMS (Xvfb, some virtual machines) the screen saver is started instead.
class X11ScreenPower final : public ScreenPower
{
public:
    // The X server named by displayName (empty: $DISPLAY); nothing when it cannot be reached.
    static std::unique_ptr<X11ScreenPower> open(const QByteArray &displayName = {});
    ~X11ScreenPower() override;

    QString name() const override;
    void setKeepAwake(bool keep) override;
    void nudge() override;
    void setScreenOff(bool off) override;

    bool canSuspend() const { return m_canSuspend; }
    bool hasDpms() const { return m_hasDpms; }

private:
    explicit X11ScreenPower(xcb_connection_t *connection);
    // Sends the request checked: an error is written to the diagnostic log, never fatal.
    bool check(unsigned int cookieSequence, const char *what);

    xcb_connection_t *m_connection;
    bool m_canSuspend = false;
    bool m_hasDpms = false;
    bool m_suspended = false;
    bool m_off = false;
    bool m_dpmsEnabledForNight = false;
};
