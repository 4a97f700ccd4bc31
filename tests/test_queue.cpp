// The queue load and the acknowledgement against a real local server.
#include "controller/jsonreader.h"
#include "controller/jsontext.h"
#include "controller/wire.h"
#include "platform/config.h"
#include "platform/trace.h"
#include "screen/speechsequence.h"
#include "support/fakespeechengine.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace {
// Drives the controller's queue load and acknowledgement through real HTTP exchanges with a local
// test server, then compares the lists, flags, notifications and captured trace lines with what
// the reply should have produced. A typical test sets the server's reply, builds a controller on
// the server's address, starts the captures and runs the load to its end. Captures start after the
// fixture, so that the counted lines are those of the load itself. The JSON writer behind the
// list's trace line is also tested directly, without a server. The text below is the usual reply:
// two items, the first with a key that the announcement entries do not take over.
const char *kTwo =
    R"([{"queue_token":"A1","cab_id":"r1","queue_id":"12","msg":"Token A1","voice_status":"0","extra":true},)"
    R"({"queue_token":"B2","cab_id":"r2","queue_id":"13","msg":"Token B2","voice_status":"1"}])";

// Writes each entry with the compact writer, one text per entry in list order. Joined with commas
// and set in brackets, the result is what the loaded-list trace line should hold, so the tests
// build their expected line from it.
QStringList announcementTexts(const Controller &m)
{
    QStringList texts;
    for (const auto &a : m.announcementList())
        texts << QString::fromStdString(jsontext::compactText(a));
    return texts;
}
} // namespace

// Qt Test runs each private slot as a test, and a slot named with the ending _data fills the table
// of rows for the slot of the same name without it. A column fetched with QFETCH must have the
// same name and type as the one added there.
class TestQueue : public QObject
{
    Q_OBJECT
private slots:
    void twoItemsGiveFourEntriesAndFreshFlags()
    {
        TestHttpServer server;
        server.setJson("/API/queue_list.php", kTwo);
        ControllerFixture f(server.baseUrl());
        // One flag that is set, before any list exists: the four false flags checked below then
        // prove that the load replaced the old flags and did not add to them.
        f.controller->setHighlightFlagsForTest({true});
        TraceCapture trace;
        // runTask gives back an optional error text, so the negation means that the task ended
        // without one. It does not mean that the load succeeded: failed loads end this way too,
        // and their effects have to be checked on the controller.
        QVERIFY(!runTask(f.controller->getQueueList(0)));

        const Controller &m = *f.controller;
        QCOMPARE(m.queueList().size(), size_t(2));
        QVERIFY(m.queueList()[0].contains("extra")); // stored whole
        // Each item gives two neighbouring entries that differ in isSpeak alone, "0" before "1".
        // So item i has the entries 2i and 2i+1. The entries hold six keys in this fixed order,
        // and "extra" is left behind in the queue.
        QCOMPARE(
            announcementTexts(m),
            (QStringList{
                R"({"queue_token":"A1","cab_id":"r1","queue_id":"12","msg":"Token A1","voice_status":"0","isSpeak":"0"})",
                R"({"queue_token":"A1","cab_id":"r1","queue_id":"12","msg":"Token A1","voice_status":"0","isSpeak":"1"})",
                R"({"queue_token":"B2","cab_id":"r2","queue_id":"13","msg":"Token B2","voice_status":"1","isSpeak":"0"})",
                R"({"queue_token":"B2","cab_id":"r2","queue_id":"13","msg":"Token B2","voice_status":"1","isSpeak":"1"})",
            }));
        QCOMPARE(m.highlightFlags(), (QList<bool>{false, false, false, false}));
        QCOMPARE(m.isListLoaded(), true);
        QCOMPARE(trace.lines().size(), 3);
        QCOMPARE(trace.lines()[0], QStringLiteral("called------0"));
        QCOMPARE(trace.lines()[1], QStringLiteral("body----{branch_id: 1}"));
        QCOMPARE(trace.lines()[2],
                 QStringLiteral("quelist map11-----[") + announcementTexts(m).join(',') + "]");
        QCOMPARE(m.queueLoadsInFlight(), 0);
    }

