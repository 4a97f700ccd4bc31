/*
 * Keeps an X server's screen awake, or switches it off, over one private xcb connection. What the
 * server can do is asked once, on construction, and those answers choose between DPMS and the
 * screen saver from then on. Requests that change something go out checked, and the state flags
 * record what the server accepted, so that a later call or the destructor knows what there is to
 * undo. The connection is opened before the object exists and closed by its destructor.
 */
#include "platform/x11screenpower.h"

#include "platform/diaglog.h"

#include <cstdlib>
#include <xcb/dpms.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

std::unique_ptr<X11ScreenPower> X11ScreenPower::open(const QByteArray &displayName)
{
    xcb_connection_t *connection =
        xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), nullptr);
    // xcb reports a failed connection through an object in an error state, which still has to be
    // released with xcb_disconnect.
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        qCWarning(lcScreen) << "screen power: cannot reach the X server" << displayName;
        return nullptr;
    }
    return std::unique_ptr<X11ScreenPower>(new X11ScreenPower(connection));
}

X11ScreenPower::X11ScreenPower(xcb_connection_t *connection) : m_connection(connection)
{
    // The extension data belongs to the connection's cache and must not be freed, unlike the
    // replies below, which are the caller's to free.
    const xcb_query_extension_reply_t *saver = xcb_get_extension_data(m_connection, &xcb_screensaver_id);
    if (saver && saver->present) {
        // Suspending came with version 1.1 of the extension.
        xcb_screensaver_query_version_reply_t *version = xcb_screensaver_query_version_reply(
            m_connection, xcb_screensaver_query_version(m_connection, 1, 1), nullptr);
        m_canSuspend = version && (version->server_major_version > 1 || (version->server_major_version == 1 &&
                                                                         version->server_minor_version >= 1));
        std::free(version);
    }
    const xcb_query_extension_reply_t *dpms = xcb_get_extension_data(m_connection, &xcb_dpms_id);
    if (dpms && dpms->present) {
        xcb_dpms_capable_reply_t *capable =
            xcb_dpms_capable_reply(m_connection, xcb_dpms_capable(m_connection), nullptr);
        m_hasDpms = capable && capable->capable;
        std::free(capable);
    }
}

X11ScreenPower::~X11ScreenPower()
{
    // The DPMS level is the server's own state and would outlast this connection, so the screen is
    // switched on again while requests can still be sent.
    if (m_off)
        setScreenOff(false);
    xcb_disconnect(m_connection); // ends the suspension too
}

QString X11ScreenPower::name() const
{
    return QStringLiteral("X11: %1, %2")
        .arg(m_canSuspend ? QStringLiteral("screen saver and DPMS suspended (MIT-SCREEN-SAVER)")
                          : QStringLiteral("screen saver reset every 30 s (no MIT-SCREEN-SAVER 1.1)"),
             m_hasDpms ? QStringLiteral("switched off by DPMS at night")
                       : QStringLiteral("no DPMS: blanked by the screen saver at night"));
}

bool X11ScreenPower::check(unsigned int sequence, const char *what)
{
    // Waits for the server's answer, so each check costs a round trip. The sequence must come from
    // a _checked request: errors of unchecked ones go to the event queue instead.
    xcb_void_cookie_t cookie{sequence};
    if (xcb_generic_error_t *error = xcb_request_check(m_connection, cookie)) {
        qCWarning(lcScreen) << "screen power:" << what << "failed, X error" << int(error->error_code);
        std::free(error);
        return false;
    }
    return true;
}

void X11ScreenPower::setKeepAwake(bool keep)
{
    // m_suspended changes only when the server accepted the request, so repeated calls with the
    // same value do not add to its count, and a failed one is tried again at the next call.
    if (m_canSuspend && keep != m_suspended) {
        // The server counts the suspensions of a client: one each way.
        if (check(xcb_screensaver_suspend_checked(m_connection, keep ? 1 : 0).sequence,
                  keep ? "suspending the screen saver" : "ending the screen saver's suspension"))
            m_suspended = keep;
    }
    // Also done when already suspended: suspending holds off a later blanking, while the reset
    // ends one that has already begun.
    if (keep)
        nudge();
}

void X11ScreenPower::nudge()
{
    check(xcb_force_screen_saver_checked(m_connection, XCB_SCREEN_SAVER_RESET).sequence,
          "resetting the screen saver");
}

void X11ScreenPower::setScreenOff(bool off)
{
    if (m_hasDpms) {
        if (off) {
            xcb_dpms_info_reply_t *info =
                xcb_dpms_info_reply(m_connection, xcb_dpms_info(m_connection), nullptr);
            // Without a reply DPMS is taken to be off, and enabling it is tried.
            const bool enabled = info && info->state;
            std::free(info);
            // Forcing a level needs DPMS on; it is switched off again in the morning.
            m_dpmsEnabledForNight =
                !enabled && check(xcb_dpms_enable_checked(m_connection).sequence, "enabling DPMS");
            m_off = check(xcb_dpms_force_level_checked(m_connection, XCB_DPMS_DPMS_MODE_OFF).sequence,
                          "switching the screen off (DPMS)");
        } else {
            check(xcb_dpms_force_level_checked(m_connection, XCB_DPMS_DPMS_MODE_ON).sequence,
                  "switching the screen on (DPMS)");
            // Comes after the level is forced on, since forcing a level needs DPMS enabled.
            if (m_dpmsEnabledForNight)
                check(xcb_dpms_disable_checked(m_connection).sequence, "disabling DPMS again");
            m_dpmsEnabledForNight = false;
            // Cleared even if a request failed, so the destructor does not try to switch the
            // screen on a second time.
            m_off = false;
        }
    } else {
        // The request is sent in both directions, but m_off becomes true only for a blanking that
        // succeeded; after unblanking it is false whatever the result.
        m_off = check(xcb_force_screen_saver_checked(m_connection,
                                                     off ? XCB_SCREEN_SAVER_ACTIVE : XCB_SCREEN_SAVER_RESET)
                          .sequence,
                      off ? "blanking the screen" : "unblanking the screen") &&
                off;
    }
    xcb_flush(m_connection);
}
