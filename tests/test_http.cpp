// The HTTP client as the clinic server sees it, against scripted servers on 127.0.0.1: one
// connection per request, closed by the display once the reply is read; no request sent twice; the
// headers on the wire; redirects not followed; the reply size limit, the deadline and the
// inactivity limit, each ending the load with one console line.
#include "controller/wire.h"
#include "net/loadhealth.h"
#include "platform/clock.h"
#include "support/httpserver.h"
#include "support/rawserver.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <chrono>
#if !defined(Q_OS_WIN)
#include <dlfcn.h>
#include <netdb.h>
#endif
#include <thread>
#ifdef QD_TEST_HAVE_CODECS
#include <brotli/encode.h>
#include <zstd.h>
#endif

#if !defined(Q_OS_WIN) // (an ELF symbol put before the C library's: no such thing on Windows)
// Name lookups of this process: a name below "slow-lookup.test" takes 6 s and is not found, as a
// lookup does when the clinic's name server is down; every other name is looked up as always.
extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **result)
{
    using Lookup = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    // The lookup of the real function happens once, under the language's guarantee that a local
    // static is set by one thread while others wait, which matters because name lookups may run on
    // several threads. RTLD_NEXT asks for the definition after this one in the search order; a
    // plain search would find this function again and recurse without end.
    static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    // getaddrinfo() may be called with a null node, so that is tested before the name is read. The
    // leading dot means "clinic.slow-lookup.test" is caught, while the bare name
    // "slow-lookup.test" goes on to the real lookup.
    if (node && QByteArray(node).endsWith(".slow-lookup.test")) {
        // The sleep blocks the calling thread for longer than the 4 s that
        // aSlowNameLookupIsGivenUpWithoutHoldingTheEventLoop() allows the request, so a client
        // that waited for its lookup to end would fail that test.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        return EAI_NONAME;
    }
    return real(node, service, hints, result);
}
#endif

using namespace std::chrono_literals;

namespace {
using Raw = RawHttpServer;
using Reply = TestHttpServer::Reply;
// Typed as qint64 so that sums built on it, such as 40 * MB = 41943040, are done in 64 bits and
// compare with byte counts without a change of sign.
constexpr qint64 MB = 1024 * 1024;

// AddressSanitizer holds freed blocks back, so a growing buffer costs more than its size there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The question to __has_feature stands in an #if of its own: joined to the defined() test with &&,
// it would be a syntax error for a compiler that does not have it.
constexpr bool memoryIsMeasurable = false;
#else
constexpr bool memoryIsMeasurable = true;
#endif
#else
// Reached when the compiler neither defines __SANITIZE_ADDRESS__ nor has __has_feature.
// replyLimit() reads the constant to decide whether its memory bound can be checked.
constexpr bool memoryIsMeasurable = true;
#endif

// One post through the wire: the parsed reply, or the failure's text.
struct Outcome
{
    // Stays empty while the post runs and after a failure. A caller that polls has to look at both
    // members, since a finished post fills one of them.
    std::optional<nlohmann::ordered_json> value;
    std::string failure;
};

// A coroutine that turns the exception of wire::post() into text, so the task itself ends normally
// and the tests read the result from out. The URL and the limits are taken by value, because the
// coroutine's frame keeps them across the suspension; client and out are plain pointers and have
// to stay valid until the post has ended.
QCoro::Task<> postInto(http::HttpClient *client, QUrl url, http::Limits limits, Outcome *out)
{
    try {
        // A local of the coroutine, so the fields live in its frame for as long as the post is
        // awaited.
        wire::Fields fields;
        fields.emplace_back(QStringLiteral("branch_id"), QStringLiteral("1"));
        out->value = co_await wire::post(client, url, fields, limits);
    } catch (const std::exception &error) {
        // Copied into a string, since the exception and the text it points to are gone once the
        // handler is left.
        out->failure = error.what();
    }
}

// Tests that need another limit change the returned copy before they build their fixture:
// replyLimit() sets maxReplyMB, timeouts() replaces the 10 s given here.
DisplayConfig configFor(const QString &baseUrl)
{
    DisplayConfig config;
    config.serverBaseUrl = baseUrl;
    config.requestTimeoutSeconds = 10;
    return config;
}

// A 200 reply head with the given framing header ("" for a body that ends with the connection).
QByteArray replyHead(const QByteArray &framing)
{
    QList<QByteArray> lines{"Content-Type: application/json; charset=utf-8"};
    if (!framing.isEmpty())
        lines << framing;
    return Raw::head(200, lines);
}

// One chunk of a chunked body holding size bytes of filler.
QByteArray chunkOf(qint64 size, char filler = ' ')
{
    // The size line is hexadecimal: 64 * 1024 bytes give "10000", the line end, 65536 fillers and
    // another line end. No closing chunk of size 0 is added, so a body made of these alone has no
    // end.
    return QByteArray::number(size, 16) + "\r\n" + QByteArray(qsizetype(size), filler) + "\r\n";
}

// The three posts of the model, by path; each is run to its end.
std::optional<std::string> runPost(Controller &model, const QByteArray &path)
{
    // A load that fails still gives an empty result here, because the model reports the failure as
    // a console line. The tests therefore check the return value for a broken task and
    // failureLines() for a broken load.
    if (path == "/API/initialize.php")
        return runTask(model.getSettings(), 30000);
    if (path == "/API/queue_list.php")
        return runTask(model.getQueueList(0), 30000);
    // Any path other than the two above lands here, so a misspelt path would post an
    // acknowledgement.
    return runTask(model.updateList(QStringLiteral("12,15")), 30000);
}

// The console lines a post prints before its reply, by path.
int linesBeforeTheReply(const QByteArray &path)
{
    // Added to the one failure line, this gives the exact console output of a failed post: 1 + 1 =
    // 2 lines for the settings, 2 + 1 = 3 for the other two.
    if (path == "/API/initialize.php")
        return 1; // body----
    return 2;     // called------ and body----, or str---- and sssssbody----
}

// Finds failures by how the line begins. The line for a silent server begins with "no answer"
// instead and is not found here, so timeouts() looks for that one separately.
QStringList failureLines(const TraceCapture &trace)
{
    return trace.linesStartingWith(QStringLiteral("request to "));
}

// The body as zlib writes it (RFC 1950: what HTTP calls deflate).
QByteArray zlibStream(const QByteArray &data)
{
    // What remains is two header bytes, the deflate data and a four-byte checksum. gzipStream()
    // and the raw deflate row of contentCodings_data() cut it at exactly these places.
    return qCompress(data, 9).mid(4); // without Qt's length in front
}

// The CRC-32 that a gzip trailer carries, worked out bit by bit without a table, which is enough
// for the small bodies here and for the one of 6 MB. Empty data gives 0, the start value inverted.
quint32 crc32Of(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : data) {
        // The cast to an unsigned byte is needed where char is signed: a byte such as 0xD9 from
        // the Arabic text would otherwise be widened with ones and disturb the upper 24 bits of
        // the sum.
        crc ^= quint8(byte);
        // The low bit decides whether the polynomial is mixed in. 0u - (crc & 1u) is all ones when
        // the bit is set and 0 when it is not, so it works as a mask in place of a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The body as gzip writes it (RFC 1952).
QByteArray gzipStream(const QByteArray &data)
{
    const QByteArray zlib = zlibStream(data);
    // The length is passed explicitly because the header contains zero bytes; taken as a C string
    // it would end at the first of them.
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
    // Six bytes go in all, two in front and four behind: a zlib stream of 20 bytes leaves the 14
    // from index 2 to index 15.
    out += zlib.mid(2, zlib.size() - 6); // the raw deflate data between zlib's header and checksum
    // The trailer is the checksum and then the undecoded size, both with the least significant
    // byte first. A size of 300 (0x12C) is written as 2C 01 00 00. The order of the two words
    // matters, since contentCodings_data() damages the checksum by its position.
    for (const quint32 word : {crc32Of(data), quint32(data.size())})
        for (int i = 0; i < 4; ++i)
            out += char((word >> (8 * i)) & 0xFF);
    return out;
}

// A model whose loads report to a load health, which logs the failure line of each load.
struct HealthFixture
{
    // The controller is built in the constructor's body, when the clock, the load health and the
    // HTTP client it is given pointers to already exist.
    explicit HealthFixture(const QString &baseUrl)
    {
        DisplayConfig config;
        config.serverBaseUrl = baseUrl;
        config.requestTimeoutSeconds = 10;
        // The last argument is what sets this fixture apart: with a load health in the link, a
        // failed load also leaves a line such as "queue load failed" in the diagnostic log, which
        // the tests read through DiagnosticLogCapture.
        controller = std::make_unique<Controller>(
            ServerLink{config, &http, std::make_shared<RecordingPreferenceStore>(), &health});
    }
    // The order of these members is part of the design. The load health takes the address of the
    // clock, and the controller holds addresses of the health and the client; members are
    // destroyed in reverse, so the controller goes first and does not outlive what it points to.
    Clock clock;
    LoadHealth health{&clock};
    http::HttpClient http;
    std::unique_ptr<Controller> controller;
};

#ifdef QD_TEST_HAVE_CODECS
QByteArray brotliStream(const QByteArray &data)
{
    // Used in both directions: on the call it tells the encoder how much room the buffer has, and
    // afterwards it holds the number of bytes written, to which the buffer is then cut.
    size_t size = BrotliEncoderMaxCompressedSize(size_t(data.size()));
    QByteArray out(qsizetype(size), '\0');
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                          size_t(data.size()), reinterpret_cast<const uint8_t *>(data.constData()), &size,
                          reinterpret_cast<uint8_t *>(out.data()));
    out.resize(qsizetype(size));
    return out;
}

QByteArray zstdStream(const QByteArray &data)
{
    // ZSTD_compressBound() gives the largest size the compressed data can take, so one call with
    // this buffer is enough. The result of ZSTD_compress() is the true length, and the buffer is
    // shrunk to it.
    QByteArray out(qsizetype(ZSTD_compressBound(size_t(data.size()))), '\0');
    out.resize(
        qsizetype(ZSTD_compress(out.data(), size_t(out.size()), data.constData(), size_t(data.size()), 3)));
    return out;
}
#endif

// One GET or HEAD through HttpClient::fetch(), with what it handed over, in order.
struct Fetch
{
    // Owned here and also the context object of the three connections below, so resetting it ends
    // them. The handlers capture this, which is why a Fetch has to stay where it was built; a test
    // that needs to create one later holds it through a unique_ptr.
    std::unique_ptr<http::Exchange> exchange;
    // Pieces that follow one another are folded into a single "piece", because how the bytes are
    // split depends on the network. The order of the entries can then be compared exactly, while
    // pieces below keeps the real count.
    QStringList events; // "headers 200", "piece", "finished"
    QByteArray body;
    int pieces = 0;
    // Taken inside the handler of headersReceived(), together with lengthAtHeaders, to show that
    // the values are there at that moment and not just once the reply has ended.
    long statusAtHeaders = 0;
    QByteArray lengthAtHeaders;
    bool finished = false;

