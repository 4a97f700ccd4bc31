// The first show of the queue screen in the whole application: the welcome is the first thing
// spoken and creates the model, the first loads go out only after the first frame, and the
// announcement timer drives the cycle from then on.
#include "platform/fixedratetimer.h"
#include "screen/hospitalDisplay.h"
#include "support/appharness.h"
#include "support/fakespeechengine.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <atomic>

namespace {

const std::string kSettings =
    R"([{"token_row":"5","show_token":"1","font_size":"28","speech_rate":"0.5","adv_volume":"0.8","BranchName":"Velmora"}])";

std::string oneItem(const char *voiceStatus)
{
    return std::string(
               R"([{"queue_token":"A12","cab_id":"room 1","queue_id":"12","msg":"Token A12","voice_status":")") +
           voiceStatus + R"("}])";
}

QStringList bodiesAt(const TestHttpServer &server, const std::string &path)
{
    QStringList bodies;
    for (const auto &r : server.requestsTo(path))
        bodies << QString::fromStdString(r.body);
    return bodies;
}

} // namespace

class TestFirstShow : public QObject
{
    Q_OBJECT
private slots:
    void welcomeFirstThenTheLoadsAfterTheFirstFrame()
    {
        TestHttpServer server;
        server.setJson("/API/initialize.php", kSettings);
        server.setJson("/API/queue_list.php", oneItem("1"));
        FakeEngineSource source;
        AppHarness app(server.baseUrl(), source.maker());
        TraceCapture capture;

        // The model comes into being at the welcome's lookup, before the welcome's first line and
        // its first engine request. From there the window's first frame is watched.
        int linesAtCreation = -1;
        int engineRequestsAtCreation = -1;
        std::atomic<bool> rendered{false};
        QStringList linesAtFirstFrame;
        QObject::connect(app.slot.get(), &ModelSlot::modelCreated, [&] {
            linesAtCreation = int(capture.lines().size());
            engineRequestsAtCreation = source.engine ? int(source.engine->requests().size()) : -1;
            for (QWindow *w : QGuiApplication::topLevelWindows())
                if (auto *quick = qobject_cast<QQuickWindow *>(w))
                    QObject::connect(
                        quick, &QQuickWindow::afterRendering, quick,
                        [&] {
                            if (!rendered) {
                                linesAtFirstFrame = capture.lines();
                                rendered = true;
                            }
                        },
                        Qt::DirectConnection);
        });
        QVERIFY(!app.modelIfCreated());
        QVERIFY(app.load());
        QVERIFY(app.modelIfCreated());
        QCOMPARE(linesAtCreation, 0);
        QCOMPARE(engineRequestsAtCreation, 0);

        QTRY_VERIFY(rendered.load());
        QVERIFY2(!linesAtFirstFrame.isEmpty(), "the first frame was not watched");
        QCOMPARE(linesAtFirstFrame.first(), "isspeaakkkk----0.4"); // the welcome began before it
        for (const QString &line : linesAtFirstFrame)
            QVERIFY2(!line.startsWith("body----") && !line.startsWith("called------"), qPrintable(line));
        QCOMPARE(source.engine->requests().first().text(), "setVolume 1.0");

        // After the first frame: one settings request and one queue request at the server.
        QTRY_VERIFY(server.countTo("/API/initialize.php") == 1 && server.countTo("/API/queue_list.php") == 1);
        QTRY_VERIFY(!app.modelIfCreated()->isLoading() && app.modelIfCreated()->isListLoaded());
        QCOMPARE(bodiesAt(server, "/API/initialize.php"), QStringList{"branch_id=1"});
        QCOMPARE(bodiesAt(server, "/API/queue_list.php"), QStringList{"branch_id=1"});

        // The welcome: five settings, then the words; no flag touched.
        QTRY_VERIFY(capture.lines().contains("text----Welcome to velmora"));
        const QStringList requests = source.engine->requestTexts();
        QCOMPARE(requests.size(), 6);
        QCOMPARE(requests.mid(0, 2), (QStringList{"setVolume 1.0", "setPitch 0.8"}));
        // The rate is the model's when that request is reached: the first value or the server's.
        QVERIFY2(requests[2] == "setRate 0.4" || requests[2] == "setRate 0.5", qPrintable(requests[2]));
        QCOMPARE(requests.mid(3),
                 (QStringList{"awaitSpeakCompletion true", "setLanguage en-IN", "speak Welcome to velmora"}));
        QCOMPARE(capture.linesStartingWith("selectdhh-----"), QStringList{});
        QCOMPARE(app.modelIfCreated()->highlightFlags(), (QList<bool>{false, false}));

        // Later frames do not run the step again.
        QSignalSpy frames(app.window(), &QQuickWindow::frameSwapped);
        for (int i = 0; i < 3; ++i) {
            app.window()->update();
            QTRY_VERIFY(frames.count() > i);
        }
        QCOMPARE(capture.linesStartingWith("called------"), QStringList{"called------0"});
        QCOMPARE(capture.linesStartingWith("body----").size(), 2);

        HospitalScreenState *state = app.screenState();
        QVERIFY(state && state->isTimerStarted());
        QCOMPARE(state->timer()->period(), AnnouncementCycle::kPeriod);
    }

