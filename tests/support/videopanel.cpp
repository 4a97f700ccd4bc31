/*
 * Sets up a process for video tests, shows the video panel alone or within the whole interface,
 * and lets a test examine its player, cache, requests and pixels. VideoTestProcess comes first,
 * because the environment it changes is read when the application is made. The panel's state then
 * leads to everything else: its controller is the player in use, and its session holds the cached
 * copies. These lookups pass null along, so a test can check just the last result.
 */
#include "support/videopanel.h"

#include "support/testutil.h"
#include "video/cache/mediacache.h"
#include "video/cache/screencopy.h"
#include "video/playerfactory.h"
#include "video/scene/sceneadvertplayer.h"
#include "video/scenerenderer.h"
#ifdef QD_WITH_GST_VIDEO
#include "video/gst/gstwindowplayer.h"
#endif

#include <QDir>
#include <QFile>
#include <QMediaPlayer>
#include <QQuickItem>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace videotest {

std::string readClip(const QString &name)
{
    QFile file(QStringLiteral(QD_TEST_MEDIA_DIR "/%1.mp4").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

bool hasDisplay()
{
    // A DISPLAY that is set but empty counts as none.
    return !qEnvironmentVariableIsEmpty("DISPLAY");
}

OwnXServer::OwnXServer()
{
    if (!hasDisplay())
        return;
    // The child writes its display number into this pipe, and the parent waits on the other end.
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Xvfb names the display it took on the descriptor given to -displayfd.
        ::close(fds[0]);
        // If the pipe already landed on descriptor 3 it must stay open; closing it after the copy
        // would close the very descriptor Xvfb is to write to.
        if (fds[1] != 3) {
            ::dup2(fds[1], 3);
            ::close(fds[1]);
        }
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                 static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return;
    }
    std::string number;
    // Reads byte by byte up to the newline, waiting at most 20 s for each. If Xvfb cannot be run,
    // the child exits and the read meets the end of the pipe at once, because the parent has
    // closed its own writing end.
    pollfd wait{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&wait, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    // No number means no usable server: the child is ended and reaped, and DISPLAY stays as it
    // was.
    if (number.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return;
    }
    // Set only on success, so the destructor has nothing to end in the other cases. A number 7
    // makes DISPLAY ":7".
    m_pid = pid;
    qputenv("DISPLAY", QByteArray(":") + QByteArray::fromStdString(number));
}

OwnXServer::~OwnXServer()
{
    if (m_pid <= 0)
        return;
    ::kill(pid_t(m_pid), SIGTERM);
    ::waitpid(pid_t(m_pid), nullptr, 0);
}

VideoTestProcess::VideoTestProcess()
{
    // m_xserver is a member, so it was constructed before this body and DISPLAY already has its
    // final value.
    if (!hasDisplay())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (softwareScene())
        applySceneRenderer({SceneRendererKind::Software, QStringLiteral("the test asks for it")});
    // The temporary folder is deleted along with this object, which must therefore outlive
    // whatever uses the cache.
    if (qEnvironmentVariableIsEmpty("XDG_CACHE_HOME"))
        qputenv("XDG_CACHE_HOME", m_cacheHome.path().toLocal8Bit());
}

bool prepareVideoInTests()
{
    // Just the exact word "false" turns this off; unset or any other value leaves it on.
    return qEnvironmentVariable("QD_TEST_PREPARE_VIDEO") != QLatin1String("false");
}

bool softwareScene()
{
    return qEnvironmentVariable("QD_TEST_SCENE_RENDERER") == QLatin1String("software");
}

QStringList outputsHere()
{
    // May stay empty, as with the software renderer and no display.
    QStringList outputs;
    if (!softwareScene())
        outputs << QStringLiteral("scene");
    if (hasDisplay() && nativeVideoWindowAvailable())
        outputs << QStringLiteral("window");
    return outputs;
}

void addOutputRows()
{
    QTest::addColumn<QString>("output");
    for (const QString &output : outputsHere())
        QTest::newRow(output.toLatin1()) << output;
}

bool clearVideoCache()
{
    const QString home = qEnvironmentVariable("XDG_CACHE_HOME");
    const QString folder = MediaCache::defaultFolder();
    // The paths are cleaned first so that ".." cannot lead out of the folder. The added slash
    // matters too: with home "/tmp/run", a folder "/tmp/run2/video" would otherwise pass as being
    // below it.
    if (home.isEmpty() || folder.isEmpty() ||
        !QDir::cleanPath(folder).startsWith(QDir::cleanPath(home) + QLatin1Char('/')))
        return false;
    QDir(folder).removeRecursively();
    return true;
}

QStringList videoCacheFiles()
{
    // Subfolders and hidden entries are listed as well, so leftovers of those kinds show up.
    QStringList names = QDir(MediaCache::defaultFolder())
                            .entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

namespace {
// Tells players apart by their User-Agent, so other clients' requests for the same path do not
// count.
bool byPlayer(const TestHttpServer::Request &request)
{
    return request.method == "GET" && request.header("user-agent").find("GStreamer") != std::string::npos;
}
} // namespace

size_t playerFetches(const TestHttpServer &server)
{
    size_t count = 0;
    for (const auto &request : server.requestsTo(videoPath)) {
        const std::string range = request.header("range");
        // No range and "bytes=0-" both ask for the whole file. "bytes=5000-" is a seek, which
        // playerRequests() counts but this does not.
        if (byPlayer(request) && (range.empty() || range == "bytes=0-"))
            ++count;
    }
    return count;
}

size_t playerRequests(const TestHttpServer &server)
{
    size_t count = 0;
    for (const auto &request : server.requestsTo(videoPath))
        count += byPlayer(request) ? 1 : 0;
    return count;
}

namespace {
DisplayConfig panelConfig(const QString &baseUrl, const QString &videoOutput,
                          const PanelFixture::Tweak &tweak)
{
    DisplayConfig config;
    config.serverBaseUrl = baseUrl;
    config.videoOutput = videoOutput;
    config.prepareVideo = prepareVideoInTests();
    // Runs last, so a test can override any value set above. The configuration has to be complete
    // here, since the AppWiring base is constructed from it.
    if (tweak)
        tweak(config);
    return config;
}
} // namespace

PanelFixture::PanelFixture(const QString &baseUrl, const QString &videoOutput, const Tweak &tweak)
    : AppWiring(panelConfig(baseUrl, videoOutput, tweak), std::make_shared<RecordingPreferenceStore>(), {})
{
}

PanelFixture::~PanelFixture()
{
    // The view's QML holds a plain pointer to the context, so the view goes before the base class
    // and its members.
    view.reset();
}

WinPlayVideoState *PanelFixture::load(QSize size)
{
    view = std::make_unique<QQuickView>();
    // Must come before setSource(), which creates the root object with these properties.
    view->setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(context.get())}});
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(size);
    view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/QueueDisplay/screen/qml/WinPlayVideo.qml")));
    // A qrc source loads synchronously, so the status is final here.
    if (view->status() != QQuickView::Ready || !view->rootObject())
        return nullptr;
    view->show();
    // Null also when the window is not exposed in time, even though the panel loaded.
    return QTest::qWaitForWindowExposed(view.get()) ? state() : nullptr;
}