    Fetch(http::HttpClient &client, http::HttpClient::Method method, const QUrl &url,
          http::Headers headers = {}, http::Limits limits = {})
    {
        // The handlers are connected after fetch() has returned, so the tests rely on no signal
        // being emitted from within fetch() itself: it would be missed, and events would lack its
        // entry.
        exchange = client.fetch(method, url, std::move(headers), limits);
        QObject::connect(exchange.get(), &http::Exchange::headersReceived, exchange.get(), [this] {
            statusAtHeaders = exchange->status();
            lengthAtHeaders = exchange->header("content-length");
            events << QStringLiteral("headers %1").arg(exchange->status());
        });
        QObject::connect(exchange.get(), &http::Exchange::bodyReceived, exchange.get(),
                         [this](QByteArrayView piece) {
                             // The view does not own its bytes, so they are copied into body
                             // before the handler returns.
                             body.append(piece);
                             ++pieces;
                             // The empty list is tested first, as last() may not be called on it.
                             if (events.isEmpty() || events.last() != QLatin1String("piece"))
                                 events << QStringLiteral("piece");
                         });
        QObject::connect(exchange.get(), &http::Exchange::finished, exchange.get(), [this] {
            finished = true;
            events << QStringLiteral("finished");
        });
    }
};

QUrl at(const RawHttpServer &server, const char *path)
{
    return QUrl(server.baseUrl() + QLatin1String(path));
}

// Has to be called from a _data function, since the columns and rows belong to the test that is
// being prepared.
void addThePosts()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("settings") << QByteArray("/API/initialize.php");
    QTest::newRow("queue") << QByteArray("/API/queue_list.php");
    QTest::newRow("acknowledgement") << QByteArray("/API/update_list.php");
}
} // namespace

