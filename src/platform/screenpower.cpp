/*
 * Picks the ScreenPower for the running platform: on Windows the build settles it, elsewhere the
 * Qt platform plugin in use does, with a class that does nothing as the fallback.
 */
#include "platform/screenpower.h"

#include <QGuiApplication>

#ifdef QD_WITH_X11_SCREEN_POWER
#include "platform/x11screenpower.h"
#endif
#ifdef Q_OS_WIN
#include "platform/winscreenpower.h"
#endif

ScreenPower::~ScreenPower() = default;

namespace {
// Wayland, offscreen and the rest: nothing to hold the screen with.
class NoScreenPower final : public ScreenPower
{
public:
    explicit NoScreenPower(QString platform) : m_platform(std::move(platform)) {}
    QString name() const override { return QStringLiteral("none on the platform %1").arg(m_platform); }
    bool works() const override { return false; }
    void setKeepAwake(bool) override {}
    void nudge() override {}
    void setScreenOff(bool) override {}

private:
    QString m_platform;
};
} // namespace

std::unique_ptr<ScreenPower> makeScreenPower()
{
#ifdef Q_OS_WIN
    return std::make_unique<WinScreenPower>();
#else
    // Known only once the QGuiApplication has been made, so this function has to be called after
    // that.
    const QString platform = QGuiApplication::platformName();
#ifdef QD_WITH_X11_SCREEN_POWER
    // When open returns null, the fallback below is used on xcb too.
    if (platform == QLatin1String("xcb"))
        if (std::unique_ptr<ScreenPower> x11 = X11ScreenPower::open())
            return x11;
#endif
    return std::make_unique<NoScreenPower>(platform);
#endif
}
