// The advertisement video panel, playing real H.264 clips from the local HTTP server (Range
// support included), in a real window: alone in a view, and inside the whole application.
#include "platform/trace.h"
#include "screen/win_video_play.h"
#include "support/appharness.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QAudioOutput>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMediaPlayer>
#include <QMutex>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>

using Phase = WinPlayVideoState::Phase;

namespace {

const std::string videoPath = "/API/add.mp4";
const QString loadFailed = QStringLiteral("video file load failed");

std::string readClip(const char *name)
{
    QFile file(QStringLiteral(QD_TEST_MEDIA_DIR "/%1.mp4").arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY");
}

// Requests that fetch the video from its first byte: a new fetch, not the loop's seek.
size_t firstFetches(const TestHttpServer &server)
{
    size_t count = 0;
    for (const auto &request : server.requestsTo(videoPath)) {
        const std::string range = request.header("range");
        if (request.method == "GET" && (range.empty() || range == "bytes=0-"))
            ++count;
    }
    return count;
}

// Captures the diagnostic log (Qt messages) while it lives, and passes them on.
QMutex g_messagesMutex;
struct Message
{
    QtMsgType type;
    QString category;
    QString text;
};
QList<Message> g_messages;
QtMessageHandler g_previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        QMutexLocker lock(&g_messagesMutex);
        g_messages.append({type, QString::fromUtf8(context.category ? context.category : ""), text});
    }
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

class DiagnosticCapture
{
public:
    DiagnosticCapture()
    {
        QMutexLocker lock(&g_messagesMutex);
        g_messages.clear();
        g_previousHandler = qInstallMessageHandler(&captureMessage);
    }
    ~DiagnosticCapture() { qInstallMessageHandler(g_previousHandler); }
    // Entries of the display's diagnostic log with exactly this text.
    QList<Message> entries(const QString &text) const
    {
        QList<Message> result;
        QMutexLocker lock(&g_messagesMutex);
        for (const Message &m : g_messages)
            if (m.category == QLatin1String("queue-display") && m.text == text)
                result << m;
        return result;
    }
};

// The panel alone in a window, with its own model slot and context, as the right panel makes it.
struct PanelFixture
{
    explicit PanelFixture(const QString &baseUrl)
    {
        config.serverBaseUrl = baseUrl;
        slot = std::make_unique<ModelSlot>(
            [this] {
                return new Controller(ServerLink{config, &http, preferences});
            },
            ModelSlot::standardRelease(), ModelSlot::standardHook());
        context = std::make_unique<AppContext>(slot.get(), config, AppContext::SpeechEngineMaker{});
    }
    ~PanelFixture()
    {
        view.reset();
        context.reset();
        slot.reset();
    }

    bool load(QSize size = QSize(640, 360))
    {
        view = std::make_unique<QQuickView>();
        view->setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(context.get())}});
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(size);
        view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/QueueDisplay/screen/qml/WinPlayVideo.qml")));
        if (view->status() != QQuickView::Ready || !view->rootObject())
            return false;
        view->show();
        return QTest::qWaitForWindowExposed(view.get());
    }
    WinPlayVideoState *state() const
    {
        return view && view->rootObject() ? view->rootObject()->findChild<WinPlayVideoState *>() : nullptr;
    }
    Controller *model() { return slot->read(); }

    http::HttpClient http;
    std::shared_ptr<RecordingPreferenceStore> preferences = std::make_shared<RecordingPreferenceStore>();
    DisplayConfig config;
    std::unique_ptr<ModelSlot> slot;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<QQuickView> view;
};

WinPlayVideoState *findPanel(const AppHarness &app)
{
    if (!app.window())
        return nullptr;
    for (QQuickItem *item : allItems(app.window()->contentItem()))
        if (auto *state = qobject_cast<WinPlayVideoState *>(item))
            return state;
    return nullptr;
}

bool near(QRgb pixel, QRgb expected, int tolerance)
{
    return std::abs(qRed(pixel) - qRed(expected)) <= tolerance &&
           std::abs(qGreen(pixel) - qGreen(expected)) <= tolerance &&
           std::abs(qBlue(pixel) - qBlue(expected)) <= tolerance;
}

