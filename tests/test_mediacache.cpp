// The advertisement kept on disk, against the real local HTTP server: a copy fetched once and
// checked with conditional requests, kept through outages and restarts, resumed after a cut,
// never offered half done, and refused (with one log line) where it cannot be kept.
#include "platform/config.h"
#include "support/httpserver.h"
#include "support/notingverifier.h"
#include "support/rawserver.h"
#include "support/testutil.h"
#include "video/cache/checkschedule.h"
#include "video/cache/mediacache.h"
#include "video/cache/screencopy.h"
#include "video/cache/stillimage.h"
#include "video/cache/validators.h"
#include "video/gst/preparedcopy.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <map>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The path a cache is pointed at. Fixture::remote() appends it to the server's address, and a test
// changes "the server's video" by serving another file at this same path, so the cache sees one
// address with new content.
const std::string videoPath = "/API/add.mp4";
// Pieces of log lines that the tests count with logCount(). They are matched as substrings, so
// rewording a message of the cache breaks these tests even where its behaviour stays the same.
const QString downLine = QStringLiteral("video cache: checking");
const QString backLine = QStringLiteral("answers again");
const QString refusedLine = QStringLiteral("the video is streamed, not kept");
const QString stoppedLine = QStringLiteral("video cache: the download of the video stopped");
// An upper bound for a wait, not a delay: the QTRY macros and qWaitFor() return as soon as their
// condition holds. Making a prepared copy is given 60000 ms instead.
constexpr int kWaitMs = 30000;

// Reads a clip from the folder the build passes as QD_TEST_MEDIA_DIR. A clip that cannot be opened
// gives an empty string, which initTestCase() turns into one clear failure before the tests run.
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
    // The bytes follow from size and seed alone, so a failing run can be repeated exactly. Seed 2
    // begins with 124 and 11: 2 * 104729 leaves 124 when divided by 251, and adding 7919 leaves
    // 11. The pattern repeats after 251 bytes.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919 + size_t(seed) * 104729) % 251);
    return bytes;
}

// An MP4 clip made size bytes long by a free box at its end (a box every player skips): two
// versions of the video of one length.
std::string padded(std::string clip, size_t size)
{
    // The box takes up the whole difference, its own header included. size must therefore exceed
    // the clip by at least 8 bytes; with less, the unsigned box - 8 below would wrap around to a
    // huge length.
    const size_t box = size - clip.size();
    // Writes the box size as four bytes, highest first, as MP4 wants it: a box of 1000 bytes gives
    // 00 00 03 E8.
    for (int shift = 24; shift >= 0; shift -= 8)
        clip += char((box >> shift) & 0xFF);
    clip += "free";
    // The box size counts its own 4 bytes and the 4 of the type, so box - 8 zero bytes follow and
    // the result is exactly size bytes long.
    clip += std::string(box - 8, '\0');
    return clip;
}

// A file that cannot be opened gives a text with its path, not an empty string, so a missing file
// cannot pass for an empty one and fails a comparison with clip bytes.
std::string readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable " + path.toStdString() + ">";
    return file.readAll().toStdString();
}

// WriteOnly truncates, so an existing record is replaced whole. The QFile is flushed and closed as
// it leaves scope, before the caller starts a cache that reads the file.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Hidden files and folders are listed too, so a comparison with the exact expected list catches
// whatever a cache leaves behind. A folder that does not exist gives an empty list, the same as an
// empty folder.
QStringList entries(const QString &folder)
{
    QStringList names =
        QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// Lets a test write its expected names in any order. The copy's name comes from the cache, so its
// place among the others is not known beforehand; entries() sorts in the same way.
QStringList sorted(QStringList names)
{
    names.sort();
    return names;
}

QString fileName(const QString &path)
{
    return QFileInfo(path).fileName();
}

// The name of the still kept beside the copy at path.
QString stillOf(const QString &path)
{
    // The name comes from the cache's own rule, so the folder checks do not repeat the naming
    // scheme. It is a bare file name: join it with the folder to get a path.
    return CacheIndex::stillName(fileName(path));
}

// Works for signals whose first argument is a bool. For checked, false counts the checks that
// failed; for serverReachableChanged, it counts the turns to unreachable.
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
    // The options not set here keep their defaults, among them the size limit and the delays for a
    // missing still and a prepared copy. A refetch interval of 0 lets a changed video without
    // validators be fetched at the next check; tests of that interval set an hour.
    MediaCacheOptions options;
    options.checkInterval = 100ms;
    options.requestTimeout = 20s;
    options.unvalidatedRefetch = 0ms;
    return options;
}

// A server, a cache folder and the diagnostic log of one test.
struct Fixture
{
    // Declared first, so it already captures when the other members are built and still does when
    // they are torn down. It spans all the caches of one test, so log counts add up over several
    // runs.
    DiagnosticLogCapture log;
    TestHttpServer server;
    // Lent to the caches by pointer. Tests declare their cache after the Fixture, so the cache is
    // destroyed first and the client outlives it.
    http::HttpClient http;
    QTemporaryDir dir;
    // Initialised from dir, so it has to stay declared after it. Nothing is created at this path
    // here: that is left to the cache, and one test puts a plain file in its place.
    QString folder = dir.filePath(QStringLiteral("cache"));

    // Has to give the same address while the server is stopped. The record on disk names the
    // address its copy came from, and a cache made during an outage offers the copy because the
    // two agree.
    QUrl remote() const { return QUrl(server.baseUrl() + QString::fromStdString(videoPath)); }
    std::unique_ptr<MediaCache> make(MediaCacheOptions options = fastOptions())
    {
        // Leaves start() to the test, so that signal spies can be connected first and miss
        // nothing.
        return std::make_unique<MediaCache>(remote(), folder, options, &http);
    }
    int logCount(const QString &part) const { return int(log.linesContaining(part).size()); }
    // A run before this one: a cache that downloads the server's video and is taken down once its
    // copy is kept. The copy's path; empty when none was kept in time.
    QString keptByAnEarlierRun()
    {
        // The cache is a local, destroyed on return after copyPath() has been read. The caller
        // thus finds on disk what a finished run leaves behind: the record, the copy and its
        // still.
        auto cache = make();
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        cache->start();
        return QTest::qWaitFor([&] { return ready.count() > 0; }, kWaitMs) ? cache->copyPath() : QString();
    }
};

// The quotes belong to an ETag's value, so callers write them out. An empty string asks for that
// validator to be left out; validated("") describes a video with neither.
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
        // Splits at the first colon, so a value that holds colons stays whole: the time 10:00:00
        // in a Last-Modified line is not cut. A line has to contain a colon.
        const qsizetype colon = line.indexOf(':');
        headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return headers;
}

// Gives "Name: value" lines in the order of the headers, so a comparison pins the order and the
// spelling of the names as well as the values.
QList<QByteArray> linesOf(const http::Headers &headers)
{
    QList<QByteArray> lines;
    for (const auto &[name, value] : headers)
        lines << name + ": " + value;
    return lines;
}

// Where the media data box of an MP4 clip begins (its header), after ftyp and moov.
size_t mdatStart(const std::string &clip)
{
    size_t at = 0;
    // Walks the boxes at the top level: each starts with a 4-byte size and a 4-byte type, and the
    // size leads to the next one. With an ftyp box of 32 bytes and a moov box of 1000, at goes 0,
    // 32, 1032. The loop ends when no whole header is left.
    while (at + 8 <= clip.size()) {
        // Goes through unsigned char because a plain char above 127 may be negative, and widening
        // it would set all the high bits of the size.
        const auto byte = [&](size_t i) { return size_t(static_cast<unsigned char>(clip[at + i])); };
        const size_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        // A size below 8 cannot even cover the box's own header, and a size of 0 would keep the
        // loop on the same spot, so the walk stops there as well.
        if (clip.compare(at + 4, 4, "mdat") == 0 || size < 8)
            return at;
        at += size;
    }
    // Reached when no mdat box was found; the position is then the end of the walk and can lie
    // past the end of the clip. Callers pass clips that have one.
    return at;
}

// A file overwritten in place, as a disk fault or another program may: the same name, other bytes.
bool overwrite(const QString &path, const std::string &bytes)
{
    // ReadWrite opens without truncating, so the bytes go over the old ones from the start and the
    // file stays the same file, unlike one that is removed and written anew.
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    const bool written = file.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
    // Drops the tail of a longer old file, as when the prepared copy is replaced by its own first
    // half. For bytes of the same length it changes nothing.
    file.resize(qint64(bytes.size()));
    return written;
}

// Writes of this process beyond limit bytes to one file fail (RLIMIT_FSIZE), as on a disk that
// fills up in the middle of a download: the write that crosses it is cut short, the next one fails.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the
        // signal ignored the write fails with an error code instead, which the cache can report.
        // The signal stays ignored after this object is gone.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_previous);
        // Only the soft limit is lowered. The hard limit is carried over from m_previous, so the
        // destructor can raise the soft one again without special rights.
        rlimit lowered = m_previous;
        lowered.rlim_cur = limit;
        m_set = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    // The limit holds for the whole process, not just for the cache, so the object belongs in a
    // scope as short as the case it serves.
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &m_previous); }
    // A constructor cannot return a failure, so the test asks here. Without the limit in force the
    // download would succeed and the disk-full case would not be reached.
    bool isSet() const { return m_set; }

private:
    rlimit m_previous{};
    bool m_set = false;
};

// The cache folder made read-only for this thread: no write permission on it, and, when the test
// runs as root (whom permission bits do not stop), file-system checks made as the user nobody
// (setfsuid, this thread only) with the folders above it open to read.
class ReadOnlyFolder
{
public:
    ReadOnlyFolder(const QString &parent, const QString &folder) : m_parent(parent), m_folder(folder)
    {
        m_set = ::chmod(QFile::encodeName(folder).constData(), 0555) == 0 &&
                ::chmod(QFile::encodeName(parent).constData(), 0755) == 0;
        if (::geteuid() == 0) {
            ::setfsgid(65534);
            ::setfsuid(65534);
            m_set = m_set && ::setfsuid(65534) == 65534;
        }
    }
    ~ReadOnlyFolder()
    {
        if (::geteuid() == 0) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
        ::chmod(QFile::encodeName(m_folder).constData(), 0755);
        ::chmod(QFile::encodeName(m_parent).constData(), 0700);
    }
    bool isSet() const { return m_set; }

private:
    QString m_parent;
    QString m_folder;
    bool m_set = false;
};

} // namespace

// Lets the two enums travel in a QVariant, which test data columns and QFETCH need.
Q_DECLARE_METATYPE(validators::RequestKind)
Q_DECLARE_METATYPE(validators::Verdict)

class TestMediaCache : public QObject
{
    Q_OBJECT

