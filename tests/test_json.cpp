// The JSON reader of the replies: what it accepts, what it refuses, and the values it gives
// (key order, repeated keys, the integer/real distinction and the text form of numbers); its
// nesting limit, in the reader and in each of the three loads against a real local server.
#include "controller/jsonparse.h"
#include "controller/jsonreader.h"
#include "controller/jsontext.h"
#include "controller/wire.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QSignalSpy>
#include <QTest>

namespace {
// levels arrays or objects, one inside the other, around a number.
std::string nested(int levels, bool objects)
{
    std::string text;
    // An object level costs six bytes, five for the opening with its key and one for the closing
    // brace, plus one byte for the number: nested(2, true) is 13 bytes. Arrays need two bytes per
    // level, so the same sum is more than enough for them.
    text.reserve(size_t(levels) * 6 + 1);
    for (int i = 0; i < levels; ++i)
        text += objects ? "{\"a\":" : "[";
    // The number is not a level itself, so nested(512, false) holds exactly 512 containers and
    // sits on the reader's limit.
    text += '1';
    for (int i = 0; i < levels; ++i)
        text += objects ? '}' : ']';
    return text;
}

// Only the opening brackets, as a reply cut short would send them.
std::string opened(int levels)
{
    // Parentheses select the constructor that takes a count and a character; braces would prefer
    // the list of characters.
    return std::string(size_t(levels), '[');
}

// One record, with its numbers written as texts: token_row comes as "5" and the load test expects
// the integer 5 from it. The two raw literals join into one text.
const char *kSettings = R"([{"token_row":"5","show_token":"1","font_size":"28","speech_rate":"0.5",)"
                        R"("adv_volume":"0.8","BranchName":"Main Street"}])";
// A single queue record. The load tests count on that: one entry in the queue list and two in the
// announcement list.
const char *kQueue =
    R"([{"queue_token":"A1","cab_id":"r1","queue_id":"12","msg":"Token A1","voice_status":"0"}])";
// The full wording of the refusal. It is compared whole, both with the failure's what() and with
// the trace line of a failed load, so a change to the reader's wording or limit must be made here
// too.
const QString kTooDeep =
    QStringLiteral("the reply is refused: it is nested deeper than 512 levels of arrays and objects");

// The parsed value's compact text, or "refused" when the reader refuses the text.
QString parsedOnce(std::string_view json, size_t readable)
{
    // readable counts from the first byte of the text, so it includes the text itself and not just
    // the room behind it; parsed() passes 0 when there is no such room.
    try {
        const nlohmann::ordered_json value = wire::parseJson(json, readable);
        std::string text;
        jsontext::appendCompactJson(text, value);
        return QString::fromStdString(text);
    } catch (const wire::Failure &) {
        // The word cannot be mistaken for a value, since a bare word is not JSON and a text would
        // carry its quotes. Exceptions of other types are not caught, so they never pass as a
        // refusal.
        return QStringLiteral("refused");
    }
}

// The value of a text, or "refused". The reader reads a padded copy of a text, or the text where it
// stands when there is room after it (a reply body as it came): both readings must be the same,
// whatever the bytes after the text are (here bytes that would change the reading if they were
// taken for part of it: digits, a closing quote and brackets).
QString parsed(const QByteArray &json)
{
    // The temporary string lives until the call returns, which is long enough for the view that
    // parsedOnce() takes of it.
    const QString copied = parsedOnce(json.toStdString(), 0);
    // Each filler tempts the reader to run on in its own way: "9" would lengthen a number such as
    // 42, the quote and brackets would close a text or array left open, and the comma would seem
    // to continue a list.
    for (const char *after : {"9", "\"]}", " ,1"}) {
        std::string room = json.toStdString();
        // At least 80 bytes follow the text: the one-byte filler gives exactly 80, the three-byte
        // ones 81.
        while (room.size() < size_t(json.size()) + 80)
            room += after;
        // The view ends where the JSON ends, while the last argument gives the whole buffer. The
        // two sizes together tell the reader what it may touch and what it may take as JSON.
        const QString inPlace = parsedOnce(std::string_view(room.data(), size_t(json.size())), room.size());
        // A difference comes back as a sentence that matches no expected value, so the QCOMPARE of
        // the calling test fails and prints both readings. The two-argument arg() fills both
        // places in one pass, so a "%2" inside a reading is left alone.
        if (inPlace != copied)
            return QStringLiteral("read where it stands as %1, in a copy as %2").arg(inPlace, copied);
    }
    return copied;
}
} // namespace