QString rgbText(QRgb pixel)
{
    return QStringLiteral("#%1").arg(pixel & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

} // namespace

class TestVideo : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(!readClip("short").empty() && !readClip("long").empty(),
                 "the test clips are made by the build (scripts/make-test-video)");
    }

    void playsAndLoopsWithoutEnd()
    {
        TestHttpServer server;
        server.serveFile(videoPath, readClip("short"), "video/mp4");
        TraceCapture trace;
        DiagnosticCapture diagnostics;
        PanelFixture panel(server.baseUrl());
        QVERIFY(panel.load());
        WinPlayVideoState *video = panel.state();
        QVERIFY(video);
        QMediaPlayer *player = video->controller();
        QVERIFY(player);
        QCOMPARE(player->source(), QUrl(server.baseUrl() + QStringLiteral("/API/add.mp4")));

        int wraps = 0;
        qint64 last = 0;
        connect(player, &QMediaPlayer::positionChanged, this, [&](qint64 position) {
            if (position + 300 < last)
                ++wraps;
            last = position;
        });
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QCOMPARE(player->loops(), int(QMediaPlayer::Infinite));
        QVERIFY(player->duration() > 1000 && player->duration() < 2000);
        // A 1.5 s clip: back at the start at least twice, and still playing.
        QTRY_VERIFY_WITH_TIMEOUT(wraps >= 2, 30000);
        QCOMPARE(player->playbackState(), QMediaPlayer::PlayingState);
        QCOMPARE(player->error(), QMediaPlayer::NoError);
        QCOMPARE(trace.lines(), QStringList{QStringLiteral("dssadsads---0.0")});
        QVERIFY(diagnostics.entries(loadFailed).isEmpty());
        QCOMPARE(firstFetches(server), size_t(1));
        if (hasDisplay())
            QVERIFY(video->surfaceReady());
    }

    void playsAtTheVolumeCopiedAtCreation_data()
    {
        QTest::addColumn<double>("atCreation");
        QTest::addColumn<double>("later");
        QTest::addColumn<double>("playerVolume");
        QTest::addColumn<QString>("line");
        QTest::newRow("0, then a load sets 0.5") << 0.0 << 0.5 << 0.0 << QStringLiteral("dssadsads---0.0");
        QTest::newRow("0.5") << 0.5 << 0.0 << 0.5 << QStringLiteral("dssadsads---0.5");
        QTest::newRow("2 plays at full volume") << 2.0 << 0.5 << 1.0 << QStringLiteral("dssadsads---2.0");
        QTest::newRow("-1 plays silent") << -1.0 << 0.5 << 0.0 << QStringLiteral("dssadsads----1.0");
    }

    void playsAtTheVolumeCopiedAtCreation()
    {
        QFETCH(double, atCreation);
        QFETCH(double, later);
        QFETCH(double, playerVolume);
        QFETCH(QString, line);
        TestHttpServer server;
        server.serveFile(videoPath, readClip("long"), "video/mp4");
        TraceCapture trace;
        PanelFixture panel(server.baseUrl());
        panel.model()->setAdvVolumeForTest(atCreation);
        QVERIFY(panel.load());
        WinPlayVideoState *video = panel.state();
        QVERIFY(video);
        QCOMPARE(video->volume(), atCreation);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QMediaPlayer *player = video->controller();
        QVERIFY(player->audioOutput());
        QCOMPARE(player->audioOutput(), video->audioOutput());
        QCOMPARE(player->audioOutput()->volume(), float(playerVolume));

        // The model changes afterwards, as a settings load would; the panel keeps its copy.
        panel.model()->setAdvVolumeForTest(later);
        panel.model()->notify();
        const qint64 before = player->position();
        QTRY_VERIFY_WITH_TIMEOUT(player->position() > before + 300, 10000);
        QCOMPARE(video->volume(), atCreation);
        QCOMPARE(player->audioOutput()->volume(), float(playerVolume));
        QCOMPARE(trace.lines(), QStringList{line});
    }

    void aVideoThatCannotBeOpenedIsLoggedOnce_data()
    {
        QTest::addColumn<bool>("serverUp");
        QTest::newRow("missing file (404)") << true;
        QTest::newRow("unreachable address") << false;
    }

    void aVideoThatCannotBeOpenedIsLoggedOnce()
    {
        QFETCH(bool, serverUp);
        TestHttpServer server; // has no video
        TraceCapture trace;
        DiagnosticCapture diagnostics;
        PanelFixture panel(serverUp ? server.baseUrl() : unusedLocalBaseUrl());
        QVERIFY(panel.load());
        WinPlayVideoState *video = panel.state();
        QVERIFY(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::NotReady, 20000);
        const size_t fetches = server.countTo(videoPath);
        if (serverUp)
            QVERIFY(fetches >= 1);
        QTest::qWait(1500); // room for a second entry, a retry or a late start
        const QList<Message> entries = diagnostics.entries(loadFailed);
        QCOMPARE(entries.size(), 1);
        QVERIFY(entries.first().type == QtWarningMsg || entries.first().type == QtCriticalMsg);
        QCOMPARE(server.countTo(videoPath), fetches);
        QCOMPARE(video->phase(), Phase::NotReady);
        QVERIFY(video->controller()->playbackState() != QMediaPlayer::PlayingState);
        QVERIFY(!video->surfaceReady());
        QCOMPARE(trace.lines(), QStringList{QStringLiteral("dssadsads---0.0")});
    }

    void takenDownWhilePreparingLeavesNoTrace()
    {
        TestHttpServer server;
        TestHttpServer::Reply slow;
        slow.contentType = "video/mp4";
        slow.body = readClip("short");
        slow.delay = std::chrono::milliseconds(1500);
        server.setReply(videoPath, slow);
        TraceCapture trace;
        DiagnosticCapture diagnostics;
        PanelFixture panel(server.baseUrl());
        QVERIFY(panel.load());
        QPointer<WinPlayVideoState> video = panel.state();
        QVERIFY(video);
        QPointer<QMediaPlayer> player = video->controller();
        QCOMPARE(video->phase(), Phase::Preparing);
        QTRY_VERIFY_WITH_TIMEOUT(server.countTo(videoPath) >= 1, 10000);
        panel.view.reset();
        QVERIFY(video.isNull());
        QVERIFY(player.isNull()); // released with the panel
        QTest::qWait(2500);       // past the server's reply
        QVERIFY(diagnostics.entries(loadFailed).isEmpty());
        QCOMPARE(trace.lines(), QStringList{QStringLiteral("dssadsads---0.0")});
    }

    void releasedWithThePanelWhilePlaying()
    {
        TestHttpServer server;
        server.serveFile(videoPath, readClip("long"), "video/mp4");
        PanelFixture panel(server.baseUrl());
        QVERIFY(panel.load());
        QPointer<WinPlayVideoState> video = panel.state();
        QVERIFY(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QPointer<QMediaPlayer> player = video->controller();
        QSignalSpy stopped(player.data(), &QMediaPlayer::playbackStateChanged);
        panel.view.reset();
        QVERIFY(video.isNull());
        QVERIFY(player.isNull());
        QVERIFY(!stopped.isEmpty());
        QCOMPARE(stopped.last().first().value<QMediaPlayer::PlaybackState>(), QMediaPlayer::StoppedState);
    }

    void modelNotificationsNeitherRestartNorRefetch()
    {
        TestHttpServer server;
        server.serveFile(videoPath, readClip("long"), "video/mp4");
        AppHarness app(server.baseUrl());
        QVERIFY(app.load());
        QPointer<WinPlayVideoState> video = findPanel(app);
        QVERIFY(video);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QMediaPlayer *player = video->controller();
        QTRY_VERIFY_WITH_TIMEOUT(player->position() > 0, 10000);
        const size_t fetches = firstFetches(server);
        QCOMPARE(fetches, size_t(1));

        QSignalSpy playbackChanges(player, &QMediaPlayer::playbackStateChanged);
        QSignalSpy sourceChanges(player, &QMediaPlayer::sourceChanged);
        bool wentBack = false;
        qint64 last = player->position();
        connect(player, &QMediaPlayer::positionChanged, this, [&](qint64 position) {
            if (position < last)
                wentBack = true;
            last = position;
        });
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
            const qint64 position = player->position();
            const int before = rebuilds;
            model->notify();
            QTRY_VERIFY_WITH_TIMEOUT(rebuilds > before, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(player->position() > position + 150, 10000);
        }
        QCOMPARE(findPanel(app), video.data());
        QCOMPARE(video->controller(), player);
        QCOMPARE(player->playbackState(), QMediaPlayer::PlayingState);
        QCOMPARE(playbackChanges.count(), 0);
        QCOMPARE(sourceChanges.count(), 0);
        QVERIFY(!wentBack);
        QCOMPARE(firstFetches(server), fetches);
    }

    void thePictureIsCentredInABlackSurround()
    {
        if (!hasDisplay())
            QSKIP("video is drawn only on a real X server (scripts/test runs the tests under xvfb-run)");
        TestHttpServer server;
        server.serveFile(videoPath, readClip("long"), "video/mp4");
        AppHarness app(server.baseUrl());
        QVERIFY(app.load(1600, 500)); // a wide video area: 1040 x 350
        WinPlayVideoState *video = findPanel(app);
        QVERIFY(video);
        QQuickItem *output = app.item(QStringLiteral("videoOutput"));
        QVERIFY(output);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::Playing, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(video->surfaceReady(), 20000);

        const QRectF area = output->mapRectToScene(QRectF(0, 0, output->width(), output->height()));
        QVERIFY(area.width() > 2 * area.height());
        // The clip is 16:9: as large as fits, centred.
        const double pictureWidth = area.height() * 16.0 / 9.0;
        const QRectF picture(area.center().x() - pictureWidth / 2, area.top(), pictureWidth, area.height());
        // SMPTE bars across the upper part: grey, yellow, cyan, green, magenta, red, blue.
        const QList<QRgb> bars{qRgb(192, 192, 192), qRgb(192, 192, 0), qRgb(0, 192, 192), qRgb(0, 192, 0),
                               qRgb(192, 0, 192),   qRgb(192, 0, 0),   qRgb(0, 0, 192)};
        QImage shot;
        double scale = 1.0;
        auto pixel = [&](double x, double y) { return shot.pixel(int(x * scale), int(y * scale)); };
        auto barsShown = [&] {
            shot = app.window()->grabWindow();
            scale = double(shot.width()) / app.window()->width();
            for (int i = 0; i < bars.size(); ++i)
                if (!near(pixel(picture.left() + (i + 0.5) * picture.width() / 7,
                                picture.top() + 0.3 * picture.height()),
                          bars[i], 48))
                    return false;
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(barsShown(), 20000);
        QVERIFY(shot.save(QDir(testOutputDir()).filePath(QStringLiteral("video-panel.png"))));

        const double margin = (area.width() - picture.width()) / 2;
        for (double y : {area.top() + 5, area.center().y(), area.bottom() - 5}) {
            const QRgb left = pixel(area.left() + margin / 2, y);
            const QRgb right = pixel(area.right() - margin / 2, y);
            QVERIFY2(near(left, qRgb(0, 0, 0), 8), qPrintable(rgbText(left)));
            QVERIFY2(near(right, qRgb(0, 0, 0), 8), qPrintable(rgbText(right)));
        }
        // Picture from edge to edge of the height; the surround ends at the area's edges.
        QVERIFY(!near(pixel(picture.left() + picture.width() / 14, area.top() + 3), qRgb(0, 0, 0), 40));
        const QRgb below = pixel(area.center().x(), area.bottom() + 10);
        QVERIFY2(near(below, qRgb(0x25, 0x25, 0x25), 4), qPrintable(rgbText(below)));
    }

    void anUnopenedVideoLeavesThePanelBackground()
    {
        AppHarness app(unusedLocalBaseUrl());
        QVERIFY(app.load(1600, 500));
        WinPlayVideoState *video = findPanel(app);
        QVERIFY(video);
        QQuickItem *output = app.item(QStringLiteral("videoOutput"));
        QVERIFY(output);
        QTRY_COMPARE_WITH_TIMEOUT(video->phase(), Phase::NotReady, 20000);
        const QRectF area = output->mapRectToScene(QRectF(0, 0, output->width(), output->height()));
        const QImage shot = app.window()->grabWindow();
        QVERIFY(shot.save(QDir(testOutputDir()).filePath(QStringLiteral("video-panel-empty.png"))));
        const double scale = double(shot.width()) / app.window()->width();
        for (QPointF p :
             {area.center(), area.topLeft() + QPointF(5, 5), area.bottomRight() - QPointF(5, 5)}) {
            const QRgb rgb = shot.pixel(int(p.x() * scale), int(p.y() * scale));
            QVERIFY2(near(rgb, qRgb(0x25, 0x25, 0x25), 4), qPrintable(rgbText(rgb)));
        }
    }
};

int main(int argc, char **argv)
{
    // Without an X server the tests that need the picture skip; the rest run offscreen.
    if (!hasDisplay())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    TestVideo test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_video.moc"
