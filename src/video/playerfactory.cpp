/*
 * Resolves the configured output for the running platform and makes the matching player.
 * makeAdvertPlayer() tries the native window player where that is chosen and ends at the scene
 * player whenever it cannot be had. Builds without QD_WITH_GST_VIDEO report the window as
 * unavailable, so they use the scene.
 */
#include "video/playerfactory.h"

#include "platform/diaglog.h"
#include "video/scene/sceneadvertplayer.h"
#ifdef QD_WITH_GST_VIDEO
#include "video/gst/gstsystemprobe.h"
#include "video/gst/gstwindowplayer.h"
#endif

#include <QGuiApplication>

bool nativeVideoWindowAvailable(QString *why)
{
#ifdef QD_WITH_GST_VIDEO
    return gstvideo::canStart(why);
#else
    if (why)
        *why = QStringLiteral("this build has no GStreamer video window");
    return false;
#endif
}

void startVideoBackendEarly()
{
#ifdef QD_WITH_GST_VIDEO
    gstvideo::startEarly();
#endif
}

VideoOutputKind chooseVideoOutput(const QString &configured)
{
    const QString platform = QGuiApplication::platformName();
    // Settled before nativeVideoWindowAvailable() is called, so GStreamer is not checked where the
    // answer could not change the outcome.
    if (configured == QLatin1String("scene") || platform != QLatin1String("xcb"))
        return VideoOutputKind::Scene;
    return chooseVideoOutput(configured, platform, nativeVideoWindowAvailable());
}

void warmUpVideoOutput(VideoOutputKind kind)
{
#ifdef QD_WITH_GST_VIDEO
    if (kind == VideoOutputKind::Window)
        gstvideo::warmUp();
#else
    Q_UNUSED(kind);
#endif
}

AdvertPlayer *makeAdvertPlayer(const QString &configured, QQuickItem *area, QObject *parent)
{
#ifdef QD_WITH_GST_VIDEO
    // Qt Multimedia plays through GStreamer here too: no HTTP source of either follows a redirect.
    gstvideo::refuseRedirects();
#endif
    switch (chooseVideoOutput(configured)) {
    case VideoOutputKind::Window: {
#ifdef QD_WITH_GST_VIDEO
        auto *player = new GstWindowPlayer(area, parent);
        if (player->isAvailable()) {
            qCInfo(lcVideo).noquote() << "video output: window (" + player->sinkName() + ")";
            return player;
        }
        // Deleted now, or it would live on as a child of parent beside the scene player.
        delete player;
        qCWarning(lcVideo) << "video output: the native window could not start; drawing in the scene";
#endif
        // Leaves the switch for the scene player below; falling into the next case would log a
        // second warning for a configured "window".
        break;
    }
    case VideoOutputKind::Scene:
        if (configured == QLatin1String("window")) {
            QString why;
            // The choice itself carries no reason, so it is worked out again for the log: the
            // platform first, then what the availability check says, then a general text if that
            // says nothing.
            if (QGuiApplication::platformName() != QLatin1String("xcb"))
                why = QStringLiteral("the platform is %1, not X11").arg(QGuiApplication::platformName());
            else if (!nativeVideoWindowAvailable(&why) && why.isEmpty())
                why = QStringLiteral("it did not start");
            if (!why.isEmpty())
                qCWarning(lcVideo).noquote()
                    << "video output: no native window here (" + why + "); drawing in the scene";
        }
        break;
    }
    qCInfo(lcVideo) << "video output: scene";
    return new SceneAdvertPlayer(parent);
}
