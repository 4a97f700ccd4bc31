/*
 * Drives a ScreenPower from the sleep state of the display. The constructor logs what the platform
 * can do and applies the present state, and asleepChanged runs apply again later; a timer nudges
 * the platform while the screen is held. Two flags record what has been asked of the ScreenPower,
 * so that apply passes on changes only and the destructor undoes just what is in force.
 */
#include "platform/screenkeeper.h"

#include "platform/diaglog.h"
#include "platform/displaysleep.h"
#include "platform/screenpower.h"

ScreenKeeper::ScreenKeeper(bool keepScreenOn, DisplaySleep *sleep, std::unique_ptr<ScreenPower> power,
                           std::chrono::milliseconds nudgeInterval, QObject *parent)
    : QObject(parent), m_keepScreenOn(keepScreenOn), m_sleep(sleep), m_power(std::move(power))
{
    m_nudge.setInterval(nudgeInterval);
    connect(&m_nudge, &QTimer::timeout, this, [this] { m_power->nudge(); });
    const bool canSleep = m_sleep && !m_sleep->hours().alwaysOpen();
    if (!m_power->works()) {
        if (m_keepScreenOn || canSleep)
            qCInfo(lcScreen).noquote() << "screen power:" << m_power->name()
                                       << "- the screen saver is not held off and the screen is not "
                                          "switched off at night";
    } else if (m_keepScreenOn) {
        qCInfo(lcScreen).noquote() << "screen power: kept on while open -" << m_power->name();
    } else {
        qCInfo(lcScreen).noquote()
            << "screen power: keepScreenOn=false, the screen saver may blank the screen"
            << (canSleep ? QStringLiteral("- %1").arg(m_power->name()) : QString());
    }
    if (m_sleep)
        connect(m_sleep, &DisplaySleep::asleepChanged, this, &ScreenKeeper::apply);
    // The signal covers later changes only, so the present state is applied here; without a
    // DisplaySleep the display counts as awake.
    apply(m_sleep && m_sleep->asleep());
}

ScreenKeeper::~ScreenKeeper()
{
    if (m_keepingAwake)
        m_power->setKeepAwake(false);
    if (m_screenOff)
        m_power->setScreenOff(false);
}

void ScreenKeeper::apply(bool asleep)
{
    const bool keep = !asleep && m_keepScreenOn;
    // To sleep: the hold let go, then the screen off; awake: the screen on, then held.
    if (!keep && m_keepingAwake) {
        m_power->setKeepAwake(false);
        m_keepingAwake = false;
    }
    if (asleep != m_screenOff) {
        m_power->setScreenOff(asleep);
        m_screenOff = asleep;
    }
    if (keep && !m_keepingAwake) {
        m_power->setKeepAwake(true);
        m_keepingAwake = true;
    }
    // With keepScreenOn off the timer stays stopped even while the display is awake.
    if (keep)
        m_nudge.start();
    else
        m_nudge.stop();
}
