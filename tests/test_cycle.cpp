// The announcement cycle, tick by tick: waiting for a list, the walk, the end of a pass with its
// acknowledgement and reload at the real local server, the due test, the speak routine it is
// given, malformed entries; and, through the screen state's ticks, a refresh that shrinks the list
// under the cursor and the recovery from failed first loads.
#include "platform/taskstarter.h"
#include "platform/trace.h"
#include "screen/announcementcycle.h"
#include "screen/hospitalDisplay.h"
#include "support/fakespeechengine.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QTest>
#include <stdexcept>

namespace {

QueueEntry item(const std::string &id, const std::string &voiceStatus, const std::string &msg = "")
{
    return QueueEntry{{"queue_token", "A" + id},
                      {"cab_id", "room 1"},
                      {"queue_id", id},
                      {"msg", msg.empty() ? "Token A" + id : msg},
                      {"voice_status", voiceStatus}};
}

std::string queueJson(const std::vector<QueueEntry> &items)
{
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto &i : items)
        array.push_back(i);
    return array.dump();
}

const std::string kSettings =
    R"([{"token_row":"5","show_token":"1","font_size":"28","speech_rate":"0.5","adv_volume":"0.8"}])";

// The bodies of the requests the server has received at path, in order.
QStringList bodiesAt(const TestHttpServer &server, const std::string &path)
{
    QStringList bodies;
    for (const auto &r : server.requestsTo(path))
        bodies << QString::fromStdString(r.body);
    return bodies;
}

// The cycle on its own, announcing through the speech sequence, over a model that has its settings
// and talks to a real local server that answers the acknowledgement.
struct CycleFixture
{
    CycleFixture() : parts(server.baseUrl())
    {
        server.setJson("/API/update_list.php", R"({"status":"ok"})");
        server.setJson("/API/initialize.php", kSettings);
        model()->setFieldsForTest(5, 1, 28.0, false);
    }
    Controller *model() const { return parts.model(); }
    AnnouncementCycle *cycle() { return &parts.cycle; }
    FakeSpeechEngine *engine() const { return parts.engine(); }
    // Loads the queue over the wire, as the first load does.
    bool loadQueue(const std::vector<QueueEntry> &items)
    {
        server.setJson("/API/queue_list.php", queueJson(items));
        return !runTask(model()->getQueueList(0)).has_value() && model()->isListLoaded();
    }
    bool quiet() const { return model()->queueLoadsInFlight() == 0 && model()->settingsLoadsInFlight() == 0; }

    TestHttpServer server;
    AnnouncementFixture parts;
};

} // namespace

