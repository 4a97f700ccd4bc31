// The advertisement video panel, playing real H.264 clips from the local HTTP server (Range
// support included), in a real window: alone in a view, and inside the whole application. Both
// ways of drawing the picture are covered: a native window of its own over the video area
// ("window", X11 only) and a VideoOutput in the scene ("scene").
#include "net/endpoint.h"
#include "platform/trace.h"
#include "screen/win_video_play.h"
#include "video/advertplayer.h"
#include "video/cache/mediacache.h"
#include "video/cache/screencopy.h"
#include "video/gst/preparedcopy.h"
#include "video/outputchoice.h"
#include "video/scene/sceneadvertplayer.h"
#include "video/scenerenderer.h"
#ifdef QD_WITH_GST_VIDEO
#include "video/gst/gstwindowplayer.h"
#include <gst/gst.h>
#endif
#include "support/appharness.h"
#include "support/httpserver.h"
#include "support/manualclock.h"
#include "support/notingverifier.h"
#include "support/testutil.h"
#include "support/videopanel.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMediaPlayer>
#include <QQuickView>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <unistd.h>

using Phase = WinPlayVideoState::Phase;
using namespace videotest;

namespace {

const QString loadFailed = QStringLiteral("video file load failed");

std::string readClip(const char *name)
{
    return videotest::readClip(QLatin1String(name));
}

// The process group of a child of this process running queue-display-prepare; -1 when none runs.
qint64 processGroupOfChild()
{
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid pgrp ...
        const int close = line.lastIndexOf(')');
        if (close < 0 || !line.mid(0, close).contains("queue-display-p"))
            continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 2 && fields.at(1) == self.toLatin1())
            return fields.at(2).toLongLong();
    }
    return -1;
}

#ifdef QD_WITH_GST_VIDEO
// The size of the first picture of a video file, as GStreamer decodes it; empty when it does not.
QSize frameSizeOf(const QString &path)
{
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(
        "filesrc name=src ! decodebin ! videoconvert ! video/x-raw,format=I420 ! fakesink name=sink", &error);
    if (!pipeline) {
        g_clear_error(&error);
        return {};
    }
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    g_object_set(src, "location", QFile::encodeName(path).constData(), nullptr);
    gst_object_unref(src);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    QSize size;
    if (gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS) {
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstPad *pad = gst_element_get_static_pad(sink, "sink");
        if (GstCaps *caps = gst_pad_get_current_caps(pad)) {
            const GstStructure *structure = gst_caps_get_structure(caps, 0);
            int width = 0, height = 0;
            gst_structure_get_int(structure, "width", &width);
            gst_structure_get_int(structure, "height", &height);
            size = QSize(width, height);
            gst_caps_unref(caps);
        }
        gst_object_unref(pad);
        gst_object_unref(sink);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return size;
}
#endif

const QRgb kGreen = qRgb(0x20, 0xC0, 0x40);

} // namespace

class TestVideo : public QObject
{
    Q_OBJECT
private slots:
    // Each test starts without a copy of the video on disk.
    void init() { QVERIFY(clearVideoCache()); }

    void initTestCase()
    {
        for (const char *clip : {"short", "long", "two", "solid"})
            QVERIFY2(!readClip(clip).empty(),
                     "the test clips are made by the build (scripts/make-test-video)");
    }

    // ---- choice of output and renderer -------------------------------------------------------

