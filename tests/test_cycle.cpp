// The announcement cycle, tick by tick: waiting for a list, the walk, the end of a pass with its
// acknowledgement and reload at the real local server, the due test, the speak routine it is
// given, malformed entries; and, through the screen state's ticks, a refresh that shrinks the list
// under the cursor and the recovery from failed first loads.
#include "net/loadhealth.h"
#include "platform/fixedratetimer.h"
#include "platform/taskstarter.h"
#include "platform/trace.h"
#include "screen/announcementcycle.h"
#include "screen/hospitalDisplay.h"
#include "support/fakespeechengine.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QSignalSpy>
#include <QTest>
#include <algorithm>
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

// n queue items with ids 100, 101, ...; those at the positions in due are due ("5"), the others
// not ("1").
std::vector<QueueEntry> queueOf(int n, std::initializer_list<int> due)
{
    std::vector<QueueEntry> items;
    for (int i = 0; i < n; ++i) {
        const bool isDue = std::find(due.begin(), due.end(), i) != due.end();
        const std::string id = std::to_string(100 + i);
        items.push_back(item(id, isDue ? "5" : "1", "Token A" + id));
    }
    return items;
}

// The console lines of the cycle itself, in order: the line of each due entry passed, the
// acknowledgement and the reload.
QStringList cycleLines(const TraceCapture &capture)
{
    QStringList lines;
    for (const QString &line : capture.lines())
        if (line.startsWith(u"i endi--") || line.startsWith(u"str-----") || line.startsWith(u"called------"))
            lines << line;
    return lines;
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

    // Skipping quiet entries, a tick passes the quiet entries before the next due one and announces
    // it; the pass names the same ids in the same order as the plain walk, with the same console
    // lines, in far fewer ticks: one per due entry and one that ends the pass.
    void skippingQuietEntriesAcknowledgesAsThePlainWalk_data()
    {
        QTest::addColumn<int>("items");
        QTest::addColumn<QList<int>>("due");
        QTest::newRow("25 items, the first due") << 25 << QList<int>{0};
        QTest::newRow("25 items, the 13th due") << 25 << QList<int>{12};
        QTest::newRow("25 items, the last due") << 25 << QList<int>{24};
        QTest::newRow("25 items, three due") << 25 << QList<int>{3, 4, 20};
        QTest::newRow("25 items, none due") << 25 << QList<int>{};
        QTest::newRow("3 items, all due") << 3 << QList<int>{0, 1, 2};
    }

    void skippingQuietEntriesAcknowledgesAsThePlainWalk()
    {
        QFETCH(int, items);
        QFETCH(QList<int>, due);
        std::vector<QueueEntry> queue;
        for (int i = 0; i < items; ++i) {
            const std::string id = std::to_string(100 + i);
            queue.push_back(item(id, due.contains(i) ? "5" : "1", "Token A" + id));
        }

        // One pass each way, to the tick that ends it; the ticks the English and the Arabic call of
        // each due item were started on.
        struct Pass
        {
            int ticks = 0;
            QStringList lines;
            QStringList acknowledged;
            QList<int> englishTicks, arabicTicks;
            bool ok = false;
        };
        auto walk = [&](bool skip) {
            CycleFixture f;
            f.cycle()->setOptions(CycleOptions{skip, 0});
            if (!f.loadQueue(queue))
                return Pass{};
            f.server.clearRequests();
            TraceCapture capture;
            Pass pass;
            while (capture.linesStartingWith("str-----").isEmpty() && pass.ticks < 1000) {
                const qsizetype before = f.engine()->valuesOf("setLanguage").size();
                f.cycle()->tick();
                ++pass.ticks;
                if (!QTest::qWaitFor([&] { return f.engine()->unanswered() == 0; }))
                    return pass;
                const QStringList languages = f.engine()->valuesOf("setLanguage").mid(before);
                if (languages.contains("en-IN"))
                    pass.englishTicks << pass.ticks;
                if (languages.contains("ar-kw"))
                    pass.arabicTicks << pass.ticks;
            }
            pass.lines = cycleLines(capture);
            pass.ok =
                QTest::qWaitFor([&] { return f.server.countTo("/API/update_list.php") == 1 && f.quiet(); });
            pass.acknowledged = bodiesAt(f.server, "/API/update_list.php");
            return pass;
        };
        const Pass plain = walk(false);
        const Pass skipping = walk(true);
        QVERIFY(plain.ok && skipping.ok);

        QCOMPARE(plain.ticks, 2 * items + 1);
        QCOMPARE(skipping.ticks, 2 * int(due.size()) + 1);
        QCOMPARE(skipping.acknowledged, plain.acknowledged);
        QStringList ids; // each id twice, in list order
        for (const QueueEntry &entry : queue)
            ids << QString::fromStdString(entry["queue_id"].get<std::string>())
                << QString::fromStdString(entry["queue_id"].get<std::string>());
        QCOMPARE(plain.acknowledged, QStringList{"arr=" + ids.join("%2C")});
        QCOMPARE(skipping.lines, plain.lines);
        QCOMPARE(plain.lines.count("i endi--0-"), 2 * due.size());
        QCOMPARE(skipping.englishTicks.size(), due.size());
        for (qsizetype k = 0; k < due.size(); ++k) {
            QCOMPARE(skipping.englishTicks[k], int(2 * k + 1));
            QCOMPARE(skipping.arabicTicks[k], skipping.englishTicks[k] + 1); // one tick apart
            QCOMPARE(plain.englishTicks[k], 2 * due[k] + 1);
            QCOMPARE(plain.arabicTicks[k], plain.englishTicks[k] + 1);
        }
    }

    // The display's own timer over the real server, a queue of 25 items with one due: skipping
    // quiet entries, the call is heard on the first or second tick after each queue load, and the
    // next load follows within a few ticks; the plain walk takes a tick per entry.
    void busyQueueIsHeardWithinTwoTicksOfTheLoad_data()
    {
        QTest::addColumn<bool>("skip");
        QTest::newRow("skipping quiet entries") << true;
        QTest::newRow("plain walk") << false;
    }

    void busyQueueIsHeardWithinTwoTicksOfTheLoad()
    {
        QFETCH(bool, skip);
        TestHttpServer server;
        server.setJson("/API/update_list.php", R"({"status":"ok"})");
        server.setJson("/API/initialize.php", kSettings);
        server.setJson("/API/queue_list.php", queueJson(queueOf(25, {17})));
        ScreenStateFixture screen(server.baseUrl());
        screen.context->setAnnouncementPeriod(std::chrono::milliseconds(60));
        screen.state->setCycleOptions(CycleOptions{skip, 0});
        Controller *model = screen.model();
        model->setFieldsForTest(5, 1, 28.0, false);

        // The tick of every successful queue load, and of every English call started.
        QList<qint64> loadTicks, callTicks;
        auto ticks = [&screen] {
            return screen.state->timer() ? screen.state->timer()->ticksDelivered() : 0;
        };
        QObject::connect(screen.context->health(), &LoadHealth::changed, [&](LoadHealth::Load load) {
            if (load == LoadHealth::Load::Queue && !screen.context->health()->state(load).failing())
                loadTicks << ticks();
        });
        screen.engine()->onRequest = [&](const FakeSpeechEngine::Request &r) {
            if (r.name == u"setLanguage" && r.value == u"en-IN")
                callTicks << ticks();
        };
        QCOMPARE(runTask(model->getQueueList(0)), std::nullopt);
        screen.state->getQueueList(); // the timer
        QTRY_VERIFY_WITH_TIMEOUT(loadTicks.size() >= 4, 30000);

        QStringList seen;
        for (qint64 t : loadTicks)
            seen << QString::number(t);
        QStringList heard;
        for (qint64 t : callTicks)
            heard << QString::number(t);
        qInfo("queue loads at ticks %s; English calls started at ticks %s", qPrintable(seen.join(", ")),
              qPrintable(heard.join(", ")));
        // Each load but the last is followed by one call, on the first or second tick after it.
        for (qsizetype i = 0; i + 1 < loadTicks.size(); ++i) {
            const auto next =
                std::find_if(callTicks.begin(), callTicks.end(), [&](qint64 t) { return t > loadTicks[i]; });
            QVERIFY(next != callTicks.end());
            if (skip) {
                QVERIFY2(
                    *next - loadTicks[i] <= 2,
                    qPrintable(QStringLiteral("load at tick %1, call at %2").arg(loadTicks[i]).arg(*next)));
                QVERIFY2(
                    loadTicks[i + 1] - loadTicks[i] <= 4,
                    qPrintable(
                        QStringLiteral("loads at ticks %1, %2").arg(loadTicks[i]).arg(loadTicks[i + 1])));
            } else {
                // The plain pace: the item's English entry is passed 35 ticks into the pass of 51.
                QVERIFY(*next - loadTicks[i] >= 30);
                QVERIFY(loadTicks[i + 1] - loadTicks[i] >= 45);
            }
        }
        const QList<std::string> acks = [&] {
            QList<std::string> bodies;
            for (const auto &r : server.requestsTo("/API/update_list.php"))
                bodies << r.body;
            return bodies;
        }();
        QVERIFY(!acks.isEmpty());
        QStringList ids;
        for (int i = 0; i < 25; ++i)
            ids << QString::number(100 + i) << QString::number(100 + i);
        QCOMPARE(QString::fromStdString(acks.front()), "arr=" + ids.join("%2C"));
    }

    // Asleep, the walk holds: the ids passed before are acknowledged once, then no entry is passed
    // and nothing is sent but a queue load every nine ticks. On waking the cycle loads the queue,
    // waits for it, and walks the new list from its first entry.
    void asleepTheWalkHoldsAndWakesOnAFreshList()
    {
        CycleFixture f;
        bool asleep = false;
        f.cycle()->setAsleep([&asleep] { return asleep; });
        QVERIFY(f.loadQueue({item("12", "5", "Token A12"), item("13", "5", "Token A13")}));
        f.server.clearRequests();
        TraceCapture capture;
        f.cycle()->tick();
        f.cycle()->tick();
        QCOMPARE(f.cycle()->spokenIds(), (QStringList{"12", "12"}));
        QTRY_COMPARE(capture.lines().count("text----Token A12"), 2);

        asleep = true;
        f.cycle()->tick();
        QCOMPARE(f.cycle()->state(), AnnouncementCycle::State::Asleep);
        QCOMPARE(capture.linesStartingWith("str-----"), QStringList{"str-----12,12"});
        QCOMPARE(f.cycle()->speakIndex(), 0);
        QCOMPARE(f.cycle()->spokenIds(), QStringList{});
        QTRY_VERIFY(f.server.countTo("/API/update_list.php") == 1 && f.quiet());
        QCOMPARE(f.server.countTo("/API/queue_list.php"), size_t(0));
        const qsizetype speaks = f.engine()->valuesOf("speak").size();
        for (int tick = 2; tick <= 2 * AnnouncementCycle::kAsleepReloadTicks; ++tick) {
            f.cycle()->tick();
            QTRY_VERIFY(f.quiet());
            QCOMPARE(f.server.countTo("/API/queue_list.php"),
                     size_t(tick / AnnouncementCycle::kAsleepReloadTicks));
        }
        QCOMPARE(f.server.countTo("/API/update_list.php"), size_t(1));
        QCOMPARE(f.engine()->valuesOf("speak").size(), speaks);
        QCOMPARE(f.cycle()->speakIndex(), 0);
        QCOMPARE(capture.linesStartingWith("str-----").size(), 1);
        // Only the two calls before the sleep lit their flags (the English at its start, the Arabic at its
        // end).
        QCOMPARE(capture.linesStartingWith("selectdhh-----true").size(), 2);

        // The morning's list, slow to come: the ticks while it loads pass nothing.
        TestHttpServer::Reply morning;
        morning.body = queueJson({item("14", "5", "Token A14")});
        morning.delay = std::chrono::milliseconds(600);
        f.server.setReply("/API/queue_list.php", morning);
        asleep = false;
        f.cycle()->tick();
        QCOMPARE(f.cycle()->state(), AnnouncementCycle::State::WaitingToWake);
        QCOMPARE(f.model()->queueLoadsInFlight(), 1);
        f.cycle()->tick();
        QCOMPARE(f.cycle()->speakIndex(), 0);
        QCOMPARE(f.engine()->valuesOf("speak").size(), speaks);
        QTRY_VERIFY_WITH_TIMEOUT(f.quiet(), 10000);
        f.cycle()->tick();
        QCOMPARE(f.cycle()->state(), AnnouncementCycle::State::Walking);
        QCOMPARE(f.cycle()->spokenIds(), QStringList{"14"});
        QTRY_VERIFY(capture.lines().contains("text----Token A14"));
        QCOMPARE(f.server.countTo("/API/update_list.php"), size_t(1));
    }

    // A list older than staleCallsAfterSeconds is not announced: the walk holds and the queue is
    // asked for at every tick; the first successful load starts the walk again at the first entry.
    // With the default (0) a list is walked however old it is.
    void staleListHoldsTheWalk_data()
    {
        QTest::addColumn<int>("staleCallsAfterSeconds");
        QTest::addColumn<bool>("holds");
        QTest::newRow("0: walked however old") << 0 << false;
        QTest::newRow("120 s, the list 200 s old") << 120 << true;
        QTest::newRow("300 s, the list 200 s old") << 300 << false;
    }

    void staleListHoldsTheWalk()
    {
        QFETCH(int, staleCallsAfterSeconds);
        QFETCH(bool, holds);
        CycleFixture f;
        std::optional<double> age = 200.0;
        f.cycle()->setOptions(CycleOptions{false, staleCallsAfterSeconds});
        f.cycle()->setListAge([&age] { return age; });
        QVERIFY(f.loadQueue({item("12", "5", "Token A12")}));
        f.server.clearRequests();
        TestHttpServer::Reply refused;
        refused.status = 503;
        refused.body = "busy";
        f.server.setReply("/API/queue_list.php", refused);
        TraceCapture capture;
        for (int tick = 1; tick <= 2; ++tick) {
            f.cycle()->tick();
            QTRY_VERIFY(f.quiet());
        }
        if (!holds) {
            QCOMPARE(f.cycle()->spokenIds(), (QStringList{"12", "12"}));
            QCOMPARE(f.server.countTo("/API/queue_list.php"), size_t(0));
            return;
        }
        f.cycle()->tick();
        QTRY_VERIFY(f.quiet());
        QCOMPARE(f.cycle()->state(), AnnouncementCycle::State::StaleList);
        QCOMPARE(f.cycle()->spokenIds(), QStringList{});
        QCOMPARE(f.engine()->valuesOf("speak"), QStringList{});
        QCOMPARE(f.server.countTo("/API/queue_list.php"), size_t(3));
        QCOMPARE(f.server.countTo("/API/update_list.php"), size_t(0));

        f.server.setJson("/API/queue_list.php", queueJson({item("15", "5", "Token A15")}));
        f.cycle()->tick();
        QTRY_VERIFY(f.quiet());
        age = 0.0; // the load succeeded
        f.cycle()->tick();
        QCOMPARE(f.cycle()->spokenIds(), QStringList{"15"});
        QTRY_VERIFY(capture.lines().contains("text----Token A15"));
    }

    // The pass the display expects, from the ticks it has taken and the ticks the list held now
    // still needs; and the length of the pass that has ended.
    void expectedPassFollowsTheList_data()
    {
        QTest::addColumn<bool>("skip");
        QTest::addColumn<QList<int>>("expectedTicksAfterEachTick");
        // 3 items, the second due: plain 7 ticks a pass; skipping, 3.
        QTest::newRow("plain") << false << QList<int>{7, 7, 7, 7, 7, 7, 7};
        QTest::newRow("skipping quiet entries") << true << QList<int>{3, 3, 3};
    }

    void expectedPassFollowsTheList()
    {
        QFETCH(bool, skip);
        QFETCH(QList<int>, expectedTicksAfterEachTick);
        CycleFixture f;
        f.cycle()->setPeriod(std::chrono::seconds(7));
        f.cycle()->setOptions(CycleOptions{skip, 0});
        QVERIFY(f.loadQueue(queueOf(3, {1})));
        QCOMPARE(f.cycle()->expectedPassSeconds(f.model()), 7.0); // no tick yet
        QVERIFY(!f.cycle()->lastPassSeconds());
        for (qsizetype tick = 0; tick < expectedTicksAfterEachTick.size(); ++tick) {
            f.cycle()->tick();
            const bool ended = tick + 1 == expectedTicksAfterEachTick.size();
            if (!ended)
                QCOMPARE(f.cycle()->expectedPassSeconds(f.model()), 7.0 * expectedTicksAfterEachTick[tick]);
        }
        // The pass has ended: the next one over the same list is expected as long.
        QVERIFY(f.cycle()->lastPassSeconds().has_value());
        QVERIFY(*f.cycle()->lastPassSeconds() >= 0.0);
        QCOMPARE(f.cycle()->speakIndex(), 0);
        QCOMPARE(f.cycle()->expectedPassSeconds(f.model()), 7.0 * expectedTicksAfterEachTick.first());

        bool asleep = true;
        f.cycle()->setAsleep([&asleep] { return asleep; });
        f.cycle()->tick();
        QCOMPARE(f.cycle()->expectedPassSeconds(f.model()), 7.0 * AnnouncementCycle::kAsleepReloadTicks);
        QTRY_VERIFY(f.quiet());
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
