#include "platform/commandline.h"
#include "platform/config.h"
#include "platform/diaglog.h"
#include "platform/displaystart.h"
#include "platform/fonts.h"
#include "platform/memorytrim.h"
#include "platform/outofmemory.h"
#include "platform/preferences.h"
#include "platform/quitonsignal.h"
#include "platform/screenkeeper.h"
#include "platform/screenpower.h"
#include "platform/servicenotify.h"
#include "platform/speech/queuedspeechengine.h"
#include "platform/speech/speechengine.h"
#include "platform/speech/speechfactory.h"
#include "platform/trace.h"
#include "platform/upgradewatch.h"
#include "platform/version.h"
#if defined(Q_OS_WIN)
#include "platform/windowsoutput.h"
#endif
#include "shell/appwiring.h"
#include "shell/displayclaim.h"
#include "shell/myapp.h"
#include "status/statusendpoint.h"
#include "video/cache/mediacache.h"
#include "video/cache/stillimage.h"
#include "video/mediabackend.h"
#include "video/playerfactory.h"
#include "video/scenerenderer.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

Q_IMPORT_QML_PLUGIN(QueueDisplayPlugin)

namespace {

// The display itself: the toolkit, the screen and the loop, until the display is closed (its exit
// status) or a new version is to replace it (then *restartWith is set to that version).
int runDisplay(int argc, char *argv[], const QString &executable, QString *restartWith);

} // namespace

int main(int argc, char *argv[])
{
    // Before any thread: a failure to get memory is named in the log; the allocator's settings.
    installOutOfMemoryReport();
    configureMemory();
    // The file this process runs, read before a package manager can replace it.
    const QString executable = ExecutableWatch::runningExecutable();
    // The options of its own are answered before anything else (no display is needed for them).
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine commandLine = CommandLine::parse(arguments);
    switch (commandLine.action) {
    case CommandLine::Action::Refuse:
        std::fprintf(stderr, "%s\n", commandLine.refusalLine().toLocal8Bit().constData());
        return 2;
    case CommandLine::Action::Version:
        std::printf("%s\n", versionLine().toUtf8().constData());
        return 0;
    case CommandLine::Action::Help:
    case CommandLine::Action::CheckConfig: {
        QCoreApplication core(argc,
                              argv); // for the executable's folder, where config.ini is looked for first
        QString text;
        int status = 0;
        if (commandLine.action == CommandLine::Action::Help)
            text = CommandLine::helpText(DisplayConfig::searchPaths());
        else
            status = CommandLine::checkConfig(
                commandLine.configFile, DisplayConfig::searchPaths(), &text, [](const DisplayConfig &read) {
                    // The status endpoint's address and token, as the endpoint would take them at start.
                    QString problem;
                    if (StatusEndpoint::parse(read.statusListen, read.statusToken, &problem) ||
                        problem.isEmpty())
                        return QStringList();
                    return QStringList{
                        QStringLiteral("statusListen=%1 is refused: %2; the endpoint would be off - %3")
                            .arg(read.statusListen, problem, read.sourceFile)};
                });
        std::fputs(text.toUtf8().constData(), stdout);
        return status;
    }
    case CommandLine::Action::Run:
        break;
    }
    QString restartWith;
    const int status = runDisplay(argc, argv, executable, &restartWith);
    if (restartWith.isEmpty())
        return status;
#if defined(Q_OS_UNIX)
    // Everything of this run is closed (the window, the status endpoint, the cache folder's claim):
    // the new program takes this process's place, with the same arguments and the same process id,
    // so a service manager goes on watching it. Where that fails, the display exits and the
    // service's Restart= starts it again.
    std::fflush(stdout);
    const QByteArray path = QFile::encodeName(executable);
    argv[0] = const_cast<char *>(path.constData());
    ::execv(path.constData(), argv);
    std::fprintf(stderr, "queue-display.service: %s could not be started (%s); exiting\n", path.constData(),
                 std::strerror(errno));
#endif
    return 1;
}

namespace {

int runDisplay(int argc, char *argv[], const QString &executable, QString *restartWith)
{
#if defined(Q_OS_WIN)
    windowsoutput::start(); // the console lines and the log to a file as well
#endif
    const QDateTime startedAt = QDateTime::currentDateTime();
    selectStartupMediaBackend();
    // GStreamer's start-up runs beside the toolkit's, off the UI thread (after the environment is
    // set: it reads it).
    startVideoBackendEarly();

    // 1. The user-interface toolkit comes first.
    std::optional<DisplayStartGuard> displayStart(std::in_place); // no display: one line, exit status 1
    QGuiApplication application(argc, argv);
    displayStart.reset();
    qCInfo(lcConfig).noquote() << versionLine(); // the first line of a display that starts
    QGuiApplication::setOrganizationName(QStringLiteral("queue-display"));
    QGuiApplication::setApplicationName(QStringLiteral("queue-display"));
    quitOnTerminationSignals();
    // The still of the kept copy, for the first frame, is read beside the toolkit's start too.
    stillimage::preloadFrom(MediaCache::defaultFolder());
    registerDisplayFonts();

    const DisplayConfig config = DisplayConfig::load();
    // The console's lines bounded for the journal, or off.
    trace::setLimits({config.consoleTrace, qsizetype(config.maxTraceLineKiB) * 1024});
    // One display per screen: a second start of this configuration on this screen ends here, before
    // it touches the first one's cache folder, status endpoint or calls.
    const std::unique_ptr<DisplayClaim> claim =
        DisplayClaim::forThisDisplay(config.sourceFile, config.screen);
    if (QString refused; !claim->take(&refused)) {
        qCCritical(lcConfig).noquote() << refused;
        return 3;
    }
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

    // A new version installed over this one is started in its place at a moment when no call is
    // being spoken: nothing spoken or waiting, and no tick in the last half second (its call may be
    // on its way to the engine), for long enough that the call spoken last has taken its last steps
    // (the highlight, its console lines).
#if defined(Q_OS_UNIX)
    ExecutableWatch executableWatch(executable, versionLine());
    const auto quiet = [context = wiring.context.get()] {
        if (const QueuedSpeechEngine *speech = context->speechEngine())
            if (speech->isSpeaking() || speech->pendingCount() > 0)
                return false;
        const QDateTime lastTick =
            context->cycleStatus() ? context->cycleStatus()->facts().lastTick : QDateTime();
        return !lastTick.isValid() || lastTick.msecsTo(QDateTime::currentDateTime()) > 500;
    };
    UpgradeRestart upgrade(&executableWatch, quiet);
    QObject::connect(&upgrade, &UpgradeRestart::restartNow, &application,
                     [restartWith](const QString &version) {
                         *restartWith = version;
                         QCoreApplication::exit(0);
                     });
#else
    Q_UNUSED(executable)
    Q_UNUSED(restartWith)
#endif
    return QGuiApplication::exec();
}

} // namespace
