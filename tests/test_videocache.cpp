// The advertisement panel playing the display's own copy of the video, against the real local HTTP
// server (ETag, conditional requests, Range) with real H.264 clips, in a real window; in both ways
// of drawing ("window" and "scene"). What the cache does on its own (validators, resumed and
// rejected downloads, refusals, outages) is covered by test_mediacache; here is what the panel adds:
// the copy played at once and looped without the server, a new copy taken at the loop boundary,
// the stream while no copy is kept, and a player that failed or stalled started again.
#include "screen/win_video_play.h"
#include "video/advertplayer.h"
#include "video/cache/mediacache.h"
#include "video/cache/stillimage.h"
#include "video/scene/sceneadvertplayer.h"
#ifdef QD_WITH_GST_VIDEO
#include "video/gst/gstwindowplayer.h"
#endif
#include "shell/myapp.h"
#include "support/appharness.h"
#include "support/httpserver.h"
#include "support/testutil.h"
#include "support/videopanel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMediaPlayer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>

using Phase = WinPlayVideoState::Phase;
using namespace videotest;
using namespace std::chrono_literals;

namespace {

const QString loadFailed = QStringLiteral("video file load failed");
const QString restartedLine = QStringLiteral("video restarted from");
const QString stoppedLine = QStringLiteral("video playback stopped");
constexpr int kWaitMs = 30000;

std::string clip(const char *name)
{
    return readClip(QLatin1String(name));
}

TestHttpServer::FileOptions withEtag(const std::string &etag)
{
    TestHttpServer::FileOptions options;
    options.etag = etag;
    return options;
}

// Checks every second, so that a test sees several of them.
void checkEverySecond(DisplayConfig &config)
{
    config.videoCheckSeconds = 1;
}

QUrl copyUrl(WinPlayVideoState *video)
{
    return cacheOf(video) ? QUrl::fromLocalFile(cacheOf(video)->copyPath()) : QUrl();
}

// An MP4 clip made size bytes long by a free box at its end (a box every player skips).
std::string withFreeBox(std::string clip, size_t size)
{
    const size_t box = size - clip.size();
    for (int shift = 24; shift >= 0; shift -= 8)
        clip += char((box >> shift) & 0xFF);
    clip += "free";
    clip += std::string(box - 8, '\0');
    return clip;
}

// The cache folder holds the copy being played, its still and its validators, nothing else.
QString folderProblem(WinPlayVideoState *video)
{
    const QStringList files = videoCacheFiles();
    const QString copy = QFileInfo(cacheOf(video)->copyPath()).fileName();
    const QStringList expected{QStringLiteral("advert.json"), copy, CacheIndex::stillName(copy)};
    QStringList sortedExpected = expected;
    sortedExpected.sort();
    return files == sortedExpected ? QString() : files.join(QLatin1Char(' '));
}

// The colour at the middle of the video area on the X screen.
QRgb middleOfTheArea(const AppHarness &app)
{
    const QRect area = sceneRectOf(app.item(QStringLiteral("videoArea")));
    const QRect middle(area.center() - QPoint(4, 4), QSize(8, 8));
    return grabScreenArea(app.window(), middle).pixel(4, 4);
}

const QRgb kGreen = qRgb(0x20, 0xC0, 0x40);
const QRgb kBlue = qRgb(0x20, 0x50, 0xE0);

} // namespace