class TestCycle : public QObject
{
    Q_OBJECT
private slots:
    // Before a list has loaded, a tick speaks nothing, sends nothing and loads nothing more while
    // a queue load is under way.
    void waitingForAListDoesNothing()
    {
        CycleFixture f;
        TestHttpServer::Reply slow;
        slow.body = queueJson({item("12", "5")});
        slow.delay = std::chrono::milliseconds(1500);
        f.server.setReply("/API/queue_list.php", slow);
        startTask(f.model()->getQueueList(0));
        QCOMPARE(f.model()->queueLoadsInFlight(), 1);

        TraceCapture capture;
        for (int i = 0; i < 3; ++i)
            f.cycle()->tick();
        QCOMPARE(capture.lines(), QStringList{});
        QCOMPARE(f.cycle()->speakIndex(), 0);
        QCOMPARE(f.cycle()->spokenIds(), QStringList{});
        QVERIFY(f.engine()->requests().isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(f.model()->isListLoaded() && f.quiet(), 20000);
        QCOMPARE(f.server.countTo("/API/queue_list.php"), size_t(1));
        QCOMPARE(f.server.countTo("/API/update_list.php"), size_t(0));
        QCOMPARE(f.server.countTo("/API/initialize.php"), size_t(0));
    }

    // A loaded empty queue ends a pass on every tick: an empty acknowledgement and a reload with 0.
    void emptyListIsPolledEveryTick()
    {
        CycleFixture f;
        QVERIFY(f.loadQueue({}));
        f.server.clearRequests();
        TraceCapture capture;
        for (int tick = 1; tick <= 3; ++tick) {
            f.cycle()->tick();
            QTRY_VERIFY(f.server.countTo("/API/queue_list.php") == size_t(tick) &&
                        f.server.countTo("/API/update_list.php") == size_t(tick) && f.quiet());
            QCOMPARE(f.cycle()->speakIndex(), 0);
        }
        QCOMPARE(capture.linesStartingWith("str-----"), QStringList(3, "str-----"));
        QCOMPARE(capture.linesStartingWith("called------"), QStringList(3, "called------0"));
        QCOMPARE(bodiesAt(f.server, "/API/update_list.php"), QStringList(3, "arr="));
        QCOMPARE(f.server.countTo("/API/initialize.php"), size_t(0));
        QVERIFY(f.engine()->requests().isEmpty());
    }

    void oneItemOverFourTicks()
    {
        CycleFixture f;
        QVERIFY(f.loadQueue({item("12", "0", "Token A12")}));
        f.server.clearRequests();
        TraceCapture capture;

        f.cycle()->tick(); // the English entry
        QTRY_COMPARE(capture.lines().count("text----Token A12"), 1);
        QCOMPARE(f.engine()->valuesOf("setLanguage"), QStringList{"en-IN"});
        QCOMPARE(f.cycle()->spokenIds(), QStringList{"12"});
        QCOMPARE(f.cycle()->speakIndex(), 1);

        f.cycle()->tick(); // its Arabic twin
        QTRY_COMPARE(capture.lines().count("text----Token A12"), 2);
        QCOMPARE(f.engine()->valuesOf("setLanguage"), (QStringList{"en-IN", "ar-kw"}));
        QCOMPARE(f.cycle()->spokenIds(), (QStringList{"12", "12"}));
        QCOMPARE(f.cycle()->speakIndex(), 2);
        QCOMPARE(f.server.requests().size(), size_t(0)); // nothing sent while walking

        f.cycle()->tick(); // the end of the pass
        QCOMPARE(capture.linesStartingWith("str-----"), QStringList{"str-----12,12"});
        QCOMPARE(f.cycle()->speakIndex(), 0);
        QCOMPARE(f.cycle()->spokenIds(), QStringList{});
        QTRY_VERIFY(f.server.countTo("/API/update_list.php") == 1 &&
                    f.server.countTo("/API/queue_list.php") == 1 && f.quiet());
        QCOMPARE(bodiesAt(f.server, "/API/update_list.php"), QStringList{"arr=12%2C12"});
        QCOMPARE(capture.linesStartingWith("called------"), QStringList{"called------2"});
        QCOMPARE(f.engine()->valuesOf("speak").size(), 2); // the pass end speaks nothing

        f.cycle()->tick(); // index 0 of the reloaded list
        QTRY_COMPARE(capture.lines().count("text----Token A12"), 3);
        QCOMPARE(f.engine()->valuesOf("setLanguage"), (QStringList{"en-IN", "ar-kw", "en-IN"}));
        QCOMPARE(f.cycle()->spokenIds(), QStringList{"12"});
        QCOMPARE(f.cycle()->speakIndex(), 1);
    }

    void dueWhenAMultipleOfFive_data()
    {
        QTest::addColumn<QString>("voiceStatus");
        QTest::addColumn<bool>("due");
        for (const char *text :
             {"5", "10", "-5", "0", "+20", "0x0A", "0X1e", "-0x14", " 15 ", "\t25\n", "9223372036854775805"})
            QTest::newRow(text) << QString(text) << true;
        for (const char *text : {"1", "7", "-3", "0x0B", "9223372036854775807", "-9223372036854775808"})
            QTest::newRow(text) << QString(text) << false;
    }

    void dueWhenAMultipleOfFive()
    {
        QFETCH(QString, voiceStatus);
        QFETCH(bool, due);
        CycleFixture f;
        f.model()->setQueueForTest({item("12", voiceStatus.toStdString(), "Token A12")});
        TraceCapture capture;
        f.cycle()->tick();
        if (due) {
            QCOMPARE(capture.lines(), (QStringList{"isspeaakkkk----0.4", "i endi--0-"}));
            QCOMPARE(f.engine()->requestTexts(), QStringList{"setVolume 1.0"});
            QTRY_VERIFY(capture.lines().contains("text----Token A12"));
        } else {
            QCOMPARE(capture.lines(), QStringList{});
            QVERIFY(f.engine()->requests().isEmpty());
        }
        QCOMPARE(f.cycle()->spokenIds(), QStringList{"12"}); // passed either way
        QCOMPARE(f.cycle()->speakIndex(), 1);
    }

    // The cycle knows no screen: a due entry starts the speak routine it was given, with the entry's
    // message, the kind "speak", the cursor and the entry's language flag, inside the tick and before
    // the tick's own line. A routine that fails does not stop the tick: the id is still collected.
    void dueEntryStartsTheGivenSpeakRoutine()
    {
        TestHttpServer server;
        AppWiring wiring(testConfig(server.baseUrl()), nullptr, {});
        Controller *model = wiring.slot->read();
        model->setQueueForTest({item("12", "5", "Token A12"), item("13", "1", "Token A13")});
        TraceCapture capture;
        QStringList calls;
        bool fail = false;
        AnnouncementCycle cycle([&] { return model; },
                                [&](QString text, QString kind, qint64 index, QString flag) -> QCoro::Task<> {
                                    calls
                                        << QStringLiteral("%1|%2|%3|%4").arg(text, kind).arg(index).arg(flag);
                                    trace::line(u"speak started", QString());
                                    if (fail)
                                        throw std::runtime_error("the speech failed");
                                    co_return;
                                });

        cycle.tick();
        QCOMPARE(calls, QStringList{"Token A12|speak|0|0"});
        QCOMPARE(capture.lines(), (QStringList{"speak started", "i endi--0-"}));
        fail = true;
        cycle.tick();
        QCOMPARE(calls, (QStringList{"Token A12|speak|0|0", "Token A12|speak|1|1"}));
        QCOMPARE(capture.lines().mid(2),
                 (QStringList{"speak started", "Unhandled error: the speech failed", "i endi--0-"}));
        QCOMPARE(cycle.spokenIds(), (QStringList{"12", "12"}));
        cycle.tick(); // the item that is not due starts nothing
        cycle.tick();
        QCOMPARE(calls.size(), 2);
        QCOMPARE(cycle.spokenIds(), (QStringList{"12", "12", "13", "13"}));
        QCOMPARE(cycle.speakIndex(), 4);
    }

    // A malformed first item is reported as an unhandled error and holds the walk for one tick per
    // entry; the good item after it is still announced and acknowledged.
    void malformedEntryIsReportedAndPassedOver_data()
    {
        QTest::addColumn<QueueEntry>("bad");
        QTest::addColumn<bool>("announced"); // its announcement had started before the bad read
        QTest::addColumn<QString>("error");
        auto with = [](QueueEntry e, const char *key, nlohmann::ordered_json value) {
            e[key] = std::move(value);
            return e;
        };
        auto without = [](QueueEntry e, const char *key) {
            e.erase(key);
            return e;
        };
        const QueueEntry good = item("12", "5");
        QTest::newRow("voice_status a number")
            << with(good, "voice_status", 5) << false << R"("voice_status" must be a text, but it is 5)";
        QTest::newRow("voice_status missing")
            << without(good, "voice_status") << false << R"("voice_status" must be a text, but it is null)";
        QTest::newRow("voice_status not an integer") << with(good, "voice_status", "5.0") << false
                                                     << R"("voice_status" must be a text holding an integer)";
        QTest::newRow("voice_status words") << with(good, "voice_status", "five") << false
                                            << R"("voice_status" must be a text holding an integer)";
        QTest::newRow("voice_status beyond 64 bits")
            << with(good, "voice_status", "9223372036854775810") << false
            << R"("voice_status" must be a text holding an integer)";
        QTest::newRow("msg a number, due") << with(good, "msg", 7) << false << R"("msg" must be a text)";
        QTest::newRow("queue_id a number, due")
            << with(good, "queue_id", 12) << true << R"("queue_id" must be a text, but it is 12)";
        QTest::newRow("queue_id missing, not due") << without(with(good, "voice_status", "1"), "queue_id")
                                                   << false << R"("queue_id" must be a text)";
    }

    void malformedEntryIsReportedAndPassedOver()
    {
        QFETCH(QueueEntry, bad);
        QFETCH(bool, announced);
        QFETCH(QString, error);
        CycleFixture f;
        f.model()->setQueueForTest({bad, item("13", "5", "Token A13")});
        TraceCapture capture;

        for (qint64 index : {0, 1}) { // the bad item's English entry, then its Arabic twin
            const qsizetype requestsBefore = f.engine()->requests().size();
            f.cycle()->tick();
            const QStringList errors = capture.linesStartingWith("Unhandled error: ");
            QCOMPARE(errors.size(), 1);
            QVERIFY2(errors.last().startsWith("Unhandled error: announcement entry " +
                                              QString::number(index) + ": "),
                     qPrintable(errors.last()));
            QVERIFY2(errors.last().contains(error), qPrintable(errors.last()));
            QCOMPARE(f.cycle()->speakIndex(), index); // stopped on the entry
            QCOMPARE(f.cycle()->spokenIds(), QStringList{});
            QCOMPARE(f.engine()->requests().size() > requestsBefore, announced);

            capture.clear();
            const qsizetype requestsAfterTheError = f.engine()->requests().size();
            f.cycle()->tick(); // passes over it
            QCOMPARE(f.cycle()->speakIndex(), index + 1);
            QCOMPARE(f.cycle()->spokenIds(), QStringList{});
            QCOMPARE(capture.linesStartingWith("Unhandled error: "), QStringList{});
            QCOMPARE(capture.linesStartingWith("isspeaakkkk----"), QStringList{});
            QCOMPARE(f.engine()->requests().size(), requestsAfterTheError);
            capture.clear();
        }

        f.cycle()->tick(); // the good item
        QTRY_VERIFY(capture.lines().contains("text----Token A13"));
        QCOMPARE(f.cycle()->spokenIds(), QStringList{"13"});
        f.cycle()->tick();
        f.cycle()->tick(); // the end of the pass
        QCOMPARE(capture.linesStartingWith("str-----"), QStringList{"str-----13,13"});
        QCOMPARE(capture.linesStartingWith("Unhandled error: "), QStringList{});
    }

    // The pass-over applies to the entry that failed: a list loaded meanwhile is read afresh.
    void entryReplacedAfterAMalformedReadIsReadAfresh()
    {
        CycleFixture f;
        QueueEntry bad = item("12", "5");
        bad["voice_status"] = 5;
        f.model()->setQueueForTest({bad});
        TraceCapture capture;
        f.cycle()->tick();
        QCOMPARE(capture.linesStartingWith("Unhandled error: ").size(), 1);
        QVERIFY(f.loadQueue({item("14", "10", "Token A14")}));
        f.cycle()->tick();
        QCOMPARE(f.cycle()->spokenIds(), QStringList{"14"});
        QTRY_VERIFY(capture.lines().contains("text----Token A14"));
    }

    // A manual refresh (the screen's tap) that shortens the list below the cursor: the screen's next
    // tick ends the pass with the ids collected from the old list and reloads with the old cursor.
    void refreshShorteningTheListEndsThePass()
    {
        TestHttpServer server;
        server.setJson("/API/update_list.php", R"({"status":"ok"})");
        server.setJson("/API/initialize.php", kSettings);
        server.setJson("/API/queue_list.php", queueJson({item("21", "1"), item("22", "2"), item("23", "3")}));
        ScreenStateFixture screen(server.baseUrl());
        screen.context->setRefreshDelay(std::chrono::milliseconds(0));
        Controller *model = screen.model();
        model->setFieldsForTest(5, 1, 28.0, false);
        QCOMPARE(runTask(model->getQueueList(0)), std::nullopt);
        auto quiet = [model] {
            return model->queueLoadsInFlight() == 0 && model->settingsLoadsInFlight() == 0;
        };
        for (int i = 0; i < 5; ++i)
            screen.state->tick();
        QCOMPARE(screen.state->speakIndex(), 5);

        server.setJson("/API/queue_list.php", queueJson({item("31", "4")}));
        server.clearRequests();
        screen.state->onRefreshTapped();
        QTRY_VERIFY(server.countTo("/API/queue_list.php") == 1 && quiet());
        QCOMPARE(server.countTo("/API/initialize.php"), size_t(1));
        QCOMPARE(model->announcementList().size(), size_t(2));
        QCOMPARE(screen.state->speakIndex(), 5); // not reset by the load

        TraceCapture capture;
        screen.state->tick();
        QCOMPARE(capture.linesStartingWith("str-----"), QStringList{"str-----21,21,22,22,23"});
        QCOMPARE(capture.linesStartingWith("called------"), QStringList{"called------5"});
        QCOMPARE(screen.state->speakIndex(), 0);
        QTRY_VERIFY(server.countTo("/API/update_list.php") == 1 &&
                    server.countTo("/API/queue_list.php") == 2 && quiet());
        QCOMPARE(bodiesAt(server, "/API/update_list.php"), QStringList{"arr=21%2C21%2C22%2C22%2C23"});
        screen.state->tick();
        QCOMPARE(screen.state->spokenIds(), QStringList{"31"});
        QVERIFY(screen.engine()->requests().isEmpty()); // nothing in these lists was due
    }

    // The first loads fail (an HTML error page); once the server answers again, a tick starts
    // the missing loads, one of each kind, and from then on no extra request is sent.
    void recoveryAfterTheServerComesBack()
    {
        TestHttpServer server;
        TestHttpServer::Reply broken;
        broken.status = 404;
        broken.contentType = "text/html; charset=utf-8";
        broken.body = "<html><body><h1>404 Not Found</h1></body></html>";
        TestHttpServer::Reply settings;
        settings.body = kSettings;
        TestHttpServer::Reply queue;
        queue.body = queueJson({item("12", "1"), item("13", "2")});
        server.setReplySequence("/API/initialize.php", {broken, settings});
        server.setReplySequence("/API/queue_list.php", {broken, queue});
        server.setJson("/API/update_list.php", "true");
        ScreenStateFixture screen(server.baseUrl());
        Controller *model = screen.model();
        QCOMPARE(runTask(model->getSettings()), std::nullopt);
        QCOMPARE(runTask(model->getQueueList(0)), std::nullopt);
        QVERIFY(model->isLoading());
        QVERIFY(!model->isListLoaded());

        TraceCapture capture;
        screen.state->tick();
        screen.state->tick(); // both loads are still under way: nothing more is started
        QCOMPARE(model->settingsLoadsInFlight(), 1);
        QCOMPARE(model->queueLoadsInFlight(), 1);
        QTRY_VERIFY(!model->isLoading() && model->isListLoaded() && model->settingsLoadsInFlight() == 0 &&
                    model->queueLoadsInFlight() == 0);
        QCOMPARE(server.countTo("/API/initialize.php"), size_t(2));
        QCOMPARE(server.countTo("/API/queue_list.php"), size_t(2));
        QCOMPARE(model->speechRate(), 0.5);
        QCOMPARE(screen.state->speakIndex(), 0); // the recovering ticks walked nothing

        for (int i = 0; i < 4; ++i)
            screen.state->tick();
        QCOMPARE(screen.state->spokenIds(), (QStringList{"12", "12", "13", "13"}));
        // A load starts its request at once: none is under way, so none was started by the ticks.
        QCOMPARE(model->settingsLoadsInFlight(), 0);
        QCOMPARE(model->queueLoadsInFlight(), 0);
        QCOMPARE(server.countTo("/API/initialize.php"), size_t(2));
        QCOMPARE(server.countTo("/API/queue_list.php"), size_t(2));
        QCOMPARE(server.countTo("/API/update_list.php"), size_t(0));
    }
};

QTEST_MAIN(TestCycle)
#include "test_cycle.moc"