WinPlayVideoState *PanelFixture::state() const
{
    return view && view->rootObject() ? view->rootObject()->findChild<WinPlayVideoState *>() : nullptr;
}

WinPlayVideoState *findPanel(const AppHarness &app)
{
    if (!app.window())
        return nullptr;
    for (QQuickItem *item : allItems(app.window()->contentItem()))
        if (auto *state = qobject_cast<WinPlayVideoState *>(item))
            return state;
    return nullptr;
}

WinPlayVideoState *loadWithVideoOutput(AppHarness &app, const QString &videoOutput, QSize size,
                                       const PanelFixture::Tweak &tweak)
{
    // The settings go in before the context is made, because DisplayOptions::from() reads them at
    // that moment.
    app.config.videoOutput = videoOutput;
    app.config.prepareVideo = prepareVideoInTests();
    if (tweak)
        tweak(app.config);
    // The new context is built before the assignment destroys the old one, so both exist for a
    // short while.
    app.context = std::make_unique<AppContext>(
        app.slot.get(), DisplayOptions::from(app.config), AppContext::SpeechEngineMaker{},
        AppContext::Services{app.clock, &app.health, &app.sleep, &app.http});
    return app.load(size.width(), size.height()) ? findPanel(app) : nullptr;
}

GstWindowPlayer *windowPlayer(WinPlayVideoState *video)
{
#ifdef QD_WITH_GST_VIDEO
    // Null as well when the panel plays through the scene, since the controller is then of another
    // class.
    return video ? qobject_cast<GstWindowPlayer *>(video->controller()) : nullptr;
#else
    Q_UNUSED(video);
    return nullptr;
#endif
}