class TestVideoCache : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // These tests are about the kept copy itself: it plays as it is, without a copy prepared for
        // the screen (test_video has those).
        qputenv("QD_TEST_PREPARE_VIDEO", "false");
        for (const char *name : {"short", "long", "two", "green", "blue"})
            QVERIFY2(!clip(name).empty(), "the test clips are made by the build (scripts/make-test-video)");
        QVERIFY2(clearVideoCache(), "XDG_CACHE_HOME names a folder of this test's own");
    }

    // Each test starts without a copy of the video on disk.
    void init() { QVERIFY(clearVideoCache()); }

    // ---- fetched once --------------------------------------------------------------------------

    void theBodyIsSentOnceAcrossManyLoops_data() { addOutputRows(); }

    // A 1.5 s clip: the first pass streams while the copy downloads, every pass after the switch
    // plays the copy; over many loops the server sends no more bytes, and a new start sends none.
    void theBodyIsSentOnceAcrossManyLoops()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        const std::string video = clip("short");
        server.serveFile(videoPath, video, "video/mp4", withEtag("\"a\""));
        DiagnosticLogCapture log;
        {
            PanelFixture panel(server.baseUrl(), output, checkEverySecond);
            WinPlayVideoState *state = panel.load();
            QVERIFY(state && cacheOf(state));
            // Nothing kept yet: the player starts on the server's address.
            QCOMPARE(state->controller()->source(), state->videoUrl());
            QTRY_COMPARE_WITH_TIMEOUT(state->phase(), Phase::Playing, kWaitMs);
            QTRY_VERIFY_WITH_TIMEOUT(!cacheOf(state)->copyPath().isEmpty(), kWaitMs);
            QTRY_COMPARE_WITH_TIMEOUT(state->controller()->source(), copyUrl(state), kWaitMs);

            // From here on the server sends nothing: many loops, several checks, not one byte.
            const size_t bytes = server.bytesServed(videoPath);
            const size_t fetches = playerRequests(server);
            const size_t requests = server.countTo(videoPath);
            LoopCounter loops(state);
            QTRY_VERIFY_WITH_TIMEOUT(loops.loops() >= 6, 60000);
            QVERIFY(server.countTo(videoPath) >= requests + 3); // the checks went on meanwhile
            QCOMPARE(server.bytesServed(videoPath), bytes);
            QCOMPARE(playerRequests(server), fetches);
            // Before: the download, and what the player read for the pass it streamed (and for the
            // seek of its loop, where the backend loops by seeking).
            QVERIFY(bytes >= 2 * video.size());
            qInfo("bytes served for a %zu-byte clip: %zu while the first pass streamed and the copy "
                  "downloaded, "
                  "none over %d loops after it",
                  video.size(), bytes, loops.loops());
            QVERIFY(state->controller()->isPlaying());
            QCOMPARE(state->restarts(), 0);
            QString problem;
            QVERIFY2((problem = folderProblem(state)).isEmpty(), qPrintable(problem));
        }

        // A new start plays the kept copy from the first frame: the server sends no byte at all.
        const size_t bytes = server.bytesServed(videoPath);
        const size_t fetches = playerRequests(server);
        PanelFixture panel(server.baseUrl(), output, checkEverySecond);
        WinPlayVideoState *state = panel.load();
        QVERIFY(state);
        QCOMPARE(state->controller()->source(), copyUrl(state));
        QTRY_COMPARE_WITH_TIMEOUT(state->phase(), Phase::Playing, kWaitMs);
        LoopCounter loops(state);
        QTRY_VERIFY_WITH_TIMEOUT(loops.loops() >= 3, 60000);
        QCOMPARE(server.bytesServed(videoPath), bytes);
        QCOMPARE(playerRequests(server), fetches);
        QCOMPARE(log.lines().count(loadFailed), 0);
    }

    // ---- a new video on the server ---------------------------------------------------------------

    void aChangedVideoReachesTheScreenWithinACheck_data() { addOutputRows(); }

    // A green clip, then a blue one with a new ETag: the picture turns blue within one check and
    // one pass, without a black frame on the way, and the green copy is removed once let go.
    void aChangedVideoReachesTheScreenWithinACheck()
    {
        QFETCH(QString, output);
        if (!hasDisplay())
            QSKIP("video is drawn only on a real X server (scripts/test runs the tests under xvfb-run)");
        TestHttpServer server;
        server.serveFile(videoPath, clip("green"), "video/mp4", withEtag("\"green\""));
        AppHarness app(server.baseUrl());
        WinPlayVideoState *video = loadWithVideoOutput(
            app, output, QSize(1280, 720), [](DisplayConfig &config) { config.videoCheckSeconds = 2; });
        QVERIFY(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(video->controller()->source(), copyUrl(video), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(middleOfTheArea(app), kGreen, 40), kWaitMs);
        const QUrl green = copyUrl(video);
        QSignalSpy switched(video->controller(), &AdvertPlayer::sourceSwitched);

        server.serveFile(videoPath, clip("blue"), "video/mp4", withEtag("\"blue\""));
        QElapsedTimer clock;
        clock.start();
        // Sampled as often as the screen can be read: never black (nor the panel background)
        // between the last green frame and the first blue one.
        int samples = 0;
        QRgb odd = 0;
        bool blue = false;
        while (!blue && clock.elapsed() < kWaitMs) {
            const QRgb pixel = middleOfTheArea(app);
            ++samples;
            blue = near(pixel, kBlue, 40);
            if (!blue && !near(pixel, kGreen, 40) && !odd)
                odd = pixel | 0xFF000000u;
            QTest::qWait(5);
        }
        const qint64 latency = clock.elapsed();
        QVERIFY2(blue, "the new video did not reach the screen");
        QVERIFY2(!odd, qPrintable(QStringLiteral("%1 between the two videos").arg(rgbText(odd))));
        // One check (2 s), the download, and the rest of the pass on screen (1 s); room for a
        // loaded machine.
        QVERIFY2(latency < 2000 + 1000 + 10000, qPrintable(QString::number(latency)));
        qInfo("the new video on the screen %lld ms after it was put on the server (%d samples)", latency,
              samples);
        QCOMPARE(switched.count(), 1);
        QVERIFY(copyUrl(video) != green);
        QCOMPARE(switched.at(0).at(0).toUrl(), copyUrl(video));
#ifdef QD_WITH_GST_VIDEO
        if (GstWindowPlayer *native = windowPlayer(video))
            qInfo("frame gap at the switch: %.1f ms", native->frameTiming().lastLoopGapMs);
#endif
        QString problem;
        QTRY_VERIFY2_WITH_TIMEOUT((problem = folderProblem(video)).isEmpty(), qPrintable(problem), 10000);
        QCOMPARE(video->restarts(), 0);
    }

    void theCopyTakesOverWithoutABlink_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("clip");
        for (const QString &output : outputsHere()) {
            QTest::newRow(qPrintable(output + QStringLiteral(": no sound track"))) << output << "green";
            QTest::newRow(qPrintable(output + QStringLiteral(": a sound track"))) << output << "green-sound";
        }
    }

    // A cold start: the first pass streams while the copy downloads, and the copy takes over at the
    // loop boundary. From the first green frame on, the middle of the area is green at every look,
    // as often as the screen can be read, until well after the copy has taken over: never black,
    // never the panel background.
    void theCopyTakesOverWithoutABlink()
    {
        QFETCH(QString, output);
        QFETCH(QString, clip);
        if (!hasDisplay())
            QSKIP("video is drawn only on a real X server (scripts/test runs the tests under xvfb-run)");
        TestHttpServer server;
        server.serveFile(videoPath, readClip(clip), "video/mp4", withEtag("\"" + clip.toStdString() + "\""));
        AppHarness app(server.baseUrl());
        WinPlayVideoState *video = loadWithVideoOutput(app, output);
        QVERIFY(video);
        QTRY_VERIFY_WITH_TIMEOUT(near(middleOfTheArea(app), kGreen, 40), kWaitMs);
        QCOMPARE(video->controller()->source(), video->videoUrl());
        QElapsedTimer clock;
        clock.start();
        qint64 tookOver = -1;
        int samples = 0;
        QRgb odd = 0;
        while (clock.elapsed() < kWaitMs && (tookOver < 0 || clock.elapsed() < tookOver + 2500)) {
            const QRgb pixel = middleOfTheArea(app);
            ++samples;
            if (!near(pixel, kGreen, 40) && !odd)
                odd = pixel | 0xFF000000u;
            if (tookOver < 0 && video->controller()->source() == copyUrl(video))
                tookOver = clock.elapsed();
            QTest::qWait(2);
        }
        QVERIFY2(tookOver >= 0, "the copy did not take over");
        QVERIFY2(!odd,
                 qPrintable(QStringLiteral("%1 at the switch (%2 samples)").arg(rgbText(odd)).arg(samples)));
        qInfo("%d samples, frame gap at the switch %.1f ms", samples,
              video->controller()->frameTiming().lastLoopGapMs);
        QCOMPARE(video->restarts(), 0);
    }

    void aPageInPlaceOfTheVideoLeavesTheGoodCopyPlaying_data()
    {
        addOutputRows();
    }

    // The server's video changes to an HTML page (a new ETag): the page is checked, found to be no
    // video and thrown away; the green copy plays on, on screen, with no restart.
    void aPageInPlaceOfTheVideoLeavesTheGoodCopyPlaying()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        server.serveFile(videoPath, clip("green"), "video/mp4", withEtag("\"green\""));
        DiagnosticLogCapture log;
        AppHarness app(server.baseUrl());
        WinPlayVideoState *video = loadWithVideoOutput(app, output, QSize(1280, 720), checkEverySecond);
        QVERIFY(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->controller()->source(), copyUrl(video), kWaitMs);
        const QUrl green = copyUrl(video);
        if (hasDisplay())
            QTRY_VERIFY_WITH_TIMEOUT(near(middleOfTheArea(app), kGreen, 40), kWaitMs);

        server.serveFile(videoPath, std::string(20000, ' ') + "<html><body>Sign in</body></html>",
                         "text/html", withEtag("\"page\""));
        QTRY_COMPARE_WITH_TIMEOUT(log.linesContaining(QStringLiteral("not a video")).size(), qsizetype(1),
                                  kWaitMs);
        QVERIFY(waitForChecks(video, 3));
        QCOMPARE(copyUrl(video), green);
        QCOMPARE(video->controller()->source(), green);
        QCOMPARE(video->phase(), Phase::Playing);
        QCOMPARE(video->restarts(), 0);
        if (hasDisplay())
            QVERIFY(near(middleOfTheArea(app), kGreen, 40));
        // The page is fetched once: later checks carry its validators and cost no body.
        QCOMPARE(log.linesContaining(QStringLiteral("not a video")).size(), 1);
        QString problem;
        QTRY_VERIFY2_WITH_TIMEOUT((problem = folderProblem(video)).isEmpty(), qPrintable(problem), 10000);
    }

    void aCopyThatStopsDecodingIsFetchedAgain_data()
    {
        addOutputRows();
    }

    // The server's video is damaged past its first second (its first pictures decode, so it is
    // kept): it stops decoding there. That is seen within the pass, not after the stall time; the
    // copy that fails so twice is given up, removed and fetched again, and meanwhile the video comes
    // from the server.
    void aCopyThatStopsDecodingIsFetchedAgain()
    {
        QFETCH(QString, output);
        if (!hasDisplay())
            QSKIP("video is drawn only on a real X server (scripts/test runs the tests under xvfb-run)");
        std::string damaged = clip("long");
        const size_t from = damaged.size() * 2 / 5;
        std::fill(damaged.begin() + std::ptrdiff_t(from), damaged.end(), '\0');
        TestHttpServer server;
        server.serveFile(videoPath, damaged, "video/mp4", withEtag("\"damaged\""));
        DiagnosticLogCapture log;
        PanelFixture panel(server.baseUrl(), output, checkEverySecond);
        WinPlayVideoState *video = panel.load();
        QVERIFY(video);
        QTRY_VERIFY_WITH_TIMEOUT(video->controller()->source().isLocalFile(), kWaitMs);
        // Seen within a pass: frames that stop while the video goes into the decoder (the native
        // window), or a pass that ends after a second of the twelve (Qt Multimedia takes the first
        // frame it cannot read for the end).
        const auto quick = [&] {
            return log.linesContaining(QStringLiteral("while the video went on")).size() +
                   log.linesContaining(QStringLiteral("the video ended after")).size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(quick() >= 2, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(log.linesContaining(QStringLiteral("does not play (")).size() >= 1, kWaitMs);
        QCOMPARE(log.countStartingWith(QStringLiteral("video file load failed")), 0);
    }

    // ---- without the server ----------------------------------------------------------------------

    void theCopyPlaysOnWhileTheServerIsDown_data()
    {
        addOutputRows();
    }

    void theCopyPlaysOnWhileTheServerIsDown()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        server.serveFile(videoPath, clip("two"), "video/mp4", withEtag("\"two\""));
        DiagnosticLogCapture log;
        AppHarness app(server.baseUrl());
        WinPlayVideoState *video = loadWithVideoOutput(app, output, QSize(1280, 720), checkEverySecond);
        QVERIFY(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(video->controller()->source(), copyUrl(video), kWaitMs);
        const quint64 frames = video->controller()->framesShown();
        QTRY_VERIFY_WITH_TIMEOUT(video->controller()->framesShown() > frames + 10, kWaitMs);
        LoopCounter loops(video);
        server.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!cacheOf(video)->serverReachable(), kWaitMs);

        // A 2 s clip watched for 7 s with the server gone: the picture changes in every second.
        const QRect area = sceneRectOf(app.item(QStringLiteral("videoArea")));
        QElapsedTimer clock;
        clock.start();
        QImage previous = hasDisplay() ? grabScreenArea(app.window(), area) : QImage();
        QVector<int> changesPerSecond(7, 0);
        while (clock.elapsed() < 7000) {
            QTest::qWait(200);
            if (!hasDisplay())
                continue;
            const QImage shot = grabScreenArea(app.window(), area);
            if (shot != previous)
                ++changesPerSecond[qMin(int(clock.elapsed() / 1000), 6)];
            previous = shot;
        }
        if (hasDisplay())
            for (int second = 0; second < 7; ++second)
                QVERIFY2(changesPerSecond[second] > 0,
                         qPrintable(QStringLiteral("the picture stood still in second %1").arg(second)));
        QVERIFY2(loops.loops() >= 2, qPrintable(QString::number(loops.loops())));
        QCOMPARE(video->phase(), Phase::Playing);
        QVERIFY(video->controller()->isPlaying());
        QCOMPARE(video->restarts(), 0);
        QCOMPARE(log.countStartingWith(stoppedLine), 0);
        // The outage is told once, by the cache.
        QCOMPARE(log.linesContaining(QStringLiteral("the kept copy plays on")).size(), 1);
    }

    void aNewStartWithTheServerDownPlaysTheKeptCopy_data()
    {
        addOutputRows();
    }

    void aNewStartWithTheServerDownPlaysTheKeptCopy()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        server.serveFile(videoPath, clip("two"), "video/mp4", withEtag("\"two\""));
        QString kept;
        {
            PanelFixture panel(server.baseUrl(), output, checkEverySecond);
            QVERIFY(panel.load());
            QTRY_VERIFY_WITH_TIMEOUT(cacheOf(panel.state()) && !cacheOf(panel.state())->copyPath().isEmpty(),
                                     kWaitMs);
            kept = cacheOf(panel.state())->copyPath();
        }
        server.stop();

        DiagnosticLogCapture log;
        PanelFixture panel(server.baseUrl(), output, checkEverySecond);
        WinPlayVideoState *video = panel.load();
        QVERIFY(video);
        // The copy from the first moment, before any check has had an answer.
        QCOMPARE(video->controller()->source(), QUrl::fromLocalFile(kept));
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, kWaitMs);
        LoopCounter loops(video);
        const quint64 frames = video->controller()->framesShown();
        QTRY_VERIFY_WITH_TIMEOUT(loops.loops() >= 2, kWaitMs);
        QVERIFY(video->controller()->framesShown() > frames + 60);
        QVERIFY(!cacheOf(video)->serverReachable());
        QCOMPARE(log.lines().count(loadFailed), 0);
        QCOMPARE(video->restarts(), 0);
        if (hasDisplay())
            QVERIFY(video->surfaceReady());
    }

    void theStillOfTheKeptCopyIsInTheFirstFrame_data()
    {
        addOutputRows();
    }

    // A start from a kept copy: the window's very first frame shows the copy's still (its first
    // picture, made when the copy was kept, beside it) in the video area, and from there the video
    // takes over and moves without a single look at the screen finding the area empty (the panel
    // background) or black in between. The still goes once the player's frames are up.
    void theStillOfTheKeptCopyIsInTheFirstFrame()
    {
        QFETCH(QString, output);
        if (!hasDisplay())
            QSKIP("video is drawn only on a real X server (scripts/test runs the tests under xvfb-run)");
        TestHttpServer server;
        server.serveFile(videoPath, clip("two"), "video/mp4", withEtag("\"two\""));
        QString stillPath;
        {
            PanelFixture panel(server.baseUrl(), output);
            QVERIFY(panel.load());
            QTRY_VERIFY_WITH_TIMEOUT(cacheOf(panel.state()) && !cacheOf(panel.state())->copyPath().isEmpty(),
                                     kWaitMs);
            const QString copy = cacheOf(panel.state())->copyPath();
            stillPath = cacheOf(panel.state())->stillPath();
            QCOMPARE(QFileInfo(stillPath).fileName(), CacheIndex::stillName(QFileInfo(copy).fileName()));
            QCOMPARE(QFileInfo(stillPath).dir(), QFileInfo(copy).dir());
        }
        const QImage still(stillPath);
        QCOMPARE(still.size(), QSize(320, 180));

        // As at a start of the display: the still is read on a thread of its own from before the
        // window is made.
        stillimage::preloadFrom(QFileInfo(stillPath).absolutePath());
        AppHarness app(server.baseUrl());
        app.config.videoOutput = output;
        app.context = std::make_unique<AppContext>(
            app.slot.get(), DisplayOptions::from(app.config), AppContext::SpeechEngineMaker{},
            AppContext::Services{app.clock, &app.health, &app.sleep, &app.http});
        app.engine = std::make_unique<QQmlApplicationEngine>();
        MyApp::load(*app.engine, app.context.get());
        QQuickWindow *window = app.window();
        QVERIFY(window);
        WinPlayVideoState *video = findPanel(app);
        QVERIFY(video);
        // Before the window has drawn anything, the still is what the area is to show.
        QCOMPARE(video->still(), QUrl::fromLocalFile(stillPath));
        QQuickItem *areaItem = app.item(QStringLiteral("videoArea"));
        QVERIFY(areaItem);
        // The screen as the first frame left it: read at once where the frame is swapped on the UI
        // thread, else on the UI thread as soon as the render thread says it was swapped (the count
        // tells how many frames were up by then).
        std::atomic<int> frames{0};
        QImage firstShot;
        int framesAtFirstShot = 0;
        QRect picture;
        auto takeFirstShot = [&] {
            QSizeF fitted(16, 9);
            const QRect area = sceneRectOf(areaItem);
            fitted.scale(area.size(), Qt::KeepAspectRatio);
            picture =
                QRectF(area.left() + (area.width() - fitted.width()) / 2,
                       area.top() + (area.height() - fitted.height()) / 2, fitted.width(), fitted.height())
                    .toRect()
                    .adjusted(2, 2, -2, -2);
            firstShot = grabScreenArea(window, picture);
            framesAtFirstShot = frames;
        };
        // What the first frame is made of: read while the UI thread waits for the first sync of the
        // scene (whatever the render loop's thread), so the items hold still.
        QQuickItem *stillItem = app.item(QStringLiteral("videoStill"));
        QVERIFY(stillItem);
        QVERIFY(!stillItem->childItems().isEmpty());
        QQuickItem *stillImage = stillItem->childItems().first();
        std::atomic<int> syncs{0};
        bool stillInFirstFrame = false;
        connect(
            window, &QQuickWindow::beforeSynchronizing, video,
            [&] {
                if (++syncs == 1)
                    stillInFirstFrame =
                        stillItem->isVisible() && stillImage->isVisible() &&
                        stillImage->property("status").toInt() == 1 /* Image.Ready */ &&
                        stillImage->property("source").toUrl() == stillimage::sourceFor(stillPath);
            },
            Qt::DirectConnection);
        connect(
            window, &QQuickWindow::frameSwapped, video,
            [&] {
                if (++frames != 1)
                    return;
                if (QThread::currentThread() == video->thread())
                    takeFirstShot();
                else
                    QMetaObject::invokeMethod(video, takeFirstShot, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        window->resize(1280, 720);
        window->show();
        QTRY_VERIFY_WITH_TIMEOUT(!firstShot.isNull(), kWaitMs);
        qInfo("the first look at the screen after %d frame(s)", framesAtFirstShot);
        QVERIFY2(stillInFirstFrame, "the first frame was made without the still");

        // How far a look at the picture is from the still: the share of its pixels that differ from
        // it clearly (by more than 60 in a channel); and whether most of a grid of its points show
        // the panel background or black.
        const QImage expected = still.scaled(picture.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                    .convertToFormat(QImage::Format_RGB32);
        auto difference = [&](const QImage &shot) {
            qint64 differing = 0, count = 0;
            for (int y = 0; y < shot.height(); y += 3)
                for (int x = 0; x < shot.width(); x += 3) {
                    const QRgb a = shot.pixel(x, y), b = expected.pixel(x, y);
                    differing += std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                           std::abs(qBlue(a) - qBlue(b))}) > 60;
                    ++count;
                }
            return double(differing) / double(count);
        };
        auto empty = [&](const QImage &shot) {
            int blank = 0, points = 0;
            for (int i = 0; i < 8; ++i)
                for (int j = 0; j < 5; ++j) {
                    const QRgb p =
                        shot.pixel(shot.width() * (2 * i + 1) / 16, shot.height() * (2 * j + 1) / 10);
                    if (near(
                            expected.pixel(shot.width() * (2 * i + 1) / 16, shot.height() * (2 * j + 1) / 10),
                            qRgb(0, 0, 0), 12))
                        continue; // black in the picture itself
                    ++points;
                    blank += near(p, qRgb(0x25, 0x25, 0x25), 6) || near(p, qRgb(0, 0, 0), 12);
                }
            return points > 0 && blank * 2 >= points;
        };
        QVERIFY2(!empty(firstShot), "the first frame shows no picture in the video area");
        const double firstDifference = difference(firstShot);
        QVERIFY2(firstDifference < 0.05,
                 qPrintable(QStringLiteral("%1 % of the first frame's picture differs from the still")
                                .arg(100 * firstDifference)));
        QVERIFY(firstShot.save(outputFile(QStringLiteral("video-first-frame-%1.png").arg(output))));

        // From there: every look shows the picture, until the video has clearly moved on from its
        // first picture, the player has taken over and the still is gone, and for a while after.
        QElapsedTimer clock;
        clock.start();
        qint64 movedAt = -1, stillGoneAt = -1;
        double largestDifference = 0;
        int looks = 0;
        while (clock.elapsed() < kWaitMs &&
               (movedAt < 0 || stillGoneAt < 0 || clock.elapsed() < std::max(movedAt, stillGoneAt) + 1000)) {
            const QImage shot = grabScreenArea(window, picture);
            ++looks;
            if (empty(shot)) {
                shot.save(outputFile(QStringLiteral("video-first-frame-%1-blank.png").arg(output)));
                QFAIL(
                    qPrintable(QStringLiteral("look %1, %2 ms after the first frame: the area is empty (%3)")
                                   .arg(looks)
                                   .arg(clock.elapsed())
                                   .arg(rgbText(shot.pixel(shot.width() / 2, shot.height() / 2)))));
            }
            const double moved = difference(shot);
            largestDifference = std::max(largestDifference, moved);
            if (movedAt < 0 && moved > std::max(0.1, 3 * firstDifference))
                movedAt = clock.elapsed();
            if (stillGoneAt < 0 && video->still().isEmpty())
                stillGoneAt = clock.elapsed();
            QTest::qWait(2);
        }
        qInfo("%d looks; the first differs from the still in %.1f %% of the picture, later ones in up to "
              "%.1f %%; the video moved after %lld ms, the still went after %lld ms",
              looks, 100 * firstDifference, 100 * largestDifference, movedAt, stillGoneAt);
        QVERIFY2(movedAt >= 0, "the video did not move");
        QVERIFY2(stillGoneAt >= 0, "the still stayed");
        QVERIFY(video->surfaceReady());
        QVERIFY(video->controller()->source().isLocalFile());
        QCOMPARE(video->restarts(), 0);
        QVERIFY(!stillItem->isVisible());
    }

    void theKeptCopyStartsWithoutARestart_data()
    {
        addOutputRows();
    }

    // A start from the kept copy, over and over: the copy is read from disk at once, so frames are
    // on their way while the window sets up its rendering. Not one start may fail. The rounds are
    // QD_TEST_START_ROUNDS (default 20; the figures for a hundred come from the same test).
    void theKeptCopyStartsWithoutARestart()
    {
        QFETCH(QString, output);
        if (!hasDisplay())
            QSKIP("video is drawn only on a real X server (scripts/test runs the tests under xvfb-run)");
        TestHttpServer server;
        server.serveFile(videoPath, clip("two"), "video/mp4", withEtag("\"two\""));
        {
            PanelFixture panel(server.baseUrl(), output);
            QVERIFY(panel.load());
            QTRY_VERIFY_WITH_TIMEOUT(cacheOf(panel.state()) && !cacheOf(panel.state())->copyPath().isEmpty(),
                                     kWaitMs);
        }
        const int rounds = qEnvironmentVariableIsSet("QD_TEST_START_ROUNDS")
                               ? qEnvironmentVariableIntValue("QD_TEST_START_ROUNDS")
                               : 20;
        DiagnosticLogCapture log;
        int restarts = 0;
        for (int round = 0; round < rounds; ++round) {
            PanelFixture panel(server.baseUrl(), output);
            WinPlayVideoState *video = panel.load();
            QVERIFY(video);
            QVERIFY(video->controller()->source().isLocalFile());
            QTRY_VERIFY_WITH_TIMEOUT(video->surfaceReady(), kWaitMs);
            // Well into its first pass: frames go on arriving.
            const quint64 frames = video->controller()->framesShown();
            QTRY_VERIFY_WITH_TIMEOUT(
                video->controller()->framesShown() >= frames + 10 || video->restarts() > 0, kWaitMs);
            restarts += video->restarts();
        }
        qInfo("%d starts from the kept copy, %d restarts", rounds, restarts);
        QCOMPARE(log.countStartingWith(stoppedLine), 0);
        QCOMPARE(log.countStartingWith(restartedLine), 0);
        QCOMPARE(restarts, 0);
    }

    void noCopyAndNoServerAtStartThenTheServerComes_data()
    {
        addOutputRows();
    }

    // The one failed load of an outage at start; the first check that the server answers starts
    // the video, in the same run.
    void noCopyAndNoServerAtStartThenTheServerComes()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        server.serveFile(videoPath, clip("two"), "video/mp4", withEtag("\"two\""));
        server.stop();
        DiagnosticLogCapture log;
        PanelFixture panel(server.baseUrl(), output, checkEverySecond);
        WinPlayVideoState *video = panel.load();
        QVERIFY(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::NotReady, kWaitMs);
        QVERIFY(waitForChecks(video, 3)); // checks that get no answer start nothing
        QCOMPARE(video->phase(), Phase::NotReady);
        QCOMPARE(video->restarts(), 0);
        QCOMPARE(log.lines().count(loadFailed), 1);

        QVERIFY(server.start());
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, kWaitMs);
        const qint64 toPlaying = clock.elapsed();
        const quint64 frames = video->controller()->framesShown();
        QTRY_VERIFY_WITH_TIMEOUT(video->controller()->framesShown() > frames + 30, kWaitMs);
        qInfo("playing %lld ms after the server came back (checks every second)", toPlaying);
        QCOMPARE(video->restarts(), 1);
        QCOMPARE(log.countStartingWith(restartedLine), 1);
        QCOMPARE(log.lines().count(loadFailed), 1);
        // From the server, or from the copy if it was quicker; the copy in the end.
        QTRY_COMPARE_WITH_TIMEOUT(video->controller()->source(), copyUrl(video), kWaitMs);
    }

    // ---- started again ---------------------------------------------------------------------------

    void aStalledStreamIsStartedAgain_data()
    {
        addOutputRows();
    }

    // Streamed (nothing is kept: videoCacheMaxMB=0), the server stops sending halfway through the
    // body and keeps the connection open, every time. The picture stands still; after the stall
    // time the player lets go and is started again at the next check, and plays the first half
    // again. The same stall once more is not tried again before the retry time.
    void aStalledStreamIsStartedAgain()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        const std::string video = clip("long");
        TestHttpServer::FileOptions options = withEtag("\"long\"");
        options.stallAt = video.size() / 2;
        server.serveFile(videoPath, video, "video/mp4", options);
        DiagnosticLogCapture log;
        PanelFixture panel(server.baseUrl(), output, [](DisplayConfig &config) {
            config.videoCheckSeconds = 1;
            config.videoCacheMaxMB = 0;
        });
        WinPlayVideoState *state = panel.load();
        QVERIFY(state);
        const VideoRecoveryTimes times{2s, 60s};
        state->session()->setRecoveryTimes(times);

        // The time of the last new frame, looked at every 10 ms; the time it stood still when the
        // player was started again.
        QElapsedTimer clock;
        clock.start();
        quint64 frames = 0;
        qint64 lastFrameAt = 0;
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [&] {
            const quint64 now = state->controller() ? state->controller()->framesShown() : 0;
            if (now != frames) {
                frames = now;
                lastFrameAt = clock.elapsed();
            }
        });
        sampler.start(10);
        QList<qint64> stillFor;
        QList<QUrl> sources;
        connect(state->session(), &AdvertSession::restarted, this, [&](const QUrl &source) {
            stillFor << clock.elapsed() - lastFrameAt;
            sources << source;
        });
        QTRY_COMPARE_WITH_TIMEOUT(state->phase(), Phase::Playing, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(stillFor.size(), qsizetype(1), 60000);
        qInfo("started again %lld ms after the last frame (stall time %lld ms, checks every second)",
              stillFor[0], qint64(times.stall.count()));
        QVERIFY2(stillFor[0] >= times.stall.count() - 100, qPrintable(QString::number(stillFor[0])));
        // The stall time and one check; room for a loaded machine.
        QVERIFY2(stillFor[0] <= times.stall.count() + 1000 + 5000, qPrintable(QString::number(stillFor[0])));
        QCOMPARE(sources[0], state->videoUrl());
        QCOMPARE(log.countStartingWith(QStringLiteral("video playback stalled: no new frame for")), 1);
        QCOMPARE(log.linesContaining(QStringLiteral("(no new frame for")).size(), 1);

        // It plays again from the server's address, with a request of its own.
        QTRY_COMPARE_WITH_TIMEOUT(state->phase(), Phase::Playing, kWaitMs);
        const quint64 after = state->controller()->framesShown();
        QTRY_VERIFY_WITH_TIMEOUT(state->controller()->framesShown() > after + 60, kWaitMs);
        if (hasDisplay())
            QVERIFY(state->surfaceReady());

        // At the same place it stalls again: stopped, and not started again this minute.
        QTRY_COMPARE_WITH_TIMEOUT(log.countStartingWith(QStringLiteral("video playback stalled")), 2, 60000);
        QCOMPARE(state->phase(), Phase::Stopped);
        QVERIFY(waitForChecks(state, 3)); // several checks answered meanwhile
        QCOMPARE(state->restarts(), 1);
        QCOMPARE(state->phase(), Phase::Stopped);
        QCOMPARE(log.lines().count(loadFailed), 0);
        QVERIFY(videoCacheFiles().isEmpty());
        server.releaseStalls();
    }

    void aVideoThatFailsTheSameWayIsRetriedOnlyOncePerRetryTime_data()
    {
        addOutputRows();
    }

    // Bytes that are no video: the cache does not keep them, and every opening fails. The player is
    // tried again from the server, but no sooner than the retry time after its last try; one line for each
    // try, and the one entry of the first failed load.
    void aVideoThatFailsTheSameWayIsRetriedOnlyOncePerRetryTime()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        server.serveFile(videoPath, std::string(30000, 'x'), "video/mp4", withEtag("\"junk\""));
        DiagnosticLogCapture log;
        PanelFixture panel(server.baseUrl(), output, checkEverySecond);
        WinPlayVideoState *state = panel.load();
        QVERIFY(state);
        const VideoRecoveryTimes times{10s, 1500ms};
        state->session()->setRecoveryTimes(times);
        QElapsedTimer clock;
        clock.start();
        QList<qint64> at;
        connect(state->session(), &AdvertSession::restarted, this, [&](const QUrl &source) {
            QCOMPARE(source, state->videoUrl()); // never a copy: the bytes are not kept
            at << clock.elapsed();
        });
        QTRY_VERIFY_WITH_TIMEOUT(at.size() >= 4, kWaitMs);
        for (int i = 1; i < at.size(); ++i) {
            const qint64 gap = at[i] - at[i - 1];
            QVERIFY2(
                gap >= times.retry.count() - 20 && gap <= times.retry.count() + 5000,
                qPrintable(QStringLiteral("restart %1 came %2 ms after the one before").arg(i).arg(gap)));
        }
        QCOMPARE(log.lines().count(loadFailed), 1);
        QCOMPARE(log.countStartingWith(restartedLine), state->restarts());
        QVERIFY(log.linesContaining(QStringLiteral("(it could not be opened)")).size() >= 4);
        QVERIFY(state->phase() == Phase::NotReady || state->phase() == Phase::Preparing);
        // The cache saw that they are no video, said so once, and keeps nothing.
        QVERIFY(cacheOf(state)->copyPath().isEmpty());
        QCOMPARE(log.linesContaining(QStringLiteral("not a video")).size(), 1);
        QCOMPARE(videoCacheFiles().filter(QStringLiteral(".mp4")), QStringList());
    }

    // ---- a download in progress, and videos that cannot be kept ----------------------------------

    void aNewVideoIsPlayedOnlyOnceItIsWhole_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("completes");
        for (const QString &output : outputsHere()) {
            const QByteArray o = output.toLatin1();
            QTest::newRow(o + ": cut at half, resumed") << output << true;
            QTest::newRow(o + ": always shorter than its length") << output << false;
        }
    }

    // The kept copy plays while the server's new video downloads: cut at half and resumed (and
    // held at three quarters until the test lets it go), or cut short on every try. A partial
    // download is never played; a whole one takes over at the loop boundary.
    void aNewVideoIsPlayedOnlyOnceItIsWhole()
    {
        QFETCH(QString, output);
        QFETCH(bool, completes);
        TestHttpServer server;
        const std::string first = clip("short");
        const std::string second = clip("two");
        server.serveFile(videoPath, first, "video/mp4", withEtag("\"one\""));
        DiagnosticLogCapture log;
        PanelFixture panel(server.baseUrl(), output, checkEverySecond);
        WinPlayVideoState *state = panel.load();
        QVERIFY(state);
        QTRY_COMPARE_WITH_TIMEOUT(state->controller()->source(), copyUrl(state), kWaitMs);
        const QUrl kept = copyUrl(state);
        const size_t bytesBefore = server.bytesServed(videoPath);
        const size_t requestsBefore = server.countTo(videoPath);
        const size_t playerBefore = playerRequests(server);
        QSignalSpy switched(state->controller(), &AdvertPlayer::sourceSwitched);
        LoopCounter loops(state);

        TestHttpServer::FileOptions options = withEtag("\"two\"");
        options.cutAt = second.size() / 2;
        if (completes) {
            options.cutReplies = 1;
            options.stallAt = second.size() * 3 / 4;
            options.stallReplies = 2;
        }
        server.serveFile(videoPath, second, "video/mp4", options);
        if (completes) {
            QTRY_VERIFY_WITH_TIMEOUT(server.stalledNow() == 1 && cacheOf(state)->downloading(), kWaitMs);
            const QStringList files = videoCacheFiles();
            QVERIFY2(files.filter(QStringLiteral(".part")).size() == 1, qPrintable(files.join(' ')));
        } else {
            // Short every time: tried, resumed, given up, tried again at later checks.
            QTRY_VERIFY_WITH_TIMEOUT(server.countTo(videoPath) >= requestsBefore + 8, kWaitMs);
        }
        const int loopsBefore = loops.loops();
        QTRY_VERIFY_WITH_TIMEOUT(loops.loops() >= loopsBefore + 2, kWaitMs);
        QCOMPARE(state->controller()->source(), kept);
        QCOMPARE(copyUrl(state), kept);
        QCOMPARE(switched.count(), 0);
        QCOMPARE(state->phase(), Phase::Playing);

        if (completes) {
            server.releaseStalls();
            QTRY_COMPARE_WITH_TIMEOUT(switched.count(), 1, kWaitMs);
            QVERIFY(copyUrl(state) != kept);
            QCOMPARE(state->controller()->source(), copyUrl(state));
            // Every byte of the new video once: the cut half, and the rest resumed.
            QCOMPARE(server.bytesServed(videoPath), bytesBefore + second.size());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(log.linesContaining(QStringLiteral("the kept copy stays")).size(),
                                      qsizetype(1), kWaitMs);
            QCOMPARE(state->controller()->source(), kept);
        }
        // The player read the kept copy all along; the server heard only the cache.
        QCOMPARE(playerRequests(server), playerBefore);
        QCOMPARE(state->restarts(), 0);
        // At rest, nothing in the folder but the copy played and its validators.
        QString problem;
        QTRY_VERIFY2_WITH_TIMEOUT((problem = folderProblem(state)).isEmpty(), qPrintable(problem), kWaitMs);
    }

    void aVideoThatCannotBeKeptIsStreamed_data()
    {
        addOutputRows();
    }

    // Larger than videoCacheMaxMB (here 0: nothing is kept), as on a full disk or an unwritable
    // folder: one line, no file, and the player streams from the server and loops as it always did.
    void aVideoThatCannotBeKeptIsStreamed()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        server.serveFile(videoPath, clip("short"), "video/mp4", withEtag("\"s\""));
        DiagnosticLogCapture log;
        PanelFixture panel(server.baseUrl(), output, [](DisplayConfig &config) {
            config.videoCheckSeconds = 1;
            config.videoCacheMaxMB = 0;
        });
        WinPlayVideoState *state = panel.load();
        QVERIFY(state);
        QTRY_COMPARE_WITH_TIMEOUT(state->phase(), Phase::Playing, kWaitMs);
        LoopCounter loops(state);
        const size_t requests = server.countTo(videoPath);
        QTRY_VERIFY_WITH_TIMEOUT(loops.loops() >= 3, 60000);
        QVERIFY(server.countTo(videoPath) >= requests + 2); // the checks went on meanwhile
        QCOMPARE(state->controller()->source(), state->videoUrl());
        QVERIFY(state->controller()->isPlaying());
        QVERIFY(playerRequests(server) >= 1);
        QCOMPARE(log.linesContaining(QStringLiteral("the video is streamed, not kept")).size(), 1);
        QCOMPARE(cacheOf(state)->copyPath(), QString());
        QCOMPARE(videoCacheFiles(), QStringList());
        // A stream that broke off on the way (a loaded machine) was started again from the server.
        QCOMPARE(log.countStartingWith(restartedLine + QLatin1Char(' ') + state->videoUrl().toString()),
                 state->restarts());
    }

    void aChangedVideoThatCannotBeKeptIsStreamed_data()
    {
        addOutputRows();
    }

    // The green clip is kept; then the server's video turns into a blue one larger than
    // videoCacheMaxMB: from the next pass on the player streams the blue one from the server, and
    // the green copy is removed once let go.
    void aChangedVideoThatCannotBeKeptIsStreamed()
    {
        QFETCH(QString, output);
        if (!hasDisplay())
            QSKIP("video is drawn only on a real X server (scripts/test runs the tests under xvfb-run)");
        TestHttpServer server;
        server.serveFile(videoPath, clip("green"), "video/mp4", withEtag("\"green\""));
        DiagnosticLogCapture log;
        AppHarness app(server.baseUrl());
        WinPlayVideoState *video =
            loadWithVideoOutput(app, output, QSize(1280, 720), [](DisplayConfig &config) {
                config.videoCheckSeconds = 1;
                config.videoCacheMaxMB = 1;
            });
        QVERIFY(video);
        QTRY_VERIFY_WITH_TIMEOUT(cacheOf(video) && !cacheOf(video)->copyPath().isEmpty(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(video->controller()->source(), copyUrl(video), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(middleOfTheArea(app), kGreen, 40), kWaitMs);

        server.serveFile(videoPath, withFreeBox(clip("blue"), 3 * 1024 * 1024 / 2), "video/mp4",
                         withEtag("\"large blue\""));
        QTRY_COMPARE_WITH_TIMEOUT(video->controller()->source(), video->videoUrl(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(middleOfTheArea(app), kBlue, 40), kWaitMs);
        QCOMPARE(cacheOf(video)->copyPath(), QString());
        QCOMPARE(log.linesContaining(QStringLiteral("the video is streamed, not kept")).size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(videoCacheFiles(), QStringList(), 10000);
        QCOMPARE(video->restarts(), 0);
    }
};

int main(int argc, char **argv)
{
    // An X server of the process's own (the tests that need the picture skip without one), the
    // scene renderer the run asks for and a cache folder of the run's own, before the application.
    const VideoTestProcess process;
    QGuiApplication application(argc, argv);
    TestVideoCache test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_videocache.moc"
