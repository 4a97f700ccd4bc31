// The advertisement kept on disk, against the real local HTTP server: a copy fetched once and
// checked with conditional requests, kept through outages and restarts, resumed after a cut,
// never offered half done, and refused (with one log line) where it cannot be kept.
#include "platform/config.h"
#include "support/httpserver.h"
#include "support/rawserver.h"
#include "support/testutil.h"
#include "video/cache/mediacache.h"
#include "video/cache/validators.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {

const std::string videoPath = "/API/add.mp4";
const QString downLine = QStringLiteral("video cache: checking");
const QString backLine = QStringLiteral("answers again");
const QString refusedLine = QStringLiteral("the video is streamed, not kept");
const QString stoppedLine = QStringLiteral("video cache: the download of the video stopped");
constexpr int kWaitMs = 30000;

std::string readClip(const char *name)
{
    QFile file(QStringLiteral(QD_TEST_MEDIA_DIR "/%1.mp4").arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

// Bytes that are no video: for the cases where only the bytes matter.
std::string plainBytes(size_t size, int seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919 + size_t(seed) * 104729) % 251);
    return bytes;
}

std::string readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable " + path.toStdString() + ">";
    return file.readAll().toStdString();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QStringList entries(const QString &folder)
{
    QStringList names =
        QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

QStringList sorted(QStringList names)
{
    names.sort();
    return names;
}

QString fileName(const QString &path)
{
    return QFileInfo(path).fileName();
}

int countTrue(const QSignalSpy &spy, bool value)
{
    int count = 0;
    for (const QList<QVariant> &arguments : spy)
        count += arguments.at(0).toBool() == value ? 1 : 0;
    return count;
}

// Short intervals so that many checks pass in a test; a timeout that the tests' own stalls
// never reach unless a test means it to.
MediaCacheOptions fastOptions()
{
    MediaCacheOptions options;
    options.checkInterval = 100ms;
    options.requestTimeout = 20s;
    options.unvalidatedRefetch = 0ms;
    return options;
}

// A server, a cache folder and the diagnostic log of one test.
struct Fixture
{
    DiagnosticLogCapture log;
    TestHttpServer server;
    http::HttpClient http;
    QTemporaryDir dir;
    QString folder = dir.filePath(QStringLiteral("cache"));

    QUrl remote() const { return QUrl(server.baseUrl() + QString::fromStdString(videoPath)); }
    std::unique_ptr<MediaCache> make(MediaCacheOptions options = fastOptions())
    {
        return std::make_unique<MediaCache>(remote(), folder, options, &http);
    }
    int logCount(const QString &part) const { return int(log.linesContaining(part).size()); }
    // A run before this one: a cache that downloads the server's video and is taken down once its
    // copy is kept. The copy's path; empty when none was kept in time.
    QString keptByAnEarlierRun()
    {
        auto cache = make();
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        cache->start();
        return QTest::qWaitFor([&] { return ready.count() > 0; }, kWaitMs) ? cache->copyPath() : QString();
    }
};

TestHttpServer::FileOptions validated(const std::string &etag, const std::string &lastModified = {})
{
    TestHttpServer::FileOptions options;
    options.etag = etag;
    options.lastModified = lastModified;
    return options;
}

using validators::RequestKind;
using validators::Verdict;

http::Headers headerLines(const QList<QByteArray> &lines)
{
    http::Headers headers;
    for (const QByteArray &line : lines) {
        const qsizetype colon = line.indexOf(':');
        headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return headers;
}

QList<QByteArray> linesOf(const http::Headers &headers)
{
    QList<QByteArray> lines;
    for (const auto &[name, value] : headers)
        lines << name + ": " + value;
    return lines;
}

} // namespace

Q_DECLARE_METATYPE(validators::RequestKind)
Q_DECLARE_METATYPE(validators::Verdict)

class TestMediaCache : public QObject
{
    Q_OBJECT

    std::string m_clipA;
    std::string m_clipB;

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("queue-display"));
        QCoreApplication::setApplicationName(QStringLiteral("queue-display"));
        m_clipA = readClip("cache-a");
        m_clipB = readClip("cache-b");
        QVERIFY2(!m_clipA.empty() && !m_clipB.empty(), "the test clips are made by the build");
        QVERIFY(m_clipA != m_clipB);
    }

    // ---- the HTTP rules, without a server

    // What the status and headers of an answer mean, for each kind of request.
    void answersAreJudgedByTheRules_data()
    {
        QTest::addColumn<RequestKind>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QList<QByteArray>>("headers");
        QTest::addColumn<QByteArray>("knownEtag"); // HEAD: the video kept; Resume: the download's
        QTest::addColumn<qint64>("knownLength");
        QTest::addColumn<qint64>("received"); // Resume: bytes in the partial file
        QTest::addColumn<Verdict>("verdict");
        QTest::addColumn<QString>("failure"); // a piece of the failure text

        const RequestKind plain = RequestKind::Plain;
        const RequestKind conditional = RequestKind::Conditional;
        const RequestKind head = RequestKind::Head;
        const RequestKind resume = RequestKind::Resume;
        using L = QList<QByteArray>;
        const QByteArray a = "\"a\"";
        QTest::newRow("304 to a conditional check")
            << conditional << 304 << L{} << a << qint64(-1) << qint64(0) << Verdict::Unchanged << QString();
        QTest::newRow("304 to a plain GET") << plain << 304 << L{} << QByteArray() << qint64(-1) << qint64(0)
                                            << Verdict::Failed << "HTTP 304 to a request without validators";
        QTest::newRow("304 to a HEAD") << head << 304 << L{} << QByteArray() << qint64(10) << qint64(0)
                                       << Verdict::Failed << "HTTP 304 to a request without validators";
        QTest::newRow("302, not followed")
            << conditional << 302 << L{"Location: http://elsewhere.test/v.mp4"} << a << qint64(-1)
            << qint64(0) << Verdict::Failed
            << "HTTP 302, a redirect to http://elsewhere.test/v.mp4, not followed";
        QTest::newRow("301 to a HEAD") << head << 301 << L{"Location: /x"} << QByteArray() << qint64(10)
                                       << qint64(0) << Verdict::Failed << "a redirect to /x, not followed";
        QTest::newRow("307 to a resumed download") << resume << 307 << L{"Location: /x"} << a << qint64(100)
                                                   << qint64(50) << Verdict::Failed << "redirect";
        QTest::newRow("200 with a video") << conditional << 200 << L{"ETag: \"b\"", "Content-Length: 10"} << a
                                          << qint64(-1) << qint64(0) << Verdict::Video << QString();
        QTest::newRow("404") << plain << 404 << L{} << QByteArray() << qint64(-1) << qint64(0)
                             << Verdict::Failed << "HTTP 404";
        QTest::newRow("500 to a conditional check")
            << conditional << 500 << L{} << a << qint64(-1) << qint64(0) << Verdict::Failed << "HTTP 500";
        QTest::newRow("206 to a request for the whole video")
            << plain << 206 << L{"Content-Range: bytes 0-9/10"} << QByteArray() << qint64(-1) << qint64(0)
            << Verdict::Failed << "HTTP 206";
        QTest::newRow("HEAD: the same length, no validators")
            << head << 200 << L{"Content-Length: 10"} << QByteArray() << qint64(10) << qint64(0)
            << Verdict::Unchanged << QString();
        QTest::newRow("HEAD: another length") << head << 200 << L{"Content-Length: 11"} << QByteArray()
                                              << qint64(10) << qint64(0) << Verdict::HeadChanged << QString();
        QTest::newRow("HEAD: no length") << head << 200 << L{} << QByteArray() << qint64(10) << qint64(0)
                                         << Verdict::HeadChanged << QString();
        QTest::newRow("HEAD: validators now")
            << head << 200 << L{"Content-Length: 10", "ETag: \"n\""} << QByteArray() << qint64(10)
            << qint64(0) << Verdict::HeadChanged << QString();
        QTest::newRow("206 that continues the download")
            << resume << 206 << L{"Content-Range: bytes 40-99/100", "ETag: \"a\""} << a << qint64(100)
            << qint64(40) << Verdict::Continues << QString();
        QTest::newRow("206 with another ETag")
            << resume << 206 << L{"Content-Range: bytes 40-99/100", "ETag: \"b\""} << a << qint64(100)
            << qint64(40) << Verdict::RangeElsewhere
            << "a range reply (bytes 40-99/100) that does not continue";
        QTest::newRow("206 from another byte")
            << resume << 206 << L{"Content-Range: bytes 0-99/100", "ETag: \"a\""} << a << qint64(100)
            << qint64(40) << Verdict::RangeElsewhere << "does not continue the download";
        QTest::newRow("206 of another length")
            << resume << 206 << L{"Content-Range: bytes 40-119/120", "ETag: \"a\""} << a << qint64(100)
            << qint64(40) << Verdict::RangeElsewhere << "does not continue the download";
        QTest::newRow("206 that stops short of the end")
            << resume << 206 << L{"Content-Range: bytes 40-59/100", "ETag: \"a\""} << a << qint64(100)
            << qint64(40) << Verdict::RangeElsewhere << "does not continue the download";
        QTest::newRow("206 without a Content-Range")
            << resume << 206 << L{"ETag: \"a\""} << a << qint64(100) << qint64(40) << Verdict::RangeElsewhere
            << "a range reply () that does not continue";
        QTest::newRow("206 with a malformed Content-Range")
            << resume << 206 << L{"Content-Range: bytes 50-40/100", "ETag: \"a\""} << a << qint64(100)
            << qint64(40) << Verdict::RangeElsewhere << "does not continue the download";
        QTest::newRow("200 to a resumed download: the whole video again")
            << resume << 200 << L{"ETag: \"a\"", "Content-Length: 100"} << a << qint64(100) << qint64(40)
            << Verdict::Video << QString();
        QTest::newRow("416 to a resumed download")
            << resume << 416 << L{} << a << qint64(100) << qint64(40) << Verdict::Failed << "HTTP 416";
    }
    void answersAreJudgedByTheRules()
    {
        QFETCH(RequestKind, kind);
        QFETCH(int, status);
        QFETCH(QList<QByteArray>, headers);
        QFETCH(QByteArray, knownEtag);
        QFETCH(qint64, knownLength);
        QFETCH(qint64, received);
        QFETCH(Verdict, verdict);
        QFETCH(QString, failure);
        validators::Context context;
        context.kind = kind;
        const Validators known{knownEtag, {}, knownLength};
        if (kind == RequestKind::Resume) {
            context.download = known;
            context.received = received;
        } else {
            context.known = known;
        }
        const validators::Answer answer = validators::interpret(context, status, headerLines(headers));
        QCOMPARE(answer.verdict, verdict);
        if (failure.isEmpty())
            QCOMPARE(answer.failure, QString());
        else
            QVERIFY2(answer.failure.contains(failure), qPrintable(answer.failure));
        const Validators offered = validators::offeredBy(headerLines(headers));
        QCOMPARE(answer.offered.etag, offered.etag);
        QCOMPARE(answer.offered.length, offered.length);
    }

    // The header lines of a check and of a resumed download.
    void requestsCarryTheValidators_data()
    {
        QTest::addColumn<QList<QByteArray>>("copy");    // etag, lastModified; empty list: none
        QTest::addColumn<QList<QByteArray>>("refused"); // the same for the video refused last
        QTest::addColumn<QList<QByteArray>>("expected");
        const QByteArray monday = "Mon, 01 Jan 2024 10:00:00 GMT";
        const QByteArray tuesday = "Tue, 02 Jan 2024 10:00:00 GMT";
        using L = QList<QByteArray>;
        QTest::newRow("a copy with both")
            << L{"\"a\"", monday} << L{} << L{"If-None-Match: \"a\"", "If-Modified-Since: " + monday};
        QTest::newRow("a copy with an ETag only") << L{"\"a\"", ""} << L{} << L{"If-None-Match: \"a\""};
        QTest::newRow("a copy with a date only") << L{"", monday} << L{} << L{"If-Modified-Since: " + monday};
        QTest::newRow("a weak ETag goes as it is") << L{"W/\"a\"", ""} << L{} << L{"If-None-Match: W/\"a\""};
        QTest::newRow("a refusal and a copy: both ETags, the refusal's date")
            << L{"\"a\"", monday} << L{"\"big\"", tuesday}
            << L{"If-None-Match: \"big\", \"a\"", "If-Modified-Since: " + tuesday};
        QTest::newRow("a refusal without a date: the copy's")
            << L{"\"a\"", monday} << L{"\"big\"", ""}
            << L{"If-None-Match: \"big\", \"a\"", "If-Modified-Since: " + monday};
        QTest::newRow("the same ETag once") << L{"\"a\"", ""} << L{"\"a\"", ""} << L{"If-None-Match: \"a\""};
        QTest::newRow("a refusal alone") << L{} << L{"\"big\"", ""} << L{"If-None-Match: \"big\""};
    }
    void requestsCarryTheValidators()
    {
        QFETCH(QList<QByteArray>, copy);
        QFETCH(QList<QByteArray>, refused);
        QFETCH(QList<QByteArray>, expected);
        const Validators copyValidators{copy.value(0), copy.value(1), 10};
        const Validators refusedValidators{refused.value(0), refused.value(1), 20};
        const http::Headers headers = validators::conditionalHeaders(
            copy.isEmpty() ? nullptr : &copyValidators, refused.isEmpty() ? nullptr : &refusedValidators);
        QCOMPARE(linesOf(headers), expected);
    }

    void resumeAsksForTheRestOfTheSameVideo_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("lastModified");
        QTest::addColumn<QByteArray>("ifRange"); // empty: the download cannot go on where it stopped
        const QByteArray date = "Mon, 01 Jan 2024 10:00:00 GMT";
        QTest::newRow("strong ETag") << QByteArray("\"a\"") << date << QByteArray("\"a\"");
        QTest::newRow("weak ETag and a date") << QByteArray("W/\"a\"") << date << date;
        QTest::newRow("a date only") << QByteArray() << date << date;
        QTest::newRow("weak ETag only") << QByteArray("W/\"a\"") << QByteArray() << QByteArray();
        QTest::newRow("no validators") << QByteArray() << QByteArray() << QByteArray();
    }
    void resumeAsksForTheRestOfTheSameVideo()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        QFETCH(QByteArray, ifRange);
        const Validators download{etag, lastModified, 100};
        QCOMPARE(validators::ifRangeOf(download), ifRange);
        if (!ifRange.isEmpty())
            QCOMPARE(linesOf(validators::resumeHeaders(download, 40)),
                     (QList<QByteArray>{"Range: bytes=40-", "If-Range: " + ifRange}));
    }

    void sameVideoByTheValidators_data()
    {
        QTest::addColumn<QList<QByteArray>>("a"); // etag, lastModified, length
        QTest::addColumn<QList<QByteArray>>("b");
        QTest::addColumn<bool>("same");
        using L = QList<QByteArray>;
        const QByteArray monday = "Mon, 01 Jan 2024 10:00:00 GMT";
        QTest::newRow("the same ETag") << L{"\"a\"", "", "10"} << L{"\"a\"", "", "10"} << true;
        QTest::newRow("the same ETag, a length unknown")
            << L{"\"a\"", "", "10"} << L{"\"a\"", "", "-1"} << true;
        QTest::newRow("the same ETag, other lengths")
            << L{"\"a\"", "", "10"} << L{"\"a\"", "", "11"} << false;
        QTest::newRow("other ETags, the same date")
            << L{"\"a\"", monday, "10"} << L{"\"b\"", monday, "10"} << false;
        QTest::newRow("an ETag on one side only") << L{"\"a\"", monday, "10"} << L{"", monday, "10"} << false;
        QTest::newRow("the same date") << L{"", monday, "10"} << L{"", monday, "10"} << true;
        QTest::newRow("nothing to go by") << L{"", "", "10"} << L{"", "", "10"} << false;
    }
    void sameVideoByTheValidators()
    {
        QFETCH(QList<QByteArray>, a);
        QFETCH(QList<QByteArray>, b);
        QFETCH(bool, same);
        const Validators va{a[0], a[1], a[2].toLongLong()};
        const Validators vb{b[0], b[1], b[2].toLongLong()};
        QCOMPARE(validators::sameVideo(va, vb), same);
        QCOMPARE(validators::sameVideo(vb, va), same);
    }

    // ---- the cache against the local server

    void bodyIsSentOnceAcrossManyChecks_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("lastModified");
        QTest::newRow("ETag and Last-Modified")
            << QByteArray("\"a1\"") << QByteArray("Tue, 02 Jan 2024 10:00:00 GMT");
        QTest::newRow("ETag only") << QByteArray("\"a1\"") << QByteArray();
        QTest::newRow("Last-Modified only") << QByteArray() << QByteArray("Tue, 02 Jan 2024 10:00:00 GMT");
        QTest::newRow("weak ETag") << QByteArray("W/\"a1\"") << QByteArray();
    }

    void bodyIsSentOnceAcrossManyChecks()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4",
                           validated(etag.toStdString(), lastModified.toStdString()));
        auto cache = f.make();
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        QSignalSpy started(cache.get(), &MediaCache::downloadStarted);
        cache->start();
        // Nothing kept yet: the player streams from the server.
        QCOMPARE(cache->copyPath(), QString());
        QCOMPARE(cache->playbackUrl(), f.remote());

        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        const QString path = ready.at(0).at(0).toString();
        QCOMPARE(cache->copyPath(), path);
        QCOMPARE(cache->playbackUrl(), QUrl::fromLocalFile(path));
        QCOMPARE(readFile(path), m_clipA);

        const int before = int(checked.count());
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= before + 20, kWaitMs);
        QCOMPARE(f.server.bytesServed(videoPath), m_clipA.size());
        QCOMPARE(ready.count(), 1);
        QCOMPARE(started.count(), 1); // the one body; an unchanged check starts nothing
        QCOMPARE(countTrue(checked, false), 0);
        // Every check after the first names the copy it has.
        const auto requests = f.server.requestsTo(videoPath);
        QVERIFY(requests.size() >= 21);
        QCOMPARE(requests[0].headerCount("if-none-match") + requests[0].headerCount("if-modified-since"),
                 size_t(0));
        for (size_t i = 1; i < requests.size(); ++i) {
            QCOMPARE(requests[i].method, std::string("GET"));
            QCOMPARE(QByteArray::fromStdString(requests[i].header("if-none-match")), etag);
            QCOMPARE(QByteArray::fromStdString(requests[i].header("if-modified-since")), lastModified);
        }
        QCOMPARE(entries(f.folder), sorted({QStringLiteral("advert.json"), fileName(path)}));
    }

    void changedVideoIsFetchedAtTheNextCheck()
    {
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        MediaCacheOptions options = fastOptions();
        options.checkInterval = 500ms;
        auto cache = f.make(options);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        size_t requestsAtReady = 0;
        connect(cache.get(), &MediaCache::copyReady, this,
                [&] { requestsAtReady = f.server.countTo(videoPath); });
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        const QString first = ready.at(0).at(0).toString();
        cache->setInUse(first); // the player has the first copy open

        QSignalSpy checked(cache.get(), &MediaCache::checked);
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= 2, kWaitMs); // a few unchanged checks first
        f.server.serveFile(videoPath, m_clipB, "video/mp4", validated("\"b\""));
        const size_t requestsAtSwap = f.server.countTo(videoPath);

        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 2, kWaitMs);
        const QString second = ready.at(1).at(0).toString();
        QVERIFY(second != first);
        QCOMPARE(cache->copyPath(), second);
        QCOMPARE(readFile(second), m_clipB);
        // The first request the server answered with the new video fetched it: at most the one
        // check in flight at the swap came before.
        QVERIFY2(
            requestsAtReady <= requestsAtSwap + 1,
            qPrintable(QStringLiteral("%1 requests after the change").arg(requestsAtReady - requestsAtSwap)));
        QCOMPARE(f.server.bytesServed(videoPath), m_clipA.size() + m_clipB.size());

        // The first copy stays while the player holds it, and goes once the player has let go.
        QCOMPARE(readFile(first), m_clipA);
        QCOMPARE(entries(f.folder),
                 sorted({QStringLiteral("advert.json"), fileName(first), fileName(second)}));
        cache->setInUse(second);
        QCOMPARE(entries(f.folder), sorted({QStringLiteral("advert.json"), fileName(second)}));
    }

    void copyPlaysOnThroughAnOutage()
    {
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        auto cache = f.make();
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QSignalSpy reachable(cache.get(), &MediaCache::serverReachableChanged);
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        const QString path = cache->copyPath();
        QVERIFY(cache->serverReachable());

        for (int outage = 1; outage <= 2; ++outage) {
            f.server.stop();
            const int failedBefore = countTrue(checked, false);
            QTRY_VERIFY_WITH_TIMEOUT(countTrue(checked, false) >= failedBefore + 5, kWaitMs);
            QVERIFY(!cache->serverReachable());
            QCOMPARE(cache->copyPath(), path);
            QCOMPARE(readFile(path), m_clipA);
            QCOMPARE(f.logCount(downLine), outage);
            QCOMPARE(f.logCount(backLine), outage - 1);
            QVERIFY(
                f.log.linesContaining(downLine).last().contains(QStringLiteral("the kept copy plays on")));

            QVERIFY(f.server.start());
            QTRY_VERIFY_WITH_TIMEOUT(cache->serverReachable(), kWaitMs);
            QCOMPARE(f.logCount(backLine), outage);
            QCOMPARE(f.logCount(downLine), outage);
        }
        QCOMPARE(ready.count(), 1);
        QCOMPARE(countTrue(reachable, false), 2);
        QCOMPARE(countTrue(reachable, true), 3); // the first answer, then once after each outage
        QCOMPARE(f.server.bytesServed(videoPath), m_clipA.size());
        QCOMPARE(entries(f.folder), sorted({QStringLiteral("advert.json"), fileName(path)}));
    }

    void newStartWithTheServerDownOffersTheKeptCopy()
    {
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        const QString path = f.keptByAnEarlierRun();
        QVERIFY(!path.isEmpty());
        f.server.stop();

        auto cache = f.make();
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        cache->start();
        // At once, before any check has had an answer.
        QCOMPARE(cache->copyPath(), path);
        QCOMPARE(cache->playbackUrl(), QUrl::fromLocalFile(path));
        QTRY_VERIFY_WITH_TIMEOUT(countTrue(checked, false) >= 3, kWaitMs);
        QCOMPARE(cache->copyPath(), path);
        QCOMPARE(readFile(path), m_clipA);
        QCOMPARE(ready.count(), 0);
        QCOMPARE(f.logCount(downLine), 1);
        QCOMPARE(entries(f.folder), sorted({QStringLiteral("advert.json"), fileName(path)}));
    }

    void noCopyAndNoServerAtStartThenTheServerComes()
    {
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        f.server.stop();
        auto cache = f.make();
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        QSignalSpy reachable(cache.get(), &MediaCache::serverReachableChanged);
        QSignalSpy started(cache.get(), &MediaCache::downloadStarted);
        cache->start();
        QTRY_VERIFY_WITH_TIMEOUT(countTrue(checked, false) >= 3, kWaitMs);
        QCOMPARE(cache->copyPath(), QString());
        QCOMPARE(cache->playbackUrl(), f.remote());
        QCOMPARE(started.count(), 0);
        QCOMPARE(f.logCount(downLine), 1);
        QVERIFY(f.log.linesContaining(downLine).first().contains(QStringLiteral("no copy")));
        QCOMPARE(reachable.count(), 0);

        QVERIFY(f.server.start());
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        QCOMPARE(started.count(), 1);
        QCOMPARE(readFile(cache->copyPath()), m_clipA);
        QCOMPARE(reachable.count(), 1);
        QCOMPARE(reachable.at(0).at(0).toBool(), true);
        QCOMPARE(f.logCount(backLine), 1);
        QCOMPARE(f.logCount(downLine), 1);
    }

    void cutDownloadResumesAndIsOfferedOnlyWhenWhole_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("lastModified");
        QTest::addColumn<QByteArray>("ifRange");
        const QByteArray date = "Wed, 03 Jan 2024 09:30:00 GMT";
        QTest::newRow("ETag") << QByteArray("\"a\"") << date << QByteArray("\"a\"");
        QTest::newRow("Last-Modified only") << QByteArray() << date << date;
    }

    void cutDownloadResumesAndIsOfferedOnlyWhenWhole()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        QFETCH(QByteArray, ifRange);
        Fixture f;
        const size_t size = m_clipA.size();
        TestHttpServer::FileOptions options = validated(etag.toStdString(), lastModified.toStdString());
        options.cutAt = size / 2; // the first reply ends at half
        options.cutReplies = 1;
        options.stallAt = size * 3 / 4; // the resumed one holds at three quarters
        options.stallReplies = 2;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", options);
        auto cache = f.make();
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QSignalSpy started(cache.get(), &MediaCache::downloadStarted);
        cache->start();

        QTRY_COMPARE_WITH_TIMEOUT(f.server.stalledNow(), 1, kWaitMs);
        QVERIFY(cache->downloading());
        QCOMPARE(started.count(), 2); // the first reply, and the resumed one
        QCOMPARE(cache->copyPath(), QString());
        QCOMPARE(cache->playbackUrl(), f.remote());
        QCOMPARE(ready.count(), 0);
        const QStringList during = entries(f.folder);
        QCOMPARE(during.size(), 1);
        QVERIFY2(during.first().endsWith(QLatin1String(".part")), qPrintable(during.join(' ')));

        const auto requests = f.server.requestsTo(videoPath);
        QCOMPARE(requests.size(), size_t(2));
        QCOMPARE(requests[0].header("range"), std::string());
        QCOMPARE(requests[1].header("range"), "bytes=" + std::to_string(size / 2) + "-");
        QCOMPARE(QByteArray::fromStdString(requests[1].header("if-range")), ifRange);

        f.server.releaseStalls();
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        QCOMPARE(readFile(cache->copyPath()), m_clipA);
        QCOMPARE(f.server.bytesServed(videoPath), size); // no byte fetched twice
        QCOMPARE(entries(f.folder), sorted({QStringLiteral("advert.json"), fileName(cache->copyPath())}));
    }

    void stalledBodyIsResumedAfterTheInactivityTimeout()
    {
        Fixture f;
        const std::string video = plainBytes(3 * 1024 * 1024, 1);
        TestHttpServer::FileOptions options = validated("\"s\"");
        options.stallAt = video.size() / 2;
        options.stallReplies = 1;
        f.server.serveFile(videoPath, video, "video/mp4", options);
        MediaCacheOptions cacheOptions = fastOptions();
        cacheOptions.requestTimeout = 1s;
        auto cache = f.make(cacheOptions);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        QCOMPARE(readFile(cache->copyPath()), video);
        const auto requests = f.server.requestsTo(videoPath);
        QCOMPARE(requests.size(), size_t(2));
        QCOMPARE(requests[1].header("range"), "bytes=" + std::to_string(video.size() / 2) + "-");
        QCOMPARE(f.server.bytesServed(videoPath), video.size());
        f.server.releaseStalls();
    }

    void shortBodyIsRejectedAndTheOldCopyKept_data()
    {
        QTest::addColumn<bool>("ranges");
        QTest::newRow("every reply ends at half, ranges served") << true;
        QTest::newRow("every reply ends at half, no ranges") << false;
    }

    void shortBodyIsRejectedAndTheOldCopyKept()
    {
        QFETCH(bool, ranges);
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        auto cache = f.make();
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        const QString path = cache->copyPath();

        // A new video whose body always ends before the length its headers give.
        TestHttpServer::FileOptions broken = validated("\"b\"");
        broken.ranges = ranges;
        broken.cutAt = m_clipB.size() / 2;
        const size_t before = f.server.countTo(videoPath);
        f.server.serveFile(videoPath, m_clipB, "video/mp4", broken);
        QTRY_VERIFY_WITH_TIMEOUT(f.server.countTo(videoPath) >= before + 12,
                                 kWaitMs); // given up and tried again
        QCOMPARE(ready.count(), 1);
        QCOMPARE(cache->copyPath(), path);
        QCOMPARE(readFile(path), m_clipA);
        QCOMPARE(f.logCount(stoppedLine), 1);
        QVERIFY(f.log.linesContaining(stoppedLine).first().contains(QStringLiteral("the kept copy stays")));
        QCOMPARE(f.logCount(downLine), 0);

        // Served whole again, it arrives.
        f.server.serveFile(videoPath, m_clipB, "video/mp4", validated("\"b\""));
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 2, kWaitMs);
        QCOMPARE(readFile(cache->copyPath()), m_clipB);
        cache.reset();
        QCOMPARE(entries(f.folder),
                 sorted({QStringLiteral("advert.json"), fileName(ready.at(1).at(0).toString())}));
    }

    void noCopyWhenTheVideoCannotBeKept_data()
    {
        QTest::addColumn<int>("limitBytes"); // -1: the default limit
        QTest::addColumn<bool>("folderIsAFile");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<QString>("message");
        QTest::newRow("larger than videoCacheMaxMB")
            << 100 * 1024 << false << false << "more than videoCacheMaxMB";
        QTest::newRow("a file in place of the folder") << -1 << true << false << "cannot make the folder";
        QTest::newRow("sent without a length") << -1 << false << true << "without a length";
    }

    void noCopyWhenTheVideoCannotBeKept()
    {
        QFETCH(int, limitBytes);
        QFETCH(bool, folderIsAFile);
        QFETCH(bool, chunked);
        QFETCH(QString, message);
        Fixture f;
        const std::string video = plainBytes(1024 * 1024, 2);
        TestHttpServer::FileOptions options = validated("\"big\"");
        options.chunked = chunked;
        f.server.serveFile(videoPath, video, "video/mp4", options);
        if (folderIsAFile)
            QVERIFY(writeFile(f.folder, "not a folder"));
        MediaCacheOptions cacheOptions = fastOptions();
        if (limitBytes >= 0)
            cacheOptions.maxBytes = limitBytes;
        auto cache = f.make(cacheOptions);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        cache->start();

        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= 2, kWaitMs);
        const size_t served = f.server.bytesServed(videoPath);
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= 8, kWaitMs);
        QCOMPARE(countTrue(checked, false), 0); // the server answers; the video is just not kept
        QCOMPARE(ready.count(), 0);
        QCOMPARE(cache->copyPath(), QString());
        QCOMPARE(cache->playbackUrl(), f.remote());
        QCOMPARE(f.logCount(refusedLine), 1);
        QVERIFY2(f.log.linesContaining(refusedLine).first().contains(message),
                 qPrintable(f.log.linesContaining(refusedLine).first()));
        // Later checks name the refused video, so an unchanged refusal costs no body.
        QCOMPARE(f.server.bytesServed(videoPath), served);
        QCOMPARE(f.server.requestsTo(videoPath).back().header("if-none-match"), std::string("\"big\""));
        if (folderIsAFile)
            QCOMPARE(readFile(f.folder), std::string("not a folder"));
        else
            QCOMPARE(entries(f.folder), QStringList());
    }

    // The server's video changes to one that cannot be kept: the old copy is no longer offered (the
    // player streams the new video), and goes once the player has let go of it.
    void aNewVideoThatCannotBeKeptRetiresTheOldCopy()
    {
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        MediaCacheOptions options = fastOptions();
        const size_t largest = std::max(m_clipA.size(), m_clipB.size());
        options.maxBytes = qint64(largest);
        auto cache = f.make(options);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QSignalSpy retired(cache.get(), &MediaCache::copyRetired);
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        const QString first = cache->copyPath();
        cache->setInUse(first);

        f.server.serveFile(videoPath, plainBytes(largest + 1, 3), "video/mp4", validated("\"big\""));
        QTRY_COMPARE_WITH_TIMEOUT(retired.count(), 1, kWaitMs);
        QCOMPARE(cache->copyPath(), QString());
        QCOMPARE(cache->playbackUrl(), f.remote());
        QCOMPARE(f.logCount(refusedLine), 1);
        QCOMPARE(entries(f.folder), QStringList{fileName(first)}); // held by the player
        cache->setInUse(QString());
        QCOMPARE(entries(f.folder), QStringList());

        // Later checks name the refused video and cost no body; its first refusal is not repeated.
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= 2, kWaitMs);
        const size_t served = f.server.bytesServed(videoPath);
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= 6, kWaitMs);
        QCOMPARE(f.server.bytesServed(videoPath), served);
        QCOMPARE(retired.count(), 1);

        // A video that can be kept again is.
        f.server.serveFile(videoPath, m_clipB, "video/mp4", validated("\"b\""));
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 2, kWaitMs);
        QCOMPARE(readFile(cache->copyPath()), m_clipB);
    }

    // A new video's download is under way when the server goes back to the kept copy's video: the
    // download is given up, its partial file removed, and later checks cost no body.
    void aDownloadIsGivenUpWhenTheServerGoesBackToTheKeptVideo()
    {
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        MediaCacheOptions options = fastOptions();
        options.requestTimeout = 1s;
        auto cache = f.make(options);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        const QString path = cache->copyPath();

        TestHttpServer::FileOptions stalling = validated("\"b\"");
        stalling.stallAt = m_clipB.size() / 2;
        stalling.stallReplies = 1;
        f.server.serveFile(videoPath, m_clipB, "video/mp4", stalling);
        QTRY_COMPARE_WITH_TIMEOUT(f.server.stalledNow(), 1, kWaitMs);
        QVERIFY(cache->downloading());
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));

        QTRY_VERIFY_WITH_TIMEOUT(!cache->downloading(), kWaitMs);
        QCOMPARE(entries(f.folder), sorted({QStringLiteral("advert.json"), fileName(path)}));
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= 2, kWaitMs);
        const size_t served = f.server.bytesServed(videoPath);
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= 6, kWaitMs);
        QCOMPARE(f.server.bytesServed(videoPath), served);
        QCOMPARE(cache->copyPath(), path);
        QCOMPARE(ready.count(), 1);
        f.server.releaseStalls();
    }

    // The server goes down in the middle of a download, for longer than a few checks: what arrived
    // waits, and the download resumes from there once the server is back.
    void anOutageDuringADownloadKeepsWhatArrived()
    {
        Fixture f;
        const size_t size = m_clipA.size();
        TestHttpServer::FileOptions options = validated("\"a\"");
        options.stallAt = size / 2;
        options.stallReplies = 1;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", options);
        auto cache = f.make();
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(f.server.stalledNow(), 1, kWaitMs);
        f.server.stop();
        QTRY_VERIFY_WITH_TIMEOUT(countTrue(checked, false) >= 8, kWaitMs);
        QVERIFY(cache->downloading());
        QCOMPARE(entries(f.folder).size(), 1); // the partial file

        QVERIFY(f.server.start());
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        QCOMPARE(readFile(cache->copyPath()), m_clipA);
        QCOMPARE(f.server.requestsTo(videoPath).back().header("range"),
                 "bytes=" + std::to_string(size / 2) + "-");
        QCOMPARE(f.server.bytesServed(videoPath), size); // no byte fetched twice
        QCOMPARE(f.logCount(stoppedLine), 0);
        QCOMPARE(f.logCount(downLine), 1);
        QCOMPARE(f.logCount(backLine), 1);
    }

    void serverWithoutValidators_data()
    {
        QTest::addColumn<int>("refetchMs");
        QTest::addColumn<bool>("fetchedAgain");
        QTest::newRow("a changed length, an hour after the last download") << 0 << true;
        QTest::newRow("a changed length, within the hour") << 3600 * 1000 << false;
    }

    void serverWithoutValidators()
    {
        QFETCH(int, refetchMs);
        QFETCH(bool, fetchedAgain);
        Fixture f;
        const std::string first = plainBytes(200 * 1024, 3);
        const std::string second = plainBytes(300 * 1024, 4);
        f.server.serveFile(videoPath, first, "video/mp4");
        MediaCacheOptions options = fastOptions();
        options.unvalidatedRefetch = std::chrono::milliseconds(refetchMs);
        auto cache = f.make(options);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= 6, kWaitMs);
        // Checked by the length alone: HEAD, no body.
        QCOMPARE(f.server.bytesServed(videoPath), first.size());
        QCOMPARE(f.server.requestsTo(videoPath).back().method, std::string("HEAD"));

        f.server.serveFile(videoPath, second, "video/mp4");
        if (fetchedAgain) {
            QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 2, kWaitMs);
            QCOMPARE(readFile(cache->copyPath()), second);
            QCOMPARE(f.server.bytesServed(videoPath), first.size() + second.size());
        } else {
            const int before = int(checked.count());
            QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= before + 6, kWaitMs);
            QCOMPARE(ready.count(), 1);
            QCOMPARE(readFile(cache->copyPath()), first);
            QCOMPARE(f.server.bytesServed(videoPath), first.size());
        }
    }

    void redirectIsAFailedCheck()
    {
        Fixture f;
        TestHttpServer::Reply redirect;
        redirect.status = 302;
        redirect.headers = {{"Location", f.server.baseUrl().toStdString() + "/elsewhere.mp4"}};
        redirect.body = "moved";
        f.server.setReply(videoPath, redirect);
        f.server.serveFile("/elsewhere.mp4", m_clipA, "video/mp4", validated("\"a\""));
        auto cache = f.make();
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        cache->start();
        QTRY_VERIFY_WITH_TIMEOUT(countTrue(checked, false) >= 3, kWaitMs);
        QCOMPARE(f.server.countTo("/elsewhere.mp4"), size_t(0));
        QCOMPARE(cache->copyPath(), QString());
        QCOMPARE(f.logCount(downLine), 1);
        QVERIFY(f.log.linesContaining(downLine).first().contains(QStringLiteral("redirect")));
        QCOMPARE(entries(f.folder), QStringList());
    }

    // A check whose connection closes before a byte of the answer is one request on one connection:
    // it is never sent again, and the next check comes at its interval.
    void aCheckIsNeverSentTwice()
    {
        DiagnosticLogCapture log;
        RawHttpServer server;
        server.setScript(QByteArray::fromStdString(videoPath), {RawHttpServer::close()});
        QTemporaryDir dir;
        http::HttpClient http;
        MediaCache cache(QUrl(server.baseUrl() + QString::fromStdString(videoPath)),
                         dir.filePath(QStringLiteral("cache")), fastOptions(), &http);
        QSignalSpy checked(&cache, &MediaCache::checked);
        cache.start();
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= 5, kWaitMs);
        const int checks = int(checked.count());
        const int requests = server.requestCount(QByteArray::fromStdString(videoPath));
        qInfo("%d checks, %d requests on %d connections", checks, requests, int(server.connections().size()));
        QCOMPARE(countTrue(checked, true), 0);
        QVERIFY2(requests == checks || requests == checks + 1,
                 "a request was sent twice"); // (+1: the next check)
        QCOMPARE(int(server.connections().size()), requests);
        QCOMPARE(log.linesContaining(downLine).size(), 1);
    }

    void leftoversAreRemovedAtStart_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("copyKept");
        QTest::newRow("beside a good copy") << QString() << true;
        QTest::newRow("copy shorter than its length") << "truncate" << false;
        QTest::newRow("validators naming a file outside the folder") << "outside" << false;
        QTest::newRow("validators not JSON") << "garbage" << false;
        QTest::newRow("a copy from another server") << "address" << false;
    }

    void leftoversAreRemovedAtStart()
    {
        QFETCH(QString, damage);
        QFETCH(bool, copyKept);
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        const QString path = f.keptByAnEarlierRun();
        QVERIFY(!path.isEmpty());
        f.server.stop();
        // What an interrupted run can leave, and a file of someone else's.
        QDir folder(f.folder);
        QVERIFY(writeFile(folder.filePath(QStringLiteral("advert-7.mp4.part")), "partial"));
        QVERIFY(writeFile(folder.filePath(QStringLiteral("advert-5.mp4")), "superseded"));
        QVERIFY(writeFile(folder.filePath(QStringLiteral("advert.json.kXv812")), "{"));
        QVERIFY(writeFile(folder.filePath(QStringLiteral("notes.txt")), "mine"));
        const QString outside = f.dir.filePath(QStringLiteral("victim.mp4"));
        QVERIFY(writeFile(outside, QByteArray::fromStdString(m_clipA)));
        const QString validators = folder.filePath(QStringLiteral("advert.json"));
        if (damage == QLatin1String("truncate")) {
            QVERIFY(QFile::resize(path, 1000));
        } else if (damage == QLatin1String("outside") || damage == QLatin1String("address")) {
            QFile file(validators);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
            file.close();
            QCOMPARE(record.value(QLatin1String("url")).toString(), f.remote().toString());
            if (damage == QLatin1String("outside"))
                record.insert(QLatin1String("file"), QStringLiteral("../victim.mp4"));
            else
                record.insert(QLatin1String("url"), QStringLiteral("http://192.0.2.7/API/add.mp4"));
            QVERIFY(writeFile(validators, QJsonDocument(record).toJson()));
        } else if (damage == QLatin1String("garbage")) {
            QVERIFY(writeFile(validators, "<html>"));
        }

        auto cache = f.make();
        cache->start();
        QCOMPARE(cache->copyPath(), copyKept ? path : QString());
        QStringList expected{QStringLiteral("notes.txt")};
        if (copyKept)
            expected << QStringLiteral("advert.json") << fileName(path);
        expected.sort();
        QCOMPARE(entries(f.folder), expected);
        QCOMPARE(readFile(outside), m_clipA); // never touched
    }

    void destroyedMidDownloadLeavesNoPartialFile()
    {
        Fixture f;
        TestHttpServer::FileOptions options = validated("\"a\"");
        options.stallAt = m_clipA.size() / 2;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", options);
        auto cache = f.make();
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(f.server.stalledNow(), 1, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(entries(f.folder).size(), qsizetype(1), kWaitMs);
        QVERIFY(entries(f.folder).first().endsWith(QLatin1String(".part")));
        cache.reset();
        QCOMPARE(entries(f.folder), QStringList());
        f.server.releaseStalls();
    }

    void configuredByTheTwoKeys_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("checkSeconds");
        QTest::addColumn<int>("maxMB");
        QTest::newRow("defaults") << QByteArray() << 60 << 2048;
        QTest::newRow("both set") << QByteArray("videoCheckSeconds=15\nvideoCacheMaxMB=100\n") << 15 << 100;
        QTest::newRow("zero MB keeps nothing") << QByteArray("videoCacheMaxMB=0\n") << 60 << 0;
        QTest::newRow("unusable values keep the defaults")
            << QByteArray("videoCheckSeconds=0\nvideoCacheMaxMB=-5\n") << 60 << 2048;
        QTest::newRow("not numbers") << QByteArray("videoCheckSeconds=often\nvideoCacheMaxMB=big\n") << 60
                                     << 2048;
    }

    void configuredByTheTwoKeys()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, checkSeconds);
        QFETCH(int, maxMB);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.ini"));
        QVERIFY(writeFile(path, "requestTimeoutSeconds=7\n" + ini));
        const DisplayConfig config = DisplayConfig::fromFile(path);
        QCOMPARE(config.videoCheckSeconds, checkSeconds);
        QCOMPARE(config.videoCacheMaxMB, maxMB);
        const MediaCacheOptions options = MediaCacheOptions::fromConfig(config);
        QCOMPARE(options.checkInterval, std::chrono::milliseconds(checkSeconds * 1000));
        QCOMPARE(options.maxBytes, qint64(maxMB) * 1024 * 1024);
        QCOMPARE(options.requestTimeout, std::chrono::milliseconds(7000));
    }

    void folderIsTheUsersCacheFolder()
    {
        QTemporaryDir home;
        const bool wasSet = qEnvironmentVariableIsSet("XDG_CACHE_HOME");
        const QByteArray previous = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", home.path().toLocal8Bit());
        const QString folder = MediaCache::defaultFolder();
        if (wasSet)
            qputenv("XDG_CACHE_HOME", previous);
        else
            qunsetenv("XDG_CACHE_HOME");
        QCOMPARE(folder, QDir(home.path()).filePath(QStringLiteral("queue-display/queue-display")));
    }
};

QTEST_GUILESS_MAIN(TestMediaCache)
#include "test_mediacache.moc"