    // The token, the room and the message of every item come no longer than maxTextCharacters,
    // whatever the server sends; everything else of the item stays as it came (the queue id goes
    // back to the server as it was sent). One diagnostic-log line for each load that had to cut,
    // naming the keys and their lengths; no trace line carries a long text.
    void longTextsAreCutWhenTheReplyIsRead()
    {
        TestHttpServer server;
        DisplayConfig config = testConfig(server.baseUrl());
        config.maxTextCharacters = 1000;
        // word repeated, cut to length characters
        auto words = [](const char *word, qsizetype length) {
            QString text;
            // The word is repeated past the length and then cut, so the last one may be
            // incomplete. An empty word would keep this loop running for ever.
            while (text.size() < length)
                text += QString::fromUtf8(word);
            return text.left(length).toStdString();
        };
        // Token, room, id and message are plain ASCII, so substr on their bytes below cuts at the
        // same place as a cut by characters. The Arabic letters take two bytes each in UTF-8,
        // which is why that text is compared through QString.
        const std::string token = words("A12 ", 50000), room = words("room 3 ", 20000),
                          message = words("Please note that the clinic closes early today. ", 300000),
                          arabic = words("يرجى التوجه إلى الغرفة ", 30000), id = words("7", 30000);
        nlohmann::ordered_json reply = nlohmann::ordered_json::array();
        reply.push_back({{"queue_token", token},
                         {"cab_id", room},
                         {"queue_id", id},
                         {"msg", message},
                         {"voice_status", "5"},
                         {"note", message}});
        // The Arabic message is the second one over the limit, which makes the log line count 2
        // texts for "msg". The third item is short throughout and has to come back unchanged.
        reply.push_back({{"queue_token", "B2"},
                         {"cab_id", "r2"},
                         {"queue_id", "13"},
                         {"msg", arabic},
                         {"voice_status", "5"}});
        reply.push_back({{"queue_token", "C3"},
                         {"cab_id", "r3"},
                         {"queue_id", "14"},
                         {"msg", "Token C3"},
                         {"voice_status", "5"}});
        server.setJson("/API/queue_list.php", reply.dump());
        ControllerFixture f(config);
        DiagnosticLogCapture log;
        TraceCapture trace;

        // The second load starts from another cursor and meets the same long texts again, so the
        // cut and its log line are shown to belong to each load and not just to the first.
        for (int load = 1; load <= 2; ++load) {
            QVERIFY(!runTask(f.controller->getQueueList(load == 1 ? 0 : 6)));
            const auto &queue = f.controller->queueList();
            QCOMPARE(queue.size(), size_t(3));
            QCOMPARE(queue[0]["queue_token"].get<std::string>(), token.substr(0, 1000));
            QCOMPARE(queue[0]["cab_id"].get<std::string>(), room.substr(0, 1000));
            QCOMPARE(queue[0]["msg"].get<std::string>(), message.substr(0, 1000));
            QCOMPARE(queue[0]["queue_id"].get<std::string>(), id);  // whole
            QCOMPARE(queue[0]["note"].get<std::string>(), message); // not read: stored as it came
            QCOMPARE(QString::fromStdString(queue[1]["msg"].get<std::string>()),
                     QString::fromStdString(arabic).left(1000)); // characters, not bytes
            QVERIFY(queue[2] == reply[2]);
            const auto &entries = f.controller->announcementList();
            // Entry 1 is the second of the first item's pair: the announcement entries are made
            // from the texts already cut, not from the reply.
            QCOMPARE(jsonreader::textForm(entries[1], "msg"),
                     QString::fromStdString(message.substr(0, 1000)));
            // The log keeps the lines of both loads, so the number of matches equals the number of
            // the load: 1 after the first, 2 after the second.
            QCOMPARE(log.linesContaining(QStringLiteral("queue reply: texts cut to 1000 characters: "
                                                        "\"queue_token\" (1 text of 50000 characters), "
                                                        "\"cab_id\" (1 text of 20000 characters), "
                                                        "\"msg\" (2 texts, the longest 300000 characters)"))
                         .size(),
                     load);
        }
        QCOMPARE(log.linesContaining(QStringLiteral("texts cut")).size(), 2);
        const QStringList lines = trace.linesStartingWith("quelist map11-----");
        QCOMPARE(lines.size(), 2);
        for (const QString &line : lines) {
            // The first item has four texts of about 1000 characters in each of its two entries
            // and the second item has one, so the line is near 10000 characters. A single queue id
            // written whole would already add 30000.
            QVERIFY2(line.size() < 20000, qPrintable(QString::number(line.size())));
            // The queue id is written cut, with a mark; the message as it was taken.
            QVERIFY(
                line.contains(QString::fromStdString("\"queue_id\":\"" + id.substr(0, 1000) + "\u2026\"")));
            QVERIFY(line.contains(QString::fromStdString("\"msg\":\"" + message.substr(0, 1000) + "\"")));
        }
    }

