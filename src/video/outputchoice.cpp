#include "video/outputchoice.h"

#include <QGuiApplication>

#ifdef QD_WITH_GST_VIDEO
#include "video/gst/gstwindowplayer.h"
#endif

bool nativeVideoWindowAvailable(QString *why)
{
#ifdef QD_WITH_GST_VIDEO
    return GstWindowPlayer::canStart(why);
#else
    if (why)
        *why = QStringLiteral("this build has no GStreamer video window");
    return false;
#endif
}

VideoOutputKind chooseVideoOutput(const QString &configured, const QString &platformName,
                                  bool nativeAvailable)
{
    if (configured == QLatin1String("scene"))
        return VideoOutputKind::Scene;
    const bool x11 = platformName == QLatin1String("xcb");
    return x11 && nativeAvailable ? VideoOutputKind::Window : VideoOutputKind::Scene;
}

VideoOutputKind chooseVideoOutput(const QString &configured)
{
    const QString platform = QGuiApplication::platformName();
    if (configured == QLatin1String("scene") || platform != QLatin1String("xcb"))
        return VideoOutputKind::Scene;
    return chooseVideoOutput(configured, platform, nativeVideoWindowAvailable());
}

QString videoOutputName(VideoOutputKind kind)
{
    return kind == VideoOutputKind::Window ? QStringLiteral("window") : QStringLiteral("scene");
}

void warmUpVideoOutput(VideoOutputKind kind)
{
#ifdef QD_WITH_GST_VIDEO
    if (kind == VideoOutputKind::Window)
        GstWindowPlayer::warmUp();
#else
    Q_UNUSED(kind);
#endif
}