MediaCache *cacheOf(const WinPlayVideoState *video)
{
    return video && video->session() ? video->session()->cache() : nullptr;
}

ScreenCopy *screenCopyOf(const WinPlayVideoState *video)
{
    return video && video->session() ? video->session()->screenCopy() : nullptr;
}

bool waitForChecks(WinPlayVideoState *video, int count, int timeoutMs)
{
    if (!video || !cacheOf(video))
        return false;
    // Counts from this call on; earlier checks are not included. The cache must already exist, or
    // the wait fails at once.
    QSignalSpy checks(cacheOf(video), &MediaCache::checked);
    return QTest::qWaitFor([&] { return checks.count() >= count; }, timeoutMs);
}

SceneAdvertPlayer *scenePlayer(WinPlayVideoState *video)
{
    return video ? qobject_cast<SceneAdvertPlayer *>(video->controller()) : nullptr;
}

QMediaPlayer *mediaPlayerOf(WinPlayVideoState *video)
{
    SceneAdvertPlayer *player = scenePlayer(video);
    return player ? player->mediaPlayer() : nullptr;
}

LoopCounter::LoopCounter(WinPlayVideoState *video) : m_video(video)
{
    // The player's count so far is the baseline: 4 now and 7 later gives 3 loops. Without a player
    // yet, the baseline stays 0.
    if (video && video->controller())
        m_start = video->controller()->frameTiming().loops;
}

int LoopCounter::loops() const
{
    // The panel is held by a QPointer, so one that has been deleted gives 0.
    if (!m_video || !m_video->controller())
        return 0;
    return int(m_video->controller()->frameTiming().loops - m_start);
}

QImage grabScreenArea(QQuickWindow *window, const QRect &rect)
{
    QScreen *screen = window->screen();
    const QPoint origin = window->mapToGlobal(rect.topLeft());
    // Window 0 stands for the whole screen, which is why native child windows are in the picture.
    QImage image = screen->grabWindow(0, origin.x(), origin.y(), rect.width(), rect.height()).toImage();
    // At a device pixel ratio of 2, a 200 x 100 area arrives as 400 x 200 pixels and is brought
    // back to 200 x 100. The fast transformation picks existing pixels, so no blended colours
    // appear that were never on screen.
    return image.convertToFormat(QImage::Format_RGB32)
        .scaled(rect.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QRect sceneRectOf(QQuickItem *item)
{
    // The result is in window coordinates, as grabScreenArea() takes them, rounded to whole
    // pixels.
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
}

bool near(QRgb pixel, QRgb expected, int tolerance)
{
    // Each channel is compared alone and alpha is ignored. With a tolerance of 10, a difference of
    // 10 passes and 11 in a single channel fails.
    return std::abs(qRed(pixel) - qRed(expected)) <= tolerance &&
           std::abs(qGreen(pixel) - qGreen(expected)) <= tolerance &&
           std::abs(qBlue(pixel) - qBlue(expected)) <= tolerance;
}

QString rgbText(QRgb pixel)
{
    // The mask drops alpha and the padding keeps six digits: 0xFF00800A gives "#00800a".
    return QStringLiteral("#%1").arg(pixel & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

QString outputFile(const QString &name)
{
    const QString file = softwareScene() ? QStringLiteral("software-") + name : name;
    return QDir(testOutputDir()).filePath(file);
}

} // namespace videotest