    // The loaded-list line is the array of the records of the announcement entries, each written as
    // the record of its six keys would be written on its own: whatever order and kinds the values
    // come in, with keys missing or more keys before them, with texts cut at the limit, and for
    // long lists whose records are far longer than usual.
    void listLineIsTheRecordsOfItsEntries_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("maxTextCharacters");
        QTest::newRow("keys in order")
            << QByteArray(R"([{"queue_token":"A1","cab_id":"r1","queue_id":"12","msg":"Token A1",)"
                          R"("voice_status":"0"},{"queue_token":"B2","cab_id":"r2","queue_id":"13",)"
                          R"("msg":"الرقم B2","voice_status":"5"}])")
            << 4096;
        // Covers an empty object, keys in another order, and foreign keys both before and after
        // the known ones. The writer therefore cannot rely on finding a key at a fixed place in
        // the item.
        QTest::newRow("other order, more keys, keys missing")
            << QByteArray(R"([{"extra":[1,{"a":null}],"msg":"m","voice_status":"5","queue_token":"A1"},)"
                          R"({"cab_id":"r2"},{},{"queue_id":"9","queue_token":"C3","cab_id":"r3","msg":"x",)"
                          R"("voice_status":"1","tail":true}])")
            << 4096;
        // The queue id 12345678901234567890 is above the largest signed 64-bit integer but fits an
        // unsigned one. The texts bring quotes, backslashes, control characters and a surrogate
        // pair, and nested values stand where a text is usual.
        QTest::newRow("values of every kind")
            << QByteArray(R"([{"queue_token":17,"cab_id":-2.5e-9,"queue_id":12345678901234567890,)"
                          "\"msg\":{\"text\":\"a\\\"b\\\\c\\n\\u0001\"},\"voice_status\":[true,false,null,"
                          "100000.0]},"
                          R"({"queue_token":null,"cab_id":true,"queue_id":0.1,"msg":"\t\u00e9\ud83d\ude00",)"
                          R"("voice_status":-0}])")
            << 4096;
        // With the limit at 13, the first queue id of 14 characters is just one too long and the
        // second, of 18, is well over. Since the queue keeps ids whole, their cut happens in the
        // writing of the line.
        QTest::newRow("texts cut at the limit")
            << QByteArray(
                   R"([{"queue_token":"A1234567890123456","cab_id":"room 123456789012","queue_id":"12345678901234",)"
                   R"("msg":"يرجى التوجه إلى الغرفة","voice_status":"5"},{"queue_id":"123456789012345678"}])")
            << 13; // no key is longer
        // The message length is 1 + (i * 7) % 900, so it runs between 1 and 900 letters and jumps
        // back now and then: 897 at i = 128, 4 at i = 129. Each letter takes two bytes in UTF-8,
        // so byte and character counts differ widely.
        QByteArray many = "[";
        for (int i = 0; i < 300; ++i)
            many += (i ? "," : "") + QStringLiteral(R"({"queue_token":"A%1","cab_id":"r%1","queue_id":"%1",)"
                                                    R"("msg":"%2","voice_status":"%1"})")
                                         .arg(i)
                                         .arg(QString(QChar(0x0628)).repeated(1 + i * 7 % 900))
                                         .toUtf8();
        many += "]";
        QTest::newRow("300 records, most longer than usual") << many << 4096;
    }
    void listLineIsTheRecordsOfItsEntries()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, maxTextCharacters);
        TestHttpServer server;
        server.setJson("/API/queue_list.php", reply.toStdString());
        DisplayConfig config = testConfig(server.baseUrl());
        config.maxTextCharacters = maxTextCharacters;
        ControllerFixture f(config);
        for (int load = 1; load <= 2; ++load) { // the second in place of the first's entries
            // A new capture for each load, so that exactly one list line is expected each time.
            TraceCapture trace;
            QVERIFY(!runTask(f.controller->getQueueList(load == 1 ? 0 : 4)));
            const auto &entries = f.controller->announcementList();
            QCOMPARE(entries.size(), 2 * f.controller->queueList().size());
            QStringList records;
            // The expected line is put together from entries written one at a time with the same
            // limit. This ties the list's own writer to the result of writing single records.
            for (const AnnouncementEntry &entry : entries)
                records << QString::fromStdString(
                    jsontext::compactText(entry.toJson(), size_t(maxTextCharacters)));
            const QStringList lines = trace.linesStartingWith(QStringLiteral("quelist map11-----"));
            QCOMPARE(lines.size(), 1);
            QCOMPARE(lines[0], QStringLiteral("quelist map11-----[") + records.join(u',') + u']');
        }
    }

    // A message that is not a text stays what it is, however long: the cycle reports such an entry.
    void aMessageThatIsNotATextIsNotCut()
    {
        TestHttpServer server;
        DisplayConfig config = testConfig(server.baseUrl());
        config.maxTextCharacters = 10;
        server.setJson(
            "/API/queue_list.php",
            R"([{"queue_token":["a","b","c","d"],"cab_id":7,"queue_id":"1","msg":["a","b","c","d"],)"
            R"("voice_status":"5"}])");
        ControllerFixture f(config);
        QVERIFY(!runTask(f.controller->getQueueList(0)));
        const QueueEntry &entry = f.controller->queueList().front();
        // The token is turned into its JSON text and cut to 10 characters, which leaves ["a","b","
        // with the last quote open. The message has a text form of 17 characters but stays an
        // array of four, and the short room number stays a number.
        QCOMPARE(QString::fromStdString(jsontext::compactText(entry)),
                 QStringLiteral("{\"queue_token\":\"[\\\"a\\\",\\\"b\\\",\\\"\",\"cab_id\":7,\"queue_id\":"
                                "\"1\",\"msg\":[\"a\",\"b\",\"c\",\"d\"],\"voice_status\":\"5\"}"));
    }

    void valuesKeepTheirJsonTypeAndMissingKeysAreNull()
    {
        TestHttpServer server;
        // No token and no message in the item: the entries must still have these keys, with null
        // as their value, just like the voice_status that was sent as null.
        server.setJson("/API/queue_list.php", R"([{"queue_id":17,"cab_id":7,"voice_status":null}])");
        ControllerFixture f(server.baseUrl());
        QVERIFY(!runTask(f.controller->getQueueList(0)));
        const auto &a = f.controller->announcementList();
        QCOMPARE(a.size(), size_t(2));
        QVERIFY(a[0]["queue_id"].is_number_integer());
        QCOMPARE(a[0]["queue_id"].get<int>(), 17);
        QVERIFY(a[1]["cab_id"].is_number_integer());
        QVERIFY(a[0]["msg"].is_null());
        QVERIFY(a[0]["queue_token"].is_null());
        QVERIFY(a[1]["voice_status"].is_null());
        QCOMPARE(QString::fromStdString(a[1]["isSpeak"].get<std::string>()), QStringLiteral("1"));
    }

    void emptyArrayLoadsAnEmptyList()
    {
        TestHttpServer server;
        server.setJson("/API/queue_list.php", kTwo);
        ControllerFixture f(server.baseUrl());
        // Two items are loaded first, so that the empty lists below show that an empty array
        // replaces the old content. An empty array counts as a successful load.
        QVERIFY(!runTask(f.controller->getQueueList(0)));
        server.setJson("/API/queue_list.php", "[]");
        QVERIFY(!runTask(f.controller->getQueueList(4)));
        QVERIFY(f.controller->queueList().empty());
        QVERIFY(f.controller->announcementList().empty());
        QVERIFY(f.controller->highlightFlags().isEmpty());
        QCOMPARE(f.controller->isListLoaded(), true);
    }

    void notifications_data()
    {
        QTest::addColumn<qint64>("cursor");
        QTest::addColumn<bool>("serverUp");
        QTest::addColumn<int>("expected");
        // Cursor 0 notifies more often than another cursor: two times more after a successful
        // load, one time more after a failed one. With another cursor a failed load is silent, so
        // listeners hear nothing of it.
        QTest::newRow("cursor 0, success") << qint64(0) << true << 4;
        QTest::newRow("cursor 6, success") << qint64(6) << true << 2;
        QTest::newRow("cursor 0, failed post") << qint64(0) << false << 1;
        QTest::newRow("cursor 6, failed post") << qint64(6) << false << 0;
    }
    void notifications()
    {
        QFETCH(qint64, cursor);
        QFETCH(bool, serverUp);
        QFETCH(int, expected);
        TestHttpServer server;
        server.setJson("/API/queue_list.php", kTwo);
        // With no server at the address the post itself fails. The task still ends without an
        // error, and a controller that has loaded nothing before stays marked as not loaded.
        ControllerFixture f(serverUp ? server.baseUrl() : unusedLocalBaseUrl());
        QSignalSpy notified(f.controller.get(), &Controller::changed);
        TraceCapture trace;
        QVERIFY(!runTask(f.controller->getQueueList(cursor)));
        QCOMPARE(notified.count(), expected);
        QCOMPARE(trace.lines().first(), QStringLiteral("called------") + QString::number(cursor));
        QCOMPARE(f.controller->isListLoaded(), serverUp);
    }

    // What a failed load leaves behind, after a first load of two items.
    void failures_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("queueLeft");
        // A body that cannot be parsed leaves the two old items in place, even where the text
        // begins with a complete item.
        QTest::newRow("HTML page") << "<html>Bad Gateway</html>" << 2;
        QTest::newRow("truncated") << "[{\"queue_id\":\"1\"},{\"q" << 2;
        // A body that parses does replace the list, as far as it can be read. An object instead of
        // an array leaves nothing, and an array is taken up to its first element that is not an
        // object, so the item with id 3 is not reached.
        QTest::newRow("not an array") << R"({"queue_id":"1"})" << 0;
        QTest::newRow("element not an object") << R"([{"queue_id":"1"},"x",{"queue_id":"3"}])" << 1;
    }
    void failures()
    {
        QFETCH(QString, body);
        QFETCH(int, queueLeft);
        TestHttpServer server;
        server.setJson("/API/queue_list.php", kTwo);
        ControllerFixture f(server.baseUrl());
        QVERIFY(!runTask(f.controller->getQueueList(0)));
        // One flag is set, so that a reset to all false would be noticed as well as a change of
        // length.
        f.controller->setHighlightFlagsForTest({false, true, false, false});
        server.setJson("/API/queue_list.php", body.toStdString(), 502);
        QSignalSpy notified(f.controller.get(), &Controller::changed);
        TraceCapture trace;
        QVERIFY(!runTask(f.controller->getQueueList(4)));
        QCOMPARE(int(f.controller->queueList().size()), queueLeft);
        // The entries follow the queue while the flags do not: after "not an array" there are 0
        // entries beside 4 flags. Code that walks both must not take their lengths as equal after
        // a failed load.
        QCOMPARE(int(f.controller->announcementList().size()), 2 * queueLeft);
        QCOMPARE(f.controller->highlightFlags(), (QList<bool>{false, true, false, false})); // untouched
        // Once a list has loaded, a later failure does not take this back, even when the queue is
        // now empty.
        QCOMPARE(f.controller->isListLoaded(), true);
        QCOMPARE(notified.count(), 0);
        QCOMPARE(trace.lines().size(), 3); // called, body, the failure
        QVERIFY(trace.linesStartingWith("quelist").isEmpty());
    }

    void overlappingLoadsTheLastReplyHandledDecides()
    {
        TestHttpServer server;
        TestHttpServer::Reply slow, fast;
        slow.body = R"([{"queue_id":"1"}])";
        slow.delay = std::chrono::milliseconds(600);
        fast.body = kTwo;
        server.setReplySequence("/API/queue_list.php", {slow, fast});
        ControllerFixture f(server.baseUrl());
        auto first = f.controller->getQueueList(0);
        // The server hands out its replies in the order in which requests arrive. Waiting for the
        // first request to be counted makes sure that it gets the slow reply and the second load
        // the fast one.
        QTRY_COMPARE(server.countTo("/API/queue_list.php"), size_t(1));
        auto second = f.controller->getQueueList(0);
        QCOMPARE(f.controller->queueLoadsInFlight(), 2);
        // The later load finishes first and shows its two items. The earlier one then ends about
        // 600 ms after its request and overwrites them with its single item, so the order of the
        // replies counts and not the order of the calls.
        QVERIFY(!runTask(std::move(second)));
        QCOMPARE(f.controller->queueList().size(), size_t(2));
        QVERIFY(!runTask(std::move(first)));
        QCOMPARE(f.controller->queueList().size(), size_t(1));
        QCOMPARE(f.controller->highlightFlags().size(), 2);
        QCOMPARE(f.controller->queueLoadsInFlight(), 0);
    }

    void acknowledgement_data()
    {
        QTest::addColumn<QString>("ids");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("reply");
        // Repeated ids go out as often as they are given, and the commas are percent-encoded as
        // %2C in the form body.
        QTest::newRow("two ids twice")
            << "12,12,13,13" << QByteArray("arr=12%2C12%2C13%2C13") << R"({"status":"ok"})";
        // An empty id list is still posted, with an empty value, and a reply that is a bare JSON
        // value is accepted and traced like an object.
        QTest::newRow("empty") << "" << QByteArray("arr=") << "true";
    }
    void acknowledgement()
    {
        QFETCH(QString, ids);
        QFETCH(QByteArray, body);
        QFETCH(QString, reply);
        TestHttpServer server;
        server.setJson("/API/update_list.php", reply.toStdString());
        ControllerFixture f(server.baseUrl());
        QSignalSpy notified(f.controller.get(), &Controller::changed);
        TraceCapture trace;
        QVERIFY(!runTask(f.controller->updateList(ids)));
        const auto requests = server.requestsTo("/API/update_list.php");
        QCOMPARE(requests.size(), size_t(1));
        QCOMPARE(QByteArray::fromStdString(requests[0].body), body);
        // The ids are traced as given, before the encoding, and the whole trace is compared, so an
        // additional line would fail the test.
        QCOMPARE(trace.lines(), (QStringList{"str----" + ids, "sssssbody----{arr: " + ids + "}",
                                             "update list----" + reply}));
        QCOMPARE(notified.count(), 0);
    }

    // The trace line of a loaded list is written by its own writer: the text of dump(), except that
    // reals are written as every console line writes them.
    void compactJson_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("text"); // empty: the same as dump()
        QTest::newRow("entry")
            << QByteArray(
                   "{\"queue_token\":\"A1\",\"cab_id\":7,\"queue_id\":null,\"msg\":\"x\",\"isSpeak\":\"0\"}")
            << QString();
        // Beside the characters that need an escape there are two that JSON allows as they are,
        // the delete character and the slash. The expected text is whatever dump() makes of them.
        QTest::newRow("escapes") << QByteArray("[\"q\\\"uote\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \\u007f /\"]")
                                 << QString();
        QTest::newRow("escapes among long runs")
            << QByteArray("[\"abcdefghijklmnop\\\"qrstuvwx\\\\yz0123456789\\u001fABCDEFGH\\nIJ\"]")
            << QString();
        QTest::newRow("unicode") << QStringLiteral("[\"الرقم A1 é 😀\"]").toUtf8() << QString();
        QTest::newRow("nested") << QByteArray("{\"a\":[1,-2,true,false,null,{\"b\\\"c\":[]}],\"\":{}}")
                                << QString();
        // The largest unsigned and the smallest signed 64-bit integers, which must be written
        // without passing through a floating-point value.
        QTest::newRow("integers") << QByteArray("[0,-0,18446744073709551615,-9223372036854775808,17]")
                                  << QString();
        // How a number was sent decides its form: 100000 is an integer and stays bare, while 1e5
        // is a real and gets ".0". Small and large reals change to an exponent at different
        // points: 1e-6 is written out as 0.000001, 1.5e-7 is not, and 1e21 becomes 1e+21.
        QTest::newRow("reals") << QByteArray("[5.0,2.5,-3e-7,1e300,0.1,1e-6,1e21,100000,1e5,1.5e-7,-0.0]")
                               << "[5.0,2.5,-3e-7,1e+300,0.1,0.000001,1e+21,100000,100000.0,1.5e-7,-0.0]";
        // This is 2^64, one more than an unsigned 64-bit integer holds, so it is parsed as a real.
        // It is written with the digits that identify the double, filled up with zeros.
        QTest::newRow("beyond 64 bits") << QByteArray("[18446744073709551616]") << "[18446744073709552000.0]";
    }
    void compactJson()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, text);
        const auto value = wire::parseJson(json.toStdString());
        // The text starts with a letter to show that the writer appends and keeps what is there.
        // The last comparison drops this letter to check that compactText gives the same JSON.
        std::string written = "x";
        jsontext::appendCompactJson(written, value);
        QCOMPARE(QString::fromStdString(written),
                 "x" + (text.isEmpty() ? QString::fromStdString(value.dump()) : text));
        QCOMPARE(QString::fromStdString(jsontext::compactText(value)),
                 QString::fromStdString(written).mid(1));
    }

    void failedAcknowledgementIsPrintedAndChangesNothing()
    {
        ControllerFixture f(unusedLocalBaseUrl());
        TraceCapture trace;
        QVERIFY(!runTask(f.controller->updateList(QStringLiteral("1,1"))));
        // The two lines before the request are printed as for a successful acknowledgement, and
        // the third reports the failure.
        QCOMPARE(trace.lines().size(), 3);
        QVERIFY(trace.lines()[2].contains(QStringLiteral("failed")));
    }

    // A queue of 100,000 items, with the console bounded as the display bounds it by default: the
    // loaded list's line (33 MB whole) and an announcement's highlight line (1.4 MB whole) are written
    // cut, with the count of the bytes left out, and no line is longer than maxTraceLineKiB.
    void aLongQueueWritesNoLineOverTheBound()
    {
        constexpr int items = 100000;
        std::string reply = "[";
        for (int i = 0; i < items; ++i) {
            if (i > 0)
                reply += ',';
            const std::string n = std::to_string(i);
            reply += "{\"queue_token\":\"A" + n + "\",\"cab_id\":\"r1\",\"queue_id\":\"" + n +
                     "\",\"msg\":\"Token A" + n + ", room one\",\"voice_status\":\"5\"}";
        }
        reply += ']';
        TestHttpServer server;
        server.setJson("/API/queue_list.php", reply);
        ControllerFixture f(server.baseUrl());
        const DisplayConfig defaults;
        const qsizetype bound = qsizetype(defaults.maxTraceLineKiB) * 1024;
        QCOMPARE(bound, qsizetype(65536));
        // The limits are shared by the whole process. They are put back before the first check on
        // the results, because a failing QVERIFY leaves the function at once and would carry these
        // limits into later tests. For the same reason both errors are kept and looked at
        // afterwards.
        const trace::Limits before = trace::limits();
        trace::setLimits({defaults.consoleTrace, bound});
        TraceCapture trace;
        const std::optional<std::string> loadError = runTask(f.controller->getQueueList(0), 60000);
        // The sequence asks for the controller through this function, which holds the fixture by
        // reference. The fixture is declared earlier and so outlives the sequence.
        SpeechSequence speech([&f] { return f.controller.get(); });
        speech.setEngine(std::make_unique<FakeSpeechEngine>());
        const std::optional<std::string> speechError = runTask(
            speech.speak(QStringLiteral("Token A0"), QStringLiteral("speak"), 0, QStringLiteral("0")));
        trace::setLimits(before);
        QVERIFY(!loadError);
        QVERIFY(!speechError);
        QCOMPARE(f.controller->announcementList().size(), size_t(2 * items));

        qsizetype longest = 0;
        // The bound is in bytes, so each line is measured in UTF-8 and not in QString characters.
        for (const QString &line : trace.lines())
            longest = std::max(longest, line.toUtf8().size());
        QVERIFY2(longest <= bound, qPrintable(QString::number(longest)));
        // The cut lines: their start as it was, and the count of what was left out.
        const QString whole =
            QStringLiteral("quelist map11-----[") + announcementTexts(*f.controller).join(u',') + u']';
        const QStringList list = trace.linesStartingWith(QStringLiteral("quelist map11-----["));
        QCOMPARE(list.size(), 1);
        const QRegularExpression note(QStringLiteral(" \\[\\.\\.\\. (\\d+) bytes left out\\]$"));
        const QRegularExpressionMatch listNote = note.match(list[0]);
        QVERIFY2(listNote.hasMatch(), qPrintable(list[0].right(80)));
        // The list and the note are plain ASCII here, so characters and bytes count the same. That
        // lets a length in bytes be reduced by the length of the match and then be used to cut a
        // QString.
        const qsizetype kept = list[0].toUtf8().size() - listNote.capturedLength(0);
        QVERIFY(whole.startsWith(list[0].left(kept)));
        QCOMPARE(listNote.captured(1).toLongLong(), whole.toUtf8().size() - kept);
        // The cut must not waste room. The note for some 33 million bytes takes about 30
        // characters, so at most 64 bytes below the bound leaves space for it and little more.
        QVERIFY(kept > bound - 64);
        // Two entries per item make 200000 flags, and "false, " takes 7 bytes, which gives the 1.4
        // MB. The first flag is true because entry 0 is the one being spoken.
        const QStringList flags = trace.linesStartingWith(QStringLiteral("zdsd----[true, false, false"));
        QCOMPARE(flags.size(), 1);
        QVERIFY2(note.match(flags[0]).hasMatch(), qPrintable(flags[0].right(80)));
    }
};

// This main creates a QCoreApplication, so the tests have an event loop for the network but no
// GUI: nothing here may need a window. The .moc include after it is required because a class with
// Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestQueue)
#include "test_queue.moc"