// Each private slot without the _data ending is a test, and Qt Test runs the slot of the same name
// with _data first to get its rows. The class has no members: a test builds its own servers,
// client and captures, so the tests do not depend on the order in which they run. In most of them
// the server's script is set before the request goes out, and the capture starts after the fixture
// is built.
class TestHttp : public QObject
{
    Q_OBJECT
private slots:
    void closeWithoutAReplyIsOneRequestAndOneLine_data()
    {
        QTest::addColumn<QByteArray>("path");
        // Two ways to end without a reply: nothing at all, and bytes that do not form an HTTP
        // status line. Both have to end as one failure, without a second attempt.
        QTest::addColumn<QByteArray>("sent"); // what the server sends before it closes
        for (const char *path : {"/API/initialize.php", "/API/queue_list.php", "/API/update_list.php"}) {
            QTest::addRow("%s, nothing", path) << QByteArray(path) << QByteArray();
            QTest::addRow("%s, HELLO", path) << QByteArray(path) << QByteArray("HELLO\r\n\r\n");
        }
    }
    void closeWithoutAReplyIsOneRequestAndOneLine()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, sent);
        Raw server;
        Raw::Script script;
        // The row without bytes gets a script of a single step, the close.
        if (!sent.isEmpty())
            script.push_back(Raw::send(sent));
        script.push_back(Raw::close());
        server.setScript(path, script);
        ControllerFixture fixture(server.baseUrl(), 10);
        TraceCapture trace;

        QVERIFY(!runPost(*fixture.controller, path));
        QTest::qWait(300); // room for a request sent again, which must not come
        qInfo("%s: %d connection(s), %d request(s), %lld failure line(s)", path.constData(),
              int(server.connections().size()), server.requestCount(path), failureLines(trace).size());
        // Requests and connections are counted separately: a repeat on the same connection would
        // raise the first number, and a new connection opened without a request would raise the
        // second.
        QCOMPARE(server.requestCount(path), 1);
        QCOMPARE(int(server.connections().size()), 1);
        QCOMPARE(failureLines(trace).size(), 1);
        // Compares the whole console output and not just the failure line, so an extra line of any
        // other kind is noticed as well.
        QCOMPARE(trace.lines().size(), linesBeforeTheReply(path) + 1);
        qInfo("%s", qPrintable(failureLines(trace).front()));
        QVERIFY2(failureLines(trace).front().contains(QString::fromLatin1(path)),
                 qPrintable(failureLines(trace).front()));
    }

    void aRequestWhileAnotherIsPendingHasAConnectionOfItsOwn()
    {
        Raw server;
        // The script stops at hold() until server.release() is called, which keeps this request
        // unanswered while the four others run. front() takes the single step out of the script
        // that Raw::reply() builds.
        server.setScript("/API/initialize.php",
                         {Raw::hold(), Raw::reply(200, "application/json; charset=utf-8", "[]").front()});
        // Replies with a length and no close: the display has to close each connection itself.
        server.setScript("/API/queue_list.php", Raw::reply(200, "application/json; charset=utf-8", "[]"));
        server.setScript("/API/update_list.php", Raw::reply(200, "application/json; charset=utf-8", "{}"));
        ControllerFixture fixture(server.baseUrl(), 10);
        TraceCapture trace;

        // The coroutine starts at the call and runs up to its first suspension, so the request
        // goes out without anything awaiting the task. The task is kept in a variable to be run to
        // its end after the release.
        QCoro::Task<> settings = fixture.controller->getSettings();
        QTRY_COMPARE(server.requestCount("/API/initialize.php"), 1);
        QVERIFY(!runTask(fixture.controller->getQueueList(0)));
        QVERIFY(!runTask(fixture.controller->updateList(QStringLiteral("1"))));
        QVERIFY(!runTask(fixture.controller->updateList(QStringLiteral("2"))));
        QVERIFY(!runTask(fixture.controller->getQueueList(6)));
        QCOMPARE(fixture.controller->settingsLoadsInFlight(), 1); // all four came while it was pending
        // The four answered connections are gone and the held one is left. The scripts contain no
        // close, so it is the display's side that has ended them. The check repeats, since the
        // server learns of a close a little later.
        QTRY_COMPARE(server.openConnections(), 1);
        server.release();
        QVERIFY(!runTask(std::move(settings), 30000));

        const auto &connections = server.connections();
        QString layout;
        for (const auto &c : connections) {
            layout += QStringLiteral("[%1 port %2:").arg(c.index).arg(c.peerPort);
            for (const auto &r : c.requests)
                layout += QLatin1Char(' ') + QString::fromLatin1(r.path);
            layout += QLatin1Char(']');
        }
        qInfo("%d connection(s) for 5 requests: %s", int(connections.size()), qPrintable(layout));
        QCOMPARE(int(server.requests().size()), 5);
        QCOMPARE(int(connections.size()), 5);
        // A set drops duplicates, so a size of 5 proves that the five connections came from five
        // different client ports.
        QSet<quint16> ports;
        for (const auto &c : connections) {
            QCOMPARE(int(c.requests.size()), 1);
            ports.insert(c.peerPort);
        }
        QCOMPARE(ports.size(), 5);
        // Each connection closed by the display once its reply was in.
        QTRY_COMPARE(server.openConnections(), 0);
        // closedByPeer is set from the server's point of view: the peer is the display.
        for (const auto &c : connections)
            QVERIFY(c.closedByPeer);
        QVERIFY(failureLines(trace).isEmpty());
    }

    void headersOnTheWire_data() { addThePosts(); }
    void headersOnTheWire()
    {
        QFETCH(QByteArray, path);
        Raw server;
        server.setScript(path, Raw::reply(200, "application/json; charset=utf-8", "[]"));
        ControllerFixture fixture(server.baseUrl(), 10);
        TraceCapture trace;
        QVERIFY(!runPost(*fixture.controller, path));
        QCOMPARE(int(server.requests().size()), 1);
        const Raw::Request request = server.requests().front().second;
        qInfo("request head:\n%s", request.head.constData());
        QCOMPARE(request.head.left(request.head.indexOf("\r\n")), "POST " + path + " HTTP/1.1");
        // Names are compared in lower case and sorted, since neither case nor order matters in
        // HTTP. The list is compared as a whole, so a header that curl adds by itself, such as
        // Accept, would fail the test as surely as a missing one.
        QList<QByteArray> names = request.headerNamesLower();
        std::sort(names.begin(), names.end());
        QCOMPARE(names, (QList<QByteArray>{"content-length", "content-type", "host"}));
        // The last branch stands for Host: the comparison above has already established that no
        // fourth name exists.
        for (const auto &[name, value] : request.headers) {
            if (name.toLower() == "content-type")
                QCOMPARE(value, QByteArray("application/x-www-form-urlencoded; charset=utf-8"));
            else if (name.toLower() == "content-length")
                QCOMPARE(value, QByteArray::number(request.body.size()));
            else
                QCOMPARE(value, "127.0.0.1:" + QByteArray::number(server.port()));
        }
    }

    // A server that compresses its replies though nothing asked it to: the body is decoded before
    // its charset and JSON are read, and the request still carries no Accept-Encoding.
    void compressedReplyIsDecoded_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("encoding");
        // "x-gzip" is the old alias of gzip, and "GZIP" checks that the label is compared without
        // regard to case. With three paths this makes 12 rows.
        for (const char *path : {"/API/initialize.php", "/API/queue_list.php", "/API/update_list.php"})
            for (const char *encoding : {"gzip", "deflate", "x-gzip", "GZIP"})
                QTest::addRow("%s, %s", path, encoding) << QByteArray(path) << QByteArray(encoding);
    }
    void compressedReplyIsDecoded()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, encoding);
        // Two of the replies contain Arabic text, so the test fails both when the body is not
        // decompressed and when the decoded bytes are then read in the wrong charset. Each reply
        // has the shape that its own post expects.
        const QByteArray json =
            path == "/API/initialize.php"
                ? QByteArray(R"([{"token_row":"5","show_token":"1","font_size":"28",)"
                             R"("speech_rate":"0.5","adv_volume":"0.8","BranchName":"مركز"}])")
            : path == "/API/queue_list.php"
                ? QByteArray(R"([{"queue_token":"A1","cab_id":"r1","queue_id":"12",)"
                             R"("msg":"رقم A1","voice_status":"5"}])")
                : QByteArray(R"({"status":"ok"})");
        // Just "deflate" gets the zlib format; the three other labels all stand for gzip.
        const QByteArray body = encoding.toLower() == "deflate" ? zlibStream(json) : gzipStream(json);
        Raw server;
        server.setScript(path,
                         {Raw::send(Raw::head(200, {"Content-Type: application/json; charset=utf-8",
                                                    "Content-Encoding: " + encoding,
                                                    "Content-Length: " + QByteArray::number(body.size())}) +
                                    body)});
        ControllerFixture fixture(server.baseUrl(), 10);
        TraceCapture trace;
        QVERIFY(!runPost(*fixture.controller, path));
        QVERIFY2(failureLines(trace).isEmpty() && !trace.lines().last().contains(u"UTF-8"),
                 qPrintable(trace.lines().join(u'\n')));
        const Controller &model = *fixture.controller;
        if (path == "/API/initialize.php") {
            QCOMPARE(model.isLoading(), false);
            QCOMPARE(model.settingsList().front().at("BranchName").get<std::string>(), std::string("مركز"));
        } else if (path == "/API/queue_list.php") {
            // The single queue entry of the reply becomes two announcements, so 2 is the expected
            // size here and not a sign of a reply read twice.
            QCOMPARE(model.announcementList().size(), size_t(2));
            QVERIFY(
                trace.linesStartingWith(QStringLiteral("quelist map11-----")).first().contains(u"رقم A1"));
        } else {
            QCOMPARE(trace.lines().last(), QStringLiteral("update list----{\"status\":\"ok\"}"));
        }
        // Nothing in the request invited a compressed reply: neither Accept-Encoding nor TE, which
        // would do so for the transfer, may appear.
        const QList<QByteArray> names = server.requests().front().second.headerNamesLower();
        QVERIFY(!names.contains("accept-encoding"));
        QVERIFY(!names.contains("te"));
    }

    // The reply limit counts the decoded bytes: a small compressed body that unpacks beyond it fails
    // its load, and the failure gives both sizes (received and decoded).
    void compressedReplyLimits_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure");
        // 6 * 1024 * 1024 spaces and two brackets make 6291458 bytes, beyond the 4194304 allowed,
        // and still valid JSON. The load can therefore fail for its size and for no other reason.
        QByteArray big = "[" + QByteArray(6 * 1024 * 1024, ' ') + "]";
        const QByteArray bomb = gzipStream(big);
        // The compressed size is filled in from the stream itself, because it depends on how well
        // the installed zlib packs the data.
        QTest::newRow("6 MB of spaces in a few kB")
            << bomb
            << QStringLiteral(
                   "the reply of %1 bytes (gzip, more than 4194304 bytes decoded) is larger than the "
                   "limit of 4 MB")
                   .arg(bomb.size());
    }
    void compressedReplyLimits()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        Raw server;
        server.setScript(
            "/API/queue_list.php",
            {Raw::send(Raw::head(200, {"Content-Type: application/json", "Content-Encoding: gzip",
                                       "Content-Length: " + QByteArray::number(body.size())}) +
                       body)});
        // The Content-Length sent is that of the small compressed body and lies far below 4 MB, so
        // the check of the announced length lets it through. It has to be the count of decoded
        // bytes that stops the load.
        DisplayConfig config = configFor(server.baseUrl());
        config.maxReplyMB = 4;
        ControllerFixture fixture(config);
        TraceCapture trace;
        QVERIFY(!runTask(fixture.controller->getQueueList(0), 30000));
        QCOMPARE(failureLines(trace).size(), 1);
        QVERIFY2(failureLines(trace).front().contains(failure), qPrintable(failureLines(trace).front()));
        QVERIFY(!fixture.controller->isListLoaded());
    }

    // Content codings: a body in the coding its label names is decoded; one that is not (a plain
    // body under a label, an unknown label) is read as sent when it reads as it stands, with one
    // log line naming the label; a coded stream that ends early is a cut reply; gzip members are
    // read in turn. The failure line of the load names the status line that came.
    void contentCodings_data()
    {
        QTest::addColumn<QByteArray>("label");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("loads");
        QTest::addColumn<QString>("logged");  // the diagnostic line, empty for none about the coding
        QTest::addColumn<QString>("failure"); // part of the console's failure line
        const QByteArray json =
            R"([{"queue_token":"A1","cab_id":"r1","queue_id":"12","msg":"m","voice_status":"5"}])";
        const QByteArray gz = gzipStream(json);
        const QString asSent = QStringLiteral("it is read as sent");
        QTest::newRow("gzip") << QByteArray("gzip") << gz << true << QString() << QString();
        QTest::newRow("deflate, zlib format")
            << QByteArray("deflate") << zlibStream(json) << true << QString() << QString();
        // Some servers send deflate data without the zlib wrapping. Two bytes are cut in front and
        // four behind, and the label stays the same, so the client has to tell the two formats
        // apart by the body.
        QTest::newRow("deflate, raw")
            << QByteArray("deflate") << zlibStream(json).mid(2).chopped(4) << true << QString() << QString();
#ifdef QD_TEST_HAVE_CODECS
        QTest::newRow("br") << QByteArray("br") << brotliStream(json) << true << QString() << QString();
        QTest::newRow("zstd") << QByteArray("zstd") << zstdStream(json) << true << QString() << QString();
        // Codings are listed in the order they were applied: gzip first and brotli around it. The
        // client has to undo them from the right; starting with gzip would meet brotli data.
        QTest::newRow("gzip then br")
            << QByteArray("gzip, br") << brotliStream(gz) << true << QString() << QString();
#endif
        // The body is plain JSON under a false label. The load has to succeed all the same, with
        // the mismatch recorded once in the diagnostic log.
        for (const char *label : {"gzip", "x-gzip", "deflate", "br", "zstd"})
            QTest::addRow("plain body labelled %s", label)
                << QByteArray(label) << json << true
                << QStringLiteral("is labelled Content-Encoding: %1, but").arg(QLatin1String(label))
                << QString();
        QTest::newRow("unknown label")
            << QByteArray("x-squeeze") << json << true
            << QStringLiteral("x-squeeze is not decoded here; ") + asSent << QString();
        QTest::newRow("identity") << QByteArray("identity") << json << true << QString() << QString();
        // The eight bytes removed are the complete trailer, so the compressed data is whole and
        // the JSON could be read in full. The reply still counts as cut, since without the trailer
        // nothing confirms that it is complete.
        QTest::newRow("gzip without its trailer")
            << QByteArray("gzip") << gz.chopped(8) << false << QString()
            << QStringLiteral("the reply was cut short (the gzip stream ends "
                              "before its end)");
        QTest::newRow("gzip without half its trailer")
            << QByteArray("gzip") << gz.chopped(4) << false << QString()
            << QStringLiteral("the reply was cut short (the gzip stream ends before its end)");
        QTest::newRow("gzip cut in its data") << QByteArray("gzip") << gz.left(gz.size() / 2) << false
                                              << QString() << QStringLiteral("the reply was cut short");
        // Neither half is JSON by itself: the first member unpacks to
        // [{"queue_token":"A1","cab_id": and the second to the rest. A decoder that stopped after
        // the first member would fail this row.
        QTest::newRow("two gzip members")
            << QByteArray("gzip") << gzipStream(json.left(30)) + gzipStream(json.mid(30)) << true << QString()
            << QString();
        // "trailing" has eight letters, the number that the failure has to report.
        QTest::newRow("gzip with bytes after its end")
            << QByteArray("gzip") << gz + QByteArray("trailing") << false << QString()
            << QStringLiteral("8 bytes after the end of the gzip stream");
        QByteArray damaged = gz;
        // The trailer is four bytes of checksum and four of length, so the sixth byte from the end
        // lies in the checksum. A XOR with a value other than 0 is certain to change it, and the
        // length stays right, which leaves the checksum as the only thing wrong.
        damaged[damaged.size() - 6] = char(damaged[damaged.size() - 6] ^ 0x55); // the checksum
        QTest::newRow("gzip with a wrong checksum") << QByteArray("gzip") << damaged << false << QString()
                                                    << QStringLiteral("the gzip stream is damaged");
    }
    void contentCodings()
    {
        QFETCH(QByteArray, label);
        QFETCH(QByteArray, body);
        QFETCH(bool, loads);
        QFETCH(QString, logged);
        QFETCH(QString, failure);
        Raw server;
        server.setScript("/API/queue_list.php",
                         {Raw::send(Raw::head(200, {"Content-Type: application/json; charset=utf-8",
                                                    "Content-Encoding: " + label,
                                                    "Content-Length: " + QByteArray::number(body.size())}) +
                                    body)});
        // This fixture is used in place of ControllerFixture because the test reads the load's
        // line in the diagnostic log, which comes from the load health.
        HealthFixture fixture(server.baseUrl());
        TraceCapture trace;
        DiagnosticLogCapture log;
        QVERIFY(!runTask(fixture.controller->getQueueList(0), 30000));
        // The log is searched for the header's name, which the expected line contains whichever
        // label is complained about. For rows that expect no complaint the result has to be empty.
        const QStringList codingLines = log.linesContaining(QStringLiteral("Content-Encoding"));
        if (loads) {
            QVERIFY2(failureLines(trace).isEmpty(), qPrintable(trace.lines().join(u'\n')));
            QVERIFY(fixture.controller->isListLoaded());
            QCOMPARE(fixture.controller->announcementList().size(), size_t(2));
        } else {
            QCOMPARE(failureLines(trace).size(), 1);
            // Rows may give just the start of the text: for data cut in the middle, "the reply was
            // cut short" is enough.
            QVERIFY2(failureLines(trace).front().contains(failure), qPrintable(failureLines(trace).front()));
            QVERIFY(!fixture.controller->isListLoaded());
            // A status line came: the load's failure line says so.
            const QStringList failed = log.linesContaining(QStringLiteral("queue load failed"));
            QCOMPARE(failed.size(), 1);
            QVERIFY2(failed.front().contains(QStringLiteral("(HTTP 200)")), qPrintable(failed.front()));
        }
        if (logged.isEmpty()) {
            QVERIFY2(codingLines.isEmpty(), qPrintable(codingLines.join(u'\n')));
        } else {
            QCOMPARE(codingLines.size(), 1);
            QVERIFY2(codingLines.front().contains(logged), qPrintable(codingLines.front()));
        }
    }

    // A reply that breaks off after its status line is an HTTP reply that was cut: its failure line
    // names the status, not "no HTTP reply".
    void replyCutAfterItsStatusLine()
    {
        Raw server;
        // The head promises 500 bytes, two follow, and the connection closes. The status line and
        // headers are complete, so the failure belongs to a reply that began.
        server.setScript(
            "/API/queue_list.php",
            {Raw::send(Raw::head(200, {"Content-Type: application/json", "Content-Length: 500"}) + "[{"),
             Raw::close()});
        HealthFixture fixture(server.baseUrl());
        TraceCapture trace;
        DiagnosticLogCapture log;
        QVERIFY(!runTask(fixture.controller->getQueueList(0), 30000));
        QCOMPARE(failureLines(trace).size(), 1);
        const QStringList failed = log.linesContaining(QStringLiteral("queue load failed"));
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.front().contains(QStringLiteral("(HTTP 200)")) &&
                     !failed.front().contains(u"no HTTP reply"),
                 qPrintable(failed.front()));
    }

    void noLimitOnConnectionsToOneServer()
    {
        // Eight requests held back together: each has its connection at once, none waits for another.
        Raw server;
        server.setScript("/API/queue_list.php",
                         {Raw::hold(), Raw::reply(200, "application/json", "[]").front()});
        http::HttpClient client;
        http::Limits limits;
        // The held requests receive nothing while the test waits for the eighth to arrive, so the
        // inactivity limit has to be well above that time or they would end by themselves.
        limits.inactivitySeconds = 20;
        // Sized once, before the addresses of its elements are handed to the tasks. Growing the
        // vector later would move the elements and leave the coroutines writing to freed memory.
        std::vector<Outcome> outs(8);
        std::vector<QCoro::Task<>> tasks;
        for (Outcome &out : outs)
            tasks.push_back(
                postInto(&client, wire::endpoint(server.baseUrl(), "/API/queue_list.php"), limits, &out));
        // Reached while no request has been answered yet. With a limit on connections per server,
        // the remaining requests would queue in the client and the count would stay below 8.
        QTRY_COMPARE(server.requestCount("/API/queue_list.php"), 8);
        QCOMPARE(client.requestsInFlight(), 8);
        QCOMPARE(int(server.connections().size()), 8);
        server.release();
        for (QCoro::Task<> &task : tasks)
            QVERIFY(!runTask(std::move(task), 30000));
        for (const Outcome &out : outs)
            QVERIFY2(out.value.has_value(), out.failure.c_str());
        QCOMPARE(client.requestsInFlight(), 0);
    }

    void redirectsAreNotFollowed_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // False means that the body is a page, which fails as JSON; true means that the load
        // succeeds with the redirect's body. The status itself decides neither case.
        QTest::addColumn<bool>("taken"); // the redirect's own body is JSON and taken like any reply
        for (const char *path : {"/API/initialize.php", "/API/queue_list.php", "/API/update_list.php"})
            QTest::addRow("%s, 302 with a page", path)
                << QByteArray(path) << 302 << QByteArray("<html><body>Found</body></html>") << false;
        QTest::newRow("queue, 301 with a page")
            << QByteArray("/API/queue_list.php") << 301 << QByteArray("<html>Moved</html>") << false;
        QTest::newRow("queue, 307 with a JSON body")
            << QByteArray("/API/queue_list.php") << 307 << QByteArray(R"([{"queue_id":"7"}])") << true;
        QTest::newRow("acknowledgement, 308 with a JSON body")
            << QByteArray("/API/update_list.php") << 308 << QByteArray(R"({"ok":1})") << true;
    }
    void redirectsAreNotFollowed()
    {
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, taken);
        // This server would answer properly if the redirect were followed. The load would then
        // succeed and the request show up here, so the two outcomes cannot be confused.
        TestHttpServer elsewhere;
        elsewhere.setJson(path.toStdString(), path == "/API/initialize.php"
                                                  ? R"([{"token_row":"5","show_token":"1","font_size":"28",)"
                                                    R"("speech_rate":"0.5","adv_volume":"0.8"}])"
                                                  : "[]");
        TestHttpServer server;
        Reply redirect;
        redirect.status = status;
        // The type is chosen by the first character: the pages begin with "<", and the two JSON
        // bodies with a bracket or a brace.
        redirect.contentType = body.startsWith('<') ? "text/html" : "application/json";
        redirect.body = body.toStdString();
        redirect.headers = {{"Location", elsewhere.baseUrl().toStdString() + path.toStdString()}};
        server.setReply(path.toStdString(), redirect);
        ControllerFixture fixture(server.baseUrl(), 10);
        TraceCapture trace;

        QVERIFY(!runPost(*fixture.controller, path));
        QTest::qWait(300); // room for a request to the other server, which must not come
        QCOMPARE(server.requests().size(), size_t(1));
        QCOMPARE(elsewhere.requests().size(), size_t(0));
        if (taken) {
            QVERIFY2(failureLines(trace).isEmpty(), qPrintable(trace.lines().join(QLatin1Char('\n'))));
            if (path == "/API/queue_list.php")
                QCOMPARE(fixture.controller->queueList().size(), size_t(1));
            else
                QCOMPARE(trace.linesStartingWith(QStringLiteral("update list----")),
                         QStringList{QStringLiteral("update list----") + QString::fromUtf8(body)});
        } else {
            // One line beyond those printed before the reply: the failure is reported once.
            QCOMPARE(trace.lines().size(), linesBeforeTheReply(path) + 1);
            QVERIFY2(trace.lines().last().contains(QLatin1String("not JSON")),
                     qPrintable(trace.lines().last()));
            // Holds for the queue and acknowledgement rows too, since no settings load has
            // succeeded in this fixture.
            QVERIFY(fixture.controller->isLoading());
        }
    }

    void replyLimit_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<qint64>("total");    // bytes the server would send; below 0: no end
        QTest::addColumn<bool>("closes");     // the server closes once it has sent them
        QTest::addColumn<QString>("failure"); // a piece of the failure line
        // 40 * MB is 41943040, the number in the first row's failure text. It is ten times the
        // limit, so a client that read the body to its end would show clearly in the memory
        // figure.
        const qint64 forty = 40 * MB;
        const QString overTheLimit = QStringLiteral("larger than the limit of 4 MB (maxReplyMB)");
        QTest::newRow("Content-Length over the limit")
            << replyHead("Content-Length: " + QByteArray::number(forty)) << QByteArray(64 * 1024, ' ')
            << forty << false << QStringLiteral("the reply of 41943040 bytes is ") + overTheLimit;
        // There is neither a length to check beforehand nor an end to wait for. The load can end
        // just by counting what arrives, and the expected text leaves out the size received, which
        // is not fixed.
        QTest::newRow("chunked without end") << replyHead("Transfer-Encoding: chunked") << chunkOf(64 * 1024)
                                             << qint64(-1) << false << overTheLimit;
        // Without a length or chunks, the close of the connection marks the end of the body, so
        // this row has the server close after the last byte.
        QTest::newRow("no length, until the close")
            << replyHead("") << QByteArray(64 * 1024, ' ') << forty << true << overTheLimit;
        // The blank line that ends the headers does not come, so no body begins and maxReplyMB has
        // nothing to count. What ends this load is curl's own bound on the size of the headers,
        // and the text is curl's.
        QTest::newRow("header lines without end")
            << QByteArray("HTTP/1.1 200 OK\r\n") << QByteArray("X-Filler: " + QByteArray(1000, 'a') + "\r\n")
            << qint64(-1) << false << QStringLiteral("failed: Too large response headers");
    }
    void replyLimit()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, chunk);
        QFETCH(qint64, total);
        QFETCH(bool, closes);
        QFETCH(QString, failure);
        Raw server;
        // Used by the first post below, which must succeed before the flood is measured.
        server.setScript("/API/update_list.php", Raw::reply(200, "application/json", "{}"));
        Raw::Script flood{Raw::send(head), Raw::stream(chunk, total)};
        if (closes)
            flood.push_back(Raw::close());
        server.setScript("/API/queue_list.php", flood);
        DisplayConfig config = configFor(server.baseUrl());
        config.maxReplyMB = 4;
        ControllerFixture fixture(config);
        // A first post, so that what any post needs is in the baseline.
        QVERIFY(!runTask(fixture.controller->updateList(QStringLiteral("1"))));
        TraceCapture trace;

        // The order matters: the peak is reset, then the present size is read as the baseline,
        // then the load runs. The peak is read straight after the load, before the checks below
        // allocate memory of their own.
        const bool peakReset = MemoryPeak::reset();
        const qint64 baseline = MemoryPeak::residentKb();
        QVERIFY(!runTask(fixture.controller->getQueueList(6), 60000));
        const qint64 peak = MemoryPeak::peakKb();
        qInfo("peak %lld kB over a baseline of %lld kB: +%lld kB with a limit of %lld kB (peak reset: %s)",
              peak, baseline, peak - baseline, 4 * MB / 1024, peakReset ? "yes" : "no");

        QCOMPARE(failureLines(trace).size(), 1);
        QCOMPARE(trace.lines().size(), 3); // called------, body---- and the failure
        QVERIFY2(failureLines(trace).front().contains(failure), qPrintable(failureLines(trace).front()));
        QVERIFY(fixture.controller->announcementList().empty());
        // The display closed the connection while the server was still sending.
        const auto &flooded = server.connections().back();
        QTRY_VERIFY(flooded.closedByPeer);
        // Rows without an end have a total of -1 and nothing to compare with. For the others the
        // server must have been stopped before it had sent the head and the 40 MB.
        if (total >= 0)
            QVERIFY(flooded.bytesSent < head.size() + total);
        qInfo("the server had handed %lld bytes to its socket when the display closed", flooded.bytesSent);
        // The server shares this process: its send queue (64 kB) and curl's receive buffer come on
        // top of the body, which alone may reach the limit. 40 MB sent, or no end, would show.
        if (!memoryIsMeasurable)
            QSKIP("the memory bound is not measurable under AddressSanitizer");
        // Without a successful reset the peak could stem from an earlier and larger load, and the
        // difference below would say nothing about this one.
        QVERIFY(peakReset);
        // The allowance is the 4 MB limit and 1 MB for the buffers: 5 * 1024 = 5120 kB over the
        // baseline.
        QVERIFY2(peak - baseline < (4 * MB + 1 * MB) / 1024, "the reply grew the process beyond the limit");
    }

    void replyLimitBoundary_data()
    {
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("ok");
        // The limit is inclusive: 4194304 bytes pass and 4194305 fail, in the same way whether the
        // size is announced or has to be counted.
        QTest::newRow("with a length, at the limit") << false << 4 * MB << true;
        QTest::newRow("with a length, a byte over") << false << 4 * MB + 1 << false;
        QTest::newRow("chunked, at the limit") << true << 4 * MB << true;
        QTest::newRow("chunked, a byte over") << true << 4 * MB + 1 << false;
    }
    void replyLimitBoundary()
    {
        QFETCH(bool, chunked);
        QFETCH(qint64, size);
        // The two brackets count towards the size, hence size - 2 spaces between them.
        QFETCH(bool, ok);
        // An empty JSON array padded with spaces to size bytes.
        const QByteArray body = "[" + QByteArray(qsizetype(size - 2), ' ') + "]";
        Raw server;
        if (chunked) {
            QByteArray framed;
            // Chunks of 1000000 bytes do not line up with the limit: 4194304 bytes go out as four
            // full chunks and one of 194304. The limit is then crossed inside a chunk, and the
            // chunk headers must not be counted as part of the body.
            for (qint64 at = 0; at < body.size(); at += 1000 * 1000) {
                const QByteArray piece = body.mid(qsizetype(at), 1000 * 1000);
                framed += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
            }
            // The chunk of size 0 ends the body, so the row that goes over the limit does so in a
            // complete and well-formed reply.
            server.setScript("/x",
                             {Raw::send(replyHead("Transfer-Encoding: chunked") + framed + "0\r\n\r\n")});
        } else {
            server.setScript("/x", Raw::reply(200, "application/json", body));
        }
        http::HttpClient client;
        http::Limits limits;
        limits.inactivitySeconds = 10;
        // Set in bytes here, directly on the client's limits, because maxReplyMB of the
        // configuration counts in whole megabytes and could not be compared with a size one byte
        // over.
        limits.maxBodyBytes = 4 * MB;
        Outcome out;
        QVERIFY(!runTask(postInto(&client, wire::endpoint(server.baseUrl(), "/x"), limits, &out), 30000));
        QCOMPARE(out.value.has_value(), ok);
        // The parsed value is an empty array, so the dump drops the padding: the brackets at both
        // ends of the body were read.
        if (ok)
            QCOMPARE(QString::fromStdString(out.value->dump()), QStringLiteral("[]"));
        else
            QVERIFY2(
                QString::fromStdString(out.failure).contains(QLatin1String("larger than the limit of 4 MB")),
                out.failure.c_str());
    }

    void timeouts_data()
    {
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("deadline");
        QTest::addColumn<QByteArray>("body"); // trickled one byte every half second after the head
        QTest::addColumn<qint64>("length");   // the Content-Length sent
        QTest::addColumn<QString>("failure"); // a piece of the failure's text; empty when the load succeeds
        // 100 bytes at two a second would take about 50 s, and a byte each half second keeps the
        // 10 s inactivity limit from running out. The deadline of 3 s is what is left to end the
        // load.
        QTest::newRow("trickle past the deadline") << 10 << 3 << QByteArray(100, ' ') << qint64(100)
                                                   << "not complete within 3 s (requestDeadlineSeconds)";
        // The ten bytes take about 5 s, more than twice the inactivity limit of 2 s. The load
        // succeeds because the limit starts again with each byte received; a deadline of 0 means
        // that there is none.
        QTest::newRow("trickle within the inactivity limit and no deadline")
            << 2 << 0 << QByteArray("[        ]") << qint64(10) << "";
        // The head arrives and promises ten bytes, then nothing follows. The line begins with "no
        // answer from", although a status line was received.
        QTest::newRow("silence after the head") << 1 << 0 << QByteArray() << qint64(10) << "no answer from";
    }
    void timeouts()
    {
        QFETCH(int, timeout);
        QFETCH(int, deadline);
        QFETCH(QByteArray, body);
        QFETCH(qint64, length);
        QFETCH(QString, failure);
        Raw server;
        Raw::Script script{Raw::send(replyHead("Content-Length: " + QByteArray::number(length)))};
        if (!body.isEmpty())
            script.push_back(Raw::trickle(body, std::chrono::milliseconds(500)));
        // Keeps the connection open well beyond the limits of the rows, so the end of a load comes
        // from the display and not from a close by the server.
        script.push_back(Raw::wait(std::chrono::seconds(30)));
        server.setScript("/API/queue_list.php", script);
        DisplayConfig config = configFor(server.baseUrl());
        config.requestTimeoutSeconds = timeout;
        config.requestDeadlineSeconds = deadline;
        ControllerFixture fixture(config);
        TraceCapture trace;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!runTask(fixture.controller->getQueueList(6), 60000));
        const qint64 elapsed = clock.elapsed();
        qInfo("ended after %lld ms", elapsed);
        if (failure.isEmpty()) {
            // Two kinds of line are ruled out, because the message for a silent server does not
            // begin with "request to" and would be missed by failureLines().
            QVERIFY2(failureLines(trace).isEmpty() && trace.linesStartingWith("no answer").isEmpty(),
                     qPrintable(trace.lines().join(QLatin1Char('\n'))));
            QVERIFY(fixture.controller->isListLoaded());
            QVERIFY(elapsed >= 4000); // the whole trickle was waited for
        } else {
            QCOMPARE(trace.lines().size(), 3);
            QVERIFY2(trace.lines().last().contains(failure), qPrintable(trace.lines().last()));
            // Checks that the load was not ended early: with a deadline of 3 s, at least 3000 ms
            // have passed.
            if (deadline > 0)
                QVERIFY(elapsed >= deadline * 1000);
            QTRY_VERIFY(server.connections().front().closedByPeer);
        }
    }

    // A request given up while its server's name is still being looked up ends at its limit, and
    // the event loop goes on meanwhile (the lookup is left to finish on its own thread).
    void aSlowNameLookupIsGivenUpWithoutHoldingTheEventLoop()
    {
#if defined(Q_OS_WIN)
        QSKIP("the slow name lookup is made by putting a getaddrinfo before the C library's (ELF only)");
#endif
        http::HttpClient client;
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 longestGap = 0;
        QTimer beat;
        // The timer fires every 20 ms as long as the event loop turns. A blocked loop shows as a
        // long distance between two calls, and it is measured at the first call after the block.
        connect(&beat, &QTimer::timeout, this, [&] {
            longestGap = std::max(longestGap, clock.elapsed() - last);
            last = clock.elapsed();
        });
        beat.start(20);
        Outcome out;
        // The first of the limits is the inactivity limit, 1 s here. The task is held in a
        // variable while the loop below waits for out to be filled.
        QCoro::Task<> task = postInto(&client, QUrl(QStringLiteral("http://clinic.slow-lookup.test:8080/x")),
                                      http::Limits{1, 0, 0}, &out);
        QTRY_VERIFY_WITH_TIMEOUT(!out.failure.empty() || out.value, 10000);
        const qint64 ended = clock.elapsed();
        QVERIFY2(!out.failure.empty(), "the request to a name that is not found succeeded");
        // The bound lies between the limit of 1 s and the 6 s of the lookup: an end after 4 s or
        // more would mean that the request had waited for the lookup.
        QVERIFY2(ended < 4000, qPrintable(QStringLiteral("the request ended after %1 ms").arg(ended)));
        // Lets the timer fire again, so that a block just before the end is still recorded in
        // longestGap.
        QTest::qWait(100);
        QVERIFY2(longestGap < 2000,
                 qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(longestGap)));
    }

    // ---- GET and HEAD with the reply handed over as it arrives (the video cache's requests)

    void fetchSendsExactlyTheGivenHeaders_data()
    {
        QTest::addColumn<bool>("head");
        QTest::addColumn<QList<QByteArray>>("lines"); // "Name: value"
        QTest::newRow("plain GET") << false << QList<QByteArray>{};
        // The value of If-None-Match holds quotes and a comma, and has to reach the wire unchanged
        // as one line.
        QTest::newRow("conditional GET")
            << false
            << QList<QByteArray>{"Accept-Encoding: identity", "If-None-Match: \"a\", \"b\"",
                                 "If-Modified-Since: Tue, 02 Jan 2024 10:00:00 GMT"};
        QTest::newRow("resumed GET") << false
                                     << QList<QByteArray>{"Accept-Encoding: identity", "Range: bytes=1000-",
                                                          "If-Range: \"a\""};
        QTest::newRow("HEAD") << true << QList<QByteArray>{"Accept-Encoding: identity"};
    }
    void fetchSendsExactlyTheGivenHeaders()
    {
        QFETCH(bool, head);
        QFETCH(QList<QByteArray>, lines);
        Raw server;
        server.setScript("/API/add.mp4",
                         Raw::reply(200, "video/mp4", head ? QByteArray() : QByteArray("0123456789")));
        http::HttpClient client;
        http::Headers headers;
        for (const QByteArray &line : lines) {
            // Cut at the first colon, so the colons inside a time such as 10:00:00 stay in the
            // value. The + 2 skips the colon and the one space after it: "Range: bytes=1000-" has
            // its colon at 5, and the value starts at 7.
            const qsizetype colon = line.indexOf(':');
            headers.append({line.left(colon), line.mid(colon + 2)});
        }
        Fetch fetch(client, head ? http::HttpClient::Method::Head : http::HttpClient::Method::Get,
                    at(server, "/API/add.mp4"), headers, http::Limits{10, 0, 0});
        QTRY_VERIFY_WITH_TIMEOUT(fetch.finished, 20000);
        QCOMPARE(fetch.exchange->outcome(), http::Result::Outcome::Complete);
        QCOMPARE(int(server.requests().size()), 1);
        const Raw::Request request = server.requests().front().second;
        qInfo("request head:\n%s", request.head.constData());
        QCOMPARE(request.head.left(request.head.indexOf("\r\n")),
                 QByteArray(head ? "HEAD" : "GET") + " /API/add.mp4 HTTP/1.1");
        QList<QByteArray> sent;
        for (const auto &[name, value] : request.headers)
            sent << name + ": " + value;
        // Compared in order and with names as given, unlike in headersOnTheWire(). Host comes
        // first, then the caller's lines; a header added by curl, such as Accept, would lengthen
        // the list and fail the comparison.
        QList<QByteArray> expected = lines;
        expected.prepend("Host: 127.0.0.1:" + QByteArray::number(server.port()));
        QCOMPARE(sent, expected);
        QCOMPARE(fetch.body, head ? QByteArray() : QByteArray("0123456789"));
        // For the HEAD row the scripted reply has an empty body, so the expected length is 0
        // there.
        QCOMPARE(fetch.exchange->contentLength(), qint64(head ? 0 : 10));
        // Closed by the display once the reply was in.
        QTRY_VERIFY(server.connections().front().closedByPeer);
    }

    // The status and every header line are there at headersReceived(), before any byte of the body;
    // a HEAD gives the length of the body it does not carry.
    void fetchHandsOverTheHeadersFirst()
    {
        Raw server;
        const QByteArray head =
            Raw::head(206, {"Content-Type: video/mp4", "Content-Length: 5", "Content-Range: bytes 5-9/10",
                            "ETag: \"v1\"", "Last-Modified: Tue, 02 Jan 2024 10:00:00 GMT",
                            "Location: http://elsewhere.test/x"});
        // The body follows byte by byte, 50 ms apart, so the headers are there on their own before
        // the body is complete.
        server.setScript("/v", {Raw::send(head), Raw::trickle("56789", 50ms)});
        server.setScript("/h",
                         {Raw::send(Raw::head(200, {"Content-Type: video/mp4", "Content-Length: 1234567"}))});
        http::HttpClient client;
        // Both requests run at once on one client, which also shows that their signals do not get
        // mixed up.
        Fetch get(client, http::HttpClient::Method::Get, at(server, "/v"));
        Fetch headOnly(client, http::HttpClient::Method::Head, at(server, "/h"));
        QTRY_VERIFY_WITH_TIMEOUT(get.finished && headOnly.finished, 20000);
        // The body was sent in five steps, but Fetch folds pieces that follow one another, so one
        // entry is expected.
        QCOMPARE(get.events, (QStringList{"headers 206", "piece", "finished"}));
        QCOMPARE(get.statusAtHeaders, 206L);
        QCOMPARE(get.lengthAtHeaders, QByteArray("5"));
        QCOMPARE(get.exchange->header("content-range"), QByteArray("bytes 5-9/10"));
        // Asked for in another case than the server sent it: header() finds names without regard
        // to case.
        QCOMPARE(get.exchange->header("ETAG"), QByteArray("\"v1\""));
        QCOMPARE(get.exchange->header("Last-Modified"), QByteArray("Tue, 02 Jan 2024 10:00:00 GMT"));
        QCOMPARE(get.exchange->header("Location"), QByteArray("http://elsewhere.test/x"));
        // A header that did not come is told apart with hasHeader().
        QVERIFY(!get.exchange->hasHeader("Accept-Ranges"));
        QCOMPARE(get.body, QByteArray("56789"));
        QCOMPARE(headOnly.events, (QStringList{"headers 200", "finished"}));
        QCOMPARE(headOnly.exchange->contentLength(), qint64(1234567));
        QCOMPARE(headOnly.exchange->outcome(), http::Result::Outcome::Complete);
    }

    void fetchDoesNotFollowARedirect_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("301") << 301;
        QTest::newRow("302") << 302;
        QTest::newRow("307") << 307;
        QTest::newRow("308") << 308;
    }
    void fetchDoesNotFollowARedirect()
    {
        QFETCH(int, status);
        TestHttpServer elsewhere;
        // The file would be served if the redirect were followed; 1000 bytes of it could not be
        // mistaken for the short page of the redirect.
        elsewhere.serveFile("/API/add.mp4", std::string(1000, 'v'), "video/mp4");
        TestHttpServer server;
        Reply redirect;
        redirect.status = status;
        redirect.contentType = "text/html";
        redirect.body = "<html>moved</html>";
        redirect.headers = {{"Location", elsewhere.baseUrl().toStdString() + "/API/add.mp4"}};
        server.setReply("/API/add.mp4", redirect);
        http::HttpClient client;
        Fetch fetch(client, http::HttpClient::Method::Get,
                    QUrl(server.baseUrl() + QStringLiteral("/API/add.mp4")));
        QTRY_VERIFY_WITH_TIMEOUT(fetch.finished, 20000);
        QTest::qWait(300); // room for a request to the other server, which must not come
        QCOMPARE(fetch.exchange->status(), long(status));
        // The target is handed to the caller as an ordinary header, together with the status and
        // the body, so the caller can decide what to do with it.
        QCOMPARE(fetch.exchange->header("Location"),
                 QByteArray::fromStdString(elsewhere.baseUrl().toStdString() + "/API/add.mp4"));
        QCOMPARE(fetch.body, QByteArray("<html>moved</html>"));
        QCOMPARE(server.requests().size(), size_t(1));
        QCOMPARE(elsewhere.requests().size(), size_t(0));
    }

    // A body of 8 MB is handed over in many pieces as it comes, whole and in order, and nothing of it
    // is held by the client.
    void fetchHandsOverTheBodyInPieces()
    {
        TestHttpServer server;
        std::string video(8 * 1024 * 1024, '\0');
        // The values repeat every 251 bytes: 0, 131, 11 and so on. Because 251 is prime, the
        // pattern does not line up with block sizes that are powers of two, and a piece that was
        // lost, doubled or swapped shifts the bytes and fails the final comparison.
        for (size_t i = 0; i < video.size(); ++i)
            video[i] = char((i * 131) % 251);
        server.serveFile("/API/add.mp4", video, "video/mp4");
        http::HttpClient client;
        qint64 largestPiece = 0;
        Fetch fetch(client, http::HttpClient::Method::Get,
                    QUrl(server.baseUrl() + QStringLiteral("/API/add.mp4")));
        // A second handler next to the one of Fetch, to measure the size of single pieces, which
        // Fetch does not keep.
        connect(fetch.exchange.get(), &http::Exchange::bodyReceived, this,
                [&](QByteArrayView piece) { largestPiece = std::max<qint64>(largestPiece, piece.size()); });
        QTRY_VERIFY_WITH_TIMEOUT(fetch.finished, 30000);
        qInfo("%d pieces, the largest %lld bytes", fetch.pieces, largestPiece);
        QCOMPARE(fetch.exchange->outcome(), http::Result::Outcome::Complete);
        QCOMPARE(fetch.events, (QStringList{"headers 200", "piece", "finished"}));
        // Together with the next check this shows that the reply was not collected first: 8 MB in
        // pieces of at most 1 MB need at least eight of them.
        QVERIFY(fetch.pieces >= 8);
        QVERIFY(largestPiece <= 1024 * 1024);
        QCOMPARE(fetch.exchange->bodyBytes(), qint64(video.size()));
        QVERIFY(fetch.body == QByteArray::fromStdString(video));
    }

    void fetchCanBeGivenUp_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("at the headers") << "headers";
        QTest::newRow("in the middle of the body, inside a piece") << "piece";
        QTest::newRow("in the middle of the body, from the event loop") << "later";
        QTest::newRow("by deleting it inside a piece") << "delete";
    }
    // Given up: the display closes the connection at once, though the server has more to send, and
    // nothing more is handed over.
    void fetchCanBeGivenUp()
    {
        QFETCH(QString, when);
        Raw server;
        // The announced length is a thousand million bytes, far more than can be sent before the
        // request is given up, so the transfer can end just by the client's doing.
        server.setScript(
            "/v", {Raw::send(Raw::head(200, {"Content-Type: video/mp4", "Content-Length: 1000000000"})),
                   Raw::stream(QByteArray(64 * 1024, 'v'), 1000000000)});
        http::HttpClient client;
        Fetch fetch(client, http::HttpClient::Method::Get, at(server, "/v"));
        http::Exchange *exchange = fetch.exchange.get();
        // -1 stands for "not given up yet", as 0 is a proper value: at the headers no piece has
        // come.
        int piecesAtGiveUp = -1;
        if (when == QLatin1String("headers")) {
            connect(exchange, &http::Exchange::headersReceived, this, [&] {
                piecesAtGiveUp = fetch.pieces;
                fetch.exchange->abort();
            });
        } else {
            bool queued = false;
            // Fetch connected its own handler first, and Qt calls handlers in the order of
            // connection, so fetch.pieces already includes the present piece. queued is captured
            // by value in a mutable lambda and keeps its state from call to call; the remaining
            // names are references to locals that outlive the connection.
            connect(exchange, &http::Exchange::bodyReceived, this, [&, queued]() mutable {
                // Waits until 20 pieces have arrived, so the body is well under way, and acts
                // once.
                if (fetch.pieces < 20 || queued)
                    return;
                queued = true;
                if (when == QLatin1String("piece")) {
                    // Noted before abort() is called, so that a piece handed over during the call
                    // or after it would show in the comparison below.
                    piecesAtGiveUp = fetch.pieces;
                    fetch.exchange->abort();
                } else if (when == QLatin1String("delete")) {
                    piecesAtGiveUp = fetch.pieces;
                    // The exchange is destroyed while its own signal is being delivered. Nothing
                    // after this line may use it; the checks below work with the client, the
                    // server and the counters.
                    fetch.exchange.reset();
                } else {
                    // Runs from the event loop, after the signal has returned. Further pieces may
                    // come in between, so the count is read again in the handler and not taken
                    // from the moment of queueing.
                    QTimer::singleShot(0, this, [&] {
                        piecesAtGiveUp = fetch.pieces;
                        fetch.exchange->abort();
                    });
                }
            });
        }
        QTRY_VERIFY_WITH_TIMEOUT(piecesAtGiveUp >= 0, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(server.connections().front().closedByPeer, 20000);
        QTest::qWait(200); // room for a piece or an end that must not come
        QCOMPARE(fetch.pieces, piecesAtGiveUp);
#if defined(Q_OS_WIN)
        // Seen under Wine: an exchange given up from the event loop still reports its end there.
        if (when == QLatin1String("later"))
            QEXPECT_FAIL("in the middle of the body, from the event loop",
                         "the Windows build reports the end of an exchange given up from the event loop",
                         Continue);
#endif
        QVERIFY(!fetch.finished);
        const int pieces = fetch.pieces;
        // The client forgets the request as soon as it is given up, although in three of the rows
        // the exchange object still exists.
        QCOMPARE(client.requestsInFlight(), 0);
        QCOMPARE(server.requestCount("/v"), 1);
        qInfo("given up after %d pieces; the server had sent %lld bytes", pieces,
              server.connections().front().bytesSent);
    }

    void fetchInactivityLimit_data()
    {
        QTest::addColumn<bool>("headersFirst");
        QTest::newRow("no answer at all") << false;
        QTest::newRow("silence in the middle of the body") << true;
    }
    void fetchInactivityLimit()
    {
        QFETCH(bool, headersFirst);
        Raw server;
        Raw::Script script;
        if (headersFirst) {
            script.push_back(Raw::send(Raw::head(200, {"Content-Type: video/mp4", "Content-Length: 100"})));
            // Ten bytes 100 ms apart take about 1 s, and the inactivity limit then needs 1 s of
            // silence, so this row ends after about 2 s.
            script.push_back(Raw::trickle(QByteArray(10, 'v'), 100ms)); // bytes for a second, then silence
        }
        // The connection stays open in silence, so that the end comes from the client's limit and
        // not from a close.
        script.push_back(Raw::wait(30s));
        server.setScript("/v", script);
        http::HttpClient client;
        QElapsedTimer clock;
        clock.start();
        Fetch fetch(client, http::HttpClient::Method::Get, at(server, "/v"), {}, http::Limits{1, 0, 0});
        QTRY_VERIFY_WITH_TIMEOUT(fetch.finished, 20000);
        const qint64 elapsed = clock.elapsed();
        qInfo("ended after %lld ms: %s", elapsed, fetch.exchange->reason().c_str());
        QCOMPARE(fetch.exchange->outcome(), http::Result::Outcome::Silent);
        QCOMPARE(QString::fromStdString(fetch.exchange->reason()),
                 QStringLiteral("nothing received for 1 s"));
        // The bytes that arrived before the silence have been handed over and are kept; the limit
        // does not take them back.
        QCOMPARE(fetch.body.size(), headersFirst ? 10 : 0);
        QVERIFY(elapsed >= (headersFirst ? 1900 : 950)); // the trickle kept it alive
        QTRY_VERIFY(server.connections().front().closedByPeer);
        QCOMPARE(server.requestCount("/v"), 1);
    }

    // A connection closed before a reply byte is a failure, and the request is not sent again.
    void fetchIsNeverSentTwice()
    {
        Raw server;
        server.setScript("/v", {Raw::close()});
        http::HttpClient client;
        Fetch fetch(client, http::HttpClient::Method::Get, at(server, "/v"));
        QTRY_VERIFY_WITH_TIMEOUT(fetch.finished, 20000);
        QTest::qWait(300); // room for a request sent again, which must not come
        QCOMPARE(fetch.exchange->outcome(), http::Result::Outcome::Failed);
        qInfo("%s", fetch.exchange->reason().c_str());
        QVERIFY(!fetch.exchange->reason().empty());
        QCOMPARE(server.requestCount("/v"), 1);
        QCOMPARE(int(server.connections().size()), 1);
        // Nothing but the end is reported: without a status line there is no headersReceived().
        QCOMPARE(fetch.events, QStringList{"finished"});
    }

    // A request made from inside another's signals goes out once curl is out of its callback; the
    // client's end ends the ones in flight, and an exchange may outlive its client.
    void fetchFromInsideASignalAndAfterTheClient()
    {
        Raw server;
        server.setScript("/a", Raw::reply(200, "video/mp4", "aaaa"));
        server.setScript("/b", Raw::reply(200, "video/mp4", "bbbb"));
        server.setScript("/held", {Raw::wait(30s)});
        // Held by pointer so that the test can destroy the client at a chosen moment while an
        // exchange lives on.
        auto client = std::make_unique<http::HttpClient>();
        std::unique_ptr<Fetch> second;
        Fetch first(*client, http::HttpClient::Method::Get, at(server, "/a"));
        // The second request is made while the client is still inside the delivery of the first
        // one's headers. It is stored in a unique_ptr because a Fetch must not move once its
        // handlers are connected.
        connect(first.exchange.get(), &http::Exchange::headersReceived, this, [&] {
            second = std::make_unique<Fetch>(*client, http::HttpClient::Method::Get, at(server, "/b"));
        });
        // second is null until the first reply's headers have come, so the pointer is tested
        // before it is used.
        QTRY_VERIFY_WITH_TIMEOUT(first.finished && second && second->finished, 20000);
        QCOMPARE(first.body, QByteArray("aaaa"));
        QCOMPARE(second->body, QByteArray("bbbb"));
        QCOMPARE(second->exchange->outcome(), http::Result::Outcome::Complete);

        Fetch held(*client, http::HttpClient::Method::Get, at(server, "/held"));
        // Makes sure that the request has reached the server and is in flight before the client
        // goes.
        QTRY_COMPARE(server.requestCount("/held"), 1);
        client.reset();
        // Checked without returning to the event loop: finished() has to be emitted from within
        // the client's destructor.
        QVERIFY(held.finished);
        QCOMPARE(held.exchange->outcome(), http::Result::Outcome::Failed);
        QCOMPARE(held.exchange->reason(), std::string("the HTTP client was closed"));
        held.exchange->abort(); // after its client: nothing happens
        // Deleting the exchange after its client must work too, so it may not reach back to the
        // client.
        held.exchange.reset();
        QTRY_VERIFY(server.connections().back().closedByPeer);
    }

    void aClientClosedWithARequestPendingEndsIt()
    {
        Raw server;
        server.setScript("/x", {Raw::wait(std::chrono::seconds(30))});
        // Declared outside the block, because it is written while the client is being destroyed at
        // the block's end.
        Outcome out;
        {
            http::HttpClient client;
            // Declared after the client, so at the end of the block the task object goes first and
            // the client second. The failure text that appears in out shows that the coroutine
            // outlives its task object and is resumed by the closing client.
            QCoro::Task<> task =
                postInto(&client, wire::endpoint(server.baseUrl(), "/x"), http::Limits{}, &out);
            QTRY_COMPARE(server.requestCount("/x"), 1);
        }
        QVERIFY2(QString::fromStdString(out.failure).contains(QLatin1String("the HTTP client was closed")),
                 out.failure.c_str());
        QTRY_VERIFY(server.connections().front().closedByPeer);
    }
};

// Runs the tests with an event loop but without a window system, which is enough for sockets and
// timers.
QTEST_GUILESS_MAIN(TestHttp)
#include "test_http.moc"
