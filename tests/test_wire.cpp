// The wire to the clinic server, against a real HTTP server on 127.0.0.1: request bytes and headers,
// reply decoding by charset, status codes, and the ways a request can fail.
#include "controller/jsontext.h"
#include "controller/wire.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QSignalSpy>
#include <QTest>

namespace {
using Reply = TestHttpServer::Reply;

// Posts to path and returns the parsed reply, or the failure's text.
struct Outcome
{
    // Empty unless the post returned normally. An answer that parses still sets it whatever the
    // HTTP status, so a test decides success by has_value().
    std::optional<nlohmann::ordered_json> value;
    std::string failure;
};

// Runs one post as a coroutine that runTask can drive. The url and fields are taken by value
// because parameters live in the coroutine frame and stay valid across the co_await, while client
// and out are plain pointers that the caller must keep alive until the task ends.
QCoro::Task<> postInto(http::HttpClient *client, QUrl url, wire::Fields fields, int timeout, Outcome *out)
{
    // Anything derived from std::exception becomes text in out, so an expected failure reaches the
    // test as data. runTask then has an error to report only for other trouble, such as the task
    // not finishing.
    try {
        http::Limits limits;
        limits.inactivitySeconds = timeout;
        out->value = co_await wire::post(client, url, fields, limits);
    } catch (const std::exception &error) {
        out->failure = error.what();
    }
}

wire::Fields branchFields()
{
    wire::Fields fields;
    fields.emplace_back(QStringLiteral("branch_id"), QStringLiteral("1"));
    return fields;
}

// Blocks until the post has finished and returns its outcome. The endpoint is built here, outside
// the try of postInto, so an unusable base address throws out of this function and does not show
// up in failure.
Outcome postTo(const QString &base, const char *path, wire::Fields fields = branchFields(), int timeout = 10)
{
    Outcome out;
    http::HttpClient client;
    // The 20000 ms guard for the whole task is longer than the default 10 seconds of inactivity,
    // so a silent server is reported by the client's own timeout before the guard steps in.
    auto error = runTask(postInto(&client, wire::endpoint(base, path), fields, timeout, &out), 20000);
    if (error)
        out.failure = *error;
    return out;
}

// Builds a reply from raw bytes, with no conversion, so a test controls the exact encoding. A
// contentType of nullopt leaves the header out, which is a different case from sending an empty
// one.
Reply bytesReply(std::string body, std::optional<std::string> contentType, int status = 200)
{
    Reply reply;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    reply.status = status;
    return reply;
}
} // namespace