// Qt Test runs the private slots as tests. A slot with a partner named with _data runs once for
// each row the partner adds, and QFETCH finds a column by its name and exact type, so both sides
// must agree on the two. The reader tests go through parsed(), which checks two ways of reading;
// others call wire::parseJson() directly and look at the value itself.
class TestJson : public QObject
{
    Q_OBJECT
private slots:
    // A key given twice keeps its first place and takes its last value.
    void repeatedKeys_data()
    {
        QTest::addColumn<QByteArray>("json");
        // A plain literal streamed into a row is stored as a QString, which suits this column. The
        // QByteArray column needs its type spelled out in each row.
        QTest::addColumn<QString>("value");
        QTest::newRow("twice") << QByteArray(R"({"a":1,"a":2})") << R"({"a":2})";
        // "a" stays in front of "b" although its last value, 3, comes after it in the text.
        QTest::newRow("first place, last value")
            << QByteArray(R"({"a":1,"b":2,"a":3})") << R"({"a":3,"b":2})";
        // The later value replaces the earlier one whole; the array is neither kept nor merged
        // with the text.
        QTest::newRow("another type")
            << QByteArray(R"({"a":[1],"b":null,"a":"x"})") << R"({"a":"x","b":null})";
        // The rule holds at inner levels too: x loses its number and takes the object.
        QTest::newRow("nested") << QByteArray(R"([{"k":{"x":1,"x":{"y":2}}}])") << R"([{"k":{"x":{"y":2}}}])";
        QTest::newRow("three times") << QByteArray(R"({"q":"1","r":"2","q":"3","q":"4"})")
                                     << R"({"q":"4","r":"2"})";
    }
    void repeatedKeys()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, value);
        QCOMPARE(parsed(json), value);
    }

    void repeatedKeyInALargeObject()
    {
        // A thousand different keys, k0 to k999, each with its own number as value. The comma that
        // the loop leaves at the end leads on to the repeated keys.
        std::string json = "{";
        for (int i = 0; i < 1000; ++i)
            json += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        // Two repeats and one new key: k5 lies near the front, k999 is the last key so far, and
        // "new" must end up behind them all.
        json += "\"k5\":\"x\",\"k999\":null,\"new\":true}";
        const nlohmann::ordered_json value = wire::parseJson(json);
        // The 1000 keys of the loop and "new"; the two repeats add nothing.
        QCOMPARE(value.size(), size_t(1001));
        auto it = value.begin();
        // Five steps from k0 lead to k5, which shows that the repeat left the key in its place.
        std::advance(it, 5);
        QCOMPARE(it.key(), std::string("k5"));
        QVERIFY(it.value() == nlohmann::ordered_json("x"));
        // The last element is "new", so the repeated k999 was not moved or added at the end.
        QVERIFY(value.back() == nlohmann::ordered_json(true));
        // Indexing a const value requires the key to exist, since it cannot insert one. The
        // neighbour k998 is checked next to show that the change hit just the repeated key.
        QVERIFY(value["k999"].is_null());
        QVERIFY(value["k998"] == nlohmann::ordered_json(998));
    }

    void keyOrderIsKept()
    {
        // The keys are in neither alphabetical nor reverse order, and the last one is the empty
        // key. The text is already compact, so the input serves as its own expected output.
        const QByteArray json = "{\"z\":1,\"a\":2,\"m\":{\"y\":true,\"b\":false},\"\":null}";
        QCOMPARE(parsed(json), QString::fromLatin1(json));
    }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("white space only") << QByteArray(" \n\t");
        QTest::newRow("invalid UTF-8 in a text") << QByteArray("[\"a\xff\"]");
        // The array is complete before the bad byte, so the refusal shows that what follows the
        // value is checked as well.
        QTest::newRow("invalid UTF-8 outside a text") << QByteArray("[1]\xff");
        // 0xd8 opens a two-byte sequence, but the closing quote follows where the second byte
        // belongs.
        QTest::newRow("truncated UTF-8") << QByteArray("[\"\xd8\"]");
        // These two bytes would spell "/", which fits in one byte; UTF-8 allows only the shortest
        // form.
        QTest::newRow("overlong UTF-8") << QByteArray("[\"\xc0\xaf\"]");
        // The three bytes would encode U+D800, a surrogate, which has no place in UTF-8.
        QTest::newRow("UTF-8 surrogate") << QByteArray("[\"\xed\xa0\x80\"]");
        QTest::newRow("trailing comma in an array") << QByteArray("[1,2,]");
        QTest::newRow("trailing comma in an object") << QByteArray(R"({"a":1,})");
        QTest::newRow("comma alone") << QByteArray("[,]");
        QTest::newRow("line comment") << QByteArray("[1]// note");
        QTest::newRow("block comment") << QByteArray("/* note */[1]");
        QTest::newRow("comment inside") << QByteArray("[1,/* two */2]");
        QTest::newRow("lone high surrogate") << QByteArray(R"(["\ud800"])");
        QTest::newRow("lone low surrogate") << QByteArray(R"(["\udc00"])");
        QTest::newRow("high surrogate and a letter") << QByteArray(R"(["\ud800\u0041"])");
        QTest::newRow("two high surrogates") << QByteArray(R"(["\ud800\ud800"])");
        QTest::newRow("unescaped control character") << QByteArray("[\"a\x01\"]");
        QTest::newRow("unescaped new line") << QByteArray("[\"a\nb\"]");
        // The raw literal keeps \x41 as four characters for the reader, and JSON knows no \x
        // escape.
        QTest::newRow("unknown escape") << QByteArray(R"(["\x41"])");
        QTest::newRow("short unicode escape") << QByteArray(R"(["\u12"])");
        QTest::newRow("single quotes") << QByteArray("['a']");
        QTest::newRow("bare word") << QByteArray("[abc]");
        QTest::newRow("NaN") << QByteArray("[NaN]");
        QTest::newRow("Infinity") << QByteArray("[Infinity]");
        QTest::newRow("leading zero") << QByteArray("[01]");
        QTest::newRow("leading plus") << QByteArray("[+1]");
        QTest::newRow("point without digits") << QByteArray("[1.]");
        QTest::newRow("point first") << QByteArray("[.5]");
        QTest::newRow("exponent without digits") << QByteArray("[1e]");
        QTest::newRow("hexadecimal") << QByteArray("[0x10]");
        // The largest double is about 1.8e308, so this has no finite value and is refused. The
        // opposite case, 1e-400, is accepted as zero in numbers_data().
        QTest::newRow("real out of range") << QByteArray("[1e400]");
        QTest::newRow("negative real out of range") << QByteArray("[-1e400]");
        QTest::newRow("missing comma") << QByteArray("[1 2]");
        QTest::newRow("missing colon") << QByteArray(R"({"a" 1})");
        QTest::newRow("number as key") << QByteArray("{1:2}");
        // The one bracket closes the inner array, and the outer one stays open.
        QTest::newRow("unclosed array") << QByteArray("[1,[2]");
        QTest::newRow("unclosed object") << QByteArray(R"({"a":{})");
        // The second filler of parsed() begins with the very quote and bracket that are missing
        // here, so a reader that ran past the end would accept this text in place.
        QTest::newRow("unclosed text") << QByteArray("[\"abc");
        QTest::newRow("wrong closing bracket") << QByteArray("[1}");
        QTest::newRow("extra closing bracket") << QByteArray("[1]]");
        QTest::newRow("second value") << QByteArray("[1] [2]");
        // The rows from here to "bad escape at the top" have a text, number or literal as the
        // whole value instead of a container, where no closing bracket marks the end.
        QTest::newRow("trailing word") << QByteArray("true x");
        QTest::newRow("second number at the top") << QByteArray("1 2");
        QTest::newRow("number and a bracket at the top") << QByteArray("1]");
        QTest::newRow("text and a word at the top") << QByteArray("\"a\" b");
        QTest::newRow("null and a word at the top") << QByteArray("null x");
        QTest::newRow("literal with a tail at the top") << QByteArray("nullx");
        QTest::newRow("bad escape at the top") << QByteArray("\"\\q\"");
        QTest::newRow("truncated literal") << QByteArray("[tru]");
        QTest::newRow("literal with a tail") << QByteArray("[nulls]");
        QTest::newRow("capital literal") << QByteArray("[True]");
        // JSON counts space, tab, line feed and carriage return as white space, and nothing else.
        QTest::newRow("form feed as white space") << QByteArray("\f[1]");
        // The mark is accepted as the very first bytes, as a row of accepted_data() shows, but not
        // after a space.
        QTest::newRow("byte order mark after white space") << QByteArray(" \xef\xbb\xbf[1]");
    }
    void refused()
    {
        QFETCH(QByteArray, json);
        // Since parsed() compares its readings, this also demands that the text is refused with
        // each of the fillers behind it.
        QCOMPARE(parsed(json), QStringLiteral("refused"));
    }

    void accepted_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("value");
        // Uses all four white space characters, around the value and between its parts; the
        // compact text keeps none of them.
        QTest::newRow("white space around")
            << QByteArray(" \r\n\t[ 1 , {\"a\" : 2 } ]\n ") << R"([1,{"a":2}])";
        QTest::newRow("text at the top") << QByteArray(R"("ok")") << R"("ok")";
        QTest::newRow("true at the top") << QByteArray("true") << "true";
        QTest::newRow("null at the top") << QByteArray(" null ") << "null";
        QTest::newRow("number at the top") << QByteArray("42") << "42";
        // The exponent makes this a real although its value is whole: -4.5e1 is -45, written with
        // ".0" so that it reads back as a real.
        QTest::newRow("spaced number at the top") << QByteArray(" -4.5e1\r\n") << "-45.0";
        QTest::newRow("false at the top") << QByteArray("\tfalse\n") << "false";
        QTest::newRow("spaced text at the top") << QByteArray(" \"a b\" ") << "\"a b\"";
        QTest::newRow("empty containers") << QByteArray(R"([[],{},[{}]])") << R"([[],{},[{}]])";
        // Each short escape JSON has. The escaped slash comes back as a plain "/", the others are
        // written escaped again.
        QTest::newRow("escapes") << QByteArray("[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]")
                                 << "[\"\\\"\\\\/\\b\\f\\n\\r\\t\"]";
        QTest::newRow("unicode escapes")
            << QByteArray(R"(["\u0041\u00e9\u0627"])") << QStringLiteral("[\"Aéا\"]");
        // The pair joins into one character: 0x10000 + (0xd83d - 0xd800) * 0x400 + (0xde00 -
        // 0xdc00) = 0x1f600.
        QTest::newRow("surrogate pair") << QByteArray(R"(["\ud83d\ude00"])") << QStringLiteral("[\"😀\"]");
        // A NUL does not end the text: the letter behind it survives, and the NUL is written as an
        // escape again.
        QTest::newRow("escaped NUL") << QByteArray(R"(["a\u0000b"])") << R"(["a\u0000b"])";
        QTest::newRow("raw UTF-8") << QStringLiteral("[\"الرقم A1\"]").toUtf8()
                                   << QStringLiteral("[\"الرقم A1\"]");
        // JSON demands escapes for the control characters below 0x20; DEL is 0x7f and passes as it
        // is, in both directions.
        QTest::newRow("DEL unescaped") << QByteArray("[\"\x7f\"]") << QStringLiteral("[\"\x7f\"]");
        // The mark is skipped and leaves no trace in the value.
        QTest::newRow("byte order mark at the start") << QByteArray("\xef\xbb\xbf[1]") << "[1]";
    }
    void accepted()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, value);
        QCOMPARE(parsed(json), value);
    }

    void nestingLimit_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("outcome"); // "taken", "too deep" or "not JSON"
        // The limit is inclusive: 512 levels are taken and 513 are refused, for arrays and objects
        // alike.
        QTest::newRow("512 arrays") << QByteArray::fromStdString(nested(512, false)) << "taken";
        QTest::newRow("513 arrays") << QByteArray::fromStdString(nested(513, false)) << "too deep";
        QTest::newRow("512 objects") << QByteArray::fromStdString(nested(512, true)) << "taken";
        QTest::newRow("513 objects") << QByteArray::fromStdString(nested(513, true)) << "too deep";
        QTest::newRow("100,000 arrays") << QByteArray::fromStdString(nested(100000, false)) << "too deep";
        QTest::newRow("100,000 objects") << QByteArray::fromStdString(nested(100000, true)) << "too deep";
        std::string mixed;
        // Each round opens an array and an object, so 50,000 rounds make 100,000 levels. The
        // closing loop writes "}]", the mirror image of "[{".
        for (int i = 0; i < 50000; ++i)
            mixed += "[{\"k\":";
        mixed += "null";
        for (int i = 0; i < 50000; ++i)
            mixed += "}]";
        QTest::newRow("100,000 mixed") << QByteArray::fromStdString(mixed) << "too deep";
        // Although this passes 512 levels as well, the expected report is that of a text that is
        // not JSON: a reply cut short is named as such, not as too deep.
        QTest::newRow("100,000 opened, never closed")
            << QByteArray::fromStdString(opened(100000)) << "not JSON";
        std::string deepFault = nested(600, false);
        // Indexes 0 to 599 are the opening brackets, so index 600 is the number. The double comma
        // thus stands at level 600, long after the limit was crossed, and the limit is what gets
        // reported.
        deepFault.replace(600, 1, "1,,");
        QTest::newRow("a fault beyond the limit") << QByteArray::fromStdString(deepFault) << "too deep";
        std::string shallowFault = nested(600, false);
        // Here the double comma follows the first bracket, at level 1, so the fault is met before
        // the nesting grows.
        shallowFault.replace(0, 1, "[1,,");
        QTest::newRow("a fault before the limit") << QByteArray::fromStdString(shallowFault) << "not JSON";
    }
    void nestingLimit()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, outcome);
        try {
            const nlohmann::ordered_json value = wire::parseJson(json.toStdString());
            // Reaching this line means that the reader took the text; a row that expects a refusal
            // fails here.
            QCOMPARE(QStringLiteral("taken"), outcome);
            // The inputs are compact already, so writing must give back the same bytes, from this
            // program's writer and from the library's dump().
            QCOMPARE(QByteArray::fromStdString(jsontext::compactText(value)), json);
            QCOMPARE(QByteArray::fromStdString(value.dump()), json);
            // Copying, comparing and, at the end of the block, destroying the value must also cope
            // with the full 512 levels.
            const nlohmann::ordered_json copy = value;
            QVERIFY(copy == value);
        } catch (const wire::Failure &failure) {
            const QString text = QString::fromUtf8(failure.what());
            // The limit has one fixed message, while the other refusals add details in brackets,
            // so just their beginning is compared. A row that expects "taken" fails in the second
            // branch, whatever the message says.
            if (outcome == u"too deep")
                QCOMPARE(text, kTooDeep);
            else
                QVERIFY2(outcome == u"not JSON" && text.startsWith(u"the reply is not JSON ("),
                         failure.what());
        }
    }

    // A reply nested 100,000 levels deep fails its load with one line that names the limit, the
    // model keeps what it had, and the next load works.
    void deepReplyFailsItsLoadOnly_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("objects");
        // Three paths with two kinds of nesting give six rows. addRow() takes a printf format,
        // hence the %s.
        for (const char *path : {"/API/initialize.php", "/API/queue_list.php", "/API/update_list.php"}) {
            QTest::addRow("%s, arrays", path) << QString::fromLatin1(path) << false;
            QTest::addRow("%s, objects", path) << QString::fromLatin1(path) << true;
        }
    }
    void deepReplyFailsItsLoadOnly()
    {
        QFETCH(QString, path);
        QFETCH(bool, objects);
        // The server is declared before the fixture that connects to it and so is destroyed after
        // it.
        TestHttpServer server;
        server.setJson("/API/initialize.php", kSettings);
        server.setJson("/API/queue_list.php", kQueue);
        server.setJson("/API/update_list.php", R"({"status":"ok"})");
        ControllerFixture f(server.baseUrl());
        // Two good loads first, so that the model holds something the failed load could damage.
        QVERIFY(!runTask(f.controller->getSettings()));
        QVERIFY(!runTask(f.controller->getQueueList(0)));
        QCOMPARE(f.controller->isLoading(), false);

        // Replaces the reply of the path under test; the other two paths keep their good ones.
        server.setJson(path.toStdString(), nested(100000, objects));
        // The spy and the trace start after the good loads, so they record nothing but the load
        // that fails.
        QSignalSpy notified(f.controller.get(), &Controller::changed);
        TraceCapture trace;
        // The expected result of runTask() is the same as for a load that works, so it cannot show
        // the failure; the trace lines checked below do.
        if (path.endsWith(u"initialize.php"))
            QVERIFY(!runTask(f.controller->getSettings()));
        else if (path.endsWith(u"queue_list.php"))
            QVERIFY(!runTask(f.controller->getQueueList(2)));
        else
            QVERIFY(!runTask(f.controller->updateList(QStringLiteral("12,12"))));
        // Exactly one line mentions the limit, and it is the whole message. The next check adds
        // that nothing is traced after it.
        QCOMPARE(trace.lines().filter(QStringLiteral("512")), QStringList{kTooDeep});
        QCOMPARE(trace.lines().last(), kTooDeep);
        // The settings and the queue were requested once in the preparation and once now, the
        // update just now. A higher count would mean that the failed load was tried again.
        QCOMPARE(server.countTo(path.toStdString()), size_t(path.endsWith(u"update_list.php") ? 1 : 2));
        // Nothing taken: the settings, the list and their notifications stay as they were.
        const Controller &m = *f.controller;
        QCOMPARE(m.tokenRow(), std::optional<qint64>(5));
        QCOMPARE(m.settingsList().size(), size_t(1));
        QCOMPARE(m.queueList().size(), size_t(1));
        // The one queue record accounts for two announcements.
        QCOMPARE(m.announcementList().size(), size_t(2));
        QCOMPARE(notified.count(), path.endsWith(u"initialize.php") ? 1 : 0); // the load's start only

        // Later loads work.
        server.setJson("/API/initialize.php", kSettings);
        // Two records in place of the earlier one: the list must then have two entries, not three,
        // because a load replaces what was there.
        server.setJson("/API/queue_list.php", R"([{"queue_id":"7"},{"queue_id":"8"}])");
        server.setJson("/API/update_list.php", R"({"status":"ok"})");
        // Without this the counts below would include lines of the failed load.
        trace.clear();
        QVERIFY(!runTask(f.controller->getSettings()));
        QVERIFY(!runTask(f.controller->getQueueList(0)));
        QVERIFY(!runTask(f.controller->updateList(QStringLiteral("7,7"))));
        QCOMPARE(m.isLoading(), false);
        QCOMPARE(m.queueList().size(), size_t(2));
        QCOMPARE(trace.linesStartingWith(QStringLiteral("isloadun-----")).size(), 1);
        QCOMPARE(trace.linesStartingWith(QStringLiteral("quelist map11-----")).size(), 1);
        // The trace line is the prefix followed directly by the compact text of the reply.
        QCOMPARE(trace.linesStartingWith(QStringLiteral("update list----")),
                 QStringList{QStringLiteral(R"(update list----{"status":"ok"})")});
    }

    // Replies nested up to the limit go through every step: the trace lines, the model, a reload
    // that replaces (and so destroys) them.
    void replyAtTheLimitIsTaken()
    {
        TestHttpServer server;
        // 510 levels, because the record and the array around it add two more and bring the whole
        // reply to 512.
        const std::string deepMsg = nested(510, false);
        server.setJson("/API/queue_list.php", R"([{"queue_id":"1","msg":)" + deepMsg + "}]");
        // This reply has no wrapping, so it uses all 512 levels itself.
        server.setJson("/API/update_list.php", nested(512, true));
        ControllerFixture f(server.baseUrl());
        TraceCapture trace;
        QVERIFY(!runTask(f.controller->getQueueList(0)));
        QVERIFY(!runTask(f.controller->updateList(QStringLiteral("1"))));
        QCOMPARE(f.controller->announcementList().size(), size_t(2));
        const QStringList lists = trace.linesStartingWith(QStringLiteral("quelist map11-----"));
        QCOMPARE(lists.size(), 1);
        // In the reply msg is the last key, so the comma behind it belongs to the announcement
        // record, where voice_status follows. It also proves that the deep value is written to its
        // end.
        QVERIFY(lists[0].contains(QString::fromStdString(R"("msg":)" + deepMsg + ",")));
        QCOMPARE(trace.linesStartingWith(QStringLiteral("update list----")),
                 QStringList{QStringLiteral("update list----") + QString::fromStdString(nested(512, true))});
        // An empty array is a valid reply and empties the list; the 512-level value goes with it.
        server.setJson("/API/queue_list.php", "[]");
        QVERIFY(!runTask(f.controller->getQueueList(2)));
        QVERIFY(f.controller->queueList().empty());
    }

    // Replies with charset utf-8 are read as strict UTF-8 before the JSON reader sees them.
    void strictUtf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ASCII") << QByteArray("[\"plain text, long enough for a few words\"]") << true;
        QTest::newRow("two, three and four bytes")
            << QByteArray("\xc3\xa9 \xd8\xa7 \xe2\x82\xac \xf0\x9f\x98\x80") << true;
        // The bytes encode U+10FFFF. The row "above U+10FFFF" below uses the next value, U+110000,
        // which must fail.
        QTest::newRow("last code point") << QByteArray("\xf4\x8f\xbf\xbf") << true;
        // U+D7FF, and in the next row U+E000: the two neighbours of the surrogate range, which a
        // check that is off by one would reject.
        QTest::newRow("last before surrogates") << QByteArray("\xed\x9f\xbf") << true;
        QTest::newRow("first after surrogates") << QByteArray("\xee\x80\x80") << true;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("lone continuation byte") << QByteArray("abc\x80") << false;
        QTest::newRow("lead byte at the end") << QByteArray("abc\xc3") << false;
        // The third byte is a space instead of a continuation byte.
        QTest::newRow("three-byte sequence cut short") << QByteArray("\xe2\x82 ") << false;
        // The three overlong rows each encode the highest value that fits in one byte less: U+007F
        // in two bytes, U+07FF in three and U+FFFF in four.
        QTest::newRow("overlong two bytes") << QByteArray("\xc1\xbf") << false;
        QTest::newRow("overlong three bytes") << QByteArray("\xe0\x9f\xbf") << false;
        QTest::newRow("overlong four bytes") << QByteArray("\xf0\x8f\xbf\xbf") << false;
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
        QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << false;
        QTest::newRow("byte 0xff") << QByteArray("\xff") << false;
        // 0xfc is the Latin-1 code of a letter and can never occur in UTF-8. The hexadecimal
        // escape ends there because "r" is not a hexadecimal digit.
        QTest::newRow("Latin-1 text") << QByteArray("Z\xfcrich") << false;
        // The fault lies behind 1000 plain bytes: 0xc3 announces a second byte, but 0x28 is an
        // opening parenthesis. More plain text follows, so the end of the input does not give it
        // away.
        QTest::newRow("fault after a long ASCII run")
            << QByteArray(1000, 'a') + QByteArray("\xc3\x28") + QByteArray(100, 'b') << false;
    }
    void strictUtf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(wire::isValidUtf8(bytes.constData(), size_t(bytes.size())), valid);
        // With the charset named, decodeBody() must agree with isValidUtf8(): valid bytes come
        // back unchanged, invalid ones raise a failure.
        bool decoded = true;
        try {
            QCOMPARE(wire::decodeBody(bytes, "application/json; charset=utf-8"), bytes.toStdString());
        } catch (const wire::Failure &) {
            decoded = false;
        }
        QCOMPARE(decoded, valid);
        // Without a charset, bytes that are not UTF-8 are read as Latin-1, one character per byte.
        QCOMPARE(QString::fromStdString(wire::decodeBody(bytes, "application/json")),
                 valid ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes));
    }

    // The one reader of record keys: a key that a record lacks reads as null, a text as itself, and
    // the text form of anything else is its compact JSON text.
    void recordReader_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("found");
        QTest::addColumn<bool>("isText");
        QTest::addColumn<QString>("textForm");
        // One record with a value of several kinds, shared by most of the rows. It has no
        // BranchName, which serves as the missing key.
        const QByteArray entry =
            R"({"queue_token":"A1","cab_id":7,"queue_id":null,"msg":"الرقم","voice_status":1e-7,)"
            R"("extra":[1.5,{"b":true}]})";
        QTest::newRow("text") << entry << "queue_token" << true << true << "A1";
        QTest::newRow("raw UTF-8 text") << entry << "msg" << true << true << QStringLiteral("الرقم");
        QTest::newRow("integer") << entry << "cab_id" << true << false << "7";
        // A key that holds null and a key that is absent have the same text form; the found column
        // tells them apart.
        QTest::newRow("null") << entry << "queue_id" << true << false << "null";
        // The compact text writes the exponent without a leading zero, as 1e-7.
        QTest::newRow("real") << entry << "voice_status" << true << false << "1e-7";
        QTest::newRow("array") << entry << "extra" << true << false << R"([1.5,{"b":true}])";
        QTest::newRow("missing") << entry << "BranchName" << false << false << "null";
        QTest::newRow("case matters") << entry << "Msg" << false << false << "null";
        // The name occurs as an element of an array, which is not a key, so nothing is found and
        // nothing is thrown.
        QTest::newRow("record not an object")
            << QByteArray(R"(["queue_token"])") << "queue_token" << false << false << "null";
        // The number stays a real, so its text form is "28.0" and not "28".
        QTest::newRow("whole real") << QByteArray(R"({"font_size":28.0})") << "font_size" << true << false
                                    << "28.0";
    }
    void recordReader()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, key);
        QFETCH(bool, found);
        QFETCH(bool, isText);
        QFETCH(QString, textForm);
        const nlohmann::ordered_json value = wire::parseJson(record.toStdString());
        const std::string name = key.toStdString();
        QCOMPARE(jsonreader::find(value, name) != nullptr, found);
        // The order of the two conditions matters: indexing a const value with a key it lacks is
        // not allowed, and with a text on an array it throws, so value[name] is evaluated just for
        // keys that were found.
        QCOMPARE(jsonreader::value(value, name).is_null(), !found || value[name].is_null());
        QCOMPARE(jsonreader::text(value, name) != nullptr, isText);
        QCOMPARE(jsonreader::textForm(value, name), textForm);
        // text() gives a null pointer for values that are not texts, so it may be followed only
        // when isText holds.
        if (isText)
            QCOMPARE(QString::fromStdString(*jsonreader::text(value, name)), textForm);
    }

    // An announcement entry reads each of its six keys as its own record of them does.
    void announcementViewReadsAsItsRecord()
    {
        // The keys stand in another order than the announcement's, with an extra one among them,
        // and the values are of several kinds, so the view has to pick and order them itself.
        const QueueEntry entry = wire::parseJson(
            R"({"extra":1,"msg":"hi","queue_id":17,"cab_id":"r1","queue_token":null,"voice_status":2.5e-9})");
        for (const char *isSpeak : {"0", "1"}) {
            const AnnouncementEntry view(entry, isSpeak);
            const nlohmann::ordered_json record = view.toJson();
            // Five keys come from the entry and isSpeak from the constructor's argument; "extra"
            // is not carried over.
            QCOMPARE(record.size(), size_t(6));
            for (const std::string_view key : AnnouncementEntry::keys) {
                QVERIFY(view[key] == record[std::string(key)]);
                QCOMPARE(jsonreader::textForm(view, key), jsonreader::textForm(record, key));
                QCOMPARE(jsonreader::text(view, key) != nullptr, jsonreader::text(record, key) != nullptr);
            }
            QCOMPARE(QString::fromStdString(*jsonreader::text(view, "isSpeak")),
                     QString::fromLatin1(isSpeak));
            QVERIFY(jsonreader::value(view, "extra").is_null()); // not one of the six
            // The writer takes the view directly and must give the text of the record. The literal
            // below fixes the order of the keys, which is the announcement's and not that of the
            // entry.
            QCOMPARE(jsontext::compactText(view), jsontext::compactText(record));
            QCOMPARE(QString::fromStdString(jsontext::compactText(view)),
                     QStringLiteral(R"({"queue_token":null,"cab_id":"r1","queue_id":17,"msg":"hi",)"
                                    "\"voice_status\":2.5e-9,\"isSpeak\":\"") +
                         QLatin1String(isSpeak) + QStringLiteral("\"}"));
        }
    }

    // The texts the screen shows or the speech speaks are bounded where a reply is read: a text
    // longer than the limit keeps its first characters (whole characters, never part of one), an
    // array or object shown as its text form becomes that text form cut the same way, and what is
    // within the limit, or of another kind, stays as it came.
    void boundedTexts_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<bool>("textForms");
        QTest::addColumn<QByteArray>("bounded"); // the record afterwards, as compact JSON
        QTest::addColumn<QString>("cuts");       // the summary for the diagnostic log
        // The limit of all the rows is 10 characters, set in boundedTexts(); this msg has exactly
        // 10 and stays.
        QTest::newRow("within the limit") << QByteArray(R"({"msg":"abcdefghij","cab_id":"r1"})") << true
                                          << QByteArray(R"({"msg":"abcdefghij","cab_id":"r1"})") << "";
        QTest::newRow("one character over")
            << QByteArray(R"({"msg":"abcdefghijk","cab_id":"r1"})") << true
            << QByteArray(R"({"msg":"abcdefghij","cab_id":"r1"})") << "\"msg\" (1 text of 11 characters)";
        // 14 characters are cut to 10, which are 19 bytes: nine letters of two bytes each and a
        // space.
        QTest::newRow("characters, not bytes: Arabic")
            << QByteArray(R"({"msg":"الرقم اثنا عشر"})") << true << QByteArray(R"({"msg":"الرقم اثنا"})")
            << "\"msg\" (1 text of 14 characters)";
        // The four-byte character is the tenth and counts as one, so it is kept whole and just
        // "xyz" falls away.
        QTest::newRow("never half of a four-byte character")
            << QByteArray("{\"msg\":\"abcdefghi\xF0\x9F\x98\x80xyz\"}") << true
            << QByteArray("{\"msg\":\"abcdefghi\xF0\x9F\x98\x80\"}") << "\"msg\" (1 text of 13 characters)";
        // The escapes are decoded before counting: the new line and the accented letter are one
        // character each, 13 in all, and the cut falls after "h".
        QTest::newRow("escapes count as the character they stand for")
            << QByteArray(R"({"msg":"a\nb\u00e9cdefghijk"})") << true
            << QByteArray(R"({"msg":"a\nbécdefgh"})") << "\"msg\" (1 text of 13 characters)";
        QTest::newRow("two keys cut, one line for both")
            << QByteArray(R"({"queue_token":"A123456789012","cab_id":"room 1234567","msg":"short"})") << true
            << QByteArray(R"({"queue_token":"A123456789","cab_id":"room 12345","msg":"short"})")
            << "\"queue_token\" (1 text of 13 characters), \"cab_id\" (1 text of 12 characters)";
        // The text form has 20 characters and its first ten end inside the second name. The key
        // now holds a text, no longer an array, which is why its quotes appear escaped.
        QTest::newRow("an array shown as its text form")
            << QByteArray(R"({"cab_id":["room","one","two"]})") << true
            << QByteArray("{\"cab_id\":\"[\\\"room\\\",\\\"o\"}") << "\"cab_id\" (1 text of 20 characters)";
        // The summary gives the length of the full text form, 10 + 26 + 3 = 39 characters,
        // although just ten are kept.
        QTest::newRow("an array with one huge text")
            << QByteArray(R"({"cab_id":[{"name":"abcdefghijklmnopqrstuvwxyz"}]})") << true
            << QByteArray("{\"cab_id\":\"[{\\\"name\\\":\\\"\"}") << "\"cab_id\" (1 text of 39 characters)";
        // Its text form has five characters, so nothing is cut and it is not turned into a text
        // either.
        QTest::newRow("a short array stays what it is")
            << QByteArray(R"({"cab_id":[1,2]})") << true << QByteArray(R"({"cab_id":[1,2]})") << "";
        QTest::newRow("an array that is not shown as text stays what it is")
            << QByteArray(R"({"msg":["room","one","two"]})") << false
            << QByteArray(R"({"msg":["room","one","two"]})") << "";
        // The number has 20 digits, twice the limit, but just texts and text forms are cut. It
        // fits in 64 unsigned bits and so is written back digit for digit.
        QTest::newRow("numbers, null and true stay")
            << QByteArray(R"({"msg":12345678901234567890,"cab_id":null,"queue_token":true})") << true
            << QByteArray(R"({"msg":12345678901234567890,"cab_id":null,"queue_token":true})") << "";
        // queue_id is not in the list of keys that boundedTexts() passes, so its 15 characters
        // remain.
        QTest::newRow("other keys stay whole")
            << QByteArray(R"({"queue_id":"123456789012345","extra":"abcdefghijklmnop"})") << true
            << QByteArray(R"({"queue_id":"123456789012345","extra":"abcdefghijklmnop"})") << "";
        QTest::newRow("not an object")
            << QByteArray(R"(["abcdefghijklmnop"])") << true << QByteArray(R"(["abcdefghijklmnop"])") << "";
    }
    void boundedTexts()
    {
        QFETCH(QByteArray, record);
        QFETCH(bool, textForms);
        QFETCH(QByteArray, bounded);
        QFETCH(QString, cuts);
        // Not const, because boundTexts() changes the record in place.
        nlohmann::ordered_json value = wire::parseJson(record.toStdString());
        jsonreader::TextCuts noted;
        jsonreader::boundTexts(value, {"queue_token", "cab_id", "msg", "BranchName"}, 10, textForms, noted);
        QCOMPARE(QByteArray::fromStdString(jsontext::compactText(value)), bounded);
        QCOMPARE(noted.summary(), cuts);
        // empty() and summary() must agree: no cut means no text for the log.
        QCOMPARE(noted.empty(), cuts.isEmpty());
    }

    void cutsOfManyItemsAreCountedByKey()
    {
        jsonreader::TextCuts cuts;
        // The longest stands in the middle, so neither the first nor the last length would pass
        // for the maximum.
        for (int length : {20, 50, 30})
            cuts.note("msg", size_t(length));
        // One text has its own wording, without "the longest".
        cuts.note("cab_id", 15);
        QCOMPARE(cuts.summary(),
                 QStringLiteral("\"msg\" (3 texts, the longest 50 characters), \"cab_id\" (1 text of "
                                "15 characters)"));
    }

    // Trace lines of replies and records write no text longer than the limit: a longer one is
    // written cut and followed by "…"; everything else is written as compactText writes it.
    void compactTextWithBoundedTexts_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("written");
        // The text of exactly ten characters gets no mark. The limit of ten comes from the call in
        // the test below.
        QTest::newRow("short texts as they are")
            << QByteArray(R"({"a":"abc","b":[1,2.5,null,true],"c":{"d":"0123456789"}})")
            << QByteArray(R"({"a":"abc","b":[1,2.5,null,true],"c":{"d":"0123456789"}})");
        QTest::newRow("a long text cut, marked") << QByteArray(R"([{"queue_id":"0123456789abc"}])")
                                                 << QByteArray("[{\"queue_id\":\"0123456789\xE2\x80\xA6\"}]");
        // Keys obey the same limit as values.
        QTest::newRow("a long key too")
            << QByteArray(R"({"0123456789abc":1})") << QByteArray("{\"0123456789\xE2\x80\xA6\":1}");
        // An escaped quote counts as one character although it is written as two: ten of the
        // twelve remain, 20 bytes, and no escape is split.
        QTest::newRow("escapes of the part kept")
            << QByteArray("[\"" + QByteArray("\\\"").repeated(12) + "\"]")
            << QByteArray("[\"" + QByteArray("\\\"").repeated(10) + "\xE2\x80\xA6\"]");
        QTest::newRow("whole characters")
            << QByteArray(R"(["الرقم اثنا عشر"])") << QByteArray("[\"الرقم اثنا\xE2\x80\xA6\"]");
    }
    void compactTextWithBoundedTexts()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, written);
        const nlohmann::ordered_json value = wire::parseJson(json.toStdString());
        QCOMPARE(QByteArray::fromStdString(jsontext::compactText(value, 10)), written);
        // The same for the announcement entries of the trace line of a queue load.
        const QueueEntry entry = wire::parseJson(R"({"msg":"0123456789abc","cab_id":"r1"})");
        const std::vector<AnnouncementEntry> entries{AnnouncementEntry(entry, "0")};
        QCOMPARE(QByteArray::fromStdString(jsontext::compactText(entries, 10)),
                 QByteArray("[{\"queue_token\":null,\"cab_id\":\"r1\",\"queue_id\":null,\"msg\":"
                            "\"0123456789\xE2\x80\xA6\","
                            "\"voice_status\":null,\"isSpeak\":\"0\"}]"));
        // The largest size_t serves as no limit at all, so nothing is cut or marked.
        QCOMPARE(jsontext::compactText(entries, size_t(-1)), jsontext::compactText(entries));
    }

    // A number keeps its kind: written without a point or exponent it is an integer (unsigned when
    // not negative), otherwise a real; an integer beyond 64 bits becomes a real.
    void numbers_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("17") << QByteArray("17") << "unsigned"
                            << "17";
        QTest::newRow("0") << QByteArray("0") << "unsigned"
                           << "0";
        QTest::newRow("-17") << QByteArray("-17") << "integer"
                             << "-17";
        // An integer zero has no sign, so the minus is lost, while the row "-0.0" further down is
        // a real and keeps it.
        QTest::newRow("-0") << QByteArray("-0") << "integer"
                            << "0";
        QTest::newRow("5.0") << QByteArray("5.0") << "real"
                             << "5.0";
        // The kind survives but the spelling does not: one zero is written after the point.
        QTest::newRow("5.00") << QByteArray("5.00") << "real"
                              << "5.0";
        QTest::newRow("-0.0") << QByteArray("-0.0") << "real"
                              << "-0.0";
        QTest::newRow("1E2") << QByteArray("1E2") << "real"
                             << "100.0";
        QTest::newRow("0.5") << QByteArray("0.5") << "real"
                             << "0.5";
        QTest::newRow("-2.25") << QByteArray("-2.25") << "real"
                               << "-2.25";
        // Too small for a double, it becomes zero, whereas a number too large is refused.
        QTest::newRow("tiny underflows to zero") << QByteArray("1e-400") << "real"
                                                 << "0.0";
        // Unsigned although it would fit a signed integer: what decides is the missing minus, not
        // the size.
        QTest::newRow("64-bit signed max") << QByteArray("9223372036854775807") << "unsigned"
                                           << "9223372036854775807";
        QTest::newRow("64-bit signed min") << QByteArray("-9223372036854775808") << "integer"
                                           << "-9223372036854775808";
        QTest::newRow("64-bit unsigned max") << QByteArray("18446744073709551615") << "unsigned"
                                             << "18446744073709551615";
        // One more than the largest 64-bit unsigned number, so it becomes the nearest double and
        // loses its last digits.
        QTest::newRow("past 64 bits") << QByteArray("18446744073709551616") << "real"
                                      << "1.8446744073709552e+19";
        // One below the smallest signed 64-bit number; negative numbers leave the integers here.
        QTest::newRow("past 64 bits, negative") << QByteArray("-9223372036854775809") << "real"
                                                << "-9.223372036854776e+18";
        QTest::newRow("30 digits") << QByteArray("123456789012345678901234567890") << "real"
                                   << "1.2345678901234568e+29";
        // The many digits lead to the same double as 0.1, and the writer uses the shortest text
        // that reads back as it.
        QTest::newRow("long fraction") << QByteArray("0.1000000000000000055511151231257827") << "real"
                                       << "0.1";
    }
    void numbers()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        const nlohmann::ordered_json value = wire::parseJson(json.toStdString());
        // The unsigned check must come first, because is_number_integer() is true for unsigned
        // numbers as well.
        const QString actual = value.is_number_unsigned()  ? QStringLiteral("unsigned")
                               : value.is_number_integer() ? QStringLiteral("integer")
                               : value.is_number_float()   ? QStringLiteral("real")
                                                           : QStringLiteral("other");
        QCOMPARE(actual, kind);
        QCOMPARE(QString::fromStdString(value.dump()), text);
    }

    // The compact text escapes exactly what dump() escapes, wherever the byte stands in a text of
    // any length (the plain runs are skipped many bytes at a time), once or twice, bounded or not.
    void escapesAtEveryPlace()
    {
        // The NUL needs the constructor with a count, since a literal "\0" would give an empty
        // string. DEL, the space and the two multi-byte characters are in the list because they
        // must stay unescaped.
        const std::string specials[] = {
            std::string(1, '\0'), "\x01",        "\x1f", "\"", "\\", "\n", "\t", "\x7f", " ",
            "\xc3\xa9",           "\xe2\x80\xa6"};
        // Lengths up to 40 with each place tried in turn, so the special byte meets every position
        // within the stretches that are skipped together, and in the shorter rest behind them.
        // Length 0 has no place and adds no case.
        for (size_t length = 0; length <= 40; ++length) {
            for (size_t at = 0; at < length; ++at) {
                for (const std::string &special : specials) {
                    std::string text(length, 'a');
                    // One byte goes and up to three come, so the text may be up to two bytes
                    // longer than length.
                    text.replace(at, 1, special);
                    // The special once; then again at the very end; then again at the very start,
                    // with a plain letter at the end.
                    for (const std::string &form : {text, text + special, special + text + "x"}) {
                        const nlohmann::ordered_json value = form;
                        // The library's own writer gives the expected text, so the rules for
                        // escapes are not repeated here.
                        const std::string expected = value.dump();
                        // No text here comes near 1000 characters, so the bounded writer must
                        // leave it uncut and match too, though it also has to count.
                        if (jsontext::compactText(value) != expected ||
                            jsontext::compactText(value, 1000) != expected)
                            QFAIL(qPrintable(QStringLiteral("%1 of %2 bytes")
                                                 .arg(QString::fromStdString(expected))
                                                 .arg(form.size())));
                    }
                }
            }
        }
    }
};

// Runs with a QCoreApplication, so the tests need no display. The moc file is included below
// because the class with Q_OBJECT is declared in a source file.
QTEST_GUILESS_MAIN(TestJson)
#include "test_json.moc"
