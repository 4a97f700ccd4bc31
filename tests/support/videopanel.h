#pragma once

#include "screen/win_video_play.h"
#include "support/appharness.h"
#include "support/httpserver.h"

#include <QImage>
#include <QQuickView>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <string>

class GstWindowPlayer;
class MediaCache;
class ScreenCopy;
class QMediaPlayer;
class SceneAdvertPlayer;

// What the video tests share: the clips made by the build, the panel alone in a window or inside
// the whole application, the two ways of drawing, and the picture on the X screen.
namespace videotest {

inline const std::string videoPath = "/API/add.mp4";

// A clip made by the build (scripts/make-test-video) into the test media folder; empty when missing.
std::string readClip(const QString &name);

bool hasDisplay();

// Under an X server (DISPLAY set), starts one of this process's own (Xvfb, 1920 x 1080) and points
// DISPLAY at it, before the application is made: the screen grabs then see only this test's
// windows, which tests run side by side on one X server would otherwise cover. Without Xvfb the
// given X server stays. The server ends with the object.
class OwnXServer
{
public:
    OwnXServer();
    ~OwnXServer();
    OwnXServer(const OwnXServer &) = delete;
    OwnXServer &operator=(const OwnXServer &) = delete;

private:
    long m_pid = 0;
};

// What a video test process sets up before its application is made: an X server of its own
// (OwnXServer), or the offscreen platform without one; the scene renderer the run asks for
// (softwareScene()), chosen for the process before its first window as main does; and a cache
// folder of the run's own for the panel's copy of the video (the test run gives one in
// XDG_CACHE_HOME; run by hand, a temporary one).
class VideoTestProcess
{
public:
    VideoTestProcess();

private:
    OwnXServer m_xserver;
    QTemporaryDir m_cacheHome;
};

// Set when this run draws the scene with Qt Quick's software renderer (QD_TEST_SCENE_RENDERER=
// software), as the display does where the only OpenGL is a software one: it draws no
// VideoOutput, so only the native window is tried.
bool softwareScene();
// False when the run plays the kept copy as it is, without a copy prepared for the screen
// (QD_TEST_PREPARE_VIDEO=false: the tests of the kept copy itself).
bool prepareVideoInTests();

// "scene" and "window", where each can run here.
QStringList outputsHere();
// A data column "output" with a row for each of outputsHere().
void addOutputRows();

// Empties the folder where the panel keeps its copy of the video (MediaCache::defaultFolder()), so
// a test starts without one. Only a folder below XDG_CACHE_HOME, which the test run sets to a
// folder of its own, is touched; returns false when it is not set.
bool clearVideoCache();
// The files in the panel's cache folder (names, sorted).
QStringList videoCacheFiles();

// GET requests made by a video player (GStreamer's HTTP source, in both outputs) to the video,
// counted from byte 0: a new fetch of the video, not a seek within one.
size_t playerFetches(const TestHttpServer &server);
// All GET requests made by a player, ranges included.
size_t playerRequests(const TestHttpServer &server);

// The panel alone in a window, with the standard model slot and context, as the right panel makes it.
struct PanelFixture : AppWiring
{
    using Tweak = std::function<void(DisplayConfig &)>;
    explicit PanelFixture(const QString &baseUrl, const QString &videoOutput = QStringLiteral("scene"),
                          const Tweak &tweak = {});
    ~PanelFixture();

    // Shows the panel in a window of size; its state, or null when the panel did not load.
    WinPlayVideoState *load(QSize size = QSize(640, 360));
    WinPlayVideoState *state() const;
    Controller *model() { return slot->read(); }

    std::unique_ptr<QQuickView> view;
};

WinPlayVideoState *findPanel(const AppHarness &app);
// Makes the harness's context again with the given video output and configuration, loads the
// interface at size and returns its video panel; null when the interface did not load.
WinPlayVideoState *loadWithVideoOutput(AppHarness &app, const QString &videoOutput,
                                       QSize size = QSize(1280, 720), const PanelFixture::Tweak &tweak = {});

// The panel's copy of the video on disk, and the copy of it prepared for the screen (its session's);
// null when there is none.
MediaCache *cacheOf(const WinPlayVideoState *video);
ScreenCopy *screenCopyOf(const WinPlayVideoState *video);

// Waits until the panel's cache has ended count more checks of the server (answered or not):
// the clock of a test that looks for something not to happen meanwhile. False after timeoutMs.
bool waitForChecks(WinPlayVideoState *video, int count, int timeoutMs = 30000);

// The native window's player, or null.
GstWindowPlayer *windowPlayer(WinPlayVideoState *video);
// The scene's player, or null; and the media player of its front lane.
SceneAdvertPlayer *scenePlayer(WinPlayVideoState *video);
QMediaPlayer *mediaPlayerOf(WinPlayVideoState *video);

// Loops counted by the player from now on (passes begun after the one on screen).
class LoopCounter
{
public:
    explicit LoopCounter(WinPlayVideoState *video);
    int loops() const;

private:
    QPointer<WinPlayVideoState> m_video;
    quint64 m_start = 0;
};

// The picture on the X screen (native child windows included, which a grab of the Qt Quick window
// leaves out), in logical pixels of the given window: a rectangle of it.
QImage grabScreenArea(QQuickWindow *window, const QRect &rect);
QRect sceneRectOf(QQuickItem *item);
bool near(QRgb pixel, QRgb expected, int tolerance);
QString rgbText(QRgb pixel);

// A file in the test output folder, named apart for the software renderer's run.
QString outputFile(const QString &name);

} // namespace videotest