class TestWire : public QObject
{
    Q_OBJECT
private slots:
    void requestBytesAndHeaders_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("settings") << "/API/initialize.php"
                                  << "branch_id"
                                  << "1" << QByteArray("branch_id=1");
        QTest::newRow("queue") << "/API/queue_list.php"
                               << "branch_id"
                               << "1" << QByteArray("branch_id=1");
        // The comma between ids has to be escaped: "12,15" travels as 12%2C15.
        QTest::newRow("acknowledgement") << "/API/update_list.php"
                                         << "arr"
                                         << "12,15" << QByteArray("arr=12%2C15");
        // An empty value still sends the name and the equals sign, so the field is present at the
        // server and not missing.
        QTest::newRow("empty acknowledgement") << "/API/update_list.php"
                                               << "arr"
                                               << "" << QByteArray("arr=");
        // Covers the form encoding character by character: space becomes +, the four characters
        // *-._ stay as they are, ~ & = become %7E %26 %3D, and é becomes its two UTF-8 bytes
        // %C3%A9. A general URL encoder differs here, since it would leave ~ alone and write a
        // space as %20.
        QTest::newRow("space, unreserved and non-ASCII")
            << "/API/update_list.php"
            << "arr" << QStringLiteral("a b*-._~&=é") << QByteArray("arr=a+b*-._%7E%26%3D%C3%A9");
    }

    void requestBytesAndHeaders()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QByteArray, body);
        TestHttpServer server;
        // The reply has to be valid JSON, or the post would fail in parsing before the request
        // could be examined.
        server.setJson(path.toStdString(), "[]");
        const Outcome out = postTo(server.baseUrl(), qPrintable(path), wire::Fields{{name, value}});
        QVERIFY2(out.failure.empty(), out.failure.c_str());
        const auto requests = server.requests();
        // Exactly one request also shows that the client did not send the form twice.
        QCOMPARE(requests.size(), size_t(1));
        const auto &r = requests.front();
        QCOMPARE(r.method, std::string("POST"));
        QCOMPARE(r.path, path.toStdString());
        QCOMPARE(QByteArray::fromStdString(r.body), body);
        // Counting the header catches a second Content-Type that a lookup by name alone could
        // hide.
        QCOMPARE(r.headerCount("content-type"), size_t(1));
        QCOMPARE(r.header("content-type"), std::string("application/x-www-form-urlencoded; charset=utf-8"));
        // The length counts encoded bytes: the eleven characters of the last row's value, with
        // "arr=" in front, make a body of 26 bytes.
        QCOMPARE(r.header("content-length"), std::to_string(body.size()));
    }

    void eachRequestHasAConnectionOfItsOwn()
    {
        TestHttpServer server;
        server.setJson("/API/queue_list.php", "[]");
        Outcome out;
        // One client serves all three posts, because a new client for each would get new
        // connections anyway and prove nothing.
        http::HttpClient client;
        for (int i = 0; i < 3; ++i) {
            // Clears the previous round, so a value or failure left from it cannot be taken for
            // this one's.
            out = Outcome{};
            QVERIFY(!runTask(postInto(&client, wire::endpoint(server.baseUrl(), "/API/queue_list.php"),
                                      branchFields(), 10, &out)));
            QVERIFY2(out.failure.empty(), out.failure.c_str());
        }
        const auto requests = server.requests();
        QCOMPARE(requests.size(), size_t(3));
        // The client's port identifies its connection, so two neighbouring requests with the same
        // port would mean that a connection was kept alive and reused.
        QVERIFY(requests[0].remotePort != requests[1].remotePort);
        QVERIFY(requests[1].remotePort != requests[2].remotePort);
    }

    void charsets_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("contentType"); // "-" sends no Content-Type at all
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("name"); // the decoded "BranchName"

        const QByteArray utf8 = QStringLiteral(R"([{"BranchName":"Zürich عيادة"}])").toUtf8();
        // Leaves out the Arabic word, which Latin-1 cannot represent. The ü is the single byte FC
        // here, and that byte is malformed as UTF-8, which the rows for bad input depend on.
        const QByteArray latin1 = QStringLiteral(R"([{"BranchName":"Zürich"}])").toLatin1();
        const QString proper = QStringLiteral("Zürich عيادة");
        QTest::newRow("utf-8") << utf8 << "application/json; charset=utf-8" << true << proper;
        QTest::newRow("UTF-8 upper case") << utf8 << "application/json; charset=UTF-8" << true << proper;
        QTest::newRow("quoted Utf-8") << utf8 << "application/json;charset=\"Utf-8\"" << true << proper;
        QTest::newRow("utf-8 with a malformed byte")
            << latin1 << "application/json; charset=utf-8" << false << "";
        // A declared charset wins even where the bytes are valid UTF-8: the two bytes of ü come
        // out as two characters, Ã and ¼.
        QTest::newRow("latin1 reads utf-8 bytes one per character")
            << utf8 << "application/json; charset=latin1" << true
            << QString::fromLatin1(QStringLiteral("Zürich عيادة").toUtf8());
        QTest::newRow("iso-8859-1") << latin1 << "text/plain; charset=ISO-8859-1" << true << "Zürich";
        QTest::newRow("us-ascii with a high byte")
            << latin1 << "application/json; charset=us-ascii" << false << "";
        // The raw string keeps the backslash, so the body is pure ASCII and the JSON parser, not
        // the charset decoder, produces the ü.
        QTest::newRow("us-ascii with escapes") << QByteArray(R"([{"BranchName":"Z\u00fcrich"}])")
                                               << "application/json; charset=us-ascii" << true << "Zürich";
        QTest::newRow("unknown charset is Latin-1")
            << latin1 << "application/json; charset=koi8-r" << true << "Zürich";
        // With no charset named, the bytes decide: valid UTF-8 is read as UTF-8, anything else as
        // Latin-1. The next three rows repeat this for Latin-1 bytes and for a reply with no
        // Content-Type.
        QTest::newRow("no charset, valid UTF-8") << utf8 << "application/json" << true << proper;
        QTest::newRow("no charset, Latin-1 bytes") << latin1 << "application/json" << true << "Zürich";
        QTest::newRow("no Content-Type, valid UTF-8") << utf8 << "-" << true << proper;
        QTest::newRow("no Content-Type, Latin-1 bytes") << latin1 << "-" << true << "Zürich";
    }

    void charsets()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, contentType);
        QFETCH(bool, ok);
        QFETCH(QString, name);
        TestHttpServer server;
        server.setReply(
            "/API/initialize.php",
            bytesReply(body.toStdString(), contentType == QLatin1String("-")
                                               ? std::nullopt
                                               : std::optional<std::string>(contentType.toStdString())));
        const Outcome out = postTo(server.baseUrl(), "/API/initialize.php");
        QCOMPARE(out.value.has_value(), ok);
        // The value may be read only when the post succeeded. For a failure the test asks for some
        // text but does not fix its wording.
        if (ok)
            QCOMPARE(jsontext::textForm((*out.value)[0]["BranchName"]), name);
        else
            QVERIFY(!out.failure.empty());
    }

    void statusIsNotExamined_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("200") << 200;
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
        QTest::newRow("503") << 503;
    }
    void statusIsNotExamined()
    {
        QFETCH(int, status);
        TestHttpServer server;
        server.setJson("/API/queue_list.php", R"([{"queue_id":"7"}])", status);
        const Outcome out = postTo(server.baseUrl(), "/API/queue_list.php");
        QVERIFY2(out.value.has_value(), out.failure.c_str());
        // The compact dump reproduces the body exactly because ordered_json keeps the order of
        // keys, so an error status has not altered the data either.
        QCOMPARE(QString::fromStdString(out.value->dump()), QStringLiteral(R"([{"queue_id":"7"}])"));
    }

    void failures_data()
    {
        // The number selects a case of the switch in failures(), so a new row needs a matching
        // case there.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected"); // a piece of the failure's text
        QTest::newRow("HTML error page") << 0 << "not JSON";
        QTest::newRow("truncated JSON") << 1 << "not JSON";
        QTest::newRow("empty body") << 2 << "not JSON";
        QTest::newRow("connection refused") << 3 << "failed";
        QTest::newRow("reset mid-body") << 4 << "failed";
        QTest::newRow("server that never answers") << 5 << "no answer";
    }
    void failures()
    {
        QFETCH(int, kind);
        QFETCH(QString, expected);
        TestHttpServer server;
        QString base = server.baseUrl();
        int timeout = 10;
        switch (kind) {
        case 0:
            // Status 500 plays no part in this failure; the post fails because the HTML body does
            // not parse.
            server.setReply(
                "/x", bytesReply("<html><body>500 Internal Server Error</body></html>", "text/html", 500));
            break;
        case 1:
            // The first record is complete and the second is cut inside a key, so a parser that
            // accepted the leading part would wrongly pass.
            server.setReply("/x", bytesReply("[{\"queue_id\":\"1\"},{\"queue", "application/json"));
            break;
        case 2:
            server.setReply("/x", bytesReply("", "application/json"));
            break;
        case 3:
            // The test server keeps running, but the post goes to a local address where nothing
            // listens.
            base = unusedLocalBaseUrl();
            break;
        case 4: {
            // The body is 20012 bytes long, so there is plenty left to lose when the connection
            // drops part way.
            Reply reply = bytesReply("[{\"msg\":\"" + std::string(20000, 'a') + "\"}]", "application/json");
            reply.dropMidBody = true;
            server.setReply("/x", reply);
            break;
        }
        case 5: {
            Reply reply = bytesReply("[]", "application/json");
            // The reply is held for 3 seconds against a limit of 1, so the client gives up well
            // before the answer comes.
            reply.delay = std::chrono::milliseconds(3000);
            server.setReply("/x", reply);
            timeout = 1;
            break;
        }
        }
        const Outcome out = postTo(base, "/x", branchFields(), timeout);
        // Prints the whole message, since the check below looks at only a piece of it. Passing it
        // through "%s" keeps a percent sign in the text from being read as a format.
        qInfo("%s", out.failure.c_str());
        QVERIFY(!out.value.has_value());
        QVERIFY2(QString::fromStdString(out.failure).contains(expected), out.failure.c_str());
    }

    void addresses_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("ok");
        QTest::newRow("http with port") << "http://127.0.0.1:8080" << true;
        QTest::newRow("https host") << "https://clinic.example" << true;
        QTest::newRow("no scheme") << "127.0.0.1:8080" << false;
        QTest::newRow("ftp") << "ftp://clinic.example" << false;
        QTest::newRow("no host") << "http://" << false;
        QTest::newRow("empty") << "" << false;
    }
    void addresses()
    {
        QFETCH(QString, base);
        QFETCH(bool, ok);
        bool formed = true;
        try {
            const QUrl url = wire::endpoint(base, "/API/queue_list.php");
            // A good base is joined to the path unchanged, with port and scheme as given.
            QCOMPARE(url.toString(), base + QStringLiteral("/API/queue_list.php"));
        } catch (const wire::Failure &) {
            // Only wire::Failure counts as a refusal; another exception type would escape and fail
            // the test.
            formed = false;
        }
        QCOMPARE(formed, ok);
    }

    void numbersSentAsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<qint64>("wholeValue");
        QTest::addColumn<bool>("real");
        QTest::addColumn<double>("realValue");
        // Where whole or real is false, the value beside it is a filler that the test does not
        // compare.
        QTest::newRow("5") << "5" << true << qint64(5) << true << 5.0;
        QTest::newRow("spaces and sign") << " -15 " << true << qint64(-15) << true << -15.0;
        QTest::newRow("plus") << "+7" << true << qint64(7) << true << 7.0;
        // Hexadecimal is accepted for whole numbers only; the same text is refused as a real
        // number.
        QTest::newRow("hex") << "0x0A" << true << qint64(10) << false << 0.0;
        QTest::newRow("negative hex") << "-0x10" << true << qint64(-16) << false << 0.0;
        QTest::newRow("fraction") << "0.5" << false << qint64(0) << true << 0.5;
        QTest::newRow("exponent") << "1e3" << false << qint64(0) << true << 1000.0;
        // As a double this value rounds to 9223372036854775808, so the real column cannot tell it
        // from the row past 64 bits; only the whole column can.
        QTest::newRow("64-bit max") << "9223372036854775807" << true << std::numeric_limits<qint64>::max()
                                    << true << 9223372036854775807.0;
        // The minimum has no positive counterpart in 64 bits, so a parser that reads the digits
        // first and negates afterwards would overflow on it.
        QTest::newRow("64-bit min") << "-9223372036854775808" << true << std::numeric_limits<qint64>::min()
                                    << true << -9223372036854775808.0;
        QTest::newRow("past 64 bits")
            << "9223372036854775808" << false << qint64(0) << true << 9223372036854775808.0;
        QTest::newRow("empty") << "" << false << qint64(0) << false << 0.0;
        QTest::newRow("word") << "five" << false << qint64(0) << false << 0.0;
        QTest::newRow("two signs") << "--5" << false << qint64(0) << false << 0.0;
        QTest::newRow("trailing junk") << "5px" << false << qint64(0) << false << 0.0;
        // The C library's strtod accepts "Infinity" and "nan", so these two rows require that such
        // words be refused as numbers.
        QTest::newRow("infinity") << "Infinity" << false << qint64(0) << false << 0.0;
        QTest::newRow("nan") << "nan" << false << qint64(0) << false << 0.0;
        QTest::newRow("bare 0x") << "0x" << false << qint64(0) << false << 0.0;
    }
    void numbersSentAsText()
    {
        QFETCH(QString, text);
        QFETCH(bool, whole);
        QFETCH(qint64, wholeValue);
        QFETCH(bool, real);
        QFETCH(double, realValue);
        const std::string bytes = text.toStdString();
        const auto w = jsontext::parseWholeNumber(bytes);
        QCOMPARE(w.has_value(), whole);
        if (whole)
            QCOMPARE(*w, wholeValue);
        const auto r = jsontext::parseReal(bytes);
        QCOMPARE(r.has_value(), real);
        if (real)
            QCOMPARE(*r, realValue);
    }
};

// Runs the tests with a QCoreApplication, which has the event loop they need but no display. The
// moc include below is required because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestWire)
#include "test_wire.moc"