    std::string m_clipA;
    // Must differ from m_clipA, which initTestCase() checks: a swap between equal clips would show
    // nothing.
    std::string m_clipB;

private slots:
    void initTestCase()
    {
        // The organisation and application names become the two levels queue-display/queue-display
        // of the default cache folder, which folderIsTheUsersCacheFolder() expects.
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
        // HEAD: the video the cache has; Resume: the download's validators.
        QTest::addColumn<QByteArray>("knownEtag");
        QTest::addColumn<QByteArray>("knownDate");
        QTest::addColumn<qint64>("knownLength");
        QTest::addColumn<qint64>("received"); // Resume: bytes in the partial file
        QTest::addColumn<Verdict>("verdict");
        QTest::addColumn<QString>("failure"); // a piece of the failure text

        using L = QList<QByteArray>;
        const QByteArray a = "\"a\"";
        const QByteArray none;
        const QByteArray monday = "Mon, 01 Jan 2024 10:00:00 GMT";
        const QByteArray tuesday = "Tue, 02 Jan 2024 10:00:00 GMT";
        // The stream operators fill the columns by position. Going through typed parameters makes
        // the compiler reject a row with a missing value, and turns the literals into the types of
        // the columns.
        auto row = [](const char *name, RequestKind kind, int status, const L &headers,
                      const QByteArray &etag, const QByteArray &date, qint64 length, qint64 received,
                      Verdict verdict, const QString &failure) {
            QTest::newRow(name) << kind << status << headers << etag << date << length << received << verdict
                                << failure;
        };
        const RequestKind plain = RequestKind::Plain;
        const RequestKind conditional = RequestKind::Conditional;
        const RequestKind head = RequestKind::Head;
        const RequestKind resume = RequestKind::Resume;
        // The two reasons for turning down a range reply: "continues" where the byte range does
        // not fit the partial file, "otherVersion" where the range fits but the validators do not
        // vouch for the same video.
        const QString continues = QStringLiteral("that does not continue the download");
        const QString otherVersion = QStringLiteral("that does not name the version the download began with");

        // A 304 has a meaning only as the answer to a request that named validators. So the
        // conditional check reads it as unchanged, while the plain GET and the HEAD below treat it
        // as a failure.
        row("304 to a conditional check", conditional, 304, {}, a, none, -1, 0, Verdict::Unchanged, {});
        row("304 to a plain GET", plain, 304, {}, none, none, -1, 0, Verdict::Failed,
            "HTTP 304 to a request without validators");
        row("304 to a HEAD", head, 304, {}, none, none, 10, 0, Verdict::Failed,
            "HTTP 304 to a request without validators");
        // The failure text quotes the Location header, so the log can tell where the server wanted
        // to send the display.
        row("302, not followed", conditional, 302, {"Location: http://elsewhere.test/v.mp4"}, a, none, -1, 0,
            Verdict::Failed, "HTTP 302, a redirect to http://elsewhere.test/v.mp4, not followed");
        row("301 to a HEAD", head, 301, {"Location: /x"}, none, none, 10, 0, Verdict::Failed,
            "a redirect to /x, not followed");
        row("307 to a resumed download", resume, 307, {"Location: /x"}, a, none, 100, 50, Verdict::Failed,
            "redirect");
        row("200 with a video", conditional, 200, {"ETag: \"b\"", "Content-Length: 10"}, a, none, -1, 0,
            Verdict::Video, {});
        row("404", plain, 404, {}, none, none, -1, 0, Verdict::Failed, "HTTP 404");
        row("500 to a conditional check", conditional, 500, {}, a, none, -1, 0, Verdict::Failed, "HTTP 500");
        row("206 to a request for the whole video", plain, 206, {"Content-Range: bytes 0-9/10"}, none, none,
            -1, 0, Verdict::Failed, "HTTP 206");
        // In the HEAD rows the known video is 10 bytes long and has no validators, so the length
        // is what a check can compare. A missing length counts as a change, and so do validators
        // that have newly appeared. The verdict is HeadChanged and not Video because a HEAD reply
        // brings no body.
        row("HEAD: the same length, no validators", head, 200, {"Content-Length: 10"}, none, none, 10, 0,
            Verdict::Unchanged, {});
        row("HEAD: another length", head, 200, {"Content-Length: 11"}, none, none, 10, 0,
            Verdict::HeadChanged, {});
        row("HEAD: no length", head, 200, {}, none, none, 10, 0, Verdict::HeadChanged, {});
        row("HEAD: validators now", head, 200, {"Content-Length: 10", "ETag: \"n\""}, none, none, 10, 0,
            Verdict::HeadChanged, {});
        // In the resume rows below, 40 of 100 bytes have arrived, so the one range that fits is
        // 40-99/100: it starts at the count received, runs to the last byte and names the known
        // total. The validators have to agree as well.
        row("206 that continues the download", resume, 206, {"Content-Range: bytes 40-99/100", "ETag: \"a\""},
            a, none, 100, 40, Verdict::Continues, {});
        row("206 with another ETag", resume, 206, {"Content-Range: bytes 40-99/100", "ETag: \"b\""}, a, none,
            100, 40, Verdict::RangeElsewhere, "a range reply (bytes 40-99/100) " + otherVersion);
        row("206 without an ETag (If-Range ignored)", resume, 206, {"Content-Range: bytes 40-99/100"}, a,
            none, 100, 40, Verdict::RangeElsewhere, otherVersion);
        // Once the ETags match, the dates are not compared. The date decides when the download
        // began without an ETag, as in the next rows, and then it has to be present and equal.
        row("206 with the ETag, another date", resume, 206,
            {"Content-Range: bytes 40-99/100", "ETag: \"a\"", "Last-Modified: " + tuesday}, a, monday, 100,
            40, Verdict::Continues, {});
        row("Last-Modified only: 206 with the same date", resume, 206,
            {"Content-Range: bytes 40-99/100", "Last-Modified: " + monday}, none, monday, 100, 40,
            Verdict::Continues, {});
        row("Last-Modified only: 206 with another date", resume, 206,
            {"Content-Range: bytes 40-99/100", "Last-Modified: " + tuesday}, none, monday, 100, 40,
            Verdict::RangeElsewhere, otherVersion);
        row("Last-Modified only: 206 without validators", resume, 206, {"Content-Range: bytes 40-99/100"},
            none, monday, 100, 40, Verdict::RangeElsewhere, otherVersion);
        row("Last-Modified only: 206 with an ETag", resume, 206,
            {"Content-Range: bytes 40-99/100", "ETag: \"x\""}, none, monday, 100, 40, Verdict::RangeElsewhere,
            otherVersion);
        // From here to the malformed range the ETag matches, so the range alone is at fault: 0 is
        // not 40, 120 is not 100, 59 stops before 99, an absent header gives nothing to compare,
        // and 50-40 runs backwards.
        row("206 from another byte", resume, 206, {"Content-Range: bytes 0-99/100", "ETag: \"a\""}, a, none,
            100, 40, Verdict::RangeElsewhere, continues);
        row("206 of another length", resume, 206, {"Content-Range: bytes 40-119/120", "ETag: \"a\""}, a, none,
            100, 40, Verdict::RangeElsewhere, continues);
        row("206 that stops short of the end", resume, 206, {"Content-Range: bytes 40-59/100", "ETag: \"a\""},
            a, none, 100, 40, Verdict::RangeElsewhere, continues);
        row("206 without a Content-Range", resume, 206, {"ETag: \"a\""}, a, none, 100, 40,
            Verdict::RangeElsewhere, "a range reply () " + continues);
        row("206 with a malformed Content-Range", resume, 206,
            {"Content-Range: bytes 50-40/100", "ETag: \"a\""}, a, none, 100, 40, Verdict::RangeElsewhere,
            continues);
        // A server may answer a range request with the whole body. That is a fresh start of the
        // download and not a failure, even under the same ETag.
        row("200 to a resumed download: the whole video again", resume, 200,
            {"ETag: \"a\"", "Content-Length: 100"}, a, none, 100, 40, Verdict::Video, {});
        row("416 to a resumed download", resume, 416, {}, a, none, 100, 40, Verdict::Failed, "HTTP 416");
    }
    void answersAreJudgedByTheRules()
    {
        QFETCH(RequestKind, kind);
        QFETCH(int, status);
        QFETCH(QList<QByteArray>, headers);
        QFETCH(QByteArray, knownEtag);
        QFETCH(QByteArray, knownDate);
        QFETCH(qint64, knownLength);
        QFETCH(qint64, received);
        QFETCH(Verdict, verdict);
        QFETCH(QString, failure);
        validators::Context context;
        context.kind = kind;
        const Validators known{knownEtag, knownDate, knownLength};
        // The same three columns describe what the request was based on: the download under way
        // for Resume, the video the cache knows for the other kinds. The side that is not used
        // keeps its defaults.
        if (kind == RequestKind::Resume) {
            context.download = known;
            context.received = received;
        } else {
            context.known = known;
        }
        const validators::Answer answer = validators::interpret(context, status, headerLines(headers));
        QCOMPARE(answer.verdict, verdict);
        // An empty column demands that there is no failure text; it does not mean that the text
        // goes unchecked.
        if (failure.isEmpty())
            QCOMPARE(answer.failure, QString());
        else
            QVERIFY2(answer.failure.contains(failure), qPrintable(answer.failure));
        // Whatever the verdict, the answer has to carry the validators that offeredBy() reads from
        // the same headers. ETag and length are compared here, the date is not.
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
        // If-None-Match can list several ETags, so the refused video and the copy are both named,
        // the refused one first. If-Modified-Since has room for one date: the refusal's, or the
        // copy's when the refusal has none, as in the next row.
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
        // value() gives an empty array for an index the list does not have, so the empty list is
        // no problem here. The lengths 10 and 20 must not show in the headers.
        const Validators copyValidators{copy.value(0), copy.value(1), 10};
        const Validators refusedValidators{refused.value(0), refused.value(1), 20};
        // A null pointer, not an empty Validators, says that there is no copy or no refused video.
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
        // If-Range needs a strong validator, because the rest must fit the first part byte for
        // byte. A weak ETag therefore gives way to the date, and with neither of them there is
        // nothing to send and the download has to begin again.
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
        // With 40 bytes received, "bytes=40-" asks for everything from the 41st byte on, since
        // ranges count from 0. Rows with an empty ifRange have no resume request to compare.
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
        // A length of -1 is unknown and contradicts nothing. Two known lengths that differ
        // overrule equal ETags, as the next row shows.
        QTest::newRow("the same ETag, a length unknown")
            << L{"\"a\"", "", "10"} << L{"\"a\"", "", "-1"} << true;
        QTest::newRow("the same ETag, other lengths")
            << L{"\"a\"", "", "10"} << L{"\"a\"", "", "11"} << false;
        QTest::newRow("other ETags, the same date")
            << L{"\"a\"", monday, "10"} << L{"\"b\"", monday, "10"} << false;
        // A date counts when neither side has an ETag. Here one side has one, so the equal dates
        // and lengths do not make it the same video.
        QTest::newRow("an ETag on one side only") << L{"\"a\"", monday, "10"} << L{"", monday, "10"} << false;
        QTest::newRow("the same date") << L{"", monday, "10"} << L{"", monday, "10"} << true;
        // Equal lengths alone are no proof of the same video.
        QTest::newRow("nothing to go by") << L{"", "", "10"} << L{"", "", "10"} << false;
    }
    void sameVideoByTheValidators()
    {
        QFETCH(QList<QByteArray>, a);
        QFETCH(QList<QByteArray>, b);
        QFETCH(bool, same);
        const Validators va{a[0], a[1], a[2].toLongLong()};
        const Validators vb{b[0], b[1], b[2].toLongLong()};
        // Asked in both directions, because the answer must not depend on which side is the kept
        // copy and which the server's.
        QCOMPARE(validators::sameVideo(va, vb), same);
        QCOMPARE(validators::sameVideo(vb, va), same);
    }

    // The time to the next check after each answer: 'f' the first video, 'n' a video other than the
    // one before, 's' the same one again (or "unchanged"), 'x' a video without validators of
    // another length.
    void theScheduleSpacesOutAVideoThatChangesAtEveryCheck_data()
    {
        QTest::addColumn<QString>("answers");
        QTest::addColumn<QList<int>>("intervals");
        QTest::addColumn<QString>("turns"); // '-' none, 'c' churning, 's' settled
        QTest::newRow("stable") << "fssss" << QList<int>{100, 100, 100, 100, 100} << "-----";
        QTest::newRow("three changes are not churn")
            << "fnnns" << QList<int>{100, 100, 100, 100, 100} << "-----";
        // The first answer is no change, so the fourth n is the fifth answer: it exceeds the 3
        // changes allowed and doubles 100 to 200. Further changes give 400, 800 and 1600, where
        // the limit holds. The s brings back 100, and the n after it counts as a first change
        // again.
        QTest::newRow("a fourth change doubles the interval, up to the longest, until it is the same again")
            << "fnnnnnnnnnsn" << QList<int>{100, 100, 100, 100, 200, 400, 800, 1600, 1600, 1600, 100, 100}
            << "----c-----s-";
        QTest::newRow("without validators, by the length")
            << "fxxxxs" << QList<int>{100, 100, 100, 100, 200, 100} << "----cs";
    }
    void theScheduleSpacesOutAVideoThatChangesAtEveryCheck()
    {
        QFETCH(QString, answers);
        QFETCH(QList<int>, intervals);
        QFETCH(QString, turns);
        // The usual interval, the number of changes in a row that are tolerated, and the longest
        // interval.
        CheckSchedule schedule(100ms, 3, 1600ms);
        Validators last;
        int count = 0;
        QList<int> seen;
        QString turned;
        for (const QChar answer : answers) {
            Validators offered = last;
            // The counter grows with each new video, so no ETag returns: "v1", "v2" and so on. For
            // x it goes into the length, 1002 after a first f, since there is no validator to tell
            // the videos apart.
            if (answer == QLatin1Char('f') || answer == QLatin1Char('n'))
                offered = Validators{"\"v" + QByteArray::number(++count) + "\"", {}, 10};
            else if (answer == QLatin1Char('x'))
                offered = Validators{{}, {}, 1000 + ++count};
            // A null pointer notes an unchanged answer. offered then still equals last, so the
            // next n or x is compared with the video before it.
            const CheckSchedule::Turn turn = schedule.note(answer == QLatin1Char('s') ? nullptr : &offered);
            // A turn is reported once, at the answer that brings it. During the churn that follows
            // the answers give '-', which is why a log line tied to the turn appears once and not
            // at each check.
            turned += turn == CheckSchedule::Turn::Churning  ? QLatin1Char('c')
                      : turn == CheckSchedule::Turn::Settled ? QLatin1Char('s')
                                                             : QLatin1Char('-');
            seen << int(schedule.interval().count());
            last = offered;
        }
        QCOMPARE(seen, intervals);
        QCOMPARE(turned, turns);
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
        // A weak ETag is enough here: If-None-Match compares weakly. Resuming a download is where
        // it does not serve.
        QTest::newRow("weak ETag") << QByteArray("W/\"a1\"") << QByteArray();
    }