    // With a short period the timer walks the one due item and acknowledges it at the server.
    // The keys of a branch of its own, read from config.ini as the display reads it, reach the
    // wire and the speech: the branch in both posts, the welcome, the volume, the chime of the
    // English call, the skipping walk; and the settings refresh's interval in minutes.
    void configuredBranchWelcomeAndVoiceReachTheWire()
    {
        TestHttpServer server;
        server.setJson("/API/initialize.php", kSettings);
        server.setJson(
            "/API/queue_list.php",
            R"([{"queue_token":"A11","cab_id":"r1","queue_id":"11","msg":"Token A11","voice_status":"1"},)"
            R"({"queue_token":"A12","cab_id":"r1","queue_id":"12","msg":"Token A12","voice_status":"5"}])");
        server.setJson("/API/update_list.php", "true");
        const QString path = QDir(testOutputDir()).filePath(QStringLiteral("branch-config.ini"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral("serverBaseUrl=%1\nbranchId=north 7\nwelcomeText=Welcome to Velmora North\n"
                                  "speechVolume=0.6\ncallChime=true\nskipQuietEntries=true\n"
                                  "settingsRefreshMinutes=15\nstaleAfterSeconds=300\n")
                       .arg(server.baseUrl())
                       .toUtf8());
        file.close();
        const DisplayConfig config = DisplayConfig::fromFile(path);
        FakeEngineSource source;
        AppHarness app(config, source.maker(), std::chrono::milliseconds(100));
        QCOMPARE(app.context->options().announcements.settingsRefresh,
                 std::chrono::milliseconds(15 * 60'000));
        QCOMPARE(app.context->options().staleMark.afterSeconds, 300);
        QVERIFY(app.load());

        // The due item is the second: skipping, it is heard on the first tick that walks.
        QTRY_VERIFY_WITH_TIMEOUT(source.engine && source.engine->valuesOf("speak").size() >= 2, 10000);
        QCOMPARE(source.engine->valuesOf("speak").mid(0, 2),
                 (QStringList{"Welcome to Velmora North", "Token A12"}));
        QVERIFY(!source.engine->valuesOf("setVolume").isEmpty());
        for (const QString &volume : source.engine->valuesOf("setVolume"))
            QCOMPARE(volume, QStringLiteral("0.6"));
        QList<bool> chimes;
        for (const FakeSpeechEngine::Request &r : source.engine->requests())
            if (r.name == u"speak")
                chimes << r.chime;
        QCOMPARE(chimes.mid(0, 2), (QList<bool>{false, true})); // the welcome has none
        QTRY_VERIFY_WITH_TIMEOUT(server.countTo("/API/update_list.php") >= 1, 10000);
        QCOMPARE(bodiesAt(server, "/API/update_list.php").first(), QStringLiteral("arr=11%2C11%2C12%2C12"));
        for (const std::string p : {"/API/initialize.php", "/API/queue_list.php"})
            for (const QString &body : bodiesAt(server, p))
                QCOMPARE(body, QStringLiteral("branch_id=north+7"));
    }

    void timerDrivesTheCycle()
    {
        TestHttpServer server;
        server.setJson("/API/initialize.php", kSettings);
        server.setJson("/API/queue_list.php", oneItem("0"));
        server.setJson("/API/update_list.php", R"({"status":"ok"})");
        FakeEngineSource source;
        AppHarness app(server.baseUrl(), source.maker(), std::chrono::milliseconds(150));
        TraceCapture capture;
        QVERIFY(app.load());
        HospitalScreenState *state = app.screenState();
        QVERIFY(state && state->isTimerStarted());
        QCOMPARE(state->timer()->period(), std::chrono::microseconds(150'000));

        QTRY_VERIFY_WITH_TIMEOUT(server.countTo("/API/update_list.php") >= 1, 30000);
        QCOMPARE(bodiesAt(server, "/API/update_list.php").first(), "arr=12%2C12");
        const QStringList languages = source.engine->valuesOf("setLanguage");
        QVERIFY(languages.size() >= 3);
        QCOMPARE(languages.mid(0, 3), (QStringList{"en-IN", "en-IN", "ar-kw"})); // the welcome, then the item
        QCOMPARE(source.engine->valuesOf("speak").mid(0, 3),
                 (QStringList{"Welcome to velmora", "Token A12", "Token A12"}));
        QCOMPARE(capture.linesStartingWith("str-----").first(), "str-----12,12");
        QCOMPARE(capture.linesStartingWith("called------").mid(0, 2),
                 (QStringList{"called------0", "called------2"}));
    }

    // Nothing answers: the welcome is still spoken, the screen keeps loading, and the ticks only
    // try the missing loads again.
    void withoutAServerTheWelcomeIsStillSpoken()
    {
        FakeEngineSource source;
        AppHarness app(unusedLocalBaseUrl(), source.maker(), std::chrono::milliseconds(100));
        TraceCapture capture;
        QVERIFY(app.load());
        HospitalScreenState *state = app.screenState();
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->timer()->tickNumber() >= 5 &&
                                     capture.linesStartingWith("called------").size() >= 2,
                                 30000);
        QTRY_VERIFY(capture.lines().contains("text----Welcome to velmora"));
        QCOMPARE(source.engine->valuesOf("speak"), QStringList{"Welcome to velmora"});
        Controller *model = app.modelIfCreated();
        QVERIFY(model->isLoading());
        QVERIFY(!model->isListLoaded());
        QCOMPARE(capture.linesStartingWith("str-----"), QStringList{});
        QCOMPARE(state->speakIndex(), 0);
    }

    // The first replies are an HTML error page; the ticks load again and the cycle starts once the
    // server answers properly.
    void theDisplayRecoversWhenTheServerComesBack()
    {
        TestHttpServer server;
        TestHttpServer::Reply broken;
        broken.status = 404;
        broken.contentType = "text/html";
        broken.body = "<html><body>Not Found</body></html>";
        TestHttpServer::Reply settings;
        settings.body = kSettings;
        TestHttpServer::Reply queue;
        queue.body = oneItem("5");
        server.setReplySequence("/API/initialize.php", {broken, settings});
        server.setReplySequence("/API/queue_list.php", {broken, queue});
        server.setJson("/API/update_list.php", "true");
        FakeEngineSource source;
        AppHarness app(server.baseUrl(), source.maker(), std::chrono::milliseconds(150));
        QVERIFY(app.load());
        QTRY_VERIFY_WITH_TIMEOUT(app.modelIfCreated() && !app.modelIfCreated()->isLoading() &&
                                     app.modelIfCreated()->isListLoaded(),
                                 30000);
        QTRY_VERIFY_WITH_TIMEOUT(source.engine->valuesOf("speak").contains("Token A12"), 30000);
        QCOMPARE(server.countTo("/API/initialize.php"), size_t(2)); // one failed, one recovered
    }
};

QTEST_MAIN(TestFirstShow)
#include "test_firstshow.moc"