    void videoOutputIsChosenForThePlatform_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("nativeAvailable");
        QTest::addColumn<QString>("expected");
        QTest::newRow("auto on X11") << "auto"
                                     << "xcb" << true << "window";
        QTest::newRow("auto on Wayland") << "auto"
                                         << "wayland" << true << "scene";
        QTest::newRow("auto on Windows") << "auto"
                                         << "windows" << false << "scene";
        QTest::newRow("auto on X11 without GStreamer") << "auto"
                                                       << "xcb" << false << "scene";
        QTest::newRow("window on X11") << "window"
                                       << "xcb" << true << "window";
        QTest::newRow("window on Wayland falls back") << "window"
                                                      << "wayland" << true << "scene";
        QTest::newRow("window without GStreamer falls back") << "window"
                                                             << "xcb" << false << "scene";
        QTest::newRow("scene on X11") << "scene"
                                      << "xcb" << true << "scene";
        QTest::newRow("offscreen") << "auto"
                                   << "offscreen" << true << "scene";
    }

    void videoOutputIsChosenForThePlatform()
    {
        QFETCH(QString, configured);
        QFETCH(QString, platform);
        QFETCH(bool, nativeAvailable);
        QFETCH(QString, expected);
        QCOMPARE(videoOutputName(chooseVideoOutput(configured, platform, nativeAvailable)), expected);
    }

    void sceneRendererIsChosenForTheVideoOutput_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<bool>("videoInScene");
        QTest::addColumn<bool>("softwareGl");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("probes");
        const int def = int(SceneRendererKind::Default), gl = int(SceneRendererKind::OpenGL),
                  sw = int(SceneRendererKind::Software);
        QTest::newRow("auto, window, software GL") << "auto" << false << true << sw << true;
        QTest::newRow("auto, window, hardware GL") << "auto" << false << false << def << true;
        QTest::newRow("auto, scene: GL, no probe") << "auto" << true << true << def << false;
        QTest::newRow("software, scene: GL anyway") << "software" << true << true << gl << false;
        QTest::newRow("software, window") << "software" << false << false << sw << false;
        QTest::newRow("gl, window, software GL") << "gl" << false << true << gl << false;
        QTest::newRow("gl, scene") << "gl" << true << false << gl << false;
    }

    void sceneRendererIsChosenForTheVideoOutput()
    {
        QFETCH(QString, configured);
        QFETCH(bool, videoInScene);
        QFETCH(bool, softwareGl);
        QFETCH(int, expected);
        QFETCH(bool, probes);
        int asked = 0;
        const SceneRendererChoice choice = chooseSceneRenderer(configured, videoInScene, [&] {
            ++asked;
            return softwareGl;
        });
        QCOMPARE(int(choice.kind), expected);
        QCOMPARE(asked, probes ? 1 : 0);
        QVERIFY(!choice.reason.isEmpty());
    }

    void configurationReadsVideoOutputAndSceneRenderer_data()
    {
        QTest::addColumn<QString>("lines");
        QTest::addColumn<QString>("videoOutput");
        QTest::addColumn<QString>("sceneRenderer");
        QTest::newRow("absent") << ""
                                << "auto"
                                << "auto";
        QTest::newRow("window, software") << "videoOutput=window\nsceneRenderer=software\n"
                                          << "window"
                                          << "software";
        QTest::newRow("scene, gl, any case") << "videoOutput= Scene \nsceneRenderer=GL\n"
                                             << "scene"
                                             << "gl";
        QTest::newRow("unknown values") << "videoOutput=overlay\nsceneRenderer=vulkan\n"
                                        << "auto"
                                        << "auto";
    }

    void configurationReadsVideoOutputAndSceneRenderer()
    {
        QFETCH(QString, lines);
        QFETCH(QString, videoOutput);
        QFETCH(QString, sceneRenderer);
        QTemporaryDir dir;
        QFile ini(dir.filePath(QStringLiteral("config.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(("[General]\nserverBaseUrl=http://127.0.0.1:9\n" + lines).toUtf8());
        ini.close();
        const DisplayConfig config = DisplayConfig::fromFile(ini.fileName());
        QCOMPARE(config.videoOutput, videoOutput);
        QCOMPARE(config.sceneRenderer, sceneRenderer);
    }

    void theOutputInUseIsLogged_data() { addOutputRows(); }

    void theOutputInUseIsLogged()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        server.serveFile(videoPath, readClip("long"), "video/mp4");
        DiagnosticLogCapture diagnostics;
        PanelFixture panel(server.baseUrl(), output);
        WinPlayVideoState *video = panel.load();
        QVERIFY(video);
        QCOMPARE(video->outputMode(), output);
        const QString expected = output == QLatin1String("window")
                                     ? QStringLiteral("video output: window (ximagesink)")
                                     : QStringLiteral("video output: scene");
        if (output == QLatin1String("window") && !diagnostics.lines().contains(expected))
            QCOMPARE(diagnostics.lines().count(QStringLiteral("video output: window (xvimagesink)")), 1);
        else
            QCOMPARE(diagnostics.lines().count(expected), 1);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
    }

    // ---- playing -----------------------------------------------------------------------------

    void playsAndLoopsWithoutEnd_data() { addOutputRows(); }

    void playsAndLoopsWithoutEnd()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        server.serveFile(videoPath, readClip("short"), "video/mp4");
        TraceCapture trace;
        DiagnosticLogCapture diagnostics;
        PanelFixture panel(server.baseUrl(), output);
        WinPlayVideoState *video = panel.load();
        QVERIFY(video);
        AdvertPlayer *player = video->controller();
        QVERIFY(player);
        QCOMPARE(player->outputName(), output);
        LoopCounter loops(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QVERIFY(player->isReady());
        QCOMPARE(player->source(), QUrl(server.baseUrl() + QStringLiteral("/API/add.mp4")));
        // A 1.5 s clip: back at the start at least twice, and still playing.
        QTRY_VERIFY_WITH_TIMEOUT(loops.loops() >= 2, 30000);
        QVERIFY(player->isPlaying());
        const quint64 frames = player->framesShown();
        QTRY_VERIFY_WITH_TIMEOUT(player->framesShown() > frames + 15, 10000);
        QCOMPARE(trace.lines(), QStringList{QStringLiteral("dssadsads---0.0")});
        QVERIFY(!diagnostics.lines().contains(loadFailed));
        if (QMediaPlayer *media = mediaPlayerOf(video)) {
            QCOMPARE(media->loops(), int(QMediaPlayer::Infinite));
            QVERIFY(media->duration() > 1000 && media->duration() < 2000);
            QCOMPARE(media->error(), QMediaPlayer::NoError);
        }
        // Played from the server while the copy downloaded, then from the copy on disk (or the copy
        // of it prepared for the screen).
        QTRY_VERIFY_WITH_TIMEOUT(
            !cacheOf(video)->copyPath().isEmpty() &&
                (player->source() == QUrl::fromLocalFile(cacheOf(video)->copyPath()) ||
                 player->source() == QUrl::fromLocalFile(screenCopyOf(video)->preparedPath())),
            20000);
        QCOMPARE(video->restarts(), 0);
#ifdef QD_WITH_GST_VIDEO
        if (GstWindowPlayer *native = windowPlayer(video)) {
            qInfo("largest frame gap at the loop point: %.1f ms over %llu loops",
                  native->frameTiming().largestLoopGapMs,
                  static_cast<unsigned long long>(native->frameTiming().loops));
        }
#endif
        if (hasDisplay())
            QVERIFY(video->surfaceReady());
    }

    void playsAtTheVolumeCopiedAtCreation_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<double>("atCreation");
        QTest::addColumn<double>("later");
        QTest::addColumn<double>("playerVolume");
        QTest::addColumn<QString>("line");
        const QStringList outputs = outputsHere();
        for (const QString &output : outputs) {
            const QByteArray o = output.toLatin1();
            QTest::newRow(o + ": 0, then a load sets 0.5")
                << output << 0.0 << 0.5 << 0.0 << "dssadsads---0.0";
            QTest::newRow(o + ": 0.5") << output << 0.5 << 0.0 << 0.5 << "dssadsads---0.5";
            QTest::newRow(o + ": 2 plays at full volume") << output << 2.0 << 0.5 << 1.0 << "dssadsads---2.0";
            QTest::newRow(o + ": -1 plays silent") << output << -1.0 << 0.5 << 0.0 << "dssadsads----1.0";
        }
    }

    void playsAtTheVolumeCopiedAtCreation()
    {
        QFETCH(QString, output);
        QFETCH(double, atCreation);
        QFETCH(double, later);
        QFETCH(double, playerVolume);
        QFETCH(QString, line);
        TestHttpServer server;
        server.serveFile(videoPath, readClip("long"), "video/mp4");
        TraceCapture trace;
        PanelFixture panel(server.baseUrl(), output);
        panel.model()->setAdvVolumeForTest(atCreation);
        WinPlayVideoState *video = panel.load();
        QVERIFY(video);
        QCOMPARE(video->volume(), atCreation);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        auto volumeNow = [&]() -> double {
            if (SceneAdvertPlayer *scene = scenePlayer(video))
                return scene->audioOutput()->volume();
#ifdef QD_WITH_GST_VIDEO
            if (GstWindowPlayer *native = windowPlayer(video))
                return native->pipelineVolume();
#endif
            return -1;
        };
        if (QMediaPlayer *media = mediaPlayerOf(video))
            QCOMPARE(media->audioOutput(), scenePlayer(video)->audioOutput());
        QCOMPARE(float(volumeNow()), float(playerVolume));

        // The model changes afterwards, as a settings load would; the panel keeps its copy.
        panel.model()->setAdvVolumeForTest(later);
        panel.model()->notify();
        const quint64 frames = video->controller()->framesShown();
        QTRY_VERIFY_WITH_TIMEOUT(video->controller()->framesShown() > frames + 9, 10000);
        QCOMPARE(video->volume(), atCreation);
        QCOMPARE(float(volumeNow()), float(playerVolume));
        QCOMPARE(trace.lines(), QStringList{line});
    }

    void aVideoThatCannotBeOpenedIsLoggedOnce_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("kind");
        const QStringList outputs = outputsHere();
        for (const QString &output : outputs) {
            const QByteArray o = output.toLatin1();
            QTest::newRow(o + ": missing file (404)") << output << "404";
            QTest::newRow(o + ": unreachable address") << output << "unreachable";
            QTest::newRow(o + ": a body that is not a video") << output << "not video";
        }
    }

    void aVideoThatCannotBeOpenedIsLoggedOnce()
    {
        QFETCH(QString, output);
        QFETCH(QString, kind);
        TestHttpServer server; // answers 404 unless told otherwise
        if (kind == QLatin1String("not video"))
            server.serveFile(videoPath, std::string(20000, '<') + "html>not a video</html>", "text/html");
        TraceCapture trace;
        DiagnosticLogCapture diagnostics;
        PanelFixture panel(kind == QLatin1String("unreachable") ? unusedLocalBaseUrl() : server.baseUrl(),
                           output, [](DisplayConfig &config) { config.videoCheckSeconds = 1; });
        WinPlayVideoState *video = panel.load();
        QVERIFY(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::NotReady, 20000);
        const bool answers = kind == QLatin1String("not video");
        if (answers) {
            // The server answers the cache, which sees that the bytes are no video and keeps
            // nothing; the player tries the server's address again once it has answered, and fails.
            QTRY_VERIFY_WITH_TIMEOUT(diagnostics.linesContaining(QStringLiteral("not a video")).size() == 1,
                                     20000);
            QTRY_VERIFY_WITH_TIMEOUT(video->restarts() >= 1 && video->phase() == Phase::NotReady, 20000);
            QVERIFY(cacheOf(video)->copyPath().isEmpty());
            QCOMPARE(video->controller()->source(), video->videoUrl());
        }
        const size_t fetches = playerRequests(server);
        const int restarts = video->restarts();
        if (kind == QLatin1String("404"))
            QVERIFY(fetches >= 1);
        // Two more checks of the server: room for a second entry, a retry or a late start.
        QVERIFY(waitForChecks(video, 2));
        // One entry for the first failed load; each restart after it has a line of its own, and
        // none comes sooner than the retry time after the last of the same kind.
        QCOMPARE(diagnostics.lines().count(loadFailed), 1);
        QCOMPARE(diagnostics.countStartingWith(QStringLiteral("video restarted from")), restarts);
        QVERIFY(diagnostics.countStartingWith(QStringLiteral("video playback stopped")) == 0);
        QCOMPARE(video->restarts(), restarts);
        QVERIFY2(answers ? restarts == 1 : restarts == 0, qPrintable(QString::number(restarts)));
        QCOMPARE(playerRequests(server), fetches);
        QCOMPARE(video->phase(), Phase::NotReady);
        QVERIFY(!video->controller()->isPlaying());
        QVERIFY(!video->controller()->isReady());
        QVERIFY(!video->surfaceReady());
        QCOMPARE(trace.lines(), QStringList{QStringLiteral("dssadsads---0.0")});
#ifdef QD_WITH_GST_VIDEO
        if (GstWindowPlayer *native = windowPlayer(video))
            QVERIFY(!native->videoWindow() || !native->videoWindow()->isVisible());
#endif
    }

    void aRedirectIsNotFollowed_data()
    {
        addOutputRows();
    }

    // The video's address answers with a redirect to a video elsewhere: neither the player nor the
    // cache goes there; the load fails as for any address that gives no video.
    void aRedirectIsNotFollowed()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        TestHttpServer::Reply moved;
        moved.status = 302;
        moved.contentType = "text/html";
        moved.body = "<html><body>moved</body></html>";
        moved.headers = {{"Location", server.baseUrl().toStdString() + "/elsewhere.mp4"}};
        server.setReply(videoPath, moved);
        server.serveFile("/elsewhere.mp4", readClip("short"), "video/mp4");
        DiagnosticLogCapture diagnostics;
        PanelFixture panel(server.baseUrl(), output,
                           [](DisplayConfig &config) { config.videoCheckSeconds = 1; });
        WinPlayVideoState *video = panel.load();
        QVERIFY(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::NotReady, 20000);
        QVERIFY(waitForChecks(video, 2));
        QVERIFY(server.countTo(videoPath) >= 2);
        QCOMPARE(server.countTo("/elsewhere.mp4"), size_t(0));
        QCOMPARE(diagnostics.lines().count(loadFailed), 1);
        QVERIFY(cacheOf(video)->copyPath().isEmpty());
    }

    void aBaseThatIsNoHttpAddressNamesNoVideo_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("file") << QStringLiteral("file");
        QTest::newRow("ftp") << QStringLiteral("ftp");
        QTest::newRow("no host") << QStringLiteral("http");
    }

    // serverBaseUrl must be an http address with a host for the video as for the loads: a file://
    // base naming a folder that holds API/add.mp4 plays nothing from it and keeps no copy; the
    // console says why in the loads' own words, and the log has its one "video file load failed".
    void aBaseThatIsNoHttpAddressNamesNoVideo()
    {
        QFETCH(QString, scheme);
        QTemporaryDir folder;
        QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("API")));
        QFile local(folder.filePath(QStringLiteral("API/add.mp4")));
        QVERIFY(local.open(QIODevice::WriteOnly));
        local.write(QByteArray::fromStdString(readClip("short")));
        local.close();
        const QString base = scheme == QLatin1String("file")  ? QUrl::fromLocalFile(folder.path()).toString()
                             : scheme == QLatin1String("ftp") ? QStringLiteral("ftp://127.0.0.1:2121")
                                                              : QStringLiteral("http://");
        QString loadsLine;
        try {
            wire::endpoint(base, wire::settingsPath);
        } catch (const wire::Failure &failure) {
            loadsLine = QString::fromUtf8(failure.what());
        }
        QVERIFY(!loadsLine.isEmpty());
        TraceCapture trace;
        DiagnosticLogCapture diagnostics;
        PanelFixture panel(base, QStringLiteral("scene"));
        WinPlayVideoState *video = panel.load();
        QVERIFY(video);
        QCOMPARE(video->phase(), Phase::NotReady);
        QCOMPARE(video->videoUrl(), QUrl());
        QCOMPARE(trace.lines(), (QStringList{QStringLiteral("dssadsads---0.0"), loadsLine}));
        QVERIFY(cacheOf(video) == nullptr);
        QTest::qWait(300);
        QCOMPARE(video->controller()->source(), QUrl());
        QCOMPARE(video->controller()->state(), AdvertPlayer::State::Idle);
        QCOMPARE(diagnostics.lines().count(loadFailed), 1);
        QCOMPARE(videoCacheFiles(), QStringList());
    }

    void takenDownWhilePreparingLeavesNoTrace_data()
    {
        addOutputRows();
    }

    void takenDownWhilePreparingLeavesNoTrace()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        TestHttpServer::Reply slow;
        slow.contentType = "video/mp4";
        slow.body = readClip("short");
        slow.delay = std::chrono::milliseconds(1500);
        server.setReply(videoPath, slow);
        TraceCapture trace;
        DiagnosticLogCapture diagnostics;
        PanelFixture panel(server.baseUrl(), output);
        QPointer<WinPlayVideoState> video = panel.load();
        QVERIFY(video);
        QPointer<AdvertPlayer> player = video->controller();
        QCOMPARE(video->phase(), Phase::Preparing);
        QTRY_VERIFY_WITH_TIMEOUT(server.countTo(videoPath) >= 1, 10000);
        panel.view.reset();
        QVERIFY(video.isNull());
        QVERIFY(player.isNull()); // released with the panel
        // The server has answered every request (the player's and the cache's) into the void.
        QTRY_VERIFY_WITH_TIMEOUT(
            server.bytesServed(videoPath) >= slow.body.size() * server.countTo(videoPath), 10000);
        QCoreApplication::processEvents();
        QVERIFY(!diagnostics.lines().contains(loadFailed));
        QCOMPARE(trace.lines(), QStringList{QStringLiteral("dssadsads---0.0")});
    }

    void releasedWithThePanelWhilePlaying_data()
    {
        addOutputRows();
    }

    void releasedWithThePanelWhilePlaying()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        server.serveFile(videoPath, readClip("long"), "video/mp4");
        PanelFixture panel(server.baseUrl(), output);
        QPointer<WinPlayVideoState> video = panel.load();
        QVERIFY(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(video->controller()->framesShown() > 5, 20000);
        QPointer<AdvertPlayer> player = video->controller();
        QPointer<QMediaPlayer> media = mediaPlayerOf(video);
        std::unique_ptr<QSignalSpy> stopped;
        if (media)
            stopped = std::make_unique<QSignalSpy>(media.data(), &QMediaPlayer::playbackStateChanged);
        QPointer<QWindow> nativeWindow;
#ifdef QD_WITH_GST_VIDEO
        GstElement *pipeline = nullptr;
        if (GstWindowPlayer *native = windowPlayer(video)) {
            nativeWindow = native->videoWindow();
            QVERIFY(nativeWindow && nativeWindow->isVisible());
            QCOMPARE(nativeWindow->parent(), panel.view.get());
            pipeline = GST_ELEMENT(gst_object_ref(native->pipeline()));
            GstState state = GST_STATE_VOID_PENDING;
            gst_element_get_state(pipeline, &state, nullptr, 0);
            QCOMPARE(state, GST_STATE_PLAYING);
        }
#endif
        panel.view.reset();
#ifdef QD_WITH_GST_VIDEO
        if (pipeline) {
            // Stopped (every streaming thread joined) and let go: only the test's reference is left.
            GstState state = GST_STATE_VOID_PENDING;
            gst_element_get_state(pipeline, &state, nullptr, 0);
            QCOMPARE(state, GST_STATE_NULL);
            QCOMPARE(GST_OBJECT_REFCOUNT_VALUE(pipeline), 1);
            gst_object_unref(pipeline);
        }
#endif
        QVERIFY(video.isNull());
        QVERIFY(player.isNull());
        if (stopped) {
            QVERIFY(media.isNull());
            QVERIFY(!stopped->isEmpty());
            QCOMPARE(stopped->last().first().value<QMediaPlayer::PlaybackState>(),
                     QMediaPlayer::StoppedState);
        }
        QVERIFY(nativeWindow.isNull()); // gone with the panel, after the pipeline stopped drawing into it
    }

    void modelNotificationsNeitherRestartNorRefetch_data()
    {
        addOutputRows();
    }

    void modelNotificationsNeitherRestartNorRefetch()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        server.serveFile(videoPath, readClip("long"), "video/mp4");
        AppHarness app(server.baseUrl());
        QPointer<WinPlayVideoState> video = loadWithVideoOutput(app, output);
        QVERIFY(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        AdvertPlayer *player = video->controller();
        QTRY_VERIFY_WITH_TIMEOUT(player->framesShown() > 5, 10000);
        const size_t fetches = playerFetches(server);
        QCOMPARE(fetches, size_t(1));
        QMediaPlayer *media = mediaPlayerOf(video);
        std::unique_ptr<QSignalSpy> playbackChanges, sourceChanges;
        bool wentBack = false;
        if (media) {
            playbackChanges = std::make_unique<QSignalSpy>(media, &QMediaPlayer::playbackStateChanged);
            sourceChanges = std::make_unique<QSignalSpy>(media, &QMediaPlayer::sourceChanged);
            qint64 last = media->position();
            connect(media, &QMediaPlayer::positionChanged, this, [&wentBack, last](qint64 position) mutable {
                if (position < last)
                    wentBack = true;
                last = position;
            });
        }
        QSignalSpy surfaceChanges(video.data(), &WinPlayVideoState::surfaceReadyChanged);
        Controller *model = app.modelIfCreated();
        QVERIFY(model);
        // A part subscribed like the panels: its rebuild runs in the same pass as theirs.
        QObject probe;
        int rebuilds = 0;
        app.slot->subscribe(&probe, [&rebuilds] { ++rebuilds; });
        for (int round = 0; round < 4; ++round) {
            // The header switches between its two modes: loading, and named.
            const bool loading = round % 2 == 1;
            model->setSettingsListForTest({SettingsRecord{{"BranchName", "Main Street"}, {"font_size", 24}}});
            model->setFieldsForTest(5, 1, 24.0, loading);
            const quint64 frames = player->framesShown();
            const int before = rebuilds;
            model->notify();
            QTRY_VERIFY_WITH_TIMEOUT(rebuilds > before, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(player->framesShown() > frames + 4, 10000);
        }
        QCOMPARE(findPanel(app), video.data());
        QCOMPARE(video->controller(), player);
        QVERIFY(player->isPlaying());
        QCOMPARE(surfaceChanges.count(), 0);
        if (media) {
            QCOMPARE(playbackChanges->count(), 0);
            QCOMPARE(sourceChanges->count(), 0);
            QVERIFY(!wentBack);
        }
#ifdef QD_WITH_GST_VIDEO
        if (GstWindowPlayer *native = windowPlayer(video))
            QCOMPARE(native->frameTiming().loops, quint64(0)); // a 12 s clip: still its first pass
#endif
        QCOMPARE(playerFetches(server), fetches);
        QCOMPARE(video->restarts(), 0);
    }

    // ---- the picture on the screen -----------------------------------------------------------

    void thePictureIsCentredInABlackSurround_data()
    {
        addOutputRows();
    }

    void thePictureIsCentredInABlackSurround()
    {
        QFETCH(QString, output);
        if (!hasDisplay())
            QSKIP("video is drawn only on a real X server (scripts/test runs the tests under xvfb-run)");
        TestHttpServer server;
        server.serveFile(videoPath, readClip("long"), "video/mp4");
        AppHarness app(server.baseUrl());
        // A wide video area: 1040 x 350.
        WinPlayVideoState *video = loadWithVideoOutput(app, output, QSize(1600, 500));
        QVERIFY(video);
        QQuickItem *areaItem = app.item(QStringLiteral("videoArea"));
        QVERIFY(areaItem);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(video->surfaceReady(), 20000);

        const QRect area = sceneRectOf(areaItem);
        QVERIFY(area.width() > 2 * area.height());
        const QRect around =
            area.adjusted(0, 0, 0, 20).intersected(QRect(QPoint(0, 0), app.window()->size()));
        // The clip is 16:9: as large as fits, centred.
        const double pictureWidth = area.height() * 16.0 / 9.0;
        const QRectF picture(area.center().x() - pictureWidth / 2 - around.left(), area.top() - around.top(),
                             pictureWidth, area.height());
        // SMPTE bars across the upper part: grey, yellow, cyan, green, magenta, red, blue.
        const QList<QRgb> bars{qRgb(192, 192, 192), qRgb(192, 192, 0), qRgb(0, 192, 192), qRgb(0, 192, 0),
                               qRgb(192, 0, 192),   qRgb(192, 0, 0),   qRgb(0, 0, 192)};
        QImage shot;
        auto pixel = [&](double x, double y) { return shot.pixel(int(x), int(y)); };
        auto barsShown = [&] {
            shot = grabScreenArea(app.window(), around);
            for (int i = 0; i < bars.size(); ++i)
                if (!near(pixel(picture.left() + (i + 0.5) * picture.width() / 7,
                                picture.top() + 0.3 * picture.height()),
                          bars[i], 48))
                    return false;
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(barsShown(), 20000);
        QVERIFY(shot.save(outputFile(QStringLiteral("video-panel-%1.png").arg(output))));

        const double margin = (area.width() - picture.width()) / 2;
        const double left = area.left() - around.left(), right = area.right() - around.left();
        const double top = area.top() - around.top(), bottom = area.bottom() - around.top();
        for (double y : {top + 5, (top + bottom) / 2, bottom - 5}) {
            const QRgb l = pixel(left + margin / 2, y);
            const QRgb r = pixel(right - margin / 2, y);
            QVERIFY2(near(l, qRgb(0, 0, 0), 8), qPrintable(rgbText(l)));
            QVERIFY2(near(r, qRgb(0, 0, 0), 8), qPrintable(rgbText(r)));
        }
        // Picture from edge to edge of the height; the surround ends at the area's edges.
        QVERIFY(!near(pixel(picture.left() + picture.width() / 14, top + 3), qRgb(0, 0, 0), 40));
        const QRgb below = pixel((left + right) / 2, bottom + 10);
        QVERIFY2(near(below, qRgb(0x25, 0x25, 0x25), 4), qPrintable(rgbText(below)));
    }

    void aSolidClipShowsOnlyInsideTheAreaAndFollowsIt_data()
    {
        addOutputRows();
    }

    void aSolidClipShowsOnlyInsideTheAreaAndFollowsIt()
    {
        QFETCH(QString, output);
        if (!hasDisplay())
            QSKIP("video is drawn only on a real X server (scripts/test runs the tests under xvfb-run)");
        TestHttpServer server;
        server.serveFile(videoPath, readClip("solid"), "video/mp4");
        AppHarness app(server.baseUrl());
        WinPlayVideoState *video = loadWithVideoOutput(app, output);
        QVERIFY(video);
        QQuickItem *areaItem = app.item(QStringLiteral("videoArea"));
        QVERIFY(areaItem);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(video->surfaceReady(), 20000);
        const QRgb green = qRgb(0x20, 0xC0, 0x40);

        // The whole window: the clip's colour fills the picture (16:9, centred in the area) and is
        // found nowhere else; the area's bars beside or above and below the picture are black.
        auto check = [&](const QString &name) -> QString {
            const QRect area = sceneRectOf(areaItem);
            const QImage shot = grabScreenArea(app.window(), QRect(QPoint(0, 0), app.window()->size()));
            QSizeF fitted(16, 9);
            fitted.scale(area.size(), Qt::KeepAspectRatio);
            const QRectF picture(area.left() + (area.width() - fitted.width()) / 2,
                                 area.top() + (area.height() - fitted.height()) / 2, fitted.width(),
                                 fitted.height());
            const QRect inner = picture.toRect().adjusted(3, 3, -3, -3);
            const QRect outer = picture.toRect().adjusted(-3, -3, 3, 3);
            int insideGreen = 0, insideTotal = 0, strayGreen = 0;
            QPoint stray;
            for (int y = 0; y < shot.height(); y += 2)
                for (int x = 0; x < shot.width(); x += 2) {
                    const bool isGreen = near(shot.pixel(x, y), green, 40);
                    if (inner.contains(x, y)) {
                        ++insideTotal;
                        insideGreen += isGreen;
                    } else if (!outer.contains(x, y) && isGreen) {
                        if (!strayGreen)
                            stray = QPoint(x, y);
                        ++strayGreen;
                    }
                }
            shot.save(outputFile(QStringLiteral("video-solid-%1-%2.png").arg(output, name)));
            if (insideGreen < insideTotal * 99 / 100)
                return QStringLiteral("%1 of %2 pixels of the picture show the clip")
                    .arg(insideGreen)
                    .arg(insideTotal);
            if (strayGreen)
                return QStringLiteral("%1 pixels of the clip's colour outside the picture, first at %2,%3")
                    .arg(strayGreen)
                    .arg(stray.x())
                    .arg(stray.y());
            // The surround: black inside the area beside the picture, where there is room for it.
            if (area.width() - fitted.width() > 20) {
                const QRgb bar = shot.pixel(area.left() + 5, area.center().y());
                if (!near(bar, qRgb(0, 0, 0), 8))
                    return QStringLiteral("the surround is %1").arg(rgbText(bar));
            }
            if (area.height() - fitted.height() > 20) {
                const QRgb bar = shot.pixel(area.center().x(), area.top() + 5);
                if (!near(bar, qRgb(0, 0, 0), 8))
                    return QStringLiteral("the surround is %1").arg(rgbText(bar));
            }
            const QRgb under = shot.pixel(area.center().x(), qMin(area.bottom() + 10, shot.height() - 1));
            if (area.bottom() + 10 < shot.height() && !near(under, qRgb(0x25, 0x25, 0x25), 4))
                return QStringLiteral("below the area: %1").arg(rgbText(under));
            return QString();
        };
        QString problem;
        QTRY_VERIFY2_WITH_TIMEOUT((problem = check(QStringLiteral("first"))).isEmpty(), qPrintable(problem),
                                  15000);

        // Taller and narrower, then wider: the picture follows the area.
        for (const QSize size : {QSize(900, 800), QSize(1500, 500)}) {
            app.window()->resize(size);
            // The scene follows once the X server has taken the new size.
            QTRY_COMPARE_WITH_TIMEOUT(app.window()->contentItem()->size(), QSizeF(size), 10000);
            QTRY_COMPARE_WITH_TIMEOUT(sceneRectOf(areaItem).width(), qRound(0.65 * size.width()), 10000);
            const QString name = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
            QTRY_VERIFY2_WITH_TIMEOUT((problem = check(name)).isEmpty(), qPrintable(name + ": " + problem),
                                      15000);
        }
#ifdef QD_WITH_GST_VIDEO
        if (GstWindowPlayer *native = windowPlayer(video)) {
            QCOMPARE(native->videoWindowGeometry(), sceneRectOf(areaItem));
            // Scaled to the picture only (the bands are not drawn by the sink).
            const QSize areaPixels =
                (QSizeF(sceneRectOf(areaItem).size()) * app.window()->devicePixelRatio()).toSize();
            QCOMPARE(native->scaledSize(), QSize(16, 9).scaled(areaPixels, Qt::KeepAspectRatio));
        }
#endif
    }

    // The window output's sink draws the picture and nothing else: its window is the picture's
    // rectangle in the area and the pipeline scales to that size; the bands are the scene's black.
    void theNativeWindowIsThePictureAndTheBandsAreTheScenes_data()
    {
        QTest::addColumn<QString>("clip");
        QTest::addColumn<QSize>("proportions");
        QTest::addColumn<QSize>("windowSize");
        QTest::newRow("16:9 in a wide area: bands beside") << "solid" << QSize(16, 9) << QSize(1600, 500);
        QTest::newRow("16:9 in a tall area: bands above and below")
            << "solid" << QSize(16, 9) << QSize(900, 800);
        QTest::newRow("4:3 in a wide area: bands beside") << "four-three" << QSize(4, 3) << QSize(1280, 720);
        QTest::newRow("4:3 in a tall area: bands above and below")
            << "four-three" << QSize(4, 3) << QSize(700, 900);
    }

    void theNativeWindowIsThePictureAndTheBandsAreTheScenes()
    {
        QFETCH(QString, clip);
        QFETCH(QSize, proportions);
        QFETCH(QSize, windowSize);
        if (!hasDisplay())
            QSKIP("video is drawn only on a real X server (scripts/test runs the tests under xvfb-run)");
        if (!outputsHere().contains(QStringLiteral("window")))
            QSKIP("the native window output cannot run here");
        TestHttpServer server;
        server.serveFile(videoPath, readClip(clip), "video/mp4");
        AppHarness app(server.baseUrl());
        WinPlayVideoState *video = loadWithVideoOutput(app, QStringLiteral("window"), windowSize);
        QVERIFY(video);
        QQuickItem *areaItem = app.item(QStringLiteral("videoArea"));
        QVERIFY(areaItem);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(video->surfaceReady(), 20000);
        GstWindowPlayer *native = windowPlayer(video);
        QVERIFY(native);
        if (app.window()->devicePixelRatio() != 1.0)
            QSKIP("the rectangles below are worked out for a pixel ratio of 1");

        // The picture as large as fits at the clip's proportions, centred; one side the area's.
        const QRect area = sceneRectOf(areaItem);
        QSizeF fittedF(proportions);
        fittedF.scale(QSizeF(area.size()), Qt::KeepAspectRatio);
        const QSize fitted(qRound(fittedF.width()), qRound(fittedF.height()));
        QVERIFY(fitted.width() == area.width() || fitted.height() == area.height());
        const QRect picture(area.left() + (area.width() - fitted.width()) / 2,
                            area.top() + (area.height() - fitted.height()) / 2, fitted.width(),
                            fitted.height());
        QTRY_COMPARE_WITH_TIMEOUT(native->scaledSize(), fitted, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(native->pictureGeometry(), picture, 10000);
        QVERIFY(native->videoWindow());
        QTRY_COMPARE_WITH_TIMEOUT(native->videoWindow()->geometry(), picture, 10000);
        QCOMPARE(native->videoWindowGeometry(), area);

        // On the screen: the clip inside the picture's rectangle, black in the bands, in the scene.
        const bool solid = clip == QLatin1String("solid");
        const bool beside = fitted.height() == area.height();
        const int band = beside ? picture.left() - area.left() : picture.top() - area.top();
        QVERIFY2(band > 20, qPrintable(QStringLiteral("bands of %1 px").arg(band)));
        QString problem;
        auto check = [&]() -> QString {
            const QImage shot = grabScreenArea(app.window(), QRect(QPoint(0, 0), app.window()->size()));
            shot.save(outputFile(QStringLiteral("video-picture-%1-%2x%3.png")
                                     .arg(clip)
                                     .arg(windowSize.width())
                                     .arg(windowSize.height())));
            // Both bands, near the area's edge and near the picture's.
            const QList<QPoint> inBands = beside ? QList<QPoint>{{area.left() + 4, area.center().y()},
                                                                 {picture.left() - 4, area.top() + 10},
                                                                 {area.right() - 4, area.center().y()},
                                                                 {picture.right() + 4, area.bottom() - 10}}
                                                 : QList<QPoint>{{area.center().x(), area.top() + 4},
                                                                 {area.left() + 10, picture.top() - 4},
                                                                 {area.center().x(), area.bottom() - 4},
                                                                 {area.right() - 10, picture.bottom() + 4}};
            for (const QPoint &p : inBands)
                if (!near(shot.pixel(p), qRgb(0, 0, 0), 8))
                    return QStringLiteral("the band at %1,%2 is %3")
                        .arg(p.x())
                        .arg(p.y())
                        .arg(rgbText(shot.pixel(p)));
            // The picture reaches its rectangle's edges: 3 px inside each edge it is the clip.
            const QList<QPoint> inPicture{{picture.left() + 3, picture.center().y()},
                                          {picture.right() - 3, picture.center().y()},
                                          {picture.center().x(), picture.top() + 3},
                                          {picture.center().x(), picture.bottom() - 3}};
            for (const QPoint &p : inPicture) {
                const QRgb rgb = shot.pixel(p);
                if (solid ? !near(rgb, qRgb(0x20, 0xC0, 0x40), 40) : near(rgb, qRgb(0, 0, 0), 8))
                    return QStringLiteral("the picture at %1,%2 is %3")
                        .arg(p.x())
                        .arg(p.y())
                        .arg(rgbText(rgb));
            }
            return QString();
        };
        QTRY_VERIFY2_WITH_TIMEOUT((problem = check()).isEmpty(), qPrintable(problem), 15000);
    }

    void aShortClipKeepsChangingAcrossItsLoops_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("clip");
        for (const QString &output : outputsHere()) {
            QTest::newRow(qPrintable(output + QStringLiteral(": no sound track"))) << output << "two";
            QTest::newRow(qPrintable(output + QStringLiteral(": a sound track"))) << output << "sound";
        }
    }

    void aShortClipKeepsChangingAcrossItsLoops()
    {
        QFETCH(QString, output);
        QFETCH(QString, clip);
        if (!hasDisplay())
            QSKIP("video is drawn only on a real X server (scripts/test runs the tests under xvfb-run)");
        TestHttpServer server;
        server.serveFile(videoPath, videotest::readClip(clip), "video/mp4");
        AppHarness app(server.baseUrl());
        WinPlayVideoState *video = loadWithVideoOutput(app, output);
        QVERIFY(video);
        QQuickItem *areaItem = app.item(QStringLiteral("videoArea"));
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(video->surfaceReady(), 20000);
        // Watched once it plays the copy the display keeps (the stream of the first pass behind it).
        QTRY_COMPARE_WITH_TIMEOUT(video->controller()->source(),
                                  QUrl::fromLocalFile(cacheOf(video)->copyPath()), 20000);
        LoopCounter loops(video);

        // A 2 s clip watched for 7 s: in every second of it the picture on the screen changes.
        const QRect area = sceneRectOf(areaItem);
        QElapsedTimer clock;
        clock.start();
        QImage previous = grabScreenArea(app.window(), area);
        QVector<int> changesPerSecond(7, 0);
        int grabs = 0;
        while (clock.elapsed() < 7000) {
            QTest::qWait(200);
            const QImage shot = grabScreenArea(app.window(), area);
            const int second = qMin(int(clock.elapsed() / 1000), 6);
            if (shot != previous)
                ++changesPerSecond[second];
            previous = shot;
            ++grabs;
        }
        QVERIFY(grabs >= 14);
        for (int second = 0; second < 7; ++second)
            QVERIFY2(changesPerSecond[second] > 0,
                     qPrintable(QStringLiteral("the picture stood still in second %1").arg(second)));
        QVERIFY2(loops.loops() >= 2, qPrintable(QString::number(loops.loops())));
        QVERIFY(video->controller()->isPlaying());
    }

    void anUnopenedVideoLeavesThePanelBackground_data()
    {
        addOutputRows();
    }

    void anUnopenedVideoLeavesThePanelBackground()
    {
        QFETCH(QString, output);
        AppHarness app(unusedLocalBaseUrl());
        WinPlayVideoState *video = loadWithVideoOutput(app, output, QSize(1600, 500));
        QVERIFY(video);
        QQuickItem *areaItem = app.item(QStringLiteral("videoArea"));
        QVERIFY(areaItem);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::NotReady, 20000);
        const QRect area = sceneRectOf(areaItem);
        const QImage shot =
            hasDisplay() ? grabScreenArea(app.window(), area) : app.window()->grabWindow().copy(area);
        QVERIFY(shot.save(outputFile(QStringLiteral("video-panel-empty-%1.png").arg(output))));
        for (QPoint p : {QPoint(area.width() / 2, area.height() / 2), QPoint(5, 5),
                         QPoint(area.width() - 5, area.height() - 5)}) {
            const QRgb rgb = shot.pixel(p);
            QVERIFY2(near(rgb, qRgb(0x25, 0x25, 0x25), 4), qPrintable(rgbText(rgb)));
        }
    }

    // ---- failures leave the rest of the screen working ---------------------------------------

    void aBrokenVideoLeavesTheScreenWorking_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("kind");
        const QStringList outputs = outputsHere();
        for (const QString &output : outputs) {
            const QByteArray o = output.toLatin1();
            QTest::newRow(o + ": 404") << output << "404";
            QTest::newRow(o + ": not a video") << output << "not video";
            QTest::newRow(o + ": cut file") << output << "cut";
            QTest::newRow(o + ": connection dropped") << output << "dropped";
        }
    }

    void aBrokenVideoLeavesTheScreenWorking()
    {
        QFETCH(QString, output);
        QFETCH(QString, kind);
        TestHttpServer server;
        const std::string clip = readClip("long");
        if (kind == QLatin1String("not video")) {
            server.serveFile(videoPath, "<html><body>Service moved</body></html>", "text/html");
        } else if (kind == QLatin1String("cut")) {
            server.serveFile(videoPath, clip.substr(0, clip.size() / 3), "video/mp4");
        } else if (kind == QLatin1String("dropped")) {
            TestHttpServer::Reply dropped;
            dropped.contentType = "video/mp4";
            dropped.body = clip;
            dropped.dropMidBody = true;
            server.setReply(videoPath, dropped);
        }
        server.setJson("/API/initialize.php",
                       R"([{"token_row":"4","show_token":"1","font_size":"24",)"
                       R"("speech_rate":"0.5","adv_volume":"0.0","BranchName":"Main Street"}])");
        server.setJson("/API/queue_list.php",
                       R"([{"queue_token":"A7","cab_id":"r3","queue_id":"9","msg":"m","voice_status":"1"}])");
        DiagnosticLogCapture diagnostics;
        AppHarness app(server.baseUrl());
        WinPlayVideoState *video = loadWithVideoOutput(app, output);
        QVERIFY(video);
        video->session()->setRecoveryTimes(
            {std::chrono::seconds(10), std::chrono::minutes(1), std::chrono::seconds(3)});

        // The header and the token list are made from the server's replies as always.
        QTRY_VERIFY_WITH_TIMEOUT(app.item(QStringLiteral("branchName")) &&
                                     app.item(QStringLiteral("branchName"))->isVisible(),
                                 20000);
        QCOMPARE(app.item(QStringLiteral("branchName"))->property("text").toString(),
                 QStringLiteral("Main Street"));
        auto tokenShown = [&] {
            for (QQuickItem *item : allItems(app.window()->contentItem()))
                if (item->objectName() == QLatin1String("tokenRow") &&
                    item->property("tokenText").toString() == QLatin1String("A7"))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(tokenShown(), 20000);

        // A player that waits for the rest of a cut file for ever is given up after the open time.
        QTRY_VERIFY_WITH_TIMEOUT(video->phase() != Phase::Preparing, 20000);
        // A cut or dropped stream breaks off once its data has run out (or plays as far as it goes,
        // stands still and is started again); a 404 or a page is not opened.
        if (kind == QLatin1String("404") || kind == QLatin1String("not video"))
            QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::NotReady, 10000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(video->phase() == Phase::NotReady || video->phase() == Phase::Stopped ||
                                         video->restarts() > 0,
                                     30000);
        const int loadFailures = int(diagnostics.lines().count(loadFailed));
        const int stops = diagnostics.countStartingWith(QStringLiteral("video playback stopped"));
        const int restarts = diagnostics.countStartingWith(QStringLiteral("video restarted from"));
        QCOMPARE(restarts, video->restarts());
        if (kind == QLatin1String("404") || kind == QLatin1String("not video")) {
            QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::NotReady, 10000);
            QCOMPARE(loadFailures, 1);
            QCOMPARE(stops, 0);
            // A 404 is no answer; bytes that are no video are kept, and tried from the copy too.
            QVERIFY2(kind == QLatin1String("404") ? restarts == 0 : restarts <= 2,
                     qPrintable(QString::number(restarts)));
        } else {
            // Opened, then broken off (or played as far as it goes), and started again: one entry
            // for the first failed load at most, one for each break, and no restart of the same
            // kind sooner than the retry time (a minute) after the last.
            QVERIFY2(loadFailures <= 1 && stops <= restarts + 1 && restarts <= 3,
                     qPrintable(QStringLiteral("%1, %2, %3").arg(loadFailures).arg(stops).arg(restarts)));
        }
        // The screen goes on: a model change still reaches the header.
        Controller *model = app.modelIfCreated();
        model->setSettingsListForTest({SettingsRecord{{"BranchName", "Second Street"}, {"font_size", 24}}});
        model->notify();
        QTRY_COMPARE_WITH_TIMEOUT(app.item(QStringLiteral("branchName"))->property("text").toString(),
                                  QStringLiteral("Second Street"), 10000);
        if (hasDisplay() && !video->surfaceReady() && output == QLatin1String("window")) {
            // Nothing plays: the area shows the panel background.
            const QRect area = sceneRectOf(app.item(QStringLiteral("videoArea")));
            QTRY_VERIFY_WITH_TIMEOUT(
                near(grabScreenArea(app.window(), area).pixel(area.width() / 2, area.height() / 2),
                     qRgb(0x25, 0x25, 0x25), 4),
                20000);
        }
    }

    void thePreparedCopyIsThePictureAsShownWithinItsBytes_data()
    {
        QTest::addColumn<QString>("clip");
        QTest::addColumn<QSize>("area");
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<QSize>("expected"); // empty: no copy, it would not fit
        const qint64 plenty = 64 * 1024 * 1024;
        QTest::newRow("smaller than the area: its own size")
            << "wide" << QSize(1280, 800) << plenty << QSize(640, 360);
        QTest::newRow("wider than the area: no bands above and below")
            << "wide" << QSize(320, 240) << plenty << QSize(320, 180);
        QTest::newRow("taller than the area: no bands beside")
            << "four-three" << QSize(400, 150) << plenty << QSize(200, 150);
        QTest::newRow("the area's own proportions")
            << "four-three" << QSize(320, 240) << plenty << QSize(320, 240);
        QTest::newRow("larger than its bytes: none") << "wide" << QSize(640, 360) << qint64(3000) << QSize();
    }

    // The copy prepared for the screen holds the picture as the player shows it: scaled to fit the
    // area at its proportions, never enlarged, without the black bands (the player adds them), and no
    // larger than the bytes it is given; a copy that would be larger leaves no file. The child runs
    // in a process group of its own.
    void thePreparedCopyIsThePictureAsShownWithinItsBytes()
    {
#ifndef QD_WITH_GST_VIDEO
        QSKIP("this build has no GStreamer");
#else
        if (const QString why = PreparedCopyMaker::unavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QFETCH(QString, clip);
        QFETCH(QSize, area);
        QFETCH(qint64, maxBytes);
        QFETCH(QSize, expected);
        QTemporaryDir dir;
        const QString source = QStringLiteral(QD_TEST_MEDIA_DIR "/%1.mp4").arg(clip);
        const QString part = dir.filePath(QStringLiteral("copy.mkv.part"));
        PreparedCopyMaker maker;
        QSignalSpy finished(&maker, &PreparedCopyMaker::finished);
        maker.make(source, part, area, 30, maxBytes);
        QVERIFY(maker.busy());
        qint64 group = -1;
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() > 0 || (group = processGroupOfChild()) > 0, 20000);
        if (group > 0)
            QVERIFY2(group != getpgrp(), "the child is in the display's process group");
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        const bool made = finished.at(0).at(0).toBool();
        if (expected.isEmpty()) {
            QVERIFY(!made);
            QVERIFY2(finished.at(0).at(2).toBool(), qPrintable(finished.at(0).at(1).toString()));
            QVERIFY(!QFileInfo::exists(part));
            return;
        }
        QVERIFY2(made, qPrintable(finished.at(0).at(1).toString()));
        QVERIFY(QFileInfo(part).size() <= maxBytes);
        QCOMPARE(frameSizeOf(part), expected);
#endif
    }

    // The window player scales every frame of the kept copy to the area on the CPU: a copy made at
    // the area's size in device pixels, checked to play, takes over at a loop boundary without a
    // blink; a new size plays the kept copy again from the next loop and makes a new copy, and the
    // one before goes. A solid green clip of 1 s: the middle of the area is green at every look.
    void aCopyPreparedForTheAreaTakesOverAndAResizeMakesANewOne()
    {
#ifndef QD_WITH_GST_VIDEO
        QSKIP("this build has no GStreamer window player");
#else
        if (!outputsHere().contains(QStringLiteral("window")))
            QSKIP("the native video window needs an X server (scripts/test runs the tests under xvfb-run)");
        if (const QString why = PreparedCopyMaker::unavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        TestHttpServer server;
        server.serveFile(videoPath, readClip("green"), "video/mp4");
        DiagnosticLogCapture diagnostics;
        PanelFixture panel(server.baseUrl(), QStringLiteral("window"));
        WinPlayVideoState *video = panel.load(QSize(640, 360));
        QVERIFY(video && cacheOf(video));
        MediaCache *cache = cacheOf(video);
        ScreenCopy *screenCopy = screenCopyOf(video);
        QStringList verified;
        cache->setVerifierMaker([&verified] { return std::make_unique<NotingVerifier>(&verified); });
        AdvertPlayer *player = video->controller();
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(video->surfaceReady(), 20000);
        const QSize first = player->scaledFrameSize();
        QCOMPARE(first, panel.view->size() * panel.view->devicePixelRatio());
        QSignalSpy switched(player, &AdvertPlayer::sourceSwitched);
        QSignalSpy surfaceChanges(video, &WinPlayVideoState::surfaceReadyChanged);

        // Sampled as often as the screen can be read until well after the prepared copy plays.
        const QRect area = sceneRectOf(video);
        QElapsedTimer clock;
        clock.start();
        qint64 tookOver = -1;
        int samples = 0;
        QRgb odd = 0;
        QRgb keptColour = 0, preparedColour = 0;
        QString prepared;
        while (clock.elapsed() < 60000 && (tookOver < 0 || clock.elapsed() < tookOver + 2500)) {
            const QRgb pixel =
                grabScreenArea(panel.view.get(), QRect(area.center(), QSize(1, 1))).pixel(0, 0);
            ++samples;
            if (!near(pixel, kGreen, 40) && !odd)
                odd = pixel | 0xFF000000u;
            if (prepared.isEmpty())
                prepared = screenCopy->preparedPath();
            if (tookOver < 0 && !prepared.isEmpty() && player->source() == QUrl::fromLocalFile(prepared))
                tookOver = clock.elapsed();
            // The colour of each, well inside its passes.
            if (tookOver < 0 && player->source() == QUrl::fromLocalFile(cache->copyPath()))
                keptColour = pixel;
            else if (tookOver >= 0 && clock.elapsed() > tookOver + 1500)
                preparedColour = pixel;
            QTest::qWait(2);
        }
        QVERIFY2(tookOver >= 0, "the prepared copy did not take over");
        QVERIFY2(!odd,
                 qPrintable(QStringLiteral("%1 at the switch (%2 samples)").arg(rgbText(odd)).arg(samples)));
        QCOMPARE(surfaceChanges.count(), 0);
        // The same colours as the kept copy (a copy whose colour matrix or range is wrong is not).
        QVERIFY(keptColour && preparedColour);
        QVERIFY2(near(preparedColour, keptColour, 6),
                 qPrintable(rgbText(preparedColour) + QStringLiteral(" in place of ") + rgbText(keptColour)));
        qInfo("%d samples, frame gap at the switch to the prepared copy %.1f ms", samples,
              player->frameTiming().lastLoopGapMs);
        // At the area's size, checked before it was put in place, played from a loop boundary.
        QVERIFY2(QFileInfo(prepared).fileName().contains(
                     QStringLiteral("%1x%2").arg(first.width()).arg(first.height())),
                 qPrintable(prepared));
        // The clip (320 x 180) is smaller than the area: its own size, the player scales it.
        QCOMPARE(frameSizeOf(prepared), QSize(320, 180));
        QVERIFY2(verified.contains(prepared + QStringLiteral(".part")), qPrintable(verified.join(u' ')));
        QVERIFY(!switched.isEmpty());
        QCOMPARE(switched.last().at(0).toUrl(), QUrl::fromLocalFile(prepared));
        const QString kept = cache->copyPath();
        QVERIFY(!kept.isEmpty() && QFileInfo::exists(kept));

        // A new size: the kept copy plays again from the next loop, and a copy at the new size
        // takes over once it is made; the one before goes.
        switched.clear();
        panel.view->resize(QSize(800, 450));
        QTRY_VERIFY_WITH_TIMEOUT(player->scaledFrameSize() != first, 10000);
        const QSize second = player->scaledFrameSize();
        QCOMPARE(second, QSize(800, 450) * panel.view->devicePixelRatio());
        QTRY_VERIFY_WITH_TIMEOUT(!screenCopy->preparedPath().isEmpty(), 60000);
        const QString next = screenCopy->preparedPath();
        QVERIFY(next != prepared);
        QCOMPARE(frameSizeOf(next), QSize(320, 180));
        QVERIFY(verified.contains(next + QStringLiteral(".part")));
        QTRY_COMPARE_WITH_TIMEOUT(player->source(), QUrl::fromLocalFile(next), 10000);
        QVERIFY2(switched.count() >= 2, qPrintable(QString::number(switched.count())));
        QCOMPARE(switched.first().at(0).toUrl(), QUrl::fromLocalFile(kept));
        QCOMPARE(switched.last().at(0).toUrl(), QUrl::fromLocalFile(next));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(prepared), 10000);
        QStringList expected{QStringLiteral("advert.json"), QFileInfo(kept).fileName(),
                             QFileInfo(next).fileName()};
        expected.sort();
        QCOMPARE(videoCacheFiles(), expected);
        QCOMPARE(video->restarts(), 0);
        QVERIFY(player->isPlaying());
        for (const QString &line : diagnostics.lines())
            QVERIFY2(!line.contains(QLatin1String("does not play")) &&
                         !line.contains(QLatin1String("no copy is prepared")),
                     qPrintable(line));

        // The next start of the display, on the same screen: the copy prepared for it plays from
        // the start (no first pass of the kept copy), and goes on playing over its loops.
        panel.view.reset();
        video = panel.load(QSize(800, 450));
        QVERIFY(video && cacheOf(video));
        QCOMPARE(video->controller()->source(), QUrl::fromLocalFile(next));
        QSignalSpy switchedAgain(video->controller(), &AdvertPlayer::sourceSwitched);
        LoopCounter loops(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(video->surfaceReady(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(loops.loops() >= 2, 20000);
        QCOMPARE(screenCopyOf(video)->preparedPath(), next);
        QCOMPARE(video->controller()->source(), QUrl::fromLocalFile(next));
        QCOMPARE(switchedAgain.count(), 0);
        QCOMPARE(video->restarts(), 0);
#endif
    }

    // A copy prepared for the screen that does not decode (random bytes of the same length and
    // modification time, so it still looks whole on disk) is played by the next start, fails, and is
    // removed at once: the kept copy plays within seconds, not after a retry time, and the record
    // names no prepared copy any more.
    void aPreparedCopyThatFailsGoesAtOnceAndTheKeptCopyPlays()
    {
#ifndef QD_WITH_GST_VIDEO
        QSKIP("this build has no GStreamer window player");
#else
        if (!outputsHere().contains(QStringLiteral("window")))
            QSKIP("the native video window needs an X server (scripts/test runs the tests under xvfb-run)");
        if (const QString why = PreparedCopyMaker::unavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        TestHttpServer server;
        server.serveFile(videoPath, readClip("green"), "video/mp4");
        DiagnosticLogCapture diagnostics;
        PanelFixture panel(server.baseUrl(), QStringLiteral("window"));
        WinPlayVideoState *video = panel.load(QSize(640, 360));
        QVERIFY(video && cacheOf(video));
        QTRY_VERIFY_WITH_TIMEOUT(!screenCopyOf(video)->preparedPath().isEmpty(), 60000);
        const QString prepared = screenCopyOf(video)->preparedPath();
        const QString kept = cacheOf(video)->copyPath();
        QTRY_COMPARE_WITH_TIMEOUT(video->controller()->source(), QUrl::fromLocalFile(prepared), 10000);
        panel.view.reset();

        // Same length, same modification time, no video.
        QFile file(prepared);
        const QDateTime modified = QFileInfo(prepared).lastModified();
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray noise(int(file.size()), '\0');
        for (int i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 7919 + 13) % 251);
        file.write(noise);
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
        file.close();

        QElapsedTimer clock;
        clock.start();
        video = panel.load(QSize(640, 360));
        QVERIFY(video && cacheOf(video));
        // The start takes the prepared copy the record names (it may have failed already).
        QTRY_COMPARE_WITH_TIMEOUT(video->controller()->source(), QUrl::fromLocalFile(kept), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(video->surfaceReady(), 15000);
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(prepared), 10000);
        QCOMPARE(screenCopyOf(video)->preparedPath(), QString());
        QFile record(QDir(QFileInfo(kept).absolutePath()).filePath(QStringLiteral("advert.json")));
        QVERIFY(record.open(QIODevice::ReadOnly));
        QVERIFY2(!record.readAll().contains("prepared"), "the record still names the prepared copy");
        bool told = false;
        for (const QString &line : diagnostics.lines())
            told = told || line.contains(QLatin1String("does not play"));
        QVERIFY2(told, qPrintable(diagnostics.lines().join(u'\n')));
        QVERIFY(video->controller()->isPlaying());
#endif
    }

    void nothingIsDecodedWhileTheDisplayIsAsleep_data()
    {
        addOutputRows();
    }

    // Outside the opening hours the player lets go of the video: no frame, no restart owed, while
    // the cache goes on checking the server. In the morning it plays again, as at a start.
    void nothingIsDecodedWhileTheDisplayIsAsleep()
    {
        QFETCH(QString, output);
        TestHttpServer server;
        server.serveFile(videoPath, readClip("short"), "video/mp4");
        DiagnosticLogCapture diagnostics;
        ManualClock clock(QDateTime(QDate(2026, 12, 21), QTime(12, 0)));
        DisplayConfig config = testConfig(server.baseUrl());
        config.openHours = QStringLiteral("Mon-Sun 08:00-20:00");
        config.videoCheckSeconds = 1;
        AppHarness app(config, {}, AnnouncementCycle::kPeriod, &clock);
        WinPlayVideoState *video = loadWithVideoOutput(app, output);
        QVERIFY(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        quint64 frames = video->controller()->framesShown();
        QTRY_VERIFY_WITH_TIMEOUT(video->controller()->framesShown() > frames + 10, 20000);

        clock.set(QDateTime(QDate(2026, 12, 21), QTime(22, 0)));
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Asleep, 10000);
        QCOMPARE(video->controller()->state(), AdvertPlayer::State::Idle);
        QVERIFY(!video->surfaceReady());
        frames = video->controller()->framesShown();
        QVERIFY(waitForChecks(video, 3)); // the cache checks the server all the while
        QCOMPARE(video->controller()->framesShown(), frames);
        QCOMPARE(video->phase(), Phase::Asleep);
        QCOMPARE(video->restarts(), 0);

        clock.set(QDateTime(QDate(2026, 12, 22), QTime(9, 0)));
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(video->controller()->framesShown() > frames + 10, 20000);
        QCOMPARE(video->restarts(), 0);
        QCOMPARE(
            diagnostics.linesContaining(QStringLiteral("video: asleep outside the opening hours")).size(), 1);
        QCOMPARE(diagnostics.linesContaining(QStringLiteral("video: awake in the opening hours")).size(), 1);
        QVERIFY(!diagnostics.lines().contains(loadFailed));
    }

    void anErrorAfterPlaybackStartedIsLoggedOnceAndPlaysAgainWhenTheServerIsBack_data()
    {
        addOutputRows();
    }

    // Streamed (the video is not kept: videoCacheMaxMB=0), the server goes away: the next pass
    // cannot be fetched. Nothing is tried while the server does not answer; the first check that
    // it answers starts the video again.
    void anErrorAfterPlaybackStartedIsLoggedOnceAndPlaysAgainWhenTheServerIsBack()
    {
        QFETCH(QString, output);
        auto server = std::make_unique<TestHttpServer>();
        server->serveFile(videoPath, readClip("short"), "video/mp4");
        DiagnosticLogCapture diagnostics;
        PanelFixture panel(server->baseUrl(), output, [](DisplayConfig &config) {
            config.videoCacheMaxMB = 0;
            config.videoCheckSeconds = 1;
        });
        WinPlayVideoState *video = panel.load();
        QVERIFY(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(video->controller()->framesShown() > 5, 20000);
        server->stop();
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Stopped, 30000);
        // Three checks that get no answer: room for a second entry, and for a restart that must not come.
        QVERIFY(waitForChecks(video, 3));
        QCOMPARE(diagnostics.countStartingWith(QStringLiteral("video playback stopped")), 1);
        QVERIFY(!diagnostics.lines().contains(loadFailed));
        QCOMPARE(video->phase(), Phase::Stopped);
        QCOMPARE(video->restarts(), 0);
        QVERIFY(!video->controller()->isPlaying());
        QVERIFY(panel.view->isVisible());
        QVERIFY(!video->surfaceReady());
#ifdef QD_WITH_GST_VIDEO
        if (GstWindowPlayer *native = windowPlayer(video)) {
            // The native window is gone from the screen: what the scene draws there shows through.
            QVERIFY(!native->videoWindow() || !native->videoWindow()->isVisible());
            const QRect area = sceneRectOf(video);
            const QImage scene = panel.view->grabWindow();
            QTRY_VERIFY_WITH_TIMEOUT(
                near(grabScreenArea(panel.view.get(), area).pixel(area.width() / 2, area.height() / 2),
                     scene.pixel(area.center()), 4),
                10000);
        }
#endif
        if (hasDisplay() && scenePlayer(video)) {
            // No stale frame: the scene shows what is behind the video area (the view's own colour),
            // neither the last picture nor the black surround.
            const QRect area = sceneRectOf(video);
            const QRgb behind = panel.view->color().rgb();
            QTRY_VERIFY_WITH_TIMEOUT(
                near(grabScreenArea(panel.view.get(), area).pixel(area.width() / 2, area.height() / 2),
                     behind, 4),
                10000);
        }
        // Back: started again from the server, once, and playing on.
        QVERIFY(server->start());
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 30000);
        QCOMPARE(video->restarts(), 1);
        QCOMPARE(video->controller()->source(), video->videoUrl());
        const quint64 frames = video->controller()->framesShown();
        QTRY_VERIFY_WITH_TIMEOUT(video->controller()->framesShown() > frames + 30, 20000);
        QCOMPARE(diagnostics.countStartingWith(QStringLiteral("video restarted from ") +
                                               video->videoUrl().toString()),
                 1);
        QCOMPARE(diagnostics.countStartingWith(QStringLiteral("video playback stopped")), 1);
        QVERIFY(!diagnostics.lines().contains(loadFailed));
        if (hasDisplay())
            QTRY_VERIFY_WITH_TIMEOUT(video->surfaceReady(), 10000);
    }
};
int main(int argc, char **argv)
{
    // An X server of the process's own (the tests that need the picture skip without one), the
    // scene renderer the run asks for and a cache folder of the run's own, before the application.
    const VideoTestProcess process;
    QGuiApplication application(argc, argv);
    TestVideo test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_video.moc"
