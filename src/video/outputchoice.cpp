/*
 * Picks the video output from its arguments alone, without asking the system.
 */
#include "video/outputchoice.h"

VideoOutputKind chooseVideoOutput(const QString &configured, const QString &platformName,
                                  bool nativeAvailable)
{
    if (configured == QLatin1String("scene"))
        return VideoOutputKind::Scene;
    const bool x11 = platformName == QLatin1String("xcb");
    // Every configured value other than "scene", an unknown one included, is treated like "auto"
    // here.
    return x11 && nativeAvailable ? VideoOutputKind::Window : VideoOutputKind::Scene;
}

QString videoOutputName(VideoOutputKind kind)
{
    return kind == VideoOutputKind::Window ? QStringLiteral("window") : QStringLiteral("scene");
}