    // Lets at least 20 checks pass after the download and then looks at three things that must
    // agree: the bytes the server sent, the signals of the cache and the headers of each request.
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

        // The download has counted as a check by now or soon will, so the 20 further checks are
        // counted from here. Together with the first request that makes the 21 requests expected
        // below.
        const int before = int(checked.count());
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= before + 20, kWaitMs);
        // One clip's worth of bytes over all the requests shows that the checks were answered
        // without a body.
        QCOMPARE(f.server.bytesServed(videoPath), m_clipA.size());
        QCOMPARE(ready.count(), 1);
        QCOMPARE(started.count(), 1); // the one body; an unchanged check starts nothing
        QCOMPARE(countTrue(checked, false), 0);
        // Every check after the first names the copy it has.
        const auto requests = f.server.requestsTo(videoPath);
        QVERIFY(requests.size() >= 21);
        // With nothing kept there is nothing to name, so the first request must carry neither
        // header. A validator sent here could bring a 304 and leave the cache without a video.
        QCOMPARE(requests[0].headerCount("if-none-match") + requests[0].headerCount("if-modified-since"),
                 size_t(0));
        for (size_t i = 1; i < requests.size(); ++i) {
            QCOMPARE(requests[i].method, std::string("GET"));
            QCOMPARE(QByteArray::fromStdString(requests[i].header("if-none-match")), etag);
            // A validator that the row leaves out is compared with an empty string, so this also
            // shows that the cache does not make one up.
            QCOMPARE(QByteArray::fromStdString(requests[i].header("if-modified-since")), lastModified);
        }
        // Exactly the record, the copy and its still. A leftover partial file or temporary record
        // would show in this list.
        QCOMPARE(entries(f.folder), sorted({QStringLiteral("advert.json"), fileName(path), stillOf(path)}));
    }

    // Follows one change of video from both ends: how many requests it took, and what becomes of
    // the old file while the player still has it open.
    void changedVideoIsFetchedAtTheNextCheck()
    {
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        MediaCacheOptions options = fastOptions();
        // Slower than the usual 100 ms, so that no more than one check is under way at the moment
        // of the swap, which the bound on the requests further down counts on.
        options.checkInterval = 500ms;
        auto cache = f.make(options);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        size_t requestsAtReady = 0;
        // Taken in a slot of the signal, because the test's own wait may notice the signal only
        // after further checks have been sent. The second copyReady overwrites the value of the
        // first, and that later value is the one compared.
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
        // Each of the two bodies was sent once, with no second fetch of either.
        QCOMPARE(f.server.bytesServed(videoPath), m_clipA.size() + m_clipB.size());

        // The first copy stays while the player holds it, and goes once the player has let go.
        QCOMPARE(readFile(first), m_clipA);
        // (its still went with it at once: only the copy on offer has one)
        QCOMPARE(entries(f.folder),
                 sorted({QStringLiteral("advert.json"), fileName(first), fileName(second), stillOf(second)}));
        // Naming another file lets go of the first. The listing follows with no wait, so the
        // removal has to be finished when setInUse() returns.
        cache->setInUse(second);
        QCOMPARE(entries(f.folder),
                 sorted({QStringLiteral("advert.json"), fileName(second), stillOf(second)}));
    }

    // Stops and restarts the server twice while checks go on, and expects the same copy on offer
    // throughout.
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

        // Two rounds show that the lines are written once for each outage and not once for each
        // run. After the second stop there are two "checking" lines and still one "answers again";
        // the second line follows with the restart.
        for (int outage = 1; outage <= 2; ++outage) {
            f.server.stop();
            // Five failed checks beyond those counted so far, against one more log line, show that
            // the repeated failures are not logged.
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
        // The count goes on across the restarts, so this total shows that coming back from an
        // outage costs no second download.
        QCOMPARE(f.server.bytesServed(videoPath), m_clipA.size());
        QCOMPARE(entries(f.folder), sorted({QStringLiteral("advert.json"), fileName(path), stillOf(path)}));
    }

    // The copy and its record have to carry over from one cache object to the next, since the
    // server cannot help out this time.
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
        // Failed checks must not take the copy off offer, so several are let through before the
        // path and the bytes are compared again.
        QTRY_VERIFY_WITH_TIMEOUT(countTrue(checked, false) >= 3, kWaitMs);
        QCOMPARE(cache->copyPath(), path);
        QCOMPARE(readFile(path), m_clipA);
        // The signal announces a copy that has newly arrived. One found on disk at the start is
        // offered through copyPath() and playbackUrl() without it.
        QCOMPARE(ready.count(), 0);
        QCOMPARE(f.logCount(downLine), 1);
        QCOMPARE(entries(f.folder), sorted({QStringLiteral("advert.json"), fileName(path), stillOf(path)}));
    }

    // A copy kept by an earlier version has no still: it gets one (its first picture) a while
    // after the start, beside it, while the copy plays on.
    void aCopyKeptWithoutAStillGetsOne()
    {
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        const QString path = f.keptByAnEarlierRun();
        QVERIFY(!path.isEmpty());
        const QString still = QDir(f.folder).filePath(stillOf(path));
        QVERIFY(QFile::remove(still));
        MediaCacheOptions options = fastOptions();
        // Short enough to wait for, yet long enough for stillPath() to be seen empty right after
        // start().
        options.missingStillDelay = 200ms;
        auto cache = f.make(options);
        cache->start();
        QCOMPARE(cache->copyPath(), path);
        QCOMPARE(cache->stillPath(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(cache->stillPath(), still, kWaitMs);
        // The path is loaded at once when it appears, so it may be offered only after the picture
        // has been written whole.
        const QImage picture(still);
        QVERIFY(!picture.isNull());
        QCOMPARE(picture.size(), QSize(640, 360));
        QCOMPARE(cache->copyPath(), path);
        QCOMPARE(entries(f.folder), sorted({QStringLiteral("advert.json"), fileName(path), stillOf(path)}));
    }

    // The opposite of starting with a kept copy: the cache has to stream at first, keep on
    // checking, and fetch the video when the server turns up.
    void noCopyAndNoServerAtStartThenTheServerComes()
    {
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        // The file was registered before the stop and is served again after start(), so the server
        // comes back with the video already in place.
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
        // A server that is down from the start causes no signal: no answer has come yet from which
        // the state could change. The first signal is the true one after the server has started.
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

    // Holds the transfer at a known point after one cut, so the half-done state can be inspected
    // at rest, and then lets it finish.
    void cutDownloadResumesAndIsOfferedOnlyWhenWhole()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        QFETCH(QByteArray, ifRange);
        Fixture f;
        const size_t size = m_clipA.size();
        TestHttpServer::FileOptions options = validated(etag.toStdString(), lastModified.toStdString());
        // For a clip of 1000 bytes the first reply ends after 500, the second request asks for
        // "bytes=500-", and the transfer stands still at 750. A copy on offer at that point would
        // be a quarter short.
        options.cutAt = size / 2; // the first reply ends at half
        options.cutReplies = 1;
        options.stallAt = size * 3 / 4; // the resumed one holds at three quarters
        options.stallReplies = 2;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", options);
        auto cache = f.make();
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QSignalSpy started(cache.get(), &MediaCache::downloadStarted);
        cache->start();

        // (The server stalls as soon as it has sent the bytes before the stall, maybe before the
        // display has read them: both are waited for.)
        QTRY_VERIFY_WITH_TIMEOUT(f.server.stalledNow() == 1 && started.count() == 2,
                                 kWaitMs); // the first reply, and the resumed one
        QVERIFY(cache->downloading());
        QCOMPARE(cache->copyPath(), QString());
        QCOMPARE(cache->playbackUrl(), f.remote());
        QCOMPARE(ready.count(), 0);
        const QStringList during = entries(f.folder);
        // The partial file stands alone: the record and the still do not exist before the download
        // is whole, so a run that ends here leaves nothing that could pass for a copy.
        QCOMPARE(during.size(), 1);
        QVERIFY2(during.first().endsWith(QLatin1String(".part")), qPrintable(during.join(' ')));

        const auto requests = f.server.requestsTo(videoPath);
        QCOMPARE(requests.size(), size_t(2));
        QCOMPARE(requests[0].header("range"), std::string());
        QCOMPARE(requests[1].header("range"), "bytes=" + std::to_string(size / 2) + "-");
        // The version is named along with the range, so that a server whose video has changed
        // sends the whole new one instead of a rest that does not fit.
        QCOMPARE(QByteArray::fromStdString(requests[1].header("if-range")), ifRange);

        f.server.releaseStalls();
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        QCOMPARE(readFile(cache->copyPath()), m_clipA);
        QCOMPARE(f.server.bytesServed(videoPath), size); // no byte fetched twice
        QCOMPARE(entries(f.folder), sorted({QStringLiteral("advert.json"), fileName(cache->copyPath()),
                                            stillOf(cache->copyPath())}));
    }

    // Here the connection stays open but silent, so no error reports the trouble. The cache's own
    // timeout has to end the reply and ask for the rest.
    void stalledBodyIsResumedAfterTheInactivityTimeout()
    {
        Fixture f;
        const std::string video = padded(m_clipA, 3 * 1024 * 1024);
        TestHttpServer::FileOptions options = validated("\"s\"");
        // The video is 3145728 bytes long, so the server falls silent after 1572864, and that is
        // the byte at which the second request has to begin.
        options.stallAt = video.size() / 2;
        options.stallReplies = 1;
        f.server.serveFile(videoPath, video, "video/mp4", options);
        MediaCacheOptions cacheOptions = fastOptions();
        // With the 20 s of fastOptions() the timeout would use up most of the 30 s that the wait
        // below allows.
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
        // Frees the reply that the server is still holding, before the fixture is taken down.
        f.server.releaseStalls();
    }

    void shortBodyIsRejectedAndTheOldCopyKept_data()
    {
        QTest::addColumn<bool>("ranges");
        // With ranges the cache can ask for the missing rest; without them it has to begin again.
        // In both cases the body ends early and must not be kept.
        QTest::newRow("every reply ends at half, ranges served") << true;
        QTest::newRow("every reply ends at half, no ranges") << false;
    }

    // The headers promise the full length and the body ends at half, so a cache that trusted the
    // end of the connection would keep half a video in place of a good one.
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
        // One line for the whole series of attempts, although at least 12 requests were made. It
        // is also not reported as an outage, since the server does answer.
        QCOMPARE(f.logCount(stoppedLine), 1);
        QVERIFY(f.log.linesContaining(stoppedLine).first().contains(QStringLiteral("the kept copy stays")));
        QCOMPARE(f.logCount(downLine), 0);

        // Served whole again, it arrives.
        f.server.serveFile(videoPath, m_clipB, "video/mp4", validated("\"b\""));
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 2, kWaitMs);
        QCOMPARE(readFile(cache->copyPath()), m_clipB);
        // The cache is taken down before the folder is listed, so the list is what the next run
        // will find. The paths come from the spy because the cache can no longer be asked.
        cache.reset();
        QCOMPARE(entries(f.folder),
                 sorted({QStringLiteral("advert.json"), fileName(ready.at(1).at(0).toString()),
                         stillOf(ready.at(1).at(0).toString())}));
    }

    void noCopyWhenTheVideoCannotBeKept_data()
    {
        QTest::addColumn<int>("limitBytes"); // -1: the default limit
        QTest::addColumn<bool>("folderIsAFile");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<QString>("message");
        // The limit of 102400 bytes stands against a video of 1048576 bytes.
        QTest::newRow("larger than videoCacheMaxMB")
            << 100 * 1024 << false << false << "more than videoCacheMaxMB";
        QTest::newRow("a file in place of the folder") << -1 << true << false << "cannot make the folder";
        QTest::newRow("sent without a length") << -1 << false << true << "without a length";
    }

    // Three reasons for not keeping a video, with the same outcome: the player streams, one line
    // gives the reason, and the refusal is remembered by its ETag so that later checks cost no
    // body.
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
        // Takes the cache folder's path with a plain file, so that no folder can be made there.
        // The file belongs to someone else and must come out unchanged.
        if (folderIsAFile)
            QVERIFY(writeFile(f.folder, "not a folder"));
        MediaCacheOptions cacheOptions = fastOptions();
        if (limitBytes >= 0)
            cacheOptions.maxBytes = limitBytes;
        auto cache = f.make(cacheOptions);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        cache->start();

        // The first checks may still cost bytes while the video is being refused, so the baseline
        // is taken after two of them. From there to the eighth not one more byte may be sent.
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
        // The limit equals the size of the larger clip, so both clips can be kept, the larger one
        // at exactly the limit. A video one byte longer is refused.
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
        // The record and the still are removed as the copy is retired; the file itself waits for
        // the player.
        QCOMPARE(entries(f.folder), QStringList{fileName(first)}); // held by the player
        // An empty path says that the player holds no kept file any more. The removal is done
        // before the call returns.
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
        // Ends the stalled download after a second. The request that follows meets the old video
        // again, and that is the answer that has to make the cache give up the download.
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
        // Both conditions are needed: the server has reached the stall, and the cache has begun to
        // take in the reply. Swapping the video earlier could hit the cache before its download
        // has begun.
        QTRY_VERIFY_WITH_TIMEOUT(f.server.stalledNow() == 1 && cache->receiving(), kWaitMs);
        QVERIFY(cache->downloading());
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));

        QTRY_VERIFY_WITH_TIMEOUT(!cache->downloading(), kWaitMs);
        QCOMPARE(entries(f.folder), sorted({QStringLiteral("advert.json"), fileName(path), stillOf(path)}));
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        // The server's count is read after two more checks, so that traffic left over from the
        // abandoned download does not disturb the comparison.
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
        // Stopping the server breaks off the stalled reply at half. The attempts to resume then
        // fail as well, and at least eight failures in a row must not use up the download or its
        // partial file.
        f.server.stop();
        QTRY_VERIFY_WITH_TIMEOUT(countTrue(checked, false) >= 8, kWaitMs);
        QVERIFY(cache->downloading());
        QCOMPARE(entries(f.folder).size(), 1); // the partial file

        QVERIFY(f.server.start());
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        QCOMPARE(readFile(cache->copyPath()), m_clipA);
        // The last request has to be the resumption from the half that survived the outage.
        QCOMPARE(f.server.requestsTo(videoPath).back().header("range"),
                 "bytes=" + std::to_string(size / 2) + "-");
        QCOMPARE(f.server.bytesServed(videoPath), size); // no byte fetched twice
        // An outage is logged as such, with one line down and one line back. It must not also
        // count as a download that stopped.
        QCOMPARE(f.logCount(stoppedLine), 0);
        QCOMPARE(f.logCount(downLine), 1);
        QCOMPARE(f.logCount(backLine), 1);
    }

    void serverWithoutValidators_data()
    {
        QTest::addColumn<int>("refetchMs");
        QTest::addColumn<bool>("fetchedAgain");
        // The hour is not waited for: an interval of 0 is already over at the next check, and an
        // interval of a full hour cannot end during the test.
        QTest::newRow("a changed length, an hour after the last download") << 0 << true;
        QTest::newRow("a changed length, within the hour") << 3600 * 1000 << false;
    }

    // Without an ETag or a date the cache has only the length to compare, so it asks with HEAD. A
    // new length leads to a download once the refetch interval since the last one has passed, and
    // until then the old copy stays.
    void serverWithoutValidators()
    {
        QFETCH(int, refetchMs);
        QFETCH(bool, fetchedAgain);
        Fixture f;
        const std::string first = m_clipA;
        // At least 100 KiB longer than either clip, so the length surely differs from the first
        // video's. A HEAD check could not see a change between two videos of the same length.
        const std::string second = padded(m_clipB, std::max(m_clipA.size(), m_clipB.size()) + 100 * 1024);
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
            // Six checks go by after the change with no new copy and no new bytes, which tells
            // "not fetched" from "not fetched yet".
            const int before = int(checked.count());
            QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= before + 6, kWaitMs);
            QCOMPARE(ready.count(), 1);
            QCOMPARE(readFile(cache->copyPath()), first);
            QCOMPARE(f.server.bytesServed(videoPath), first.size());
        }
    }

    // The redirect is reported as a check that failed, the same way as a server that cannot be
    // reached, and its text names the redirect.
    void redirectIsAFailedCheck()
    {
        Fixture f;
        TestHttpServer::Reply redirect;
        redirect.status = 302;
        redirect.headers = {{"Location", f.server.baseUrl().toStdString() + "/elsewhere.mp4"}};
        redirect.body = "moved";
        f.server.setReply(videoPath, redirect);
        // The target is a clip that could be kept. Had the redirect been followed, it would show
        // twice: as a request to this path and as a copy.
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

    // ---- a kept copy that can be trusted

    void aNewVideoIsKeptOnlyWhenItPlays_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("copyKept"); // a good copy is kept when the bad video comes
        QTest::addColumn<QString>("why");   // a piece of the log line
        // addRow() formats the name, so the four kinds give eight rows with names of their own,
        // each kind once with a good copy in place and once without.
        for (bool copyKept : {true, false}) {
            const char *with = copyKept ? "with a good copy" : "without a copy";
            QTest::addRow("an HTML page under a new ETag, %s", with)
                << "html" << copyKept << "not a video: text/html";
            QTest::addRow("random bytes of the right length, %s", with)
                << "noise" << copyKept << "not a video";
            QTest::addRow("a video cut in its first picture, %s", with)
                << "cut" << copyKept << "cannot be decoded";
            QTest::addRow("a video whose pictures are noise, %s", with)
                << "noise pictures" << copyKept << "cannot be decoded";
        }
    }

    // A whole download that is no video this machine plays is not kept: the good copy stays on offer,
    // one log line says why, and it is not fetched again until the server's video changes.
    void aNewVideoIsKeptOnlyWhenItPlays()
    {
        QFETCH(QString, kind);
        QFETCH(bool, copyKept);
        QFETCH(QString, why);
        Fixture f;
        QString good;
        // Declared empty and filled in further down, because the server must have its first video
        // before the cache starts, and which video that is depends on the row.
        std::unique_ptr<MediaCache> cache;
        std::unique_ptr<QSignalSpy> ready;
        std::unique_ptr<QSignalSpy> retired;
        if (copyKept) {
            f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        }
        std::string bad;
        std::string type = "video/mp4";
        if (kind == QLatin1String("html")) {
            bad = "<!DOCTYPE html>\n<html><head><title>Clinic portal</title></head><body>" +
                  std::string(4000, ' ') + "<p>Please log in.</p></body></html>\n";
            type = "text/html; charset=utf-8";
        } else if (kind == QLatin1String("noise")) {
            // As long as clip A and served as video/mp4, so neither the length nor the announced
            // type gives it away; the content has to be looked at.
            bad = plainBytes(m_clipA.size(), 9);
        } else if (kind == QLatin1String("cut")) {
            // Keeps everything before the media data and the first 1000 bytes of its box, 992 of
            // them content. The description of the video is complete but the first picture is not.
            // The server sends this short file whole, so the download itself succeeds.
            bad = m_clipB.substr(0, mdatStart(m_clipB) + 1000);
        } else {
            bad = m_clipB;
            const std::string noise = plainBytes(bad.size(), 11);
            // The 8 bytes of the box header are left alone, so the structure of the file stays
            // intact and its length the same. Only decoding the pictures can show that they are
            // noise.
            const size_t from = mdatStart(bad) + 8;
            bad.replace(from, bad.size() - from, noise, 0, bad.size() - from);
        }
        if (!copyKept)
            f.server.serveFile(videoPath, bad, type, validated("\"bad\""));
        cache = f.make();
        ready = std::make_unique<QSignalSpy>(cache.get(), &MediaCache::copyReady);
        retired = std::make_unique<QSignalSpy>(cache.get(), &MediaCache::copyRetired);
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        cache->start();
        if (copyKept) {
            QTRY_COMPARE_WITH_TIMEOUT(ready->count(), 1, kWaitMs);
            good = cache->copyPath();
            cache->setInUse(good);
            f.server.serveFile(videoPath, bad, type, validated("\"bad\""));
        }
        // 1 when a good copy came first, otherwise 0. The later counts are compared with this
        // value, so that both cases share the checks below.
        const int readyBefore = int(ready->count());
        // The log line marks the end of the trial. A refused download emits neither copyReady nor
        // copyRetired, so there is no signal to wait for.
        QTRY_COMPARE_WITH_TIMEOUT(f.logCount(why), 1, kWaitMs);
        qInfo("%s", qPrintable(f.log.linesContaining(why).first()));
        QVERIFY(!cache->downloading());
        // Later checks name the refused video: no body again, no second line.
        const int checks = int(checked.count());
        // Waits in two steps: the first lets what is under way come to an end before the bytes are
        // read, the second gives a repeated download time to show.
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= checks + 5, kWaitMs);
        const size_t served = f.server.bytesServed(videoPath);
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= checks + 10, kWaitMs);
        QCOMPARE(f.server.bytesServed(videoPath), served);
        QCOMPARE(f.logCount(why), 1);
        QCOMPARE(countTrue(checked, false), 0);
        QCOMPARE(ready->count(), readyBefore);
        QCOMPARE(retired->count(), 0);
        if (copyKept) {
            QCOMPARE(cache->copyPath(), good);
            QCOMPARE(readFile(good), m_clipA);
            QVERIFY(f.log.linesContaining(why).first().contains(QStringLiteral("the kept copy stays")));
            QCOMPARE(entries(cache->folder()),
                     sorted({QStringLiteral("advert.json"), fileName(good), stillOf(good)}));
        } else {
            QCOMPARE(cache->copyPath(), QString());
            QCOMPARE(cache->playbackUrl(), f.remote());
            QVERIFY(f.log.linesContaining(why).first().contains(QStringLiteral("no copy is kept")));
            QCOMPARE(entries(cache->folder()), QStringList());
        }

        // The server's video changes to one that plays: it is fetched and kept.
        f.server.serveFile(videoPath, m_clipB, "video/mp4", validated("\"b\""));
        QTRY_COMPARE_WITH_TIMEOUT(ready->count(), readyBefore + 1, kWaitMs);
        QCOMPARE(readFile(cache->copyPath()), m_clipB);
    }

    // The same without validators: a download that does not play is not fetched again within the
    // hour while the server's video stays as it is (by its length), but a changed video is fetched
    // at the next check: nothing that plays is kept, so the hour of the kept copy does not hold.
    void aVideoWithoutValidatorsThatDoesNotPlayLocksNothingOut()
    {
        Fixture f;
        MediaCacheOptions options = fastOptions();
        // A full hour cannot pass here, so the fetch of clip A at the end cannot come from the
        // interval running out.
        options.unvalidatedRefetch = 1h;
        // 1000 bytes longer than clip A, so the change to clip A shows in the length, which is
        // what a HEAD check compares.
        const std::string noise = plainBytes(m_clipA.size() + 1000, 5);
        f.server.serveFile(videoPath, noise, "video/mp4");
        auto cache = f.make(options);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(f.logCount(QStringLiteral("not a video")), 1, kWaitMs);
        const int checks = int(checked.count());
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= checks + 5, kWaitMs);
        QCOMPARE(f.server.bytesServed(videoPath), noise.size()); // checked by HEAD since
        QCOMPARE(f.server.requestsTo(videoPath).back().method, std::string("HEAD"));
        QCOMPARE(ready.count(), 0);

        f.server.serveFile(videoPath, m_clipA, "video/mp4");
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        QCOMPARE(readFile(cache->copyPath()), m_clipA);
        QCOMPARE(f.logCount(QStringLiteral("not a video")), 1);
    }

    void aResumedDownloadIsOneWholeVersion_data()
    {
        QTest::addColumn<QByteArray>("etagA");
        QTest::addColumn<QByteArray>("dateA");
        QTest::addColumn<QByteArray>("etagB");
        QTest::addColumn<QByteArray>("dateB");
        QTest::addColumn<bool>("validatorsOnRanges");
        const QByteArray monday = "Mon, 01 Jan 2024 10:00:00 GMT";
        const QByteArray tuesday = "Tue, 02 Jan 2024 10:00:00 GMT";
        // The rows differ in which validator names the two versions and in whether the range reply
        // carries it. Missing validators have to be treated like wrong ones, since the cache
        // cannot tell which version the bytes come from.
        QTest::newRow("a 206 without validators")
            << QByteArray("\"a\"") << QByteArray() << QByteArray("\"b\"") << QByteArray() << false;
        QTest::newRow("a 206 under the new ETag")
            << QByteArray("\"a\"") << QByteArray() << QByteArray("\"b\"") << QByteArray() << true;
        QTest::newRow("Last-Modified only, a 206 under the new date")
            << QByteArray() << monday << QByteArray() << tuesday << true;
        QTest::newRow("Last-Modified only, a 206 without validators")
            << QByteArray() << monday << QByteArray() << tuesday << false;
    }

    // The server's video changes while a download waits to be resumed, and the server ignores
    // If-Range: its 206 is the rest of the other version. The copy is one whole version, never the
    // start of one and the rest of the other.
    void aResumedDownloadIsOneWholeVersion()
    {
        QFETCH(QByteArray, etagA);
        QFETCH(QByteArray, dateA);
        QFETCH(QByteArray, etagB);
        QFETCH(QByteArray, dateB);
        QFETCH(bool, validatorsOnRanges);
        Fixture f;
        // Both versions get one length, so the range reply from the wrong one has a Content-Range
        // that fits the partial file perfectly. The validators are then the one thing that tells
        // them apart.
        const size_t size = std::max(m_clipA.size(), m_clipB.size()) + 1000;
        const std::string a = padded(m_clipA, size);
        const std::string b = padded(m_clipB, size);
        TestHttpServer::FileOptions first = validated(etagA.toStdString(), dateA.toStdString());
        first.stallAt = size / 2;
        first.stallReplies = 1;
        f.server.serveFile(videoPath, a, "video/mp4", first);
        MediaCacheOptions options = fastOptions();
        // The stalled first reply is dropped after a second, and the request for the rest meets
        // the second version.
        options.requestTimeout = 1s;
        auto cache = f.make(options);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(f.server.stalledNow(), 1, kWaitMs);
        TestHttpServer::FileOptions second = validated(etagB.toStdString(), dateB.toStdString());
        // A server that honours If-Range would send the whole new video with status 200. This one
        // answers 206 with the second half of version b, while the partial file holds the first
        // half of version a.
        second.ifRange = false;
        second.validatorsOnRanges = validatorsOnRanges;
        f.server.serveFile(videoPath, b, "video/mp4", second);

        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        const std::string kept = readFile(cache->copyPath());
        const auto requests = f.server.requestsTo(videoPath);
        qInfo("the copy is %s after %d requests",
              kept == a   ? "version A"
              : kept == b ? "version B"
                          : "SPLICED",
              int(requests.size()));
        // Version a was sent to half and is no longer served, so version b is the whole video that
        // can still be had. A length check would pass the spliced file, hence the comparison of
        // the bytes.
        QVERIFY2(kept == b, kept == a ? "version A" : "the copy is spliced from both versions");
        f.server.releaseStalls();
    }

    void aCopyChangedOnDiskIsFetchedAgain_data()
    {
        QTest::addColumn<QString>("damage");
        // In this row the size still matches the record, so comparing sizes is not enough to
        // notice the damage.
        QTest::newRow("overwritten in place, the same size") << "overwrite";
        QTest::newRow("cut short") << "truncate";
    }

    // The kept copy is damaged on disk: it is offered no more from that moment (the player asks
    // before each play), removed, and fetched again within one check, with one log line.
    void aCopyChangedOnDiskIsFetchedAgain()
    {
        QFETCH(QString, damage);
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        MediaCacheOptions options = fastOptions();
        // Leaves room between the checks, so that the bound of one further check before the new
        // copy says something.
        options.checkInterval = 500ms;
        auto cache = f.make(options);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QSignalSpy retired(cache.get(), &MediaCache::copyRetired);
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        const QString path = cache->copyPath();
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= 2, kWaitMs);

        if (damage == QLatin1String("overwrite"))
            QVERIFY(overwrite(path, plainBytes(m_clipA.size(), 7)));
        else
            QVERIFY(QFile::resize(path, qint64(m_clipA.size() / 2)));
        const int checksAtDamage = int(checked.count());
        // No event loop has run since the damage, so no check can have found it yet: copyPath()
        // itself has to look at the file when it is asked.
        QCOMPARE(cache->copyPath(), QString()); // not offered to a player that asks now
        QCOMPARE(cache->playbackUrl(), f.remote());
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 2, kWaitMs);
        // One check is allowed from the damage to the new copy. More would mean that the cache had
        // first asked with the validators of the damaged copy and been told that nothing had
        // changed.
        QVERIFY2(checked.count() <= checksAtDamage + 1,
                 qPrintable(QStringLiteral("%1 checks").arg(checked.count() - checksAtDamage)));
        QCOMPARE(retired.count(), 1);
        QCOMPARE(readFile(cache->copyPath()), m_clipA);
        QCOMPARE(f.logCount(QStringLiteral("is gone or changed")), 1);
        QCOMPARE(entries(cache->folder()),
                 sorted({QStringLiteral("advert.json"), fileName(cache->copyPath()),
                         stillOf(cache->copyPath())})); // the damaged one gone, and its still
    }

    // The player finds the kept copy broken: it is offered no more, removed once the player has let
    // go, and fetched again; the same video found broken a second time is not fetched again.
    void aCopyThePlayerFindsBrokenIsFetchedAgain_data()
    {
        QTest::addColumn<bool>("withValidators");
        QTest::newRow("ETag") << true;
        QTest::newRow("no validators, within the hour") << false;
    }
    void aCopyThePlayerFindsBrokenIsFetchedAgain()
    {
        QFETCH(bool, withValidators);
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4",
                           withValidators ? validated("\"a\"") : validated(""));
        MediaCacheOptions options = fastOptions();
        // With an hour between fetches, the row without validators shows that a broken copy is
        // replaced in spite of the interval.
        options.unvalidatedRefetch = 1h;
        auto cache = f.make(options);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QSignalSpy retired(cache.get(), &MediaCache::copyRetired);
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        const QString first = cache->copyPath();
        cache->setInUse(first);

        // Reports about files that are not the copy on offer are ignored, including a path that
        // merely begins with the copy's path.
        cache->reportBroken(f.dir.filePath(QStringLiteral("elsewhere.mp4")), QStringLiteral("not ours"));
        cache->reportBroken(first + QStringLiteral("x"), QStringLiteral("not ours"));
        QCOMPARE(cache->copyPath(), first);
        QCOMPARE(retired.count(), 0);

        cache->reportBroken(first, QStringLiteral("a decoder error"));
        // Nothing is waited for here, so the copy has to be off offer and the signal sent by the
        // time reportBroken() returns.
        QCOMPARE(retired.count(), 1);
        QCOMPARE(cache->copyPath(), QString());
        QCOMPARE(f.logCount(QStringLiteral("does not play (a decoder error)")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 2, kWaitMs);
        const QString second = cache->copyPath();
        // The new download needs a name of its own: the player still has the first file open, and
        // it must not be written over.
        QVERIFY(second != first);
        QCOMPARE(readFile(second), m_clipA);
        QVERIFY(QFile::exists(first)); // the player still has it
        cache->setInUse(second);
        QVERIFY(!QFile::exists(first));

        // Broken again: the server's video itself does not play here. Not fetched again while it
        // stays the same.
        cache->reportBroken(second, QStringLiteral("a decoder error"));
        QCOMPARE(cache->copyPath(), QString());
        // Three checks pass before the bytes are read and five more after that. The count of
        // copyReady stays at 2, so the second report did not lead to a third download of the same
        // video.
        const int checks = int(checked.count());
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= checks + 3, kWaitMs);
        const size_t served = f.server.bytesServed(videoPath);
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= checks + 8, kWaitMs);
        QCOMPARE(f.server.bytesServed(videoPath), served);
        QCOMPARE(ready.count(), 2);
        QCOMPARE(f.logCount(QStringLiteral("does not play (a decoder error)")), 2);

        // A new video on the server is fetched.
        f.server.serveFile(videoPath, m_clipB, "video/mp4",
                           withValidators ? validated("\"b\"") : validated(""));
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 3, kWaitMs);
        QCOMPARE(readFile(cache->copyPath()), m_clipB);
    }

    // Two displays started on one cache folder (two screens, one user account), with a video that
    // changes: neither removes a file of the other's, and each always has its copy whole.
    void twoCachesOnOneFolder()
    {
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"v0\""));
        auto one = f.make();
        // The second cache gets its own client, so the two share nothing but the folder and the
        // server. It is declared before the caches that borrow it.
        http::HttpClient otherClient;
        auto two = std::make_unique<MediaCache>(f.remote(), f.folder, fastOptions(), &otherClient);
        QSignalSpy readyOne(one.get(), &MediaCache::copyReady);
        QSignalSpy readyTwo(two.get(), &MediaCache::copyReady);
        QStringList problems;
        // Problems are collected in a list because QVERIFY inside a lambda would return from the
        // lambda alone and let the test run on. The list is examined after the loop.
        auto watch = [&](MediaCache *cache, MediaCache *other, const QString &name) {
            connect(cache, &MediaCache::copyReady, this,
                    [&problems, cache, other, name](const QString &path) {
                        // Letting go of the previous copy makes the cache remove it, so each
                        // change of video puts to the test whether a removal touches the other
                        // display's file.
                        cache->setInUse(path); // as its player does at the next loop
                        const QString theirs = other->copyPath();
                        if (!theirs.isEmpty() && !QFileInfo::exists(theirs))
                            problems << name + QStringLiteral(": the other's copy is gone");
                    });
        };
        watch(one.get(), two.get(), QStringLiteral("one"));
        watch(two.get(), one.get(), QStringLiteral("two"));
        one->start();
        two->start();
        qInfo("folders: %s and %s", qPrintable(one->folder()), qPrintable(two->folder()));
        // Each round waits until both have the video served before it, and then serves the next.
        // In round 1 both must hold clip A from "v0" and clip B follows as "v1"; in round 2 both
        // must hold clip B. The video served in round 6 is not waited for.
        for (int version = 1; version <= 6; ++version) {
            const std::string &clip = version % 2 ? m_clipB : m_clipA;
            QTRY_VERIFY_WITH_TIMEOUT(readyOne.count() >= version && readyTwo.count() >= version, kWaitMs);
            for (MediaCache *cache : {one.get(), two.get()})
                QCOMPARE(readFile(cache->copyPath()), version % 2 ? m_clipA : m_clipB);
            f.server.serveFile(videoPath, clip, "video/mp4",
                               validated("\"v" + std::to_string(version) + "\""));
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        QCOMPARE(f.logCount(QStringLiteral("cannot rename")), 0);
        QCOMPARE(f.logCount(QStringLiteral("gone or changed")), 0);
        // The second display gives way to a folder of its own, and says so in one line, however
        // often the video changes.
        QVERIFY(one->folder() != two->folder());
        QCOMPARE(f.logCount(QStringLiteral("in use by another display")), 1);

        // The second folder goes on being the second display's after a restart of both.
        const QString folderTwo = two->folder();
        // Both are destroyed before either is started again, so the first folder is free and goes
        // to the display that starts first.
        two.reset();
        one.reset();
        auto again = f.make();
        again->start();
        QCOMPARE(again->folder(), QDir(f.folder).absolutePath());
        auto secondAgain = std::make_unique<MediaCache>(f.remote(), f.folder, fastOptions(), &otherClient);
        secondAgain->start();
        QCOMPARE(secondAgain->folder(), folderTwo);
        // Asked right after start(), so both copies come from disk: each display has found its own
        // folder and record again.
        QVERIFY(!again->copyPath().isEmpty());
        QVERIFY(!secondAgain->copyPath().isEmpty());
    }

    // A video whose ETag changes at every answer (two servers behind one name, each with ETags of
    // its own): after more than three changes in a row the time to the next check doubles at each
    // change, up to the longest interval (an hour on a display; 1.6 s here, where a minute is 100 ms),
    // with one log line; once the video stays the same, the usual interval again.
    void aVideoThatChangesAtEveryCheckIsCheckedLessOften()
    {
        Fixture f;
        TestHttpServer::FileOptions churning = validated("\"inode\"");
        // The bytes stay the same but each answer has a new ETag, so the cache has to take it for
        // a new video and download it at each check.
        churning.newEtagEachAnswer = true;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", churning);
        MediaCacheOptions options = fastOptions();
        options.churnMaxInterval = 1600ms;
        auto cache = f.make(options);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        QList<qint64> intervals; // after each check
        // Read in a slot of checked, so each entry is the interval that the cache has settled on
        // after that very check.
        connect(cache.get(), &MediaCache::checked, this,
                [&] { intervals << qint64(cache->checkInterval().count()); });
        cache->start();
        // The first entry belongs to the first video and the next three to changes that are
        // tolerated. The fourth change doubles the interval to 200, and from there it grows to the
        // limit of 1600.
        const QList<qint64> growing{100, 100, 100, 100, 200, 400, 800, 1600, 1600};
        QTRY_VERIFY_WITH_TIMEOUT(intervals.size() >= growing.size(), kWaitMs);
        // Further checks may have come in before the wait ended, so just the expected number of
        // entries is compared.
        QCOMPARE(intervals.mid(0, growing.size()), growing);
        QCOMPARE(ready.count(), intervals.size()); // each check downloaded a "new" video
        QCOMPARE(f.logCount(QStringLiteral("has changed at every check")), 1);
        // Downloads in the first hour on a display: at 60 s and growing to 3600 s in the same steps.
        int perHour = 0;
        qint64 at = 0;
        // For the printed line alone; nothing is compared with it. The downloads fall at 0, 60,
        // 120, 180, 240, 360, 600, 1080 and 2040 s, and the next at 3960 s is past the hour. That
        // makes 9, against 61 at one a minute.
        for (int i = 0; at <= 3600; ++i) {
            ++perHour;
            at += std::min<qint64>(60 * (qint64(1) << std::max(0, i - 3)), 3600);
        }
        qInfo("intervals after each check: %s; downloads in the first hour at these steps: %d (%d without "
              "them)",
              qPrintable(QString::number(intervals.size())), perHour, 3600 / 60 + 1);

        // Stable again: checked at the usual pace once a check has found it unchanged.
        f.server.serveFile(videoPath, m_clipB, "video/mp4", validated("\"stable\""));
        QTRY_COMPARE_WITH_TIMEOUT(f.logCount(QStringLiteral("stays the same again")), 1, kWaitMs);
        QCOMPARE(intervals.last(), qint64(100));
        QCOMPARE(readFile(cache->copyPath()), m_clipB);
        // The intervals from here on must all be 100 again, which shows that settling brings back
        // the usual pace for good and not for a single check.
        const int checks = int(intervals.size());
        QTRY_VERIFY_WITH_TIMEOUT(intervals.size() >= checks + 5, kWaitMs);
        QCOMPARE(intervals.mid(checks), QList<qint64>(int(intervals.size()) - checks, 100));
        QCOMPARE(f.logCount(QStringLiteral("has changed at every check")), 1);
    }

    // Log lines that say what happened: an unreadable record as such, a full disk with the system's
    // own words.
    void anUnreadableRecordIsSaidAsSuch()
    {
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        const QString path = f.keptByAnEarlierRun();
        QVERIFY(!path.isEmpty());
        // With the server stopped no new copy can arrive, so what the cache says and offers comes
        // from the folder alone.
        f.server.stop();
        // The record breaks off in the middle of a key, so it is not JSON. It does name another
        // address, and a cache that searched the text for it could report the wrong reason; the
        // two counts below tell the cases apart.
        QVERIFY(writeFile(QDir(f.folder).filePath(QStringLiteral("advert.json")),
                          "{\"url\": \"http://x\", \"file"));
        auto cache = f.make();
        cache->start();
        QCOMPARE(cache->copyPath(), QString());
        QCOMPARE(f.logCount(QStringLiteral("came from another address")), 0);
        QCOMPARE(f.logCount(QStringLiteral("cannot be read")), 1);
        qInfo("%s", qPrintable(f.log.linesContaining(QStringLiteral("cannot be read")).first()));
    }

    // A full disk is imitated with a limit on the size of a file, which affects this process alone
    // and needs no small file system.
    void aDiskThatFillsUpIsSaidInTheSystemsWords()
    {
        Fixture f;
        const std::string video = padded(m_clipA, 2 * 1024 * 1024);
        f.server.serveFile(videoPath, video, "video/mp4", validated("\"a\""));
        auto cache = f.make();
        {
            // The limit is 1049576 bytes and the video has 2097152, so the download fails about
            // halfway. The block keeps the limit in force until the refusal is in the log, and
            // lifts it before the rest of the test.
            FileSizeLimit limit(1024 * 1024 + 1000); // a write crosses it, the next one fails
            QVERIFY(limit.isSet());
            cache->start();
            QTRY_COMPARE_WITH_TIMEOUT(f.logCount(refusedLine), 1, kWaitMs);
        }
        const QString line = f.log.linesContaining(refusedLine).first();
        qInfo("%s", qPrintable(line));
        // A write that is cut short sets no error code; the words have to come from the write
        // after it, which fails with EFBIG. "File too large" is the system's text for that code.
        QVERIFY2(line.contains(QStringLiteral("(File too large)")), qPrintable(line));
        QVERIFY(!line.contains(QStringLiteral("Unknown error")));
        QCOMPARE(entries(cache->folder()), QStringList());
    }

    // A check whose connection closes before a byte of the answer is one request on one connection:
    // it is never sent again, and the next check comes at its interval.
    void aCheckIsNeverSentTwice()
    {
        // Built by hand and not from Fixture, because this case needs RawHttpServer, which can
        // close a connection without an answer and keeps count of connections. The order is the
        // same: the log first, the cache after the client it borrows.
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
        // A closed connection is no answer, so each of these checks has to count as failed.
        QCOMPARE(countTrue(checked, true), 0);
        QVERIFY2(requests == checks || requests == checks + 1,
                 "a request was sent twice"); // (+1: the next check)
        // One connection for each request. A silent retry by the HTTP layer on a new connection
        // would show here as well as in the count of requests.
        QCOMPARE(int(server.connections().size()), requests);
        QCOMPARE(log.linesContaining(downLine).size(), 1);
    }

    void leftoversAreRemovedAtStart_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("copyKept");
        // With no damage the copy has to survive the clean-up around it. The other rows each spoil
        // one thing that a kept copy depends on: its length, a file name inside the folder, a
        // record that can be read, or the address it came from.
        QTest::newRow("beside a good copy") << QString() << true;
        QTest::newRow("copy shorter than its length") << "truncate" << false;
        QTest::newRow("validators naming a file outside the folder") << "outside" << false;
        QTest::newRow("validators not JSON") << "garbage" << false;
        QTest::newRow("a copy from another server") << "address" << false;
    }

    // Starts from what a real earlier run left, adds leftovers and one kind of damage, and
    // compares the folder directly after start(). The clean-up therefore has to be finished when
    // start() returns.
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
        // Three leftovers with names like the cache's own: a partial download, an older copy and a
        // temporary file beside the record. They have to go even next to a good copy, while
        // notes.txt, which follows no such pattern, has to stay.
        QVERIFY(writeFile(folder.filePath(QStringLiteral("advert-7.mp4.part")), "partial"));
        QVERIFY(writeFile(folder.filePath(QStringLiteral("advert-5.mp4")), "superseded"));
        QVERIFY(writeFile(folder.filePath(QStringLiteral("advert.json.kXv812")), "{"));
        QVERIFY(writeFile(folder.filePath(QStringLiteral("notes.txt")), "mine"));
        const QString outside = f.dir.filePath(QStringLiteral("victim.mp4"));
        // It holds clip A's own bytes, so its length and content match the record. The one reason
        // left for refusing it is that it lies outside the folder.
        QVERIFY(writeFile(outside, QByteArray::fromStdString(m_clipA)));
        const QString validators = folder.filePath(QStringLiteral("advert.json"));
        if (damage == QLatin1String("truncate")) {
            QVERIFY(QFile::resize(path, 1000));
        } else if (damage == QLatin1String("outside") || damage == QLatin1String("address")) {
            QFile file(validators);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
            file.close();
            // Makes sure that the record holds its address under this key. If the key were
            // renamed, the edit below would add a field nobody reads, and the row would test
            // nothing.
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
        // When the copy is refused, its record and still go with it, and the file that belongs to
        // someone else is all that remains.
        QStringList expected{QStringLiteral("notes.txt")};
        if (copyKept)
            expected << QStringLiteral("advert.json") << fileName(path) << stillOf(path);
        expected.sort();
        QCOMPARE(entries(f.folder), expected);
        QCOMPARE(readFile(outside), m_clipA); // never touched
    }

    // An orderly end cleans up after itself; the leftovers of a run that was cut off are dealt
    // with at the next start instead.
    void destroyedMidDownloadLeavesNoPartialFile()
    {
        Fixture f;
        TestHttpServer::FileOptions options = validated("\"a\"");
        options.stallAt = m_clipA.size() / 2;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", options);
        auto cache = f.make();
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(f.server.stalledNow(), 1, kWaitMs);
        // The server can reach its stall before the cache has written anything, so the partial
        // file is waited for separately.
        QTRY_COMPARE_WITH_TIMEOUT(entries(f.folder).size(), qsizetype(1), kWaitMs);
        QVERIFY(entries(f.folder).first().endsWith(QLatin1String(".part")));
        // The download is still standing at half when the cache is destroyed, so the partial file
        // has to be removed by the destructor.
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
        // Zero is a usable size limit but not a usable interval: videoCheckSeconds=0 in the next
        // row falls back to 60.
        QTest::newRow("zero MB keeps nothing") << QByteArray("videoCacheMaxMB=0\n") << 60 << 0;
        QTest::newRow("unusable values keep the defaults")
            << QByteArray("videoCheckSeconds=0\nvideoCacheMaxMB=-5\n") << 60 << 2048;
        QTest::newRow("not numbers") << QByteArray("videoCheckSeconds=often\nvideoCacheMaxMB=big\n") << 60
                                     << 2048;
    }

    // Follows the two keys through both steps, from the file to DisplayConfig and from there to
    // MediaCacheOptions, where the seconds become milliseconds and the megabytes bytes.
    void configuredByTheTwoKeys()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, checkSeconds);
        QFETCH(int, maxMB);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.ini"));
        // The timeout is set in each row, also in the one that is otherwise empty, so that its way
        // into the options is checked alongside.
        QVERIFY(writeFile(path, "requestTimeoutSeconds=7\n" + ini));
        const DisplayConfig config = DisplayConfig::fromFile(path);
        QCOMPARE(config.videoCheckSeconds, checkSeconds);
        QCOMPARE(config.videoCacheMaxMB, maxMB);
        const MediaCacheOptions options = MediaCacheOptions::fromConfig(config);
        QCOMPARE(options.checkInterval, std::chrono::milliseconds(checkSeconds * 1000));
        // Widened before the multiplication: the default of 2048 gives 2147483648 bytes, one more
        // than a 32-bit int can hold.
        QCOMPARE(options.maxBytes, qint64(maxMB) * 1024 * 1024);
        QCOMPARE(options.requestTimeout, std::chrono::milliseconds(7000));
    }

    // A server whose video changes at every check would have every version prepared: a video that
    // changed at the last check is prepared only once a check finds it the same, and its copy then
    // counts with the kept copy toward the folder's limit.
    void aChangedVideoIsPreparedOnceItHolds()
    {
        if (const QString why = PreparedCopyMaker::unavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        Fixture f;
        f.server.serveFile(videoPath, readClip("cache-a"), "video/mp4", validated("\"a\""));
        MediaCacheOptions options = fastOptions();
        options.prepareDelay = 0ms;
        options.checkInterval = 1500ms;
        auto cache = f.make(options);
        ScreenCopy screenCopy(cache.get());
        QSignalSpy ready(&screenCopy, &ScreenCopy::preparedReady);
        QSignalSpy copies(cache.get(), &MediaCache::copyReady);
        QSignalSpy checked(cache.get(), &MediaCache::checked);
        screenCopy.setScreen(QSize(320, 200), 30);
        cache->start();
        // The first video is no change: prepared at once.
        QVERIFY(QTest::qWaitFor([&] { return ready.count() > 0; }, 60000));

        f.server.serveFile(videoPath, readClip("cache-b"), "video/mp4", validated("\"b\""));
        QVERIFY(QTest::qWaitFor([&] { return copies.count() > 1; }, 60000));
        const QString copyB = cache->copyPath();
        const int checksThen = checked.count();
        // Until the next check has found it the same: nothing prepared of it.
        QVERIFY(QTest::qWaitFor([&] { return checked.count() > checksThen; }, 10000));
        QCOMPARE(screenCopy.preparedPath(), QString());
        QCOMPARE(ready.count(), 1);
        QVERIFY(QTest::qWaitFor([&] { return ready.count() > 1; }, 60000));
        QVERIFY(screenCopy.preparedPath().startsWith(copyB.chopped(4)));
        QCOMPARE(f.logCount(QStringLiteral("preparing a copy for the screen")), 2);
        qint64 folderBytes = 0;
        for (const QFileInfo &file : QDir(f.folder).entryInfoList(QDir::Files))
            folderBytes += file.size();
        QVERIFY(QFileInfo(screenCopy.preparedPath()).size() <= QFileInfo(copyB).size() * 3 / 2);
        QVERIFY(folderBytes > QFileInfo(copyB).size());
    }

    // The copy prepared for the screen is a second kept file: made from the kept copy at the size
    // asked for, offered only at that size, named by the record so that a later run offers it from
    // its start (unless another size is asked for), checked again before it is offered when the
    // record does not name it, given up and made again when it changes on disk, and gone with the
    // kept copy when the server's video changes.
    void aPreparedCopyIsASecondKeptFile()
    {
        if (const QString why = PreparedCopyMaker::unavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        Fixture f;
        f.server.serveFile(videoPath, readClip("cache-a"), "video/mp4", validated("\"a\""));
        MediaCacheOptions options = fastOptions();
        options.prepareDelay = 0ms;
        const QSize size(320, 200);
        QString prepared;
        {
            auto cache = f.make(options);
            ScreenCopy screenCopy(cache.get());
            QSignalSpy ready(&screenCopy, &ScreenCopy::preparedReady);
            screenCopy.setScreen(size, 30);
            cache->start();
            QVERIFY(QTest::qWaitFor([&] { return ready.count() > 0; }, 60000));
            prepared = screenCopy.preparedPath();
            QCOMPARE(ready.at(0).at(0).toString(), prepared);
            QCOMPARE(fileName(prepared),
                     fileName(cache->copyPath()).chopped(4) + QStringLiteral(".prepared-320x200-30.mkv"));
            QVERIFY(QFileInfo(prepared).size() > 0);
            // Another size is not offered this one; the same size again is.
            screenCopy.setScreen(QSize(640, 400), 30);
            QCOMPARE(screenCopy.preparedPath(), QString());
            screenCopy.setScreen(size, 30);
            QCOMPARE(screenCopy.preparedPath(), prepared);
        }
        QVERIFY(QFileInfo::exists(prepared));

        // A later run: on offer from the start, before the screen's size is known and at that size,
        // with no second check; not at another size.
        {
            QStringList verified;
            auto cache = f.make(options);
            ScreenCopy screenCopy(cache.get());
            cache->setVerifierMaker([&verified] { return std::make_unique<NotingVerifier>(&verified); });
            QSignalSpy checked(cache.get(), &MediaCache::checked);
            cache->start();
            QCOMPARE(screenCopy.preparedPath(), prepared);
            screenCopy.setScreen(size, 30);
            QCOMPARE(screenCopy.preparedPath(), prepared);
            QVERIFY(QTest::qWaitFor([&] { return checked.count() > 0; }, kWaitMs));
            QCOMPARE(verified, QStringList{});
            QCOMPARE(screenCopy.preparedPath(), prepared);
            screenCopy.setScreen(QSize(640, 400), 30);
            QCOMPARE(screenCopy.preparedPath(), QString());
        }
        // One on disk that the record does not name (a record written before it was made): checked
        // before it is offered.
        {
            QFile record(QDir(f.folder).filePath(QStringLiteral("advert.json")));
            QVERIFY(record.open(QIODevice::ReadOnly));
            QJsonObject fields = QJsonDocument::fromJson(record.readAll()).object();
            record.close();
            QVERIFY(fields.contains(QLatin1String("prepared")));
            fields.remove(QLatin1String("prepared"));
            QVERIFY(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
            record.write(QJsonDocument(fields).toJson());
        }
        QStringList verified;
        auto cache = f.make(options);
        ScreenCopy screenCopy(cache.get());
        cache->setVerifierMaker([&verified] { return std::make_unique<NotingVerifier>(&verified); });
        QSignalSpy ready(&screenCopy, &ScreenCopy::preparedReady);
        QSignalSpy retired(&screenCopy, &ScreenCopy::preparedRetired);
        QSignalSpy copies(cache.get(), &MediaCache::copyReady);
        screenCopy.setScreen(size, 30);
        cache->start();
        QCOMPARE(screenCopy.preparedPath(), QString());
        QVERIFY(QTest::qWaitFor([&] { return ready.count() > 0; }, kWaitMs));
        QCOMPARE(screenCopy.preparedPath(), prepared);
        QCOMPARE(verified, QStringList{prepared});
        QCOMPARE(f.logCount(QStringLiteral("is kept from before")), 1);

        // Changed on disk: offered no more at once, removed, and made again.
        const std::string bytes = readFile(prepared);
        QVERIFY(overwrite(prepared, bytes.substr(0, bytes.size() / 2)));
        QCOMPARE(screenCopy.preparedPath(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(retired.count(), 1, kWaitMs);
        QCOMPARE(f.logCount(QStringLiteral("the copy prepared for the screen")), 3); // made, kept, changed
        QCOMPARE(f.logCount(QStringLiteral("is gone or changed")), 1);
        QVERIFY(QTest::qWaitFor([&] { return ready.count() > 1; }, 60000));
        QCOMPARE(screenCopy.preparedPath(), prepared);
        QCOMPARE(QFileInfo(prepared).size(), qint64(bytes.size()));
        QVERIFY(verified.contains(prepared + QStringLiteral(".part")));

        // A new video on the server: the prepared copy goes with the kept copy it was made from, and
        // one of the new copy is made.
        const QString oldCopy = cache->copyPath();
        f.server.serveFile(videoPath, readClip("cache-b"), "video/mp4", validated("\"b\""));
        QVERIFY(QTest::qWaitFor([&] { return copies.count() > 0; }, kWaitMs));
        QCOMPARE(screenCopy.preparedPath(), QString());
        QVERIFY(QTest::qWaitFor([&] { return ready.count() > 2; }, 60000));
        const QString next = screenCopy.preparedPath();
        QCOMPARE(fileName(next),
                 fileName(cache->copyPath()).chopped(4) + QStringLiteral(".prepared-320x200-30.mkv"));
        QVERIFY(!QFileInfo::exists(prepared));
        QVERIFY(!QFileInfo::exists(oldCopy));
        QCOMPARE(entries(cache->folder()),
                 sorted({QStringLiteral("advert.json"), fileName(cache->copyPath()), fileName(next)}));
    }

    // The still read early in the start (for the first frame) is the file as it is when the scene
    // takes it: the picture on disk, read again once taken, and the new one when the file changed
    // after the early read; the still of another folder is read as it is.
    void theStillReadEarlyIsTheFileOnDisk()
    {
        Fixture f;
        f.server.serveFile(videoPath, readClip("cache-a"), "video/mp4", validated("\"a\""));
        QString still;
        {
            auto cache = f.make(fastOptions());
            QSignalSpy ready(cache.get(), &MediaCache::copyReady);
            cache->start();
            QVERIFY(QTest::qWaitFor([&] { return ready.count() > 0; }, kWaitMs));
            still = cache->stillPath();
        }
        QVERIFY(!still.isEmpty());
        const QImage onDisk(still);
        QVERIFY(!onDisk.isNull());

        stillimage::preloadFrom(f.folder);
        // Taken twice on purpose: the first call can be served by the early read, and the second
        // finds that used up and has to read the file. Both have to give the same picture.
        QCOMPARE(stillimage::take(still), onDisk);
        QCOMPARE(stillimage::take(still), onDisk);

        stillimage::preloadFrom(f.folder);
        // Comes before the file is changed, so that the early read is over and holds the old
        // picture. Without it the read might meet the new file, and the case of an outdated
        // picture would not arise.
        stillimage::settle();
        // A size far from that of the real still, so the size alone already tells which picture
        // was taken.
        QImage changed(16, 16, QImage::Format_RGB32);
        changed.fill(Qt::red);
        QVERIFY(changed.save(still, "JPG"));
        const QImage taken = stillimage::take(still);
        QCOMPARE(taken.size(), QSize(16, 16));
        // Compared with the file as read back and not with changed, because JPEG does not keep the
        // colours exactly.
        QCOMPARE(taken, QImage(still));

        QTemporaryDir other;
        // The same file name in another folder, so a match by name alone is not enough for the
        // early picture to apply.
        const QString elsewhere = QDir(other.path()).filePath(QFileInfo(still).fileName());
        QVERIFY(onDisk.save(elsewhere, "PNG"));
        stillimage::preloadFrom(f.folder);
        QCOMPARE(stillimage::take(elsewhere), QImage(elsewhere));
        // A file that does not exist gives a null image.
        QCOMPARE(stillimage::take(QDir(other.path()).filePath(QStringLiteral("none.jpg"))), QImage());
    }

    // A program making the copy for the screen that is killed from outside (as the kernel's
    // out-of-memory killer does on a small machine) is tried again later, twice at most for one kept
    // copy, with a line each time; a failure of its own is not (the same file fails the same way).
    void aKilledPreparingProgramIsTriedAgain_data()
    {
        QTest::addColumn<int>("kills");
        QTest::addColumn<bool>("made");
        QTest::newRow("killed once: made at the second try") << 1 << true;
        QTest::newRow("killed at every try: given up") << 3 << false;
    }
    void aKilledPreparingProgramIsTriedAgain()
    {
        QFETCH(int, kills);
        QFETCH(bool, made);
        if (const QString why = PreparedCopyMaker::unavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        MediaCacheOptions options = fastOptions();
        options.prepareDelay = 0ms;
        options.prepareRetryDelay = 300ms;
        auto cache = f.make(options);
        ScreenCopy screenCopy(cache.get());
        QSignalSpy ready(&screenCopy, &ScreenCopy::preparedReady);
        screenCopy.setScreen(QSize(320, 200), 30);
        cache->start();
        int killed = 0;
        QElapsedTimer clock;
        clock.start();
        const auto givenUp = [&] {
            return f.logCount(QStringLiteral("no copy is prepared for the screen")) > 0;
        };
        while (ready.isEmpty() && !givenUp() && clock.elapsed() < 60000) {
            if (killed < kills)
                for (int pid : childrenNamed("queue-display-p")) {
                    ::kill(pid, SIGKILL);
                    ++killed;
                    while (childrenNamed("queue-display-p").contains(pid))
                        QTest::qWait(1);
                }
            QTest::qWait(1);
        }
        QCOMPARE(killed, kills);
        QCOMPARE(f.logCount(QStringLiteral("was killed (signal 9; most likely out of memory); it is tried "
                                           "again in 0.3 s")),
                 std::min(kills, 2));
        QCOMPARE(ready.count(), made ? 1 : 0);
        QCOMPARE(givenUp(), !made);
        QCOMPARE(screenCopy.preparedPath().isEmpty(), !made);
        QCOMPARE(f.logCount(QStringLiteral("preparing a copy for the screen")), std::min(kills + 1, 3));
        QCOMPARE(QDir(f.folder).entryList({QStringLiteral("*.part")}, QDir::Files), QStringList());
    }

    // A file cut short (its header names more frames than it holds) is prepared to its last good
    // frame: the copy is no longer than the frames the kept copy has, instead of its last good frame
    // repeated up to the stated length (the picture would stand still for the rest of every pass).
    void aFileCutShortIsPreparedToItsLastGoodFrame()
    {
        if (const QString why = PreparedCopyMaker::unavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
        if (ffprobe.isEmpty())
            QSKIP("ffprobe (ffmpeg) is not installed");
        // The video's frames in a file, and the time the last of them ends (seconds).
        const auto frames = [&](const QString &path, double *end) {
            QProcess probe;
            probe.start(ffprobe, {QStringLiteral("-v"), QStringLiteral("quiet"),
                                  QStringLiteral("-select_streams"), QStringLiteral("v"),
                                  QStringLiteral("-show_entries"), QStringLiteral("frame=pts_time"),
                                  QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
            probe.waitForFinished(60000);
            const QList<QByteArray> lines = probe.readAllStandardOutput().trimmed().split('\n');
            *end = lines.size() > 1 ? lines.last().toDouble() +
                                          (lines.last().toDouble() - lines.at(lines.size() - 2).toDouble())
                                    : 0;
            return int(lines.size());
        };
        QTemporaryDir dir;
        const QString cut = dir.filePath(QStringLiteral("advert-1.mp4"));
        QVERIFY(writeFile(cut, QByteArray::fromStdString(m_clipA.substr(0, m_clipA.size() * 3 / 5))));
        double keptEnd = 0;
        const int kept = frames(cut, &keptEnd);
        QVERIFY2(kept > 10 && keptEnd < 3.5, qPrintable(QString::number(kept))); // the clip is 4 s

        const QString part = dir.filePath(QStringLiteral("advert-1.prepared-320x180-30.mkv.part"));
        QProcess tool;
        tool.start(PreparedCopyMaker::program(), {cut, part, QStringLiteral("320"), QStringLiteral("180"),
                                                  QStringLiteral("60"), QStringLiteral("10000000")});
        QVERIFY(tool.waitForFinished(60000));
        QCOMPARE(tool.exitCode(), 0);
        double preparedEnd = 0;
        const int prepared = frames(part, &preparedEnd);
        QVERIFY2(prepared <= kept && prepared >= kept - 2,
                 qPrintable(QStringLiteral("%1 frames prepared of %2").arg(prepared).arg(kept)));
        QVERIFY2(preparedEnd <= keptEnd + 0.04,
                 qPrintable(QStringLiteral("ends at %1 s, the kept copy's frames at %2 s")
                                .arg(preparedEnd)
                                .arg(keptEnd)));
    }

    // The program that makes the copy for the screen opens its partial file itself, never through a
    // link put under that name (one planted after the display removed the name and before the program
    // started): it fails and the file the link points at keeps its bytes (the display then removes
    // the name). Under a plain name the same program makes the copy.
    void thePreparingProgramWritesThroughNoLink()
    {
        if (const QString why = PreparedCopyMaker::unavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QTemporaryDir dir;
        QTemporaryDir outside;
        const QString source = dir.filePath(QStringLiteral("advert-1.mp4"));
        QVERIFY(writeFile(source, QByteArray::fromStdString(m_clipA)));
        const QString decoy = outside.filePath(QStringLiteral("decoy"));
        QVERIFY(writeFile(decoy, "decoy"));
        const auto run = [&](const QString &part) {
            QProcess tool;
            tool.start(PreparedCopyMaker::program(),
                       {source, part, QStringLiteral("320"), QStringLiteral("200"), QStringLiteral("30"),
                        QStringLiteral("10000000")});
            return tool.waitForFinished(60000) && tool.exitStatus() == QProcess::NormalExit ? tool.exitCode()
                                                                                            : -1;
        };
        const QString linked = dir.filePath(QStringLiteral("advert-1.prepared-320x200-30.mkv.part"));
        QVERIFY(QFile::link(decoy, linked));
        QCOMPARE(run(linked), 1);
        QCOMPARE(readFile(decoy), std::string("decoy"));

        const QString plain = dir.filePath(QStringLiteral("advert-1.prepared-320x180-30.mkv.part"));
        QCOMPARE(run(plain), 0);
        QVERIFY(QFileInfo(plain).size() > 1000);
    }

    // Links planted under every name the folder uses (the record, the copies and their partial files,
    // the stills, the prepared copies and theirs, the lock beside the folder), some at a decoy file
    // outside, some at a name outside where nothing is: the display removes them or writes past them,
    // never through them; the decoys keep their bytes and nothing is made where the dangling ones
    // point. Planted before the start (an earlier run's folder) or just after it (before the
    // download, the still and the prepared copy are written), with or without a copy kept already.
    void linksInTheFolderAreNotFollowed_data()
    {
        QTest::addColumn<bool>("afterStart");
        QTest::addColumn<bool>("keptBefore");
        QTest::newRow("before the start, nothing kept") << false << false;
        QTest::newRow("after the start, nothing kept") << true << false;
        QTest::newRow("before the start, a copy kept") << false << true;
        QTest::newRow("after the start, a copy kept") << true << true;
    }

    void linksInTheFolderAreNotFollowed()
    {
        QFETCH(bool, afterStart);
        QFETCH(bool, keptBefore);
        const bool prepares = PreparedCopyMaker::unavailableReason().isEmpty();
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        QTemporaryDir outside;
        QString kept;
        if (keptBefore) {
            kept = f.keptByAnEarlierRun();
            QVERIFY(!kept.isEmpty());
            f.server.serveFile(videoPath, m_clipB, "video/mp4", validated("\"b\"")); // a new video
        }
        QVERIFY(QDir().mkpath(f.folder));
        const QSize size(320, 200);
        QStringList names;
        for (int n = 1; n <= 4; ++n) {
            const QString copy = CacheIndex::copyName(n);
            const QString prepared = CacheIndex::preparedName(copy, size, 30);
            names << copy + QStringLiteral(".part") << CacheIndex::stillName(copy)
                  << prepared + QStringLiteral(".part") << prepared;
            if (!keptBefore || copy != fileName(kept))
                names << copy;
        }
        names << QStringLiteral("advert.json");
        std::map<QString, QString> decoys;   // link -> decoy file outside
        std::map<QString, QString> nowheres; // link -> a name outside with nothing there
        const auto plant = [&] {
            QStringList links = names;
            links << QStringLiteral("../cache.lock");
            for (int i = 0; i < links.size(); ++i) {
                const QString link = QDir(f.folder).filePath(links.at(i));
                QFile::remove(link);
                const QString target = outside.filePath(QStringLiteral("target-%1").arg(i));
                if (i % 2 == 0) {
                    QVERIFY(writeFile(target, "decoy " + QByteArray::number(i)));
                    decoys[link] = target;
                } else {
                    nowheres[link] = target;
                }
                QVERIFY2(QFile::link(target, link), qPrintable(link));
            }
        };
        if (!afterStart)
            plant();
        MediaCacheOptions options = fastOptions();
        options.prepareDelay = 0ms;
        options.missingStillDelay = 0ms;
        auto cache = f.make(options);
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        auto screenCopy = std::make_unique<ScreenCopy>(cache.get());
        screenCopy->setScreen(size, 30);
        cache->start();
        if (afterStart)
            plant();
        QVERIFY(QTest::qWaitFor([&] { return ready.count() > 0; }, kWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(!cache->stillPath().isEmpty(), kWaitMs);
        const QString base = fileName(cache->copyPath()).chopped(4);
        if (prepares)
            QTRY_VERIFY_WITH_TIMEOUT(
                fileName(screenCopy->preparedPath()).startsWith(base + QStringLiteral(".prepared")), 60000);

        for (const auto &[link, decoy] : decoys) {
            const QString i = decoy.section(QLatin1Char('-'), -1);
            QCOMPARE(readFile(decoy), "decoy " + i.toStdString());
        }
        for (const auto &[link, nowhere] : nowheres)
            QVERIFY2(!QFileInfo::exists(nowhere) && !QFileInfo(nowhere).isSymLink(), qPrintable(nowhere));
        // What the display keeps are files of its own, whole.
        QStringList own{cache->copyPath(), cache->stillPath(), QDir(f.folder).filePath("advert.json")};
        if (prepares)
            own << screenCopy->preparedPath();
        for (const QString &path : own) {
            QVERIFY2(!path.isEmpty() && QFileInfo(path).isFile() && !QFileInfo(path).isSymLink(),
                     qPrintable(path));
        }
        QCOMPARE(readFile(cache->copyPath()), keptBefore ? m_clipB : m_clipA);
        QVERIFY(!QImage(cache->stillPath()).isNull());
        screenCopy.reset();
        cache.reset();
        // A later start reads the record it wrote, not a link.
        auto again = f.make(options);
        again->start();
        QVERIFY(!again->copyPath().isEmpty());
    }

    // A cache folder that has become read-only: the kept copy, found changed on disk while it is
    // played, cannot be removed, and the log line says so rather than that it is removed.
    void aReadOnlyFolderIsSaidAsSuch()
    {
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        auto cache = f.make();
        QSignalSpy ready(cache.get(), &MediaCache::copyReady);
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        const QString path = cache->copyPath();
        cache->setInUse(path); // the player has it open
        QVERIFY(overwrite(path, plainBytes(m_clipA.size(), 7)));
        {
            ReadOnlyFolder readOnly(f.dir.path(), f.folder);
            QVERIFY(readOnly.isSet());
            QCOMPARE(cache->copyPath(), QString());
            QTRY_COMPARE_WITH_TIMEOUT(f.logCount(QStringLiteral("is gone or changed")), 1, kWaitMs);
            const QString line = f.log.linesContaining(QStringLiteral("is gone or changed")).front();
            QVERIFY2(
                line.contains(QStringLiteral("it cannot be removed: read-only folder; it is fetched again")),
                qPrintable(line));
            QVERIFY2(!line.contains(QStringLiteral("it is removed")), qPrintable(line));
            QVERIFY(QFileInfo::exists(path));
            cache.reset();
        }
    }

    // A still that does not decode is removed (the record of the kept copy names none; it is made
    // again from the copy at the next start), with one log line.
    void aStillThatDoesNotDecodeIsRemoved()
    {
        Fixture f;
        f.server.serveFile(videoPath, m_clipA, "video/mp4", validated("\"a\""));
        const QString path = f.keptByAnEarlierRun();
        QVERIFY(!path.isEmpty());
        const QString still = QDir(f.folder).filePath(stillOf(path));
        QVERIFY(QFileInfo::exists(still));
        QVERIFY(writeFile(still, QByteArray("\xff\xd8\xff\xe0 not the rest of a JPEG")));
        stillimage::preloadFrom(f.folder); // read early, as at a start
        QCOMPARE(stillimage::take(still), QImage());
        QVERIFY(!QFileInfo::exists(still));
        QCOMPARE(f.logCount(QStringLiteral("cannot be decoded")), 1);
        QVERIFY2(
            f.log.linesContaining(QStringLiteral("cannot be decoded")).front().contains(u"it is removed"),
            qPrintable(f.log.lines().join(u'\n')));

        MediaCacheOptions options = fastOptions();
        options.missingStillDelay = 0ms;
        auto cache = f.make(options);
        cache->start();
        QTRY_COMPARE_WITH_TIMEOUT(cache->stillPath(), still, kWaitMs);
        QVERIFY(!stillimage::take(still).isNull());
    }

    // Points XDG_CACHE_HOME at a temporary folder, so the user's real cache folder plays no part
    // in the result.
    void folderIsTheUsersCacheFolder()
    {
        QTemporaryDir home;
        // qgetenv() gives an empty array both for a variable that is unset and for one that is
        // empty, so the difference is remembered here for putting it back.
        const bool wasSet = qEnvironmentVariableIsSet("XDG_CACHE_HOME");
        const QByteArray previous = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", home.path().toLocal8Bit());
        const QString folder = MediaCache::defaultFolder();
        // The variable is put back before the comparison: a failing QCOMPARE returns at once, and
        // the tests that follow would then run with a folder that no longer exists.
        if (wasSet)
            qputenv("XDG_CACHE_HOME", previous);
        else
            qunsetenv("XDG_CACHE_HOME");
        QCOMPARE(folder, QDir(home.path()).filePath(QStringLiteral("queue-display/queue-display")));
    }
};

// Runs with a QCoreApplication: the cache and QImage need no window system, so the tests also run
// on a machine without a display.
QTEST_GUILESS_MAIN(TestMediaCache)
#include "test_mediacache.moc"
