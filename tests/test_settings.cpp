// The settings load against a real local server: the values it takes, the preference it writes,
// its notifications and trace lines, and what the model keeps when it fails.
#include "controller/jsontext.h"
#include "platform/config.h"
#include "screen/hospitalDisplay.h"
#include "support/fakespeechengine.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QSignalSpy>
#include <QTest>

namespace {
// Each setting is a quoted text, which the load requires: a bare JSON number in its place makes
// the load fail. successfulLoad compares the trace line of the reply with this string character
// for character, so its key order and spacing matter as much as its values.
const char *kGood = R"([{"token_row":"5","show_token":"1","font_size":"28","speech_rate":"0.5",)"
                    R"("adv_volume":"0.8","BranchName":"Main Street"}])";

// A snapshot of the five values, taken before and after a load so that the two can be compared
// field by field. The settings list is not in it; tests that care about the list check it
// separately.
struct Values
{
    std::optional<qint64> tokenRow, showToken;
    double fontSize, speechRate, advVolume;
};

// The braces fill Values by position, so the order here must follow the declaration. Swapping two
// of the doubles would still compile and would make the comparisons mix up settings.
Values valuesOf(const Controller &m)
{
    return {m.tokenRow(), m.showToken(), m.fontSize(), m.speechRate(), m.advVolume()};
}

// A model that has already loaded a first set of settings, so that a failure can show what it keeps.
void loadFirst(ControllerFixture &f, TestHttpServer &server)
{
    // All five values differ from those in kGood (3 against 5, 0 against 1, 20 against 28, 0.4
    // against 0.5, 0.1 against 0.8). A later check can therefore tell a kept value from a new one.
    server.setJson("/API/initialize.php", R"([{"token_row":"3","show_token":"0","font_size":"20",)"
                                          R"("speech_rate":"0.4","adv_volume":"0.1"}])");
    // The failure tests make the same check on runTask, so passing it does not show that the
    // settings were taken. The two checks after it do that: loading has ended and the row count is
    // 3.
    QVERIFY(!runTask(f.controller->getSettings()));
    QCOMPARE(f.controller->isLoading(), false);
    QCOMPARE(f.controller->tokenRow(), std::optional<qint64>(3));
}
} // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data supplies the rows
// for its namesake. Each test builds its own server and model, so nothing carries over from one
// test or row to the next. The usual path is to set a reply, start capturing notifications and
// trace lines, run the load to its end, then check values, loading state, preference writes and
// output.
class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void successfulLoad()
    {
        TestHttpServer server;
        server.setJson("/API/initialize.php", kGood);
        ControllerFixture f(server.baseUrl());
        // The spy is attached before the load starts, because the first notification comes as soon
        // as getSettings is called.
        QSignalSpy notified(f.controller.get(), &Controller::changed);
        TraceCapture trace;

        QVERIFY(!runTask(f.controller->getSettings()));

        const Controller &m = *f.controller;
        QCOMPARE(m.tokenRow(), std::optional<qint64>(5));
        QCOMPARE(m.showToken(), std::optional<qint64>(1));
        QCOMPARE(m.fontSize(), 28.0);
        QCOMPARE(m.speechRate(), 0.5);
        QCOMPARE(m.advVolume(), 0.8);
        QCOMPARE(m.isLoading(), false);
        QCOMPARE(m.settingsList().size(), size_t(1));
        QCOMPARE(QString::fromStdString(m.settingsList()[0]["BranchName"].get<std::string>()),
                 QStringLiteral("Main Street"));
        // One notification is for the start of loading and the other three follow the reply. A
        // load that fails after its start stops at one, as failures() checks.
        QCOMPARE(notified.count(), 4);
        // Of the five settings just token_row goes to the preference store, and it is written as
        // text.
        QCOMPARE(f.preferences->writes.size(), size_t(1));
        QCOMPARE(f.preferences->writes[0].first, QStringLiteral("token_row"));
        QCOMPARE(f.preferences->writes[0].second, QStringLiteral("5"));
        // The whole list is compared, so an added, missing or reordered line fails the test. The
        // order follows the load: request, reply, video volume, end of loading, row count.
        QCOMPARE(trace.lines(), (QStringList{
                                    "body----{branch_id: 1}",
                                    QStringLiteral("init map-----") + QString::fromUtf8(kGood),
                                    "fontxisee-----0.8",
                                    "isloadun-----false",
                                    "tilecount----5",
                                }));
        // The counter must fall back to zero when a load ends, whether it succeeded or not; the
        // failure tests check the same.
        QCOMPARE(m.settingsLoadsInFlight(), 0);
    }

    // The settings loaded again while the display runs: a whole valid reply is taken as the load
    // takes it, without the loading state (the screen keeps its list); any other reply changes
    // nothing, the failure printed.
    void refreshTakesAWholeReplyOrNothing_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("taken");
        QTest::newRow("a new font size and branch")
            << R"([{"token_row":"4","show_token":"1","font_size":"36","speech_rate":"0.6","adv_volume":"0.5","BranchName":"North"}])"
            << true;
        // This row marks the difference from getSettings: there a font_size sent as a number still
        // leaves token_row and show_token with their new values, while a refresh must leave all
        // five alone.
        QTest::newRow("a setting sent as a number")
            << R"([{"token_row":"4","show_token":"1","font_size":36,"speech_rate":"0.6","adv_volume":"0.5"}])"
            << false;
        QTest::newRow("the last setting missing")
            << R"([{"token_row":"4","show_token":"1","font_size":"36","speech_rate":"0.6"}])" << false;
        QTest::newRow("not an array") << R"({"token_row":"4"})" << false;
        QTest::newRow("an empty array") << "[]" << false;
        // The first record is complete and would do by itself, yet the 7 after it makes the
        // refresh refuse the whole reply.
        QTest::newRow("a second element not an object")
            << R"([{"token_row":"4","show_token":"1","font_size":"36","speech_rate":"0.6","adv_volume":"0.5"},7])"
            << false;
    }

    void refreshTakesAWholeReplyOrNothing()
    {
        QFETCH(QString, reply);
        QFETCH(bool, taken);
        TestHttpServer server;
        ControllerFixture f(server.baseUrl());
        loadFirst(f, server);
        // This is a copy, not a reference, so the comparison after the refresh is against the old
        // contents and not against the list itself.
        const std::vector<SettingsRecord> listBefore = f.controller->settingsList();
        const Values before = valuesOf(*f.controller);
        server.setJson("/API/initialize.php", reply.toStdString());
        QList<bool> loadingAtNotifications;
        // Checking isLoading once at the end would miss a loading state that came on and went off
        // again during the refresh, so its value is recorded at each notification.
        QObject::connect(f.controller.get(), &Controller::changed, f.controller.get(),
                         [&] { loadingAtNotifications << f.controller->isLoading(); });
        // Capturing starts after loadFirst, whose own load prints an "isloadun" line that would
        // break the check below.
        TraceCapture trace;

        QVERIFY(!runTask(f.controller->refreshSettings()));

        const Controller &m = *f.controller;
        QCOMPARE(m.isLoading(), false);
        QVERIFY(!loadingAtNotifications.contains(true));
        QCOMPARE(trace.lines().first(), QStringLiteral("body----{branch_id: 1}"));
        // A full load prints this line when loading ends. A refresh never turned loading on, so it
        // must not print it.
        QVERIFY(!trace.lines().contains("isloadun-----false"));
        if (taken) {
            QCOMPARE(m.tokenRow(), std::optional<qint64>(4));
            QCOMPARE(m.fontSize(), 36.0);
            QCOMPARE(m.speechRate(), 0.6);
            QCOMPARE(m.advVolume(), 0.5);
            QCOMPARE(QString::fromStdString(m.settingsList()[0]["BranchName"].get<std::string>()), "North");
            // A refresh that is taken notifies twice, against four times for a full load.
            QCOMPARE(loadingAtNotifications.size(), 2);
            QCOMPARE(trace.lines().last(), QStringLiteral("tilecount----4"));
            // The last write is the one to look at, since loadFirst has already caused a write of
            // "3".
            QCOMPARE(f.preferences->writes.back().second, QStringLiteral("4"));
        } else {
            const Values after = valuesOf(m);
            QCOMPARE(after.tokenRow, before.tokenRow);
            QCOMPARE(after.showToken, before.showToken);
            QCOMPARE(after.fontSize, before.fontSize);
            QCOMPARE(after.speechRate, before.speechRate);
            QCOMPARE(after.advVolume, before.advVolume);
            QVERIFY(m.settingsList() == listBefore);
            // A refused refresh is silent towards listeners; its one visible effect is the failure
            // line at the end of the trace.
            QCOMPARE(loadingAtNotifications.size(), 0);
            QVERIFY(trace.lines().last().startsWith("settings: "));
        }
    }

    // Before a first settings load has succeeded, a refresh is the load itself, loading state and all.
    void refreshBeforeAFirstLoadIsTheLoad()
    {
        TestHttpServer server;
        server.setJson("/API/initialize.php", kGood);
        ControllerFixture f(server.baseUrl());
        // A new model counts as loading before any request has been made. Tests that need to see
        // loading turn on must first turn it off.
        QVERIFY(f.controller->isLoading());
        QSignalSpy notified(f.controller.get(), &Controller::changed);
        TraceCapture trace;
        QVERIFY(!runTask(f.controller->refreshSettings()));
        QCOMPARE(f.controller->isLoading(), false);
        // Four notifications and the "isloadun" line are the marks of a full load; a refresh of
        // settings already loaded gives two notifications and no such line.
        QCOMPARE(notified.count(), 4);
        QVERIFY(trace.lines().contains("isloadun-----false"));
    }

    // The branch identifier of the model's link goes out as "branch_id" in the settings and the
    // queue posts (percent-encoded on the wire); "1" unless the link names another.
    void branchIdIsSentInBothPosts_data()
    {
        QTest::addColumn<QString>("branchId");
        QTest::addColumn<QString>("onTheWire");
        // The empty identifier leaves the option untouched in the test body, so this row checks
        // the default that the link brings with it.
        QTest::newRow("default") << QString() << "branch_id=1";
        QTest::newRow("7") << "7"
                           << "branch_id=7";
        // Spaces become "+" and the ampersand becomes "%26". Sent as it stands, the ampersand
        // would end the field in a form body, and the server would read the branch as "north ".
        QTest::newRow("words and a sign") << "north & 2"
                                          << "branch_id=north+%26+2";
    }

    void branchIdIsSentInBothPosts()
    {
        QFETCH(QString, branchId);
        QFETCH(QString, onTheWire);
        TestHttpServer server;
        server.setJson("/API/initialize.php", kGood);
        server.setJson("/API/queue_list.php", "[]");
        http::HttpClient client;
        // The link is built by hand because the branch identifier has to be in it before the model
        // is constructed. It holds a plain pointer to the client, which is declared before the
        // model and so is destroyed after it.
        ServerLink link{testConfig(server.baseUrl()), &client, std::make_shared<RecordingPreferenceStore>()};
        if (!branchId.isEmpty())
            link.options.branchId = branchId;
        Controller model(link);
        TraceCapture trace;
        QVERIFY(!runTask(model.getSettings()));
        QVERIFY(!runTask(model.getQueueList(0)));
        QCOMPARE(QString::fromStdString(server.requestsTo("/API/initialize.php").at(0).body), onTheWire);
        QCOMPARE(QString::fromStdString(server.requestsTo("/API/queue_list.php").at(0).body), onTheWire);
        // The trace shows the identifier as given, not as encoded: the last row gives
        // "body----{branch_id: north & 2}". The line appears twice, once for the settings post and
        // once for the queue post.
        QCOMPARE(trace.linesStartingWith("body----"),
                 QStringList(2, "body----{branch_id: " +
                                    (branchId.isEmpty() ? QStringLiteral("1") : branchId) + "}"));
    }

    // With a settings refresh, the screen loads the settings again on its own, over the wire, at
    // that interval: a font size changed on the server reaches the model without the loading state;
    // without one (the default) the settings load once.
    void screenRefreshesTheSettingsAtItsInterval_data()
    {
        QTest::addColumn<int>("refreshMs");
        QTest::newRow("every 150 ms") << 150;
        QTest::newRow("never (the default)") << 0;
    }

    void screenRefreshesTheSettingsAtItsInterval()
    {
        QFETCH(int, refreshMs);
        TestHttpServer server;
        server.setJson("/API/initialize.php", kGood);
        server.setJson("/API/queue_list.php", "[]");
        server.setJson("/API/update_list.php", "true");
        ScreenStateFixture screen(server.baseUrl());
        // An hour is far longer than the test runs, so the announcement period does not run out
        // while requests are being counted.
        screen.context->setAnnouncementPeriod(std::chrono::hours(1));
        AnnouncementOptions options;
        options.settingsRefresh = std::chrono::milliseconds(refreshMs);
        screen.state->setOptions(options);
        Controller *model = screen.model();
        // This is request number one, made by the test itself. The counts further down include it.
        QVERIFY(!runTask(model->getSettings()));
        QCOMPARE(model->fontSize(), 28.0);
        QList<bool> loadingAtNotifications;
        // Connected after the first load, whose own start would otherwise put a true in the list.
        QObject::connect(model, &Controller::changed, model,
                         [&] { loadingAtNotifications << model->isLoading(); });
        // The server's answer changes once the first load is done, so a font size of 40 can reach
        // the model through a later load and no other way.
        server.setJson("/API/initialize.php",
                       R"([{"token_row":"5","show_token":"1","font_size":"40","speech_rate":"0.5",)"
                       R"("adv_volume":"0.8","BranchName":"North Street"}])");
        screen.state->getQueueList(); // the timer routine, as the first show starts it
        if (refreshMs > 0) {
            // Four requests are the test's own plus at least three from the screen, which shows
            // that the refresh repeats and does not run just once. At 150 ms apart that takes
            // about half a second; the long limit leaves room for a slow machine.
            QTRY_VERIFY_WITH_TIMEOUT(server.countTo("/API/initialize.php") >= 4, 10000);
            // The server counts a request when it arrives, which may be before the model has
            // handled a reply, so the value is waited for as well.
            QTRY_COMPARE(model->fontSize(), 40.0);
            QCOMPARE(QString::fromStdString(model->settingsList()[0]["BranchName"].get<std::string>()),
                     "North Street");
        } else {
            // The wait is as long as four of the other row's intervals, so a refresh wrongly left
            // running at that rate would show up in the count.
            QTest::qWait(600);
            QCOMPARE(server.countTo("/API/initialize.php"), size_t(1));
            QCOMPARE(model->fontSize(), 28.0);
        }
        QVERIFY(!loadingAtNotifications.contains(true));
        QCOMPARE(model->isLoading(), false);
    }

    void isLoadingTurnsOnAtTheStart()
    {
        TestHttpServer server;
        TestHttpServer::Reply slow;
        slow.body = kGood;
        // The delay holds the reply back while the checks below look at the model with its request
        // still open.
        slow.delay = std::chrono::milliseconds(300);
        server.setReply("/API/initialize.php", slow);
        ControllerFixture f(server.baseUrl());
        // A new model is already loading, so loading is turned off here; otherwise the check that
        // getSettings turns it on would pass without the call doing anything.
        f.controller->setFieldsForTest(5, 1, 28, false);
        QSignalSpy notified(f.controller.get(), &Controller::changed);
        // The call itself runs as far as sending the request, before runTask is given the task.
        // That is why loading, the notification and the counter can be checked straight after it.
        auto task = f.controller->getSettings();
        QCOMPARE(f.controller->isLoading(), true); // set and notified before the request goes out
        QCOMPARE(notified.count(), 1);
        QCOMPARE(f.controller->settingsLoadsInFlight(), 1);
        QVERIFY(!runTask(std::move(task)));
        QCOMPARE(f.controller->isLoading(), false);
        QCOMPARE(f.controller->settingsLoadsInFlight(), 0);
    }

    // The video volume's line writes the real as every console line does: shortest digits, plain
    // decimals from 1e-6 up to 1e21 with ".0" when whole, the exponent form elsewhere.
    void volumeLine_data()
    {
        // The volume travels as a quoted text, as the setting requires, and the same real goes
        // along as a bare JSON number under "gain". One row thus covers both ways a real gets into
        // a console line.
        QTest::addColumn<QString>("volume");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("gain"); // the same real as a JSON number in the reply
        QTest::newRow("0.8") << "0.8"
                             << "fontxisee-----0.8"
                             << "0.8";
        // The gain is spelled "0e0" because a plain 0 in JSON is parsed as an integer, not a real.
        // "1e5" in the row for 100000 is there for the same reason.
        QTest::newRow("0") << "0"
                           << "fontxisee-----0.0"
                           << "0e0";
        QTest::newRow("0.0001") << "0.0001"
                                << "fontxisee-----0.0001"
                                << "0.0001";
        QTest::newRow("100000") << "100000"
                                << "fontxisee-----100000.0"
                                << "1e5";
        QTest::newRow("1e-7") << "1e-7"
                              << "fontxisee-----1e-7"
                              << "1e-7";
        QTest::newRow("1.5e-7") << "1.5e-7"
                                << "fontxisee-----1.5e-7"
                                << "1.5e-7";
        // This is the smallest power of ten still written in plain decimals; 1e-7 above already
        // takes the exponent form. At the other end 1e20 is plain and 1e21 is not, and its
        // exponent carries a plus sign.
        QTest::newRow("1e-6") << "1e-6"
                              << "fontxisee-----0.000001"
                              << "1e-6";
        QTest::newRow("1e15") << "1e15"
                              << "fontxisee-----1000000000000000.0"
                              << "1e15";
        QTest::newRow("1e20") << "1e20"
                              << "fontxisee-----100000000000000000000.0"
                              << "1e20";
        QTest::newRow("1e21") << "1e21"
                              << "fontxisee-----1e+21"
                              << "1e21";
        // Six dashes are right here: five belong to the label and the sixth is the minus sign.
        QTest::newRow("-0.25") << "-0.25"
                               << "fontxisee------0.25"
                               << "-0.25";
    }
    void volumeLine()
    {
        QFETCH(QString, volume);
        QFETCH(QString, line);
        QFETCH(QString, gain);
        TestHttpServer server;
        const std::string text = volume.toStdString();
        // The reply is put together as text so that the gain goes out in the row's own spelling,
        // "1e5" for instance.
        server.setJson("/API/initialize.php",
                       "[{\"token_row\":\"5\",\"show_token\":\"1\",\"font_size\":\"28\","
                       "\"speech_rate\":\"0.5\",\"adv_volume\":\"" +
                           text + "\",\"gain\":" + gain.toStdString() + "}]");
        ControllerFixture f(server.baseUrl());
        TraceCapture trace;
        QVERIFY(!runTask(f.controller->getSettings()));
        QCOMPARE(trace.linesStartingWith(QStringLiteral("fontxisee-----")), QStringList{line});
        // The reply's own real, in the reply's line, is written the same way.
        const QString real = line.mid(QStringLiteral("fontxisee-----").size());
        // value(0) gives an empty string when no such line was printed, so the check fails with
        // the trace in its message instead of reading past the list's end.
        QVERIFY2(trace.linesStartingWith(QStringLiteral("init map-----"))
                     .value(0)
                     .endsWith(",\"gain\":" + real + "}]"),
                 qPrintable(trace.lines().join(u'\n')));
    }

    void failureTextWritesARealAsTheConsoleDoes()
    {
        TestHttpServer server;
        // The number is refused for its type, not its size: the same 1e-7 in quotes would be a
        // text holding a number. The failure line must quote it in the console's spelling.
        server.setJson(
            "/API/initialize.php",
            R"([{"token_row":"5","show_token":"1","font_size":1e-7,"speech_rate":"0.5","adv_volume":"0.8"}])");
        ControllerFixture f(server.baseUrl());
        TraceCapture trace;
        QVERIFY(!runTask(f.controller->getSettings()));
        QCOMPARE(trace.lines().last(),
                 QStringLiteral(R"(settings: "font_size" must be a text holding a number, not 1e-7)"));
    }

    void twoRecordsOnlyTheFirstIsRead()
    {
        TestHttpServer server;
        // The second record has no settings beyond token_row, which would fail a load that read
        // it; it is still kept in the list. The first record's values also show that a speech rate
        // of -1 and a volume of 2 are taken unchanged, with no range applied.
        server.setJson("/API/initialize.php",
                       R"([{"token_row":"4","show_token":"2","font_size":"1.5","speech_rate":"-1",)"
                       R"("adv_volume":"2"},{"token_row":"9"}])");
        ControllerFixture f(server.baseUrl());
        QVERIFY(!runTask(f.controller->getSettings()));
        QCOMPARE(f.controller->settingsList().size(), size_t(2));
        QCOMPARE(f.controller->tokenRow(), std::optional<qint64>(4));
        QCOMPARE(f.controller->showToken(), std::optional<qint64>(2));
        QCOMPARE(f.controller->fontSize(), 1.5);
        QCOMPARE(f.controller->speechRate(), -1.0);
        QCOMPARE(f.controller->advVolume(), 2.0);
    }

    // Each row: the reply, then how many of the five values take their new value, and what the
    // settings list holds afterwards.
    // A branch name of any length is taken as its first maxTextCharacters characters, in every
    // record; the numeric settings read as before. One diagnostic-log line for the load, with the
    // key and the length; the trace line of the reply shows what was taken.
    void aLongBranchNameIsCutWhenTheReplyIsRead_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("length");
        // A limit of 0 means that the test leaves the configuration's own limit in place.
        QTest::newRow("the default limit, 200,000 characters") << 0 << 200000;
        QTest::newRow("a limit of 20, 21 characters") << 20 << 21;
        QTest::newRow("a limit of 20, exactly 20: whole") << 20 << 20;
    }
    void aLongBranchNameIsCutWhenTheReplyIsRead()
    {
        QFETCH(int, limit);
        QFETCH(int, length);
        TestHttpServer server;
        DisplayConfig config = testConfig(server.baseUrl());
        if (limit > 0)
            config.maxTextCharacters = limit;
        // The expected length: 21 characters under a limit of 20 keep 20, and exactly 20 keep 20.
        const int kept = std::min(length, config.maxTextCharacters);
        QString name;
        // The phrase is 19 characters long, so a length of 21 takes two rounds, making 38, and is
        // then cut back to 21.
        while (name.size() < length)
            name += QStringLiteral("Main Street Clinic ");
        name.truncate(length);
        // The ordered form keeps the keys as they stand in kGood. The trace line is compared as
        // text at the end, and sorted keys would not match it.
        nlohmann::ordered_json reply = nlohmann::ordered_json::parse(kGood);
        reply[0]["BranchName"] = name.toStdString();
        // The second record holds nothing but a branch name, to show that the cut reaches records
        // whose settings are not read.
        reply.push_back({{"BranchName", name.toStdString()}});
        server.setJson("/API/initialize.php", reply.dump());
        ControllerFixture f(config);
        DiagnosticLogCapture log;
        TraceCapture trace;

        QVERIFY(!runTask(f.controller->getSettings()));

        const Controller &m = *f.controller;
        QCOMPARE(m.isLoading(), false);
        QCOMPARE(m.tokenRow(), std::optional<qint64>(5));
        QCOMPARE(m.settingsList().size(), size_t(2));
        for (const SettingsRecord &record : m.settingsList())
            QCOMPARE(jsontext::textForm(record["BranchName"]), name.left(kept));
        const QStringList cut = log.linesContaining(QStringLiteral("settings reply: texts cut"));
        // A text exactly at the limit is not cut and must not be logged. One character more gives
        // a single line for both records, with 2 texts and a longest length of 21, measured before
        // the cut.
        if (kept == length) {
            QCOMPARE(cut, QStringList{});
        } else {
            QCOMPARE(cut.size(), 1);
            QVERIFY2(cut.first().contains(QStringLiteral("cut to %1 characters: \"BranchName\" (2 texts, the "
                                                         "longest %2 characters)")
                                              .arg(config.maxTextCharacters)
                                              .arg(length)),
                     qPrintable(cut.first()));
        }
        // The expected trace line is rebuilt with the shortened names, because the reply is
        // printed after the cut and not as it arrived.
        reply[0]["BranchName"] = name.left(kept).toStdString();
        reply[1]["BranchName"] = name.left(kept).toStdString();
        QCOMPARE(trace.linesStartingWith("init map-----"),
                 QStringList{QStringLiteral("init map-----") + QString::fromStdString(reply.dump())});
    }

    // A numeric setting of any length fails as before, and its failure line shows only the start.
    void aHugeBadSettingFailsOnAShortLine()
    {
        TestHttpServer server;
        nlohmann::ordered_json reply = nlohmann::ordered_json::parse(kGood);
        // The final "x" is what makes the text no number; the nines before it are there to make it
        // long.
        reply[0]["font_size"] = std::string(100000, '9') + "x";
        server.setJson("/API/initialize.php", reply.dump());
        ControllerFixture f(server.baseUrl());
        TraceCapture trace;
        QVERIFY(!runTask(f.controller->getSettings()));
        QCOMPARE(f.controller->isLoading(), true);
        const QString last = trace.lines().last();
        QVERIFY2(last.startsWith(QStringLiteral("settings: \"font_size\" is not a number: \"999")),
                 qPrintable(last.left(200)));
        QVERIFY2(last.size() < 5000, qPrintable(QString::number(last.size())));
        // The trace line of the reply carries the setting cut as well, with a mark.
        const QStringList reply_ = trace.linesStartingWith("init map-----");
        QCOMPARE(reply_.size(), 1);
        // The ellipsis right after a nine and before the closing quote is the mark that the text
        // was cut. Without it a reader of the trace could take the shortened digits for the real
        // value.
        QVERIFY2(reply_.first().size() < 5000 && reply_.first().contains(QStringLiteral("9\u2026\"")),
                 qPrintable(reply_.first().left(200)));
    }

    void failures_data()
    {
        // A full load stores each setting as soon as it is read, in the order token_row,
        // show_token, font_size, speech_rate, adv_volume, so newValues is the number of settings
        // before the bad one. The list is filled separately, before any setting is read, so the
        // records column does not follow from newValues.
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("newValues");
        QTest::addColumn<int>("records");
        // A body that cannot be parsed leaves the list alone, so the one record from loadFirst
        // stays. A body that is JSON but no array, in the next row, empties the list.
        QTest::newRow("not JSON") << "<html>oops</html>" << 0 << 1;
        QTest::newRow("not an array") << R"({"token_row":"5"})" << 0 << 0;
        // The elements are added one by one: the first is kept, the 7 stops the load, and the
        // empty object after it is never reached.
        QTest::newRow("element not an object") << R"([{"token_row":"5"},7,{}])" << 0 << 1;
        QTest::newRow("empty array") << "[]" << 0 << 0;
        QTest::newRow("token_row as a number")
            << R"([{"token_row":5,"show_token":"1","font_size":"28","speech_rate":"0.5","adv_volume":"0.8"}])"
            << 0 << 1;
        QTest::newRow("font_size as a number")
            << R"([{"token_row":"5","show_token":"1","font_size":28,"speech_rate":"0.5","adv_volume":"0.8"}])"
            << 2 << 1;
        QTest::newRow("show_token null")
            << R"([{"token_row":"5","show_token":null,"font_size":"28","speech_rate":"0.5","adv_volume":"0.8"}])"
            << 1 << 1;
        QTest::newRow("adv_volume missing")
            << R"([{"token_row":"5","show_token":"1","font_size":"28","speech_rate":"0.5"}])" << 4 << 1;
        QTest::newRow("speech_rate not a number")
            << R"([{"token_row":"5","show_token":"1","font_size":"28","speech_rate":"fast","adv_volume":"0.8"}])"
            << 3 << 1;
        // The row count must be a whole number, so "5.5" is refused, whereas a font size of "1.5"
        // is accepted.
        QTest::newRow("token_row a fraction")
            << R"([{"token_row":"5.5","show_token":"1","font_size":"28","speech_rate":"0.5","adv_volume":"0.8"}])"
            << 0 << 1;
    }

    void failures()
    {
        QFETCH(QString, body);
        QFETCH(int, newValues);
        QFETCH(int, records);
        TestHttpServer server;
        ControllerFixture f(server.baseUrl());
        loadFirst(f, server);
        const Values old = valuesOf(*f.controller);
        // loadFirst has already written a preference, which has to go before the check below that
        // the failing load wrote none.
        f.preferences->writes.clear();
        server.setJson("/API/initialize.php", body.toStdString());
        QSignalSpy notified(f.controller.get(), &Controller::changed);
        TraceCapture trace;

        QVERIFY(!runTask(f.controller->getSettings()));

        const Values now = valuesOf(*f.controller);
        // These are kGood's values, given in the field order of Values. The rows use the same ones
        // wherever a setting is valid.
        const Values fresh{5, 1, 28.0, 0.5, 0.8};
        // With newValues at 2, for a bad font_size, the first two comparisons expect 5 and 1 and
        // the remaining ones expect the values from loadFirst. No row goes above 4, so the volume
        // is compared with the old one throughout.
        QCOMPARE(now.tokenRow, newValues > 0 ? fresh.tokenRow : old.tokenRow);
        QCOMPARE(now.showToken, newValues > 1 ? fresh.showToken : old.showToken);
        QCOMPARE(now.fontSize, newValues > 2 ? fresh.fontSize : old.fontSize);
        QCOMPARE(now.speechRate, newValues > 3 ? fresh.speechRate : old.speechRate);
        QCOMPARE(now.advVolume, old.advVolume);
        QCOMPARE(int(f.controller->settingsList().size()), records);
        // The failing load turned loading on and nothing turns it off again, although loadFirst
        // had left it off.
        QCOMPARE(f.controller->isLoading(), true);
        QCOMPARE(notified.count(), 1); // only the start; nothing after the failure
        // Even when all but the last setting were taken, the new row count is not stored: the
        // preference is written after the five settings have been read.
        QVERIFY(f.preferences->writes.empty());
        QVERIFY(trace.linesStartingWith("isloadun").isEmpty());
        // The failure is the last line, printed whole on one line.
        const QString last = trace.lines().last();
        QVERIFY2(!last.startsWith("body----") && !last.startsWith("init map") && !last.contains('\n'),
                 qPrintable(last));
        QCOMPARE(f.controller->settingsLoadsInFlight(), 0);
    }

    void failedPostLeavesTheListAndValues()
    {
        ControllerFixture f(unusedLocalBaseUrl());
        TraceCapture trace;
        QVERIFY(!runTask(f.controller->getSettings()));
        QCOMPARE(f.controller->isLoading(), true);
        QVERIFY(f.controller->settingsList().empty());
        // No settings were loaded in this test, so 0.4 is the value the model starts with and not
        // the one from loadFirst.
        QCOMPARE(f.controller->speechRate(), 0.4);
        QCOMPARE(trace.lines().size(), 2); // "body----" and the failure
        QVERIFY(trace.lines()[1].contains(QStringLiteral("failed")));
    }

    void addressThatCannotBeFormedChangesNothing()
    {
        // The text has no scheme such as http, so no request address can be formed from it. The
        // load gives up before it turns loading on or prints the "body----" line, which is why the
        // trace holds just the failure.
        ControllerFixture f(QStringLiteral("clinic-server"));
        // Loading is put to off first, since a new model starts with it on and the check below
        // could not tell "unchanged" from "turned on".
        f.controller->setFieldsForTest(5, 1, 28, false);
        QSignalSpy notified(f.controller.get(), &Controller::changed);
        TraceCapture trace;
        QVERIFY(!runTask(f.controller->getSettings()));
        QCOMPARE(f.controller->isLoading(), false); // keeps its value
        QCOMPARE(notified.count(), 0);
        QCOMPARE(trace.lines().size(), 1);
        QVERIFY(trace.lines()[0].contains(QStringLiteral("serverBaseUrl")));
    }

    void preferenceStoreThatCannotBeOpenedDoesNotKeepTheDisplayLoading()
    {
        TestHttpServer server;
        server.setJson("/API/initialize.php", kGood);
        ControllerFixture f(server.baseUrl());
        f.preferences->failOpen = true;
        QSignalSpy notified(f.controller.get(), &Controller::changed);
        TraceCapture trace;
        QVERIFY(!runTask(f.controller->getSettings()));
        QCOMPARE(f.controller->tokenRow(), std::optional<qint64>(5));
        QVERIFY(f.preferences->writes.empty());
        QCOMPARE(f.controller->isLoading(), false);
        // The same count as for a load whose preference was stored: the store's failure costs one
        // extra trace line and no step of the load.
        QCOMPARE(notified.count(), 4);
        QVERIFY(trace.lines().contains(QStringLiteral("preference store cannot be opened")));
        QCOMPARE(trace.lines().last(), QStringLiteral("tilecount----5"));
    }

    void overlappingLoadsTheLastReplyHandledDecides()
    {
        TestHttpServer server;
        TestHttpServer::Reply slowFirst, fastSecond;
        slowFirst.body =
            R"([{"token_row":"7","show_token":"1","font_size":"20","speech_rate":"0.3","adv_volume":"0"}])";
        slowFirst.delay = std::chrono::milliseconds(600);
        fastSecond.body = kGood;
        // Replies are handed out in the order in which requests arrive, so the slow one belongs to
        // whichever request gets there first.
        server.setReplySequence("/API/initialize.php", {slowFirst, fastSecond});
        ControllerFixture f(server.baseUrl());
        auto first = f.controller->getSettings();
        // Without this wait the second request could arrive first and take the slow reply, and the
        // two loads would change places.
        QTRY_COMPARE(server.countTo("/API/initialize.php"), size_t(1)); // the slow one is in first
        auto second = f.controller->getSettings();
        // A second load neither waits for the first nor replaces it; both stay open and are
        // counted.
        QCOMPARE(f.controller->settingsLoadsInFlight(), 2);
        // The second load ends while the first is still held back, so the row count is 5 for a
        // while. The older request's reply then comes in and sets it to 7, because the order of
        // handling decides and not the order of asking.
        QVERIFY(!runTask(std::move(second)));
        QCOMPARE(f.controller->tokenRow(), std::optional<qint64>(5));
        QVERIFY(!runTask(std::move(first)));
        QCOMPARE(f.controller->tokenRow(), std::optional<qint64>(7)); // handled last, so it stands
        QCOMPARE(f.controller->isLoading(), false);
        QCOMPARE(f.controller->settingsLoadsInFlight(), 0);
    }

    void hungServerEndsAsAFailureAfterTheTimeout()
    {
        TestHttpServer server;
        TestHttpServer::Reply hung;
        hung.body = kGood;
        // The reply is valid and merely late, so the failure can come from nothing but the wait
        // running out.
        hung.delay = std::chrono::milliseconds(4000);
        server.setReply("/API/initialize.php", hung);
        ControllerFixture f(server.baseUrl(), 1);
        TraceCapture trace;
        QVERIFY(!runTask(f.controller->getSettings(), 15000));
        // A timeout ends like other failures after the start: loading stays on, but the load no
        // longer counts as in flight.
        QCOMPARE(f.controller->isLoading(), true);
        QCOMPARE(f.controller->settingsLoadsInFlight(), 0);
        QVERIFY2(trace.lines().last().contains(QStringLiteral("no answer")),
                 qPrintable(trace.lines().last()));
    }
};

// The tests need an event loop for the requests and timers but no window system, so this main sets
// up a core application without a GUI. The moc file is included after it because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
