#include "platform/config.h"
#include "platform/diaglog.h"
#include "platform/fonts.h"
#include "platform/memorytrim.h"
#include "platform/outofmemory.h"
#include "platform/preferences.h"
#include "platform/quitonsignal.h"
#include "platform/screenkeeper.h"
#include "platform/screenpower.h"
#include "platform/servicenotify.h"
#include "platform/speech/speechengine.h"
#include "platform/speech/speechfactory.h"
#include "platform/version.h"
#include "shell/appwiring.h"
#include "shell/myapp.h"
#include "status/statusendpoint.h"
#include "video/cache/mediacache.h"
#include "video/cache/stillimage.h"
#include "video/mediabackend.h"
#include "video/playerfactory.h"
#include "video/scenerenderer.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <cstring>

Q_IMPORT_QML_PLUGIN(QueueDisplayPlugin)

int main(int argc, char *argv[])
{
    // Before any thread: a failure to get memory is named in the log; the allocator's settings.
    installOutOfMemoryReport();
    configureMemory();
    // The one option of its own, answered before anything else (no display is needed for it).
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", versionLine().toUtf8().constData());
            return 0;
        }
    }
    const QDateTime startedAt = QDateTime::currentDateTime();
    qCInfo(lcConfig).noquote() << versionLine();
    selectStartupMediaBackend();
    // GStreamer's start-up runs beside the toolkit's, off the UI thread (after the environment is
    // set: it reads it).
    startVideoBackendEarly();

    // 1. The user-interface toolkit comes first.
    QGuiApplication application(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("queue-display"));
    QGuiApplication::setApplicationName(QStringLiteral("queue-display"));
    quitOnTerminationSignals();
    // The still of the kept copy, for the first frame, is read beside the toolkit's start too.
    stillimage::preloadFrom(MediaCache::defaultFolder());
    registerDisplayFonts();

    const DisplayConfig config = DisplayConfig::load();
    // The speech engine's set-up, too, is done on a thread of its own before the welcome needs it.
    prepareSpeechEngine(config);
    if (config.fullScreen)
        QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor)); // a kiosk screen shows no pointer
    // The scene's renderer is fixed before the first window is made.
    const VideoOutputKind videoOutput = chooseVideoOutput(config.videoOutput);
    warmUpVideoOutput(videoOutput);
    applySceneRenderer(chooseSceneRenderer(config.sceneRenderer, videoOutput == VideoOutputKind::Scene,
                                           &onlySoftwareOpenGl));
    // 2. The model slot with its three routines (no Controller is made here), 3. the slot above
    // the root, 4. handed to the toolkit with the root inside it.
    AppWiring wiring(config, std::make_shared<NativePreferenceStore>(),
                     [&config] { return makeSpeechEngine(config); });
    QQmlApplicationEngine engine;
    MyApp::load(engine, wiring.context.get());
    QQuickWindow *window = MyApp::window(engine);
    if (!window)
        return 1;
    // The screen kept on while open and switched off outside the opening hours.
    ScreenKeeper screenKeeper(config.keepScreenOn, wiring.context->sleep(), makeScreenPower());
    // The read-only status endpoint, when statusListen asks for one.
    const std::unique_ptr<StatusEndpoint> status =
        StatusEndpoint::fromConfig(config, wiring.context.get(), window, startedAt);
    // Under systemd (Type=notify): ready once the first frame is shown, then the watchdog.
    const std::unique_ptr<ServiceNotifier> service = ServiceNotifier::fromEnvironment();
    if (service->isActive())
        MyApp::afterFirstFrame(window, [&service] { service->notifyReady(); });
    MyApp::afterFirstFrame(window, [] { stillimage::discard(); });
    return QGuiApplication::exec();
}
