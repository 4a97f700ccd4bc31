// The built display against the built demo clinic server, both as separate processes under a real
// X server, watched only from the outside: the display's console, the server's acknowledgement log
// and request log, and a screenshot of the X screen. Before that, the demo server on its own: its
// options, its replies over HTTP, and its simulated queue driven by a chosen clock.
#include "../tools/demo-server/simulation.h"
#include "support/soundserver.h"
#include "support/statusprobe.h"
#include "support/testutil.h"
#include "video/cache/mediacache.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kServerBinary = QStringLiteral(QD_BINARY_DIR "/tools/demo-server/queue-display-demo-server");
const QString kDisplayBinary = QStringLiteral(QD_BINARY_DIR "/src/queue-display");
const QString kQueueFixture = QStringLiteral(QD_SOURCE_DIR "/tests/data/e2e_queue.json");

// Generous: the machine may be a loaded 2-core runner, and one pass over two items takes 35 s.
constexpr int kStartMs = 60000;
constexpr int kPassMs = 120000;

QString lastLines(const QStringList &lines, int count = 40)
{
    return lines.mid(qMax(0, lines.size() - count)).join(QLatin1Char('\n'));
}

bool near(QRgb pixel, QRgb expected, int tolerance = 3)
{
    return qAbs(qRed(pixel) - qRed(expected)) <= tolerance &&
           qAbs(qGreen(pixel) - qGreen(expected)) <= tolerance &&
           qAbs(qBlue(pixel) - qBlue(expected)) <= tolerance;
}

QString hex(QRgb pixel)
{
    return QStringLiteral("0x%1").arg(pixel | 0xFF000000u, 8, 16, QLatin1Char('0'));
}

// How many pixels of rect are within tolerance of colour.
int countNear(const QImage &image, const QRectF &rect, QRgb colour, int tolerance)
{
    const QRect r = rect.toAlignedRect().intersected(image.rect());
    int count = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            count += near(image.pixel(x, y), colour, tolerance) ? 1 : 0;
    return count;
}

} // namespace

// The demo server: what a new user meets first, so its options and replies are checked too.
class TestDemoServer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QNetworkAccessManager m_network;

    struct Started
    {
        std::unique_ptr<QProcess> process;
        QString baseUrl;
        QString log;
    };

    // Starts the server on a free port with the given options and waits for its first log line.
    Started start(QStringList options)
    {
        Started server{std::make_unique<QProcess>(), {}, {}};
        server.process->setProcessChannelMode(QProcess::SeparateChannels);
        server.process->start(kServerBinary,
                              QStringList{QStringLiteral("--port"), QStringLiteral("0")} + options);
        static const QRegularExpression listening(
            QStringLiteral(R"(listening on (http://127\.0\.0\.1:\d+))"));
        QElapsedTimer clock;
        clock.start();
        while (!listening.match(server.log).hasMatch() && clock.elapsed() < 10000 &&
               server.process->state() != QProcess::NotRunning) {
            server.process->waitForReadyRead(100);
            server.log += QString::fromUtf8(server.process->readAllStandardError());
        }
        server.baseUrl = listening.match(server.log).captured(1);
        return server;
    }

    static void stop(Started &server)
    {
        ::kill(static_cast<pid_t>(server.process->processId()), SIGTERM);
        server.process->waitForFinished(10000);
    }

    QNetworkReply *post(const QString &url, const QByteArray &body)
    {
        QNetworkRequest request{QUrl(url)};
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/x-www-form-urlencoded; charset=utf-8"));
        return m_network.post(request, body);
    }

private slots:
    void badOptionsEndWithStatusTwo_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");
        const QString missing = m_dir.filePath(QStringLiteral("missing.json"));
        QFile notJson(m_dir.filePath(QStringLiteral("not.json")));
        QVERIFY(notJson.open(QIODevice::WriteOnly));
        notJson.write("<html>not json</html>");
        notJson.close();
        QTest::newRow("unknown option")
            << QStringList{QStringLiteral("--colour")} << QStringLiteral("unknown option");
        QTest::newRow("port not a number")
            << QStringList{QStringLiteral("--port"), QStringLiteral("80a")} << QStringLiteral("invalid port");
        QTest::newRow("port out of range")
            << QStringList{QStringLiteral("--port=70000")} << QStringLiteral("invalid port");
        QTest::newRow("value missing")
            << QStringList{QStringLiteral("--video")} << QStringLiteral("needs a value");
        QTest::newRow("queue file missing") << QStringList{QStringLiteral("--queue"), missing}
                                            << QStringLiteral("cannot read the queue file");
        QTest::newRow("settings not JSON")
            << QStringList{QStringLiteral("--settings"), notJson.fileName()} << QStringLiteral("is not JSON");
        QTest::newRow("video is a folder")
            << QStringList{QStringLiteral("--video"), m_dir.path()} << QStringLiteral("not a regular file");
        QTest::newRow("acknowledgement log unwritable")
            << QStringList{QStringLiteral("--ack-log"),
                           m_dir.filePath(QStringLiteral("no/such/folder/acks.log"))}
            << QStringLiteral("cannot open the acknowledgement log");
    }

    void badOptionsEndWithStatusTwo()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, message);
        QProcess server;
        server.start(kServerBinary, options);
        QVERIFY(server.waitForFinished(10000));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 2);
        const QString error = QString::fromUtf8(server.readAllStandardError());
        QVERIFY2(error.contains(message), qPrintable(error));
        QVERIFY2(error.startsWith(QStringLiteral("queue-display-demo-server: ")), qPrintable(error));
        QVERIFY(server.readAllStandardOutput().isEmpty());
    }

    // A port that something listens on already is refused, also when that is another demo server
    // (cpp-httplib would share it through SO_REUSEPORT and split the requests between the two).
    void aPortInUseIsRefused_data()
    {
        QTest::addColumn<bool>("otherDemoServer");
        QTest::newRow("another demo server") << true;
        QTest::newRow("another program") << false;
    }
    void aPortInUseIsRefused()
    {
        QFETCH(bool, otherDemoServer);
        Started first;
        QTcpServer other;
        QString port;
        if (otherDemoServer) {
            first = start({});
            QVERIFY2(!first.baseUrl.isEmpty(), qPrintable(first.log));
            port = first.baseUrl.section(u':', -1);
        } else {
            QVERIFY(other.listen(QHostAddress::LocalHost, 0));
            port = QString::number(other.serverPort());
        }
        QProcess second;
        second.start(kServerBinary, {QStringLiteral("--port"), port});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 1);
        const QString error = QString::fromUtf8(second.readAllStandardError());
        QVERIFY2(error.contains(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(port)),
                 qPrintable(error));
        if (otherDemoServer) {
            // The first goes on answering.
            QNetworkReply *reply = post(first.baseUrl + QStringLiteral("/API/initialize.php"), "branch_id=1");
            QSignalSpy done(reply, &QNetworkReply::finished);
            QVERIFY(done.wait(10000));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            reply->deleteLater();
            stop(first);
        }
    }

    void helpNamesEveryOption()
    {
        QProcess server;
        server.start(kServerBinary, {QStringLiteral("--help")});
        QVERIFY(server.waitForFinished(10000));
        QCOMPARE(server.exitCode(), 0);
        const QString help = QString::fromUtf8(server.readAllStandardOutput());
        for (const char *option :
             {"--port", "--bind", "--video", "--settings", "--queue", "--ack-log", "--help"})
            QVERIFY2(help.contains(QLatin1String(option)), option);
    }

    void answersThePostsAndTheVideoOverHttp()
    {
        QByteArray video(300000, '\0');
        for (int i = 0; i < video.size(); ++i)
            video[i] = static_cast<char>((qint64(i) * 7919) % 251);
        QFile videoFile(m_dir.filePath(QStringLiteral("add.mp4")));
        QVERIFY(videoFile.open(QIODevice::WriteOnly));
        videoFile.write(video);
        videoFile.close();
        const QString acks = m_dir.filePath(QStringLiteral("acks.log"));
        Started server =
            start({QStringLiteral("--video"), videoFile.fileName(), QStringLiteral("--ack-log"), acks});
        QVERIFY2(!server.baseUrl.isEmpty(), qPrintable(server.log));

        // Settings: one record, every numeric value as JSON text.
        QNetworkReply *settings = post(server.baseUrl + QStringLiteral("/API/initialize.php"), "branch_id=1");
        QTRY_VERIFY_WITH_TIMEOUT(settings->isFinished(), 10000);
        QCOMPARE(settings->header(QNetworkRequest::ContentTypeHeader).toString(),
                 QStringLiteral("application/json; charset=utf-8"));
        const QJsonArray records = QJsonDocument::fromJson(settings->readAll()).array();
        QCOMPARE(records.size(), 1);
        const QJsonObject record = records[0].toObject();
        const QList<std::pair<const char *, const char *>> expected{
            {"token_row", "5"},     {"show_token", "1"},   {"font_size", "28"},
            {"speech_rate", "0.5"}, {"adv_volume", "0.8"}, {"BranchName", "Demo Clinic"}};
        for (const auto &[key, value] : expected) {
            QVERIFY2(record[QLatin1String(key)].isString(), key);
            QCOMPARE(record[QLatin1String(key)].toString(), QString::fromUtf8(value));
        }

        // Queue: objects with the five keys as text; raw UTF-8 Arabic in some messages.
        QNetworkReply *queue = post(server.baseUrl + QStringLiteral("/API/queue_list.php"), "branch_id=1");
        QTRY_VERIFY_WITH_TIMEOUT(queue->isFinished(), 10000);
        QCOMPARE(queue->header(QNetworkRequest::ContentTypeHeader).toString(),
                 QStringLiteral("application/json; charset=utf-8"));
        const QByteArray queueBody = queue->readAll();
        QVERIFY2(!queueBody.contains("\\u"), "Arabic sent escaped instead of as raw UTF-8");
        const QJsonArray items = QJsonDocument::fromJson(queueBody).array();
        QVERIFY(items.size() >= 2);
        bool arabic = false, due = false, waiting = false;
        QStringList ids;
        for (const QJsonValue &value : items) {
            const QJsonObject item = value.toObject();
            for (const char *key : {"queue_token", "cab_id", "queue_id", "msg", "voice_status"})
                QVERIFY2(item[QLatin1String(key)].isString(), key);
            const int status = item[QStringLiteral("voice_status")].toString().toInt();
            (status % 5 == 0 ? due : waiting) = true;
            arabic |= item[QStringLiteral("msg")].toString().contains(QChar(0x0627));
            ids << item[QStringLiteral("queue_id")].toString() << item[QStringLiteral("queue_id")].toString();
        }
        QVERIFY(arabic);
        QVERIFY(due);
        QVERIFY(waiting);

        // Acknowledgement: the ids as sent, recorded one line per post; a small JSON reply.
        const QString arr = ids.join(QLatin1Char(','));
        QNetworkReply *ack = post(server.baseUrl + QStringLiteral("/API/update_list.php"),
                                  "arr=" + QUrl::toPercentEncoding(arr));
        QTRY_VERIFY_WITH_TIMEOUT(ack->isFinished(), 10000);
        const QJsonObject answer = QJsonDocument::fromJson(ack->readAll()).object();
        QCOMPARE(answer[QStringLiteral("received")].toInt(), ids.size());
        QFile ackLog(acks);
        QVERIFY(ackLog.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(ackLog.readAll()), arr + QLatin1Char('\n'));

        // Video: whole, and a range answered with 206 and exactly those bytes.
        QNetworkReply *whole =
            m_network.get(QNetworkRequest(QUrl(server.baseUrl + QStringLiteral("/API/add.mp4"))));
        QTRY_VERIFY_WITH_TIMEOUT(whole->isFinished(), 10000);
        QCOMPARE(whole->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QCOMPARE(whole->readAll(), video);
        QNetworkRequest rangeRequest(QUrl(server.baseUrl + QStringLiteral("/API/add.mp4")));
        rangeRequest.setRawHeader("Range", "bytes=100000-100999");
        QNetworkReply *range = m_network.get(rangeRequest);
        QTRY_VERIFY_WITH_TIMEOUT(range->isFinished(), 10000);
        QCOMPARE(range->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 206);
        QCOMPARE(range->rawHeader("Content-Range"), QByteArray("bytes 100000-100999/300000"));
        QCOMPARE(range->readAll(), video.mid(100000, 1000));

        // One log line per request.
        stop(server);
        server.log += QString::fromUtf8(server.process->readAllStandardError());
        for (const char *line :
             {"POST /API/initialize.php 200", "POST /API/queue_list.php 200", "POST /API/update_list.php 200",
              "GET /API/add.mp4 200", "GET /API/add.mp4 206 range bytes=100000-100999"})
            QVERIFY2(server.log.contains(QLatin1String(line)), qPrintable(server.log));
        QCOMPARE(server.process->exitCode(), 0);
    }

    void videoCarriesValidatorsAndAnswersConditionalRequests()
    {
        QByteArray video(300000, '\0');
        for (int i = 0; i < video.size(); ++i)
            video[i] = static_cast<char>((qint64(i) * 31) % 253);
        const QString path = m_dir.filePath(QStringLiteral("validated.mp4"));
        QFile videoFile(path);
        QVERIFY(videoFile.open(QIODevice::WriteOnly));
        videoFile.write(video);
        videoFile.close();
        Started server = start({QStringLiteral("--video"), path});
        QVERIFY2(!server.baseUrl.isEmpty(), qPrintable(server.log));
        const QUrl url(server.baseUrl + QStringLiteral("/API/add.mp4"));
        auto get = [&](std::vector<std::pair<QByteArray, QByteArray>> headers, bool head = false) {
            QNetworkRequest request(url);
            for (const auto &[name, value] : headers)
                request.setRawHeader(name, value);
            QNetworkReply *reply = head ? m_network.head(request) : m_network.get(request);
            reply->setParent(this);
            return reply;
        };
        auto status = [](QNetworkReply *reply) {
            return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        };

        QNetworkReply *whole = get({});
        QTRY_VERIFY_WITH_TIMEOUT(whole->isFinished(), 10000);
        QCOMPARE(status(whole), 200);
        QCOMPARE(whole->readAll(), video);
        const QByteArray etag = whole->rawHeader("ETag");
        const QByteArray lastModified = whole->rawHeader("Last-Modified");
        QVERIFY2(etag.startsWith('"') && etag.endsWith('"') && etag.size() > 2, etag.constData());
        QVERIFY2(QLocale::c()
                     .toDateTime(QString::fromLatin1(lastModified),
                                 QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                     .isValid(),
                 lastModified.constData());

        struct Case
        {
            const char *name;
            std::vector<std::pair<QByteArray, QByteArray>> headers;
            int status;
            QByteArray body;
        };
        const std::vector<Case> cases{
            {"same ETag", {{"If-None-Match", etag}}, 304, {}},
            {"ETag among others", {{"If-None-Match", "\"old\", " + etag}}, 304, {}},
            {"same date", {{"If-Modified-Since", lastModified}}, 304, {}},
            {"other ETag wins over the date",
             {{"If-None-Match", "\"old\""}, {"If-Modified-Since", lastModified}},
             200,
             video},
            {"older date", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, video},
            {"range while the ETag holds",
             {{"Range", "bytes=200000-"}, {"If-Range", etag}},
             206,
             video.mid(200000)},
            {"range while the date holds",
             {{"Range", "bytes=200000-"}, {"If-Range", lastModified}},
             206,
             video.mid(200000)},
            {"range of a video since replaced",
             {{"Range", "bytes=200000-"}, {"If-Range", "\"old\""}},
             200,
             video},
        };
        for (const Case &c : cases) {
            QNetworkReply *reply = get(c.headers);
            QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
            QVERIFY2(status(reply) == c.status, c.name);
            QVERIFY2(reply->readAll() == c.body, c.name);
            QVERIFY2(reply->rawHeader("ETag") == etag, c.name);
        }
        QNetworkReply *head = get({}, true);
        QTRY_VERIFY_WITH_TIMEOUT(head->isFinished(), 10000);
        QCOMPARE(status(head), 200);
        QCOMPARE(head->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(video.size()));
        QCOMPARE(head->rawHeader("ETag"), etag);
        QCOMPARE(head->readAll(), QByteArray());

        // A new video in the file's place is a new ETag: the old one no longer matches.
        QVERIFY(videoFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        videoFile.write(video.left(250000));
        videoFile.close();
        QNetworkReply *changed = get({{"If-None-Match", etag}});
        QTRY_VERIFY_WITH_TIMEOUT(changed->isFinished(), 10000);
        QCOMPARE(status(changed), 200);
        QCOMPARE(changed->readAll(), video.left(250000));
        QVERIFY(changed->rawHeader("ETag") != etag);

        // The log line of each video request names the body bytes sent.
        stop(server);
        server.log += QString::fromUtf8(server.process->readAllStandardError());
        for (const char *line : {"GET /API/add.mp4 200 (300000 bytes)", "GET /API/add.mp4 304 (0 bytes)",
                                 "GET /API/add.mp4 206 range bytes=200000- (100000 bytes)",
                                 "HEAD /API/add.mp4 200 (0 bytes)", "GET /API/add.mp4 200 (250000 bytes)"})
            QVERIFY2(server.log.contains(QLatin1String(line)), qPrintable(server.log));
    }

    // The display's cache against the demo server: the body once, then only answers without one.
    void cacheFetchesTheDemoVideoOnce()
    {
        const QString path = m_dir.filePath(QStringLiteral("cached.mp4"));
        QFile videoFile(path);
        QVERIFY(videoFile.open(QIODevice::WriteOnly));
        // A real clip (the cache keeps only a video that plays), made 400000 bytes long by a free box.
        QFile clip(QStringLiteral(QD_TEST_MEDIA_DIR "/long.mp4"));
        QVERIFY(clip.open(QIODevice::ReadOnly));
        const QByteArray video = clip.readAll();
        const qint64 box = 400000 - video.size();
        QVERIFY(box >= 8);
        const char size[4] = {char(box >> 24), char(box >> 16), char(box >> 8), char(box)};
        videoFile.write(video + QByteArray(size, 4) + "free" + QByteArray(box - 8, '\0'));
        videoFile.close();
        Started server = start({QStringLiteral("--video"), path});
        QVERIFY2(!server.baseUrl.isEmpty(), qPrintable(server.log));
        QTemporaryDir folder;
        MediaCacheOptions options;
        options.checkInterval = std::chrono::milliseconds(50);
        http::HttpClient http;
        MediaCache cache(QUrl(server.baseUrl + QStringLiteral("/API/add.mp4")), folder.path(), options,
                         &http);
        QSignalSpy ready(&cache, &MediaCache::copyReady);
        QSignalSpy checked(&cache, &MediaCache::checked);
        cache.start();
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(checked.count() >= 30, 30000);
        stop(server);
        server.log += QString::fromUtf8(server.process->readAllStandardError());
        const QStringList lines = server.log.split(QLatin1Char('\n')).filter(QStringLiteral("/API/add.mp4"));
        QVERIFY(lines.size() >= 30);
        QCOMPARE(lines.filter(QStringLiteral("GET /API/add.mp4 200 (400000 bytes)")).size(), 1);
        QCOMPARE(lines.filter(QStringLiteral("GET /API/add.mp4 304 (0 bytes)")).size(), lines.size() - 1);
        QCOMPARE(QFileInfo(cache.copyPath()).size(), qint64(400000));
    }

    void simulatedQueueChangesOverTime()
    {
        using namespace std::chrono_literals;
        const auto t0 = QueueSimulation::Clock::time_point{} + 1000s;
        QueueSimulation::Pace pace; // arrival 20 s, call 15 s, up to 6 waiting
        QueueSimulation simulation(t0, pace);
        auto tokens = [](const nlohmann::ordered_json &list) {
            QStringList result;
            for (const auto &item : list)
                result << QString::fromStdString(item["queue_token"].get<std::string>() + "/" +
                                                 item["voice_status"].get<std::string>());
            return result;
        };

        // At the start: one called, two waiting.
        QCOMPARE(tokens(simulation.queueAt(t0)), (QStringList{"A101/0", "A102/3", "A103/4"}));
        // After 15 s the oldest waiting token is called; after 20 s a new one has arrived.
        QCOMPARE(tokens(simulation.queueAt(t0 + 15s)), (QStringList{"A101/0", "A102/5", "A103/4"}));
        QCOMPARE(tokens(simulation.queueAt(t0 + 20s)), (QStringList{"A101/0", "A102/5", "A103/4", "A104/1"}));

        // The first acknowledgement may come from a pass that walked an older list: A101 stays.
        simulation.acknowledge({"1001", "1001", "1002", "1002"}, t0 + 21s);
        QVERIFY(tokens(simulation.queueAt(t0 + 21s)).contains("A101/0"));
        // The next one covers a pass that showed A101 and A102 called: both leave; a waiting
        // token acknowledged alongside stays.
        simulation.acknowledge({"1001", "1001", "1002", "1002", "1003", "1003"}, t0 + 22s);
        const QStringList after = tokens(simulation.queueAt(t0 + 22s));
        QVERIFY2(!after.contains("A101/0") && !after.contains("A102/5"), qPrintable(after.join(' ')));
        QVERIFY2(after.contains("A103/4"), qPrintable(after.join(' ')));

        // Left alone, the room fills up to its limit and no further.
        const QStringList later = tokens(simulation.queueAt(t0 + 3600s));
        QCOMPARE(later.size(), static_cast<qsizetype>(pace.maxWaiting));
        // At most two tokens are called at once.
        QCOMPARE(later.filter(QRegularExpression("/(0|5)$")).size(), 2);
        QCOMPARE(splitIds(""), std::vector<std::string>{});
        QCOMPARE(splitIds("12,12,13"), (std::vector<std::string>{"12", "12", "13"}));
    }
};

class TestEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // What the processes below write is kept here: declared before them, so that it is still
    // there when their destructors deliver the last of it.
    QByteArray m_consoleBytes;
    QStringList m_console; // the display's standard output, one entry per whole line
    QString m_displayLog;  // the display's standard error (diagnostic log)
    QString m_serverLog;   // the server's standard error (one line per request)
    QString m_ackLogPath;
    QString m_cacheFolder; // where the display keeps its copy of the video
    QString m_firstMsg;
    QString m_secondMsg;
    QString m_xdisplay; // the display name of the X server below, ":N"
    QProcess m_xserver; // an X server of this test's own, so windows of tests run alongside stay off the
                        // screenshots
    QProcess m_server;
    QProcess m_display;
    QStringList m_serverOptions; // what the demo server is started with, beside its port
    QString m_baseUrl;
    QByteArray m_token; // of the status endpoint
    quint16 m_statusPort = 0;
    QProcess m_prometheus;
    quint16 m_prometheusPort = 0;
    std::unique_ptr<SoundServer> m_sound; // the display's sound server (a null sink), where installed

    // The room of the pipe that is the display's standard output, read on this end of it; -1 when
    // it is not found.
    int consolePipeSize() const
    {
        char target[256] = {}, mine[256] = {};
        const QByteArray theirs = QStringLiteral("/proc/%1/fd/1").arg(m_display.processId()).toLocal8Bit();
        if (::readlink(theirs.constData(), target, sizeof target - 1) <= 0)
            return -1;
        for (const QString &fd :
             QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
            const QByteArray link = QStringLiteral("/proc/self/fd/%1").arg(fd).toLocal8Bit();
            std::fill(std::begin(mine), std::end(mine), '\0');
            if (::readlink(link.constData(), mine, sizeof mine - 1) > 0 && std::strcmp(mine, target) == 0)
                return ::fcntl(fd.toInt(), F_GETPIPE_SZ);
        }
        return -1;
    }
    static int pipeMaxSize()
    {
        QFile limit(QStringLiteral("/proc/sys/fs/pipe-max-size"));
        return limit.open(QIODevice::ReadOnly) ? limit.readAll().trimmed().toInt() : 0;
    }

    void readConsole()
    {
        m_consoleBytes += m_display.readAllStandardOutput();
        qsizetype newline;
        while ((newline = m_consoleBytes.indexOf('\n')) >= 0) {
            m_console << QString::fromUtf8(m_consoleBytes.left(newline));
            m_consoleBytes.remove(0, newline + 1);
        }
    }

    // Index of the first console line at or after from that equals text (or starts with it).
    qsizetype find(const QString &text, qsizetype from = 0, bool prefix = false) const
    {
        for (qsizetype i = qMax<qsizetype>(from, 0); i < m_console.size(); ++i)
            if (prefix ? m_console[i].startsWith(text) : m_console[i] == text)
                return i;
        return -1;
    }

    QString ackLog() const
    {
        QFile file(m_ackLogPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The environment of the programs that work on the test's X server.
    QProcessEnvironment xEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_xdisplay);
        return env;
    }

    QRect findWindow() const { return findDisplayWindow(m_xdisplay, xEnvironment()); }

    // The status endpoint's port, as the display's log names it; 0 before.
    quint16 statusPortFromLog() const
    {
        static const QRegularExpression listening(
            QStringLiteral(R"(status endpoint: listening on http://127\.0\.0\.1:(\d+))"));
        return quint16(listening.match(m_displayLog).captured(1).toUInt());
    }

    RawAnswer get(const QByteArray &path) const { return getWithToken(m_statusPort, path, m_token); }
    QJsonObject status() const { return QJsonDocument::fromJson(get("/status").body).object(); }
    QJsonObject queueLoad() const
    {
        return status()[QStringLiteral("loads")].toObject()[QStringLiteral("queue")].toObject();
    }
    std::optional<double> metric(const QString &sample) const
    {
        return metricValue(get("/metrics").body, sample);
    }

    // The value of a query to the Prometheus server of the test; nothing while it has none.
    std::optional<double> prometheusValue(const QString &query) const
    {
        QUrl url(QStringLiteral("http://127.0.0.1:%1/api/v1/query").arg(m_prometheusPort));
        url.setQuery(QUrlQuery{{QStringLiteral("query"), query}});
        const RawAnswer answer =
            rawRequest(m_prometheusPort, "GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) +
                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const QJsonArray result = QJsonDocument::fromJson(answer.body)
                                      .object()[QStringLiteral("data")]
                                      .toObject()[QStringLiteral("result")]
                                      .toArray();
        if (result.isEmpty())
            return std::nullopt;
        bool ok = false;
        const double value =
            result[0].toObject()[QStringLiteral("value")].toArray().at(1).toString().toDouble(&ok);
        return ok ? std::optional<double>(value) : std::nullopt;
    }

    // A port nothing listens on now.
    static quint16 freePort()
    {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
    }

    // A picture of the whole X screen, taken from outside the display, saved as path.
    QImage grabScreen(const QString &path) const
    {
        QProcess ffmpeg;
        ffmpeg.setProcessEnvironment(xEnvironment());
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                      QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("x11grab"),
                      QStringLiteral("-i"), m_xdisplay, QStringLiteral("-frames:v"), QStringLiteral("1"),
                      path});
        if (!ffmpeg.waitForFinished(30000) || ffmpeg.exitCode() != 0) {
            qWarning().noquote() << "ffmpeg x11grab failed:" << ffmpeg.readAllStandardError();
            return {};
        }
        return QImage(path).convertToFormat(QImage::Format_RGB32);
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (scripts/test runs the tests under xvfb-run)");
        QVERIFY(m_dir.isValid());
        QVERIFY2(QFileInfo::exists(kServerBinary), qPrintable(kServerBinary));
        QVERIFY2(QFileInfo::exists(kDisplayBinary), qPrintable(kDisplayBinary));

        // Xvfb names the display it took on the descriptor given to -displayfd (here its output).
        m_xserver.start(QStringLiteral("Xvfb"),
                        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                         QStringLiteral("0"), QStringLiteral("1920x1080x24"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp")});
        if (m_xserver.waitForStarted(10000)) {
            QTRY_VERIFY_WITH_TIMEOUT(m_xserver.canReadLine() || m_xserver.state() != QProcess::Running,
                                     20000);
            const QByteArray number = m_xserver.readLine().trimmed();
            QVERIFY2(!number.isEmpty(), m_xserver.readAllStandardError().constData());
            m_xdisplay = QStringLiteral(":") + QString::fromLatin1(number);
        } else {
            m_xdisplay = qEnvironmentVariable("DISPLAY"); // no Xvfb binary: share the given X server
        }

        QFile fixture(kQueueFixture);
        QVERIFY(fixture.open(QIODevice::ReadOnly));
        const QJsonArray queue = QJsonDocument::fromJson(fixture.readAll()).array();
        QCOMPARE(queue.size(), 2);
        m_firstMsg = queue[0].toObject()[QStringLiteral("msg")].toString();
        m_secondMsg = queue[1].toObject()[QStringLiteral("msg")].toString();
        QVERIFY(!m_firstMsg.isEmpty() && !m_secondMsg.isEmpty());

        // A short advertisement video, made here so the test needs nothing from a cache.
        const QString video = m_dir.filePath(QStringLiteral("add.mp4"));
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                      QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                      QStringLiteral("-i"), QStringLiteral("testsrc2=size=640x360:rate=25:duration=4"),
                      QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
                      QStringLiteral("ultrafast"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
                      QStringLiteral("-movflags"), QStringLiteral("+faststart"), video});
        QVERIFY(ffmpeg.waitForFinished(60000));
        QVERIFY2(ffmpeg.exitCode() == 0, ffmpeg.readAllStandardError().constData());

        // The demo server on a port of its own choosing; it names the port in its first log line.
        m_ackLogPath = m_dir.filePath(QStringLiteral("acks.log"));
        connect(&m_server, &QProcess::readyReadStandardError, this,
                [this] { m_serverLog += QString::fromUtf8(m_server.readAllStandardError()); });
        m_serverOptions = {QStringLiteral("--queue"),   kQueueFixture, QStringLiteral("--video"), video,
                           QStringLiteral("--ack-log"), m_ackLogPath};
        m_server.start(kServerBinary,
                       QStringList{QStringLiteral("--port"), QStringLiteral("0")} + m_serverOptions);
        QVERIFY2(m_server.waitForStarted(10000), qPrintable(m_server.errorString()));
        static const QRegularExpression listening(
            QStringLiteral(R"(listening on (http://127\.0\.0\.1:\d+))"));
        QTRY_VERIFY2_WITH_TIMEOUT(listening.match(m_serverLog).hasMatch(), qPrintable(m_serverLog), 10000);
        const QString baseUrl = listening.match(m_serverLog).captured(1);
        m_baseUrl = baseUrl;

        // The display finds its server through config.ini in the config folder; it reads no options.
        QDir(m_dir.path()).mkpath(QStringLiteral("queue-display"));
        QFile ini(m_dir.filePath(QStringLiteral("queue-display/config.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // The status endpoint on a port of its own choosing (named in the log), with a token.
        m_token = QUuid::createUuid().toByteArray(QUuid::Id128);
        ini.write(("serverBaseUrl=" + baseUrl +
                   "\nspeechEngine=espeak\nvideoCheckSeconds=5\nstatusListen=127.0.0.1:0\nstatusToken=")
                      .toUtf8() +
                  m_token + "\n");
        ini.close();

        QProcessEnvironment env = xEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path());
        // A sound server of the test's own, so that the calls are heard (by a null sink).
        if (SoundServer::available()) {
            m_sound = std::make_unique<SoundServer>();
            QString why;
            QVERIFY2(m_sound->start(&why), qPrintable(why));
            env.insert(QStringLiteral("PULSE_SERVER"), m_sound->address());
        }
        // The user's cache folder of the display (its copy of the video) is a folder of this test's.
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir.filePath(QStringLiteral("cache")));
        m_cacheFolder = m_dir.filePath(QStringLiteral("cache/queue-display/queue-display"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_display.setProcessEnvironment(env);
        connect(&m_display, &QProcess::readyReadStandardOutput, this, &TestEndToEnd::readConsole);
        connect(&m_display, &QProcess::readyReadStandardError, this,
                [this] { m_displayLog += QString::fromUtf8(m_display.readAllStandardError()); });
        m_display.start(kDisplayBinary, {});
        QVERIFY2(m_display.waitForStarted(10000), qPrintable(m_display.errorString()));
    }

    void welcomeThenSettingsAndQueueLoads()
    {
        QTRY_VERIFY2_WITH_TIMEOUT(find(QStringLiteral("text----Welcome to velmora")) >= 0,
                                  qPrintable(lastLines(m_console)), kStartMs);
        QTRY_VERIFY2_WITH_TIMEOUT(find(QStringLiteral("quelist map11-----"), 0, true) >= 0,
                                  qPrintable(lastLines(m_console)), kStartMs);
        QTRY_VERIFY2_WITH_TIMEOUT(find(QStringLiteral("isloadun-----false")) >= 0,
                                  qPrintable(lastLines(m_console)), kStartMs);

        // The settings reply of the demo server, as the display printed it.
        const qsizetype init = find(QStringLiteral("init map-----"), 0, true);
        QVERIFY2(init >= 0, qPrintable(lastLines(m_console)));
        QVERIFY2(m_console[init].contains(QStringLiteral("Demo Clinic")), qPrintable(m_console[init]));
        QVERIFY2(m_console[init].contains(QStringLiteral("token_row")), qPrintable(m_console[init]));
        QVERIFY(find(QStringLiteral("isloadun-----false"), init) > init);

        // The queue arrived through the wire as UTF-8: the Arabic message of the item that is not
        // due appears whole in the announcement list.
        const QString list = m_console[find(QStringLiteral("quelist map11-----"), 0, true)];
        QVERIFY2(list.contains(m_secondMsg), qPrintable(list));
        QVERIFY2(list.contains(QStringLiteral("A12")) && list.contains(QStringLiteral("A13")),
                 qPrintable(list));
        QCOMPARE(list.count(QStringLiteral("\"isSpeak\"")), 4);

        // The console is a pipe here: the display has given it room for 1 MiB, so that the line of a
        // long queue goes out in a few writes. (A process may do so when the system allows pipes
        // that large, or when it may exceed the limit, as root may.)
        QCOMPARE(consolePipeSize(), ::geteuid() == 0 || pipeMaxSize() >= (1 << 20) ? (1 << 20) : 65536);

        QVERIFY2(!m_console.join(QLatin1Char('\n')).contains(QStringLiteral("Unhandled error")),
                 qPrintable(lastLines(m_console)));
    }

    void screenshotShowsPanelsInTheirColours()
    {
        // The row of the due item turns blue just before its English announcement and stays blue
        // until the end of the Arabic one, a tick (7 s) or more later.
        const qsizetype loaded = find(QStringLiteral("quelist map11-----"), 0, true);
        QVERIFY(loaded >= 0);
        QTRY_VERIFY2_WITH_TIMEOUT(find(QStringLiteral("selectdhh-----true"), loaded) >= 0,
                                  qPrintable(lastLines(m_console)), kPassMs);

        QRect window;
        QTRY_VERIFY_WITH_TIMEOUT((window = findWindow()).isValid(), 20000);
        const double W = window.width();
        const double H = window.height();
        const double header = 0.13 * H;
        const double rowPitch = (H - header) / 5; // token_row "5" from the demo settings
        const double leftWidth = 0.35 * W;
        const double textBoxesEnd = (0.13 + 0.16) * W;
        auto rowRect = [&](int row) {
            return QRectF(window.x() + 2, window.y() + header + row * rowPitch + 3, textBoxesEnd - 4,
                          rowPitch - 6);
        };
        auto at = [&](const QImage &image, double x, double y) {
            return image.pixel(qRound(window.x() + x), qRound(window.y() + y));
        };

        const QString path = QDir(testOutputDir()).filePath(QStringLiteral("endtoend-screen.png"));
        QImage shot;
        for (int attempt = 0; attempt < 20; ++attempt) {
            shot = grabScreen(path);
            if (!shot.isNull() && near(at(shot, 0.32 * W, header + 0.5 * rowPitch), 0xFF2196F3))
                break;
            QTest::qWait(300);
        }
        QVERIFY2(!shot.isNull(), "no screenshot");
        const QString windowPath = QDir(testOutputDir()).filePath(QStringLiteral("endtoend-window.png"));
        shot.copy(window).save(windowPath);
        qInfo().noquote() << "screenshot:" << path << "window" << window << "cropped:" << windowPath;

        // Left: the token header, the highlighted row of item A12, the white row of A13 and the
        // three empty white rows; the right edge of each row lies beyond its text boxes.
        const double sampleX = 0.32 * W;
        QVERIFY2(near(at(shot, sampleX, header / 2), 0xFF252525),
                 qPrintable(hex(at(shot, sampleX, header / 2))));
        QVERIFY2(near(at(shot, sampleX, header + 0.5 * rowPitch), 0xFF2196F3),
                 qPrintable(hex(at(shot, sampleX, header + 0.5 * rowPitch))));
        for (int row = 1; row < 5; ++row) {
            const QRgb pixel = at(shot, sampleX, header + (row + 0.5) * rowPitch);
            QVERIFY2(near(pixel, 0xFFFFFFFF),
                     qPrintable(QStringLiteral("row %1: %2").arg(row).arg(hex(pixel))));
        }
        // The screen background shows in the thin gaps between the white rows. A gap is half a
        // pixel high: drawn without antialiasing it becomes a one-pixel line or nothing, depending
        // on where it falls and on the renderer's rounding (OpenGL and the software renderer round
        // differently), so one of the three is looked for.
        bool gap = false;
        for (int boundary = 2; boundary <= 4 && !gap; ++boundary)
            for (double dy = -2; dy <= 2 && !gap; dy += 0.5)
                gap = near(at(shot, sampleX, header + boundary * rowPitch + dy), 0xFFEEEEEE, 6);
        QVERIFY2(gap, "no background line between the white rows");

        // Texts in their colours: white header texts, white texts on the blue row, blue texts on
        // the white row of A13, and nothing written on the empty rows.
        const QRectF headerTexts(window.x() + 2, window.y() + 4, textBoxesEnd - 4, header - 8);
        QVERIFY2(countNear(shot, headerTexts, 0xFFFFFFFF, 40) > 30, "no white header texts");
        QVERIFY2(countNear(shot, rowRect(0), 0xFFFFFFFF, 40) > 30, "no white texts on the highlighted row");
        QVERIFY2(countNear(shot, rowRect(1), 0xFF2196F3, 40) > 30, "no blue texts on the white row");
        QCOMPARE(countNear(shot, rowRect(3), 0xFF2196F3, 60), 0);

        // Right: the panel background around the branch name and below the video area, and the
        // branch name itself in white.
        QVERIFY2(near(at(shot, leftWidth + 12, header / 2), 0xFF252525),
                 qPrintable(hex(at(shot, leftWidth + 12, header / 2))));
        QVERIFY2(near(at(shot, (leftWidth + W) / 2, 0.915 * H), 0xFF252525),
                 qPrintable(hex(at(shot, (leftWidth + W) / 2, 0.915 * H))));
        const QRectF branchHeader(window.x() + leftWidth + 8, window.y() + 8, W - leftWidth - 16,
                                  header - 16);
        QVERIFY2(countNear(shot, branchHeader, 0xFFFFFFFF, 40) > 30, "no branch name in white");
    }

    void dueItemIsAnnouncedInEnglishThenArabic()
    {
        const qsizetype loaded = find(QStringLiteral("quelist map11-----"), 0, true);
        QVERIFY(loaded >= 0);
        QTRY_VERIFY2_WITH_TIMEOUT(find(QStringLiteral("str-----"), loaded, true) >= 0,
                                  qPrintable(lastLines(m_console)), kPassMs);
        const qsizetype end = find(QStringLiteral("str-----"), loaded, true);
        QCOMPARE(m_console[end], QStringLiteral("str-----12,12,13,13"));
        // The Arabic utterance may still be finishing when the pass ends.
        const QString spoken = QStringLiteral("text----") + m_firstMsg;
        QTRY_VERIFY2_WITH_TIMEOUT(m_console.count(spoken) >= 2, qPrintable(lastLines(m_console)), kPassMs);
        const QString log = lastLines(m_console, 60);

        // English, on the tick of index 0: the rate from the settings, the row highlighted before
        // the utterance, then the index, the flags and the text.
        const qsizetype english = find(QStringLiteral("isspeaakkkk----"), loaded, true);
        QVERIFY2(english > loaded, qPrintable(log));
        QCOMPARE(m_console[english], QStringLiteral("isspeaakkkk----0.5"));
        QCOMPARE(m_console[english + 1], QStringLiteral("i endi--0-"));
        const qsizetype highlighted = find(QStringLiteral("selectdhh-----true"), english);
        const qsizetype index = find(QStringLiteral("ii-------0"), highlighted);
        const qsizetype flags = find(QStringLiteral("zdsd----[true, false, false, false]"), index);
        const qsizetype englishText = find(spoken, flags);
        QVERIFY2(highlighted > english && index > highlighted && flags > index && englishText > flags,
                 qPrintable(log));

        // Arabic, on the next tick (index 1): its own flag set after the utterance, then the
        // English twin's flag cleared, then the text.
        const qsizetype arabic = find(QStringLiteral("isspeaakkkk----"), english + 1, true);
        QVERIFY2(arabic > english, qPrintable(log));
        QCOMPARE(m_console[arabic + 1], QStringLiteral("i endi--0-"));
        const qsizetype arabicFlag =
            find(QStringLiteral("selectdhh-----true"), qMax(arabic, highlighted + 1));
        const qsizetype bothFlags = find(QStringLiteral("zdsd----[true, true, false, false]"), arabicFlag);
        const qsizetype cleared = find(QStringLiteral("selectdhh-----false"), bothFlags);
        const qsizetype arabicText = find(spoken, cleared);
        QVERIFY2(arabicFlag > arabic && bothFlags > arabicFlag && cleared > bothFlags && arabicText > cleared,
                 qPrintable(log));
        QCOMPARE(m_console.mid(loaded).count(QStringLiteral("ii-------1")), 0);

        // The item that is not due was passed in silence.
        QCOMPARE(m_console.mid(loaded, end - loaded).count(QStringLiteral("i endi--0-")), 2);
        QCOMPARE(m_console.count(QStringLiteral("text----") + m_secondMsg), 0);
    }

    void serverRecordsEachPassedIdTwice()
    {
        QTRY_VERIFY2_WITH_TIMEOUT(!ackLog().isEmpty(), qPrintable(m_serverLog.right(2000)), kPassMs);
        QCOMPARE(ackLog().split(QLatin1Char('\n')).first(), QStringLiteral("12,12,13,13"));
        // The server saw the form post with the ids percent-encoded and decoded them unchanged.
        // (Its log line may reach this process a moment after the acknowledgement log was written.)
        QTRY_VERIFY2_WITH_TIMEOUT(
            m_serverLog.contains(QStringLiteral("POST /API/update_list.php 200 arr=12,12,13,13")),
            qPrintable(m_serverLog.right(2000)), 10000);
        // The acknowledgement was followed by a reload of the queue.
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("called------4")) >= 0, kPassMs);
    }

    void videoIsFetchedAndDrawn()
    {
        // The player reads the video from the demo server, with Range requests when it seeks.
        QTRY_VERIFY2_WITH_TIMEOUT(m_serverLog.contains(QStringLiteral("GET /API/add.mp4 20")),
                                  qPrintable(m_serverLog.right(2000)), kStartMs);
        QVERIFY2(!m_displayLog.contains(QStringLiteral("video file load failed")),
                 qPrintable(m_displayLog.right(2000)));

        // The video area is drawn over (black bars or the picture), not the bare panel background.
        const QRect window = findWindow();
        QVERIFY(window.isValid());
        const double W = window.width();
        const double H = window.height();
        const QRectF area(window.x() + 0.35 * W + 0.1 * (0.65 * W), window.y() + 0.13 * H + 0.1 * (0.7 * H),
                          0.8 * (0.65 * W), 0.8 * (0.7 * H));
        const int total = area.toAlignedRect().width() * area.toAlignedRect().height();
        const QString path = QDir(testOutputDir()).filePath(QStringLiteral("endtoend-video.png"));
        int background = total;
        for (int attempt = 0; attempt < 30 && background * 2 > total; ++attempt) {
            const QImage shot = grabScreen(path);
            if (!shot.isNull())
                background = countNear(shot, area, 0xFF252525, 2);
            if (background * 2 > total)
                QTest::qWait(500);
        }
        QVERIFY2(background * 2 <= total,
                 qPrintable(QStringLiteral("%1 of %2 pixels of the video area are panel background")
                                .arg(background)
                                .arg(total)));
    }

    void videoIsFetchedOnceAndKept()
    {
        // The copy in the display's cache folder, beside its still and its validators, and nothing
        // else there but, where the player scales every frame, the copy of it prepared for the screen
        // (once made).
        QTRY_VERIFY2_WITH_TIMEOUT(m_displayLog.contains(QStringLiteral("video cache: new copy")),
                                  qPrintable(m_displayLog.right(2000)), kStartMs);
        QStringList files;
        QTRY_VERIFY_WITH_TIMEOUT((files = QDir(m_cacheFolder).entryList(QDir::Files | QDir::Hidden))
                                     .filter(QStringLiteral(".part"))
                                     .isEmpty(),
                                 kStartMs);
        files.sort();
        const QStringList prepared = files.filter(QStringLiteral(".prepared-"));
        QVERIFY2(prepared.size() <= 1, qPrintable(files.join(' ')));
        for (const QString &name : prepared)
            files.removeOne(name);
        QCOMPARE(files.size(), 3);
        QCOMPARE(files.at(2), QStringLiteral("advert.json"));
        const QRegularExpressionMatch copy =
            QRegularExpression(QStringLiteral("^advert-(\\d+)\\.mp4$")).match(files.at(1));
        QVERIFY2(copy.hasMatch(), qPrintable(files.join(' ')));
        QCOMPARE(files.at(0), QStringLiteral("advert-%1.jpg").arg(copy.captured(1)));
        for (const QString &name : prepared)
            QVERIFY2(name.startsWith(files.at(1).chopped(4) + QStringLiteral(".prepared-")) &&
                         name.endsWith(QStringLiteral(".mkv")),
                     qPrintable(name));
        // The display has looped the 4 s clip for half a minute or more. The body went out for the pass
        // that streamed while the copy downloaded, and for the download; every later check (every
        // 5 s) cost no body.
        QTRY_VERIFY2_WITH_TIMEOUT(m_serverLog.count(QStringLiteral("GET /API/add.mp4 304 (0 bytes)")) >= 2,
                                  qPrintable(m_serverLog.right(2000)), kStartMs);
        static const QRegularExpression body(QStringLiteral(R"(GET /API/add\.mp4 20[06] .*\((\d+) bytes\))"));
        int bodies = 0;
        auto it = body.globalMatch(m_serverLog);
        while (it.hasNext())
            bodies += it.next().captured(1).toLongLong() > 0 ? 1 : 0;
        QVERIFY2(bodies >= 2 && bodies <= 4, qPrintable(m_serverLog.right(3000)));
        QVERIFY2(!m_displayLog.contains(QStringLiteral("video restarted")),
                 qPrintable(m_displayLog.right(2000)));
    }

    // ---- The status endpoint of the running display (statusListen=127.0.0.1:0 and a token).

    void statusEndpointListensWhereItSays()
    {
        QTRY_VERIFY2_WITH_TIMEOUT(statusPortFromLog() != 0, qPrintable(m_displayLog.right(2000)), kStartMs);
        m_statusPort = statusPortFromLog();
        const QList<quint16> ports = listeningPorts(m_display.processId());
        QVERIFY2(ports.contains(m_statusPort), qPrintable(QStringLiteral("ports: %1").arg(ports.size())));
        // Its only listening socket.
        QCOMPARE(ports.size(), 1);
    }

    void statusTellsTheFactsOfTheDisplay()
    {
        QVERIFY(m_statusPort != 0);
        QProcess version;
        version.start(kDisplayBinary, {QStringLiteral("--version")});
        QVERIFY(version.waitForFinished(10000));
        const QString versionLine = QString::fromUtf8(version.readAllStandardOutput()).trimmed();

        const RawAnswer answer = get("/status");
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.header("Content-Type"), QByteArray("application/json"));
        QJsonParseError error{};
        const QJsonObject s = QJsonDocument::fromJson(answer.body, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        QVERIFY2(versionLine.startsWith(QStringLiteral("queue-display ") +
                                        s[QStringLiteral("version")].toString() + QStringLiteral(" (git ")),
                 qPrintable(versionLine));
        const QDateTime started =
            QDateTime::fromString(s[QStringLiteral("startedAt")].toString(), Qt::ISODateWithMs);
        QVERIFY(started.isValid() && started <= QDateTime::currentDateTime());
        QVERIFY(s[QStringLiteral("uptimeSeconds")].toDouble() > 10);
        QCOMPARE(s[QStringLiteral("server")].toString(), m_baseUrl);

        // The three loads have succeeded (a pass and its acknowledgement are behind).
        const QJsonObject loads = s[QStringLiteral("loads")].toObject();
        for (const char *name : {"settings", "queue", "acknowledgement"}) {
            const QJsonObject load = loads[QLatin1String(name)].toObject();
            QVERIFY2(QDateTime::fromString(load[QStringLiteral("lastSuccess")].toString(), Qt::ISODateWithMs)
                         .isValid(),
                     name);
            QVERIFY2(load[QStringLiteral("successes")].toInt() >= 1, name);
            QVERIFY2(!load[QStringLiteral("failing")].toBool(), name);
            QVERIFY2(load[QStringLiteral("lastFailure")].isNull(), name);
        }
        // The two items of the fixture, four entries, the walk going on.
        const QJsonObject queue = s[QStringLiteral("queue")].toObject();
        QCOMPARE(queue[QStringLiteral("items")].toInt(), 2);
        QCOMPARE(queue[QStringLiteral("entries")].toInt(), 4);
        QVERIFY(queue[QStringLiteral("cyclePosition")].toInt() >= 0 &&
                queue[QStringLiteral("cyclePosition")].toInt() <= 4);
        QVERIFY(queue[QStringLiteral("ticks")].toInt() >= 5);
        QCOMPARE(queue[QStringLiteral("ticksDropped")].toInt(), 0);
        // A pass over four entries: four ticks that pass them and one that ends it, 7 s each; one
        // pass has ended.
        QCOMPARE(queue[QStringLiteral("expectedPassSeconds")].toDouble(), 35.0);
        QVERIFY2(queue[QStringLiteral("lastPassSeconds")].toDouble() > 0,
                 QJsonDocument(queue).toJson().constData());

        // espeak-ng spoke the welcome and both calls of the due item.
        const QJsonObject speech = s[QStringLiteral("speech")].toObject();
        QCOMPARE(speech[QStringLiteral("engine")].toString(), QStringLiteral("espeak-ng"));
        QVERIFY(speech[QStringLiteral("available")].toBool());
        const QJsonObject voices = speech[QStringLiteral("voices")].toObject();
        QVERIFY(!voices[QStringLiteral("en-IN")].toString().isEmpty());
        QVERIFY(!voices[QStringLiteral("ar-kw")].toString().isEmpty());
        // Heard through the test's sound server, or played silently where there is none.
        const QJsonObject utterances = speech[QStringLiteral("utterances")].toObject();
        const char *heard = m_sound ? "spoken" : "silent";
        QVERIFY2(utterances[QLatin1String(heard)].toInt() >= 3,
                 QJsonDocument(utterances).toJson().constData());
        QCOMPARE(speech[QStringLiteral("audioOutput")].toBool(), bool(m_sound));

        // The video plays from the kept copy, whose length is the file's in the cache folder.
        const QJsonObject video = s[QStringLiteral("video")].toObject();
        QVERIFY(!video[QStringLiteral("output")].toString().isEmpty());
        QCOMPARE(video[QStringLiteral("state")].toString(), QStringLiteral("playing"));
        QCOMPARE(video[QStringLiteral("source")].toString(), QStringLiteral("copy"));
        QCOMPARE(video[QStringLiteral("restarts")].toInt(), 0);
        const QJsonObject copy = video[QStringLiteral("copy")].toObject();
        const QFileInfo kept(copy[QStringLiteral("path")].toString());
        QCOMPARE(kept.absolutePath(), QFileInfo(m_cacheFolder).absoluteFilePath());
        QCOMPARE(qint64(copy[QStringLiteral("bytes")].toDouble()), kept.size());
        // With the validators the demo server sent for it (a quoted ETag, an HTTP date).
        QVERIFY2(copy[QStringLiteral("etag")].toString().startsWith('"'),
                 QJsonDocument(copy).toJson().constData());
        QVERIFY2(copy[QStringLiteral("lastModified")].toString().endsWith(QStringLiteral(" GMT")),
                 QJsonDocument(copy).toJson().constData());

        QCOMPARE(s[QStringLiteral("sleep")].toObject()[QStringLiteral("asleep")].toBool(), false);
        const QRect window = findWindow();
        const QJsonObject geometry =
            s[QStringLiteral("screen")].toObject()[QStringLiteral("window")].toObject();
        QCOMPARE(QSize(geometry[QStringLiteral("width")].toInt(), geometry[QStringLiteral("height")].toInt()),
                 window.size());
        QVERIFY(s[QStringLiteral("residentMemoryBytes")].toDouble() > 1e6);
        QVERIFY(!answer.body.contains(m_token));
    }

    // The sound server killed (a TV switched off with its HDMI sound): the next calls are played
    // silently and counted so, in /status and /metrics; started again, the next call is heard.
    void callsWithoutASoundOutputAreCountedSilentAndTheSoundComesBack()
    {
        if (!m_sound)
            QSKIP("needs pulseaudio and pulseaudio-utils (scripts/setup installs them)");
        auto utterances = [this] {
            return status()[QStringLiteral("speech")].toObject()[QStringLiteral("utterances")].toObject();
        };
        const int spokenBefore = utterances()[QStringLiteral("spoken")].toInt();
        const int silentBefore = utterances()[QStringLiteral("silent")].toInt();
        m_sound->kill();
        // A pass of the fixture is about 30 s, with one due item.
        QTRY_VERIFY_WITH_TIMEOUT(utterances()[QStringLiteral("silent")].toInt() > silentBefore, 60000);
        QCOMPARE(status()[QStringLiteral("speech")].toObject()[QStringLiteral("audioOutput")].toBool(),
                 false);
        const std::optional<double> silent =
            metric(QStringLiteral("queue_display_utterances_total{outcome=\"silent\"}"));
        QVERIFY(silent && *silent > silentBefore);
        QCOMPARE(metric(QStringLiteral("queue_display_speech_audio_output")), std::optional<double>(0));
        const int spokenWhileGone = utterances()[QStringLiteral("spoken")].toInt();
        QVERIFY(spokenWhileGone <= spokenBefore + 1); // (one may have ended just before the kill)

        QString why;
        QVERIFY2(m_sound->start(&why), qPrintable(why));
        QTRY_VERIFY_WITH_TIMEOUT(utterances()[QStringLiteral("spoken")].toInt() > spokenWhileGone, 60000);
        QCOMPARE(status()[QStringLiteral("speech")].toObject()[QStringLiteral("audioOutput")].toBool(), true);
        QCOMPARE(metric(QStringLiteral("queue_display_speech_audio_output")), std::optional<double>(1));
        QCOMPARE(m_displayLog.count(QStringLiteral("the output is back")), 1);
    }

    void metricsPassPromtool()
    {
        const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        if (promtool.isEmpty())
            QSKIP("promtool is not installed (Debian package prometheus; scripts/setup installs it)");
        const RawAnswer answer = get("/metrics");
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.header("Content-Type"), QByteArray("text/plain; version=0.0.4; charset=utf-8"));
        QProcess check;
        check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        QVERIFY(check.waitForStarted(10000));
        check.write(answer.body);
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(30000));
        const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
        QVERIFY2(check.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());

        // The same facts as /status.
        QCOMPARE(metricValue(answer.body, QStringLiteral("queue_display_queue_items")),
                 std::optional<double>(2));
        QVERIFY(metricValue(answer.body,
                            QStringLiteral(R"(queue_display_loads_total{load="queue",outcome="success"})"))
                    .value_or(0) >= 1);
        QCOMPARE(metricValue(answer.body, QStringLiteral(R"(queue_display_load_failing{load="queue"})")),
                 std::optional<double>(0));
        QVERIFY(metricValue(answer.body, QStringLiteral("queue_display_resident_memory_bytes")).value_or(0) >
                1e6);
        QVERIFY(metricValue(answer.body,
                            QStringLiteral(R"(queue_display_downloaded_bytes_total{what="replies"})"))
                    .value_or(0) > 0);
        // The video's download counted apart from the replies: at least the kept copy's bytes.
        QVERIFY(
            metricValue(answer.body, QStringLiteral(R"(queue_display_downloaded_bytes_total{what="video"})"))
                .value_or(0) >=
            std::max(1.0,
                     metricValue(answer.body, QStringLiteral("queue_display_video_copy_bytes")).value_or(1)));
        QCOMPARE(metricValue(answer.body, QStringLiteral("queue_display_cycle_expected_pass_seconds")),
                 std::optional<double>(35));
        QVERIFY(
            metricValue(answer.body, QStringLiteral("queue_display_cycle_last_pass_seconds")).value_or(0) >
            0);
        for (const char *family : {"loads_total counter", "load_failures_total counter",
                                   "load_last_success_timestamp_seconds gauge", "utterances_total counter",
                                   "video_restarts_total counter", "downloaded_bytes_total counter",
                                   "queue_items gauge", "resident_memory_bytes gauge",
                                   "cycle_last_pass_seconds gauge", "cycle_expected_pass_seconds gauge"})
            QVERIFY2(answer.body.contains("\n# TYPE queue_display_" + QByteArray(family) + '\n'), family);
        QVERIFY(!answer.body.contains(m_token));
    }

    void screenshotShowsTheWindowWithItsVideo()
    {
        const RawAnswer answer = get("/screenshot.png");
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.header("Content-Type"), QByteArray("image/png"));
        const QImage shot = QImage::fromData(answer.body, "PNG").convertToFormat(QImage::Format_RGB32);
        QVERIFY(!shot.isNull());
        const QString path = QDir(testOutputDir()).filePath(QStringLiteral("endtoend-status-screenshot.png"));
        shot.save(path);
        const QRect window = findWindow();
        QCOMPARE(shot.size(), window.size());

        // The token list: its header, the white row of A13 (never due) with its blue texts, the empty
        // white rows below.
        const double W = shot.width();
        const double H = shot.height();
        const double header = 0.13 * H;
        const double rowPitch = (H - header) / 5;
        auto at = [&](double x, double y) { return shot.pixel(qRound(x), qRound(y)); };
        QVERIFY2(near(at(0.32 * W, header / 2), 0xFF252525), qPrintable(hex(at(0.32 * W, header / 2))));
        for (int row = 1; row < 5; ++row)
            QVERIFY2(near(at(0.32 * W, header + (row + 0.5) * rowPitch), 0xFFFFFFFF), qPrintable(path));
        const QRectF secondRow(2, header + rowPitch + 3, (0.13 + 0.16) * W - 4, rowPitch - 6);
        QVERIFY2(countNear(shot, secondRow, 0xFF2196F3, 40) > 30, qPrintable(path));
        // The video area is drawn over, not the bare panel background: the picture has the video in it.
        const QRectF area(0.35 * W + 0.1 * (0.65 * W), 0.13 * H + 0.1 * (0.7 * H), 0.8 * (0.65 * W),
                          0.8 * (0.7 * H));
        const int total = area.toAlignedRect().width() * area.toAlignedRect().height();
        QVERIFY2(countNear(shot, area, 0xFF252525, 2) * 2 <= total, qPrintable(path));

        // Grabbed at most once a second: a second request at once gets the same picture.
        const RawAnswer again = get("/screenshot.png");
        QCOMPARE(again.status, 200);
        QVERIFY(again.body == answer.body);
    }

    void refusesAllButAGetWithTheToken_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("header");
        const QByteArray auth = "Authorization: Bearer " + m_token + "\r\n";
        QTest::newRow("no token") << QByteArray("GET /status HTTP/1.1\r\n\r\n") << 401
                                  << QByteArray("WWW-Authenticate: Bearer realm=\"queue-display\"");
        QTest::newRow("wrong token") << QByteArray(
                                            "GET /metrics HTTP/1.1\r\nAuthorization: Bearer nope\r\n\r\n")
                                     << 401 << QByteArray("WWW-Authenticate");
        QTest::newRow("the token as a password")
            << QByteArray("GET /status HTTP/1.1\r\nAuthorization: Basic " + ("x:" + m_token).toBase64() +
                          "\r\n\r\n")
            << 401 << QByteArray("WWW-Authenticate");
        QTest::newRow("the token twice, one wrong")
            << QByteArray("GET /status HTTP/1.1\r\n" + auth + "Authorization: Bearer nope\r\n\r\n") << 401
            << QByteArray("WWW-Authenticate");
        QTest::newRow("no token, POST") << QByteArray("POST /status HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                                        << 401 << QByteArray("WWW-Authenticate");
        for (const char *method : {"POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"})
            QTest::newRow(method) << QByteArray(method) + " /status HTTP/1.1\r\n" + auth +
                                         "Content-Length: 0\r\n\r\n"
                                  << 405 << QByteArray("Allow: GET");
        QTest::newRow("another path")
            << QByteArray("GET /config HTTP/1.1\r\n" + auth + "\r\n") << 404 << QByteArray();
        QTest::newRow("a path below")
            << QByteArray("GET /status/../config.ini HTTP/1.1\r\n" + auth + "\r\n") << 404 << QByteArray();
        QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << 400 << QByteArray();
    }

    void refusesAllButAGetWithTheToken()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, header);
        const RawAnswer answer = rawRequest(m_statusPort, request);
        QCOMPARE(answer.status, status);
        if (!header.isEmpty())
            QVERIFY2(answer.head.contains(header), answer.head.constData());
        QCOMPARE(answer.header("Connection"), QByteArray("close"));
        QVERIFY(!answer.body.contains("\"loads\""));
        QVERIFY(!answer.body.startsWith("\x89PNG"));
    }

    void prometheusScrapesTheDisplay()
    {
        const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
        if (prometheus.isEmpty())
            QSKIP("prometheus is not installed (Debian package prometheus; scripts/setup installs it)");
        QFile token(m_dir.filePath(QStringLiteral("prometheus-token")));
        QVERIFY(token.open(QIODevice::WriteOnly));
        token.write(m_token);
        token.close();
        QFile config(m_dir.filePath(QStringLiteral("prometheus.yml")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                    "rule_files: ['%1']\n"
                                    "scrape_configs:\n  - job_name: queue-display\n"
                                    "    authorization:\n      type: Bearer\n      credentials_file: '%2'\n"
                                    "    static_configs:\n      - targets: ['127.0.0.1:%3']\n")
                         .arg(QStringLiteral(QD_SOURCE_DIR "/packaging/prometheus/queue-display-alerts.yml"),
                              token.fileName())
                         .arg(m_statusPort)
                         .toUtf8());
        config.close();
        // The configuration with the README's alert rules is what Prometheus itself accepts.
        QProcess check;
        check.start(QStandardPaths::findExecutable(QStringLiteral("promtool")),
                    {QStringLiteral("check"), QStringLiteral("config"), config.fileName()});
        QVERIFY(check.waitForFinished(30000));
        QVERIFY2(check.exitCode() == 0,
                 (check.readAllStandardOutput() + check.readAllStandardError()).constData());

        m_prometheusPort = freePort();
        m_prometheus.setProcessChannelMode(QProcess::MergedChannels);
        m_prometheus.start(
            prometheus,
            {QStringLiteral("--config.file=") + config.fileName(),
             QStringLiteral("--storage.tsdb.path=") + m_dir.filePath(QStringLiteral("prometheus-data")),
             QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(m_prometheusPort)});
        QVERIFY(m_prometheus.waitForStarted(10000));
        // Scraped with the token: the target is up and the display's list size reads back.
        QTRY_COMPARE_WITH_TIMEOUT(prometheusValue(QStringLiteral("up{job=\"queue-display\"}")),
                                  std::optional<double>(1), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(prometheusValue(QStringLiteral("queue_display_queue_items")),
                                  std::optional<double>(2), 30000);
        QCOMPARE(prometheusValue(QStringLiteral("queue_display_load_failing{load=\"queue\"}")),
                 std::optional<double>(0));
    }

    // The server goes away and comes back: the failure, with the status line's words, and then
    // the recovery appear in /status, in /metrics and in Prometheus.
    void anOutageAndTheRecoveryAppear()
    {
        const std::optional<double> refusedBefore =
            metric(QStringLiteral(R"(queue_display_load_failures_total{load="queue",kind="refused"})"));
        QCOMPARE(refusedBefore, std::optional<double>(0));
        const QString port = QUrl(m_baseUrl).port() > 0 ? QString::number(QUrl(m_baseUrl).port()) : QString();
        QVERIFY(!port.isEmpty());
        ::kill(static_cast<pid_t>(m_server.processId()), SIGTERM);
        QVERIFY(m_server.waitForFinished(15000));
        const QDateTime down = QDateTime::currentDateTime();

        // The next queue load (at the end of a pass) fails: connection refused.
        QTRY_VERIFY2_WITH_TIMEOUT(queueLoad()[QStringLiteral("failing")].toBool(),
                                  qPrintable(m_displayLog.right(2000)), kPassMs);
        const QJsonObject failed = queueLoad();
        QCOMPARE(failed[QStringLiteral("lastFailureWords")].toString(), QStringLiteral("connection refused"));
        QCOMPARE(failed[QStringLiteral("lastFailureKind")].toString(), QStringLiteral("refused"));
        QCOMPARE(failed[QStringLiteral("lastFailureAddress")].toString(),
                 m_baseUrl + QStringLiteral("/API/queue_list.php"));
        QVERIFY(QDateTime::fromString(failed[QStringLiteral("failingSince")].toString(), Qt::ISODateWithMs) >=
                down.addSecs(-1));
        // The status line's words: the same facts in the diagnostic log.
        QVERIFY2(m_displayLog.contains(QStringLiteral("queue load failed: connection refused")),
                 qPrintable(m_displayLog.right(2000)));
        QVERIFY(metric(QStringLiteral(R"(queue_display_load_failures_total{load="queue",kind="refused"})"))
                    .value_or(0) >= 1);
        QCOMPARE(metric(QStringLiteral(R"(queue_display_load_failing{load="queue"})")),
                 std::optional<double>(1));
        if (m_prometheus.state() == QProcess::Running)
            QTRY_COMPARE_WITH_TIMEOUT(
                prometheusValue(QStringLiteral("queue_display_load_failing{load=\"queue\"}")),
                std::optional<double>(1), 30000);

        // The server answers again on the same port.
        m_serverLog.clear();
        m_server.start(kServerBinary, QStringList{QStringLiteral("--port"), port} + m_serverOptions);
        QVERIFY(m_server.waitForStarted(10000));
        QTRY_VERIFY2_WITH_TIMEOUT(m_serverLog.contains(QStringLiteral("listening on")),
                                  qPrintable(m_serverLog), 10000);
        const QDateTime up = QDateTime::currentDateTime();
        QTRY_VERIFY2_WITH_TIMEOUT(!queueLoad()[QStringLiteral("failing")].toBool(),
                                  qPrintable(m_displayLog.right(2000)), kPassMs);
        QVERIFY(QDateTime::fromString(queueLoad()[QStringLiteral("lastSuccess")].toString(),
                                      Qt::ISODateWithMs) >= up.addSecs(-1));
        QCOMPARE(metric(QStringLiteral(R"(queue_display_load_failing{load="queue"})")),
                 std::optional<double>(0));
        if (m_prometheus.state() == QProcess::Running) {
            QTRY_COMPARE_WITH_TIMEOUT(
                prometheusValue(QStringLiteral("queue_display_load_failing{load=\"queue\"}")),
                std::optional<double>(0), 30000);
            QVERIFY(prometheusValue(
                        QStringLiteral("max_over_time(queue_display_load_failing{load=\"queue\"}[10m])"))
                        .value_or(0) == 1);
        }
    }

    // Hostile clients against the running display: huge headers, slow clients, thousands of
    // connections. The endpoint stays within its limits, answers a well-behaved client in between,
    // and no tick of the announcement timer is dropped or delayed.
    void hostileClientsDoNotStallTheDisplay()
    {
        const qint64 pid = m_display.processId();
        const QByteArray before = get("/metrics").body;
        const double ticksBefore =
            metricValue(before, QStringLiteral("queue_display_ticks_total")).value_or(-1);
        const double droppedBefore =
            metricValue(before, QStringLiteral("queue_display_ticks_dropped_total")).value_or(-1);
        QVERIFY(ticksBefore > 0 && droppedBefore == 0);
        const qint64 rssBefore = residentKb(pid);
        QElapsedTimer clock;
        clock.start();

        // 1. Huge headers: many lines, and one line without an end. Each is answered 431 (or closed)
        // once the head passes 8 KiB, however much more comes.
        for (const bool oneLine : {false, true}) {
            QTcpSocket socket;
            socket.connectToHost(QStringLiteral("127.0.0.1"), m_statusPort);
            QVERIFY(socket.waitForConnected(10000));
            socket.write("GET /status HTTP/1.1\r\n");
            const QByteArray piece =
                oneLine ? QByteArray(4096, 'a') : "X-Padding: " + QByteArray(4000, 'b') + "\r\n";
            qint64 sent = 0;
            while (sent < 64 * 1024 * 1024 && socket.state() == QAbstractSocket::ConnectedState) {
                if (socket.write(piece) < 0)
                    break;
                sent += piece.size();
                if (socket.bytesToWrite() > 256 * 1024 && !socket.waitForBytesWritten(2000))
                    break;
            }
            QVERIFY2(sent < 64 * 1024 * 1024, "the server took 64 MiB of headers");
            QTRY_VERIFY_WITH_TIMEOUT(socket.state() != QAbstractSocket::ConnectedState ||
                                         socket.readAll().startsWith("HTTP/1.1 431"),
                                     10000);
        }
        QVERIFY(metric(QStringLiteral(R"(queue_display_status_requests_total{code="431"})")).value_or(0) >=
                1);

        // 2. Slow clients: a byte of a header every half second, never the end of the head. The
        // server closes each once its 5 s are over.
        std::vector<std::unique_ptr<QTcpSocket>> slow;
        for (int i = 0; i < 20; ++i) {
            slow.push_back(std::make_unique<QTcpSocket>());
            slow.back()->connectToHost(QStringLiteral("127.0.0.1"), m_statusPort);
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(slow.begin(), slow.end(),
                        [](const auto &s) { return s->state() == QAbstractSocket::ConnectedState; }),
            10000);
        for (auto &s : slow)
            s->write("GET /status HTTP/1.1\r\nX-Slow: ");
        QTimer drip;
        connect(&drip, &QTimer::timeout, this, [&slow] {
            for (auto &s : slow)
                if (s->state() == QAbstractSocket::ConnectedState)
                    s->write("s");
        });
        drip.start(500);
        QElapsedTimer slowClock;
        slowClock.start();
        // A well-behaved client is answered meanwhile.
        QCOMPARE(get("/status").status, 200);
        QTRY_VERIFY_WITH_TIMEOUT(
            std::none_of(slow.begin(), slow.end(),
                         [](const auto &s) { return s->state() == QAbstractSocket::ConnectedState; }),
            20000);
        drip.stop();
        QVERIFY2(slowClock.elapsed() < 15000, qPrintable(QString::number(slowClock.elapsed())));
        QVERIFY(metric(QStringLiteral(R"(queue_display_status_requests_total{code="408"})")).value_or(0) >=
                20);
        slow.clear();

        // 3. Ten thousand connections, a thousand held open at a time, each sending nothing; a
        // well-behaved client asks in between and is answered.
        // (Ten batches at least, and for 35 s at least, so that five ticks fall in the attack.)
        int answered = 0;
        int batches = 0;
        for (; batches < 10 || clock.elapsed() < 35000; ++batches) {
            std::vector<std::unique_ptr<QTcpSocket>> flood;
            for (int i = 0; i < 1000; ++i) {
                flood.push_back(std::make_unique<QTcpSocket>());
                flood.back()->connectToHost(QStringLiteral("127.0.0.1"), m_statusPort);
            }
            QTRY_VERIFY_WITH_TIMEOUT(std::none_of(flood.begin(), flood.end(),
                                                  [](const auto &s) {
                                                      return s->state() == QAbstractSocket::ConnectingState ||
                                                             s->state() == QAbstractSocket::HostLookupState;
                                                  }),
                                     30000);
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (get("/metrics").status == 200) {
                    ++answered;
                    break;
                }
            }
            for (auto &s : flood)
                s->abort();
        }
        QCOMPARE(answered, batches);

        // Memory: what the limits allow, not what the clients sent.
        const qint64 rssAfter = residentKb(pid);
        QVERIFY2(
            rssAfter - rssBefore < 30 * 1024,
            qPrintable(QStringLiteral("resident %1 kB before, %2 kB after").arg(rssBefore).arg(rssAfter)));
        // Time: every tick came, none dropped, none late by more than a moment.
        const QByteArray after = get("/metrics").body;
        const double ticks =
            metricValue(after, QStringLiteral("queue_display_ticks_total")).value_or(-1) - ticksBefore;
        const double expected = std::floor(double(clock.elapsed()) / 7000.0);
        QVERIFY2(ticks >= expected - 1,
                 qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(clock.elapsed())));
        QCOMPARE(metricValue(after, QStringLiteral("queue_display_ticks_dropped_total")),
                 std::optional<double>(0));
        const double lateness =
            metricValue(after, QStringLiteral("queue_display_tick_lateness_max_seconds")).value_or(99);
        QVERIFY2(lateness < 1.0, qPrintable(QString::number(lateness)));
        QVERIFY(metricValue(after, QStringLiteral("queue_display_status_connections_refused_total"))
                    .value_or(0) >= 1000);
        qInfo().noquote() << QStringLiteral(
                                 "hostile clients: %1 s, resident %2 -> %3 kB, %4 ticks, latest %5 s late")
                                 .arg(clock.elapsed() / 1000.0)
                                 .arg(rssBefore)
                                 .arg(rssAfter)
                                 .arg(ticks)
                                 .arg(lateness);
    }

    void theTokenIsNeverWritten()
    {
        readConsole();
        QVERIFY(!m_displayLog.toUtf8().contains(m_token));
        QVERIFY(!m_console.join(QLatin1Char('\n')).toUtf8().contains(m_token));
    }

    // A display without statusListen (or with an address it refuses) listens on nothing.
    void notReachableWithoutTheKey_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QString>("logged");
        QTest::newRow("key unset") << QByteArray() << QString();
        QTest::newRow("another address without a token")
            << QByteArray("statusListen=0.0.0.0:0\n") << QStringLiteral("statusListen=0.0.0.0:0 is refused");
        QTest::newRow("a short token form")
            << QByteArray("statusListen=127.0.0.1:0\nstatusToken=sha256:abc\n")
            << QStringLiteral("is refused");
    }

    void notReachableWithoutTheKey()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QString, logged);
        QTemporaryDir dir;
        QDir(dir.path()).mkpath(QStringLiteral("queue-display"));
        QFile ini(dir.filePath(QStringLiteral("queue-display/config.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // Nothing listens at that server: the display stays in its loading state, which is enough.
        ini.write("serverBaseUrl=http://127.0.0.1:" + QByteArray::number(freePort()) + "\n" + lines);
        ini.close();
        QProcessEnvironment env = xEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path());
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        QProcess display;
        display.setProcessEnvironment(env);
        display.setProcessChannelMode(QProcess::SeparateChannels);
        QString log;
        QString console;
        connect(&display, &QProcess::readyReadStandardError, this,
                [&] { log += QString::fromUtf8(display.readAllStandardError()); });
        connect(&display, &QProcess::readyReadStandardOutput, this,
                [&] { console += QString::fromUtf8(display.readAllStandardOutput()); });
        display.start(kDisplayBinary, {});
        QVERIFY(display.waitForStarted(10000));
        // Up: its window shown, the welcome spoken, the first load failed.
        QTRY_VERIFY2_WITH_TIMEOUT(console.contains(QStringLiteral("text----Welcome to velmora")) &&
                                      log.contains(QStringLiteral("settings load failed")),
                                  qPrintable(log.right(2000)), kStartMs);
        const QList<quint16> ports = listeningPorts(display.processId());
        ::kill(static_cast<pid_t>(display.processId()), SIGTERM);
        QVERIFY(display.waitForFinished(15000));
        QVERIFY2(ports.isEmpty(), qPrintable(QStringLiteral("listens on %1 ports").arg(ports.size())));
        QVERIFY(!log.contains(QStringLiteral("status endpoint: listening")));
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.right(2000)));
    }

    void cleanupTestCase()
    {
        if (m_prometheus.state() == QProcess::Running) {
            m_prometheus.terminate();
            m_prometheus.waitForFinished(15000);
        }
        if (m_display.state() == QProcess::Running) {
            ::kill(static_cast<pid_t>(m_display.processId()), SIGTERM);
            QVERIFY(m_display.waitForFinished(15000));
            QCOMPARE(m_display.exitStatus(), QProcess::NormalExit);
            QCOMPARE(m_display.exitCode(), 0);
        }
        if (m_server.state() == QProcess::Running) {
            ::kill(static_cast<pid_t>(m_server.processId()), SIGTERM);
            QVERIFY(m_server.waitForFinished(15000));
            QCOMPARE(m_server.exitCode(), 0);
        }
        if (m_xserver.state() == QProcess::Running) {
            m_xserver.terminate();
            m_xserver.waitForFinished(10000);
        }
        readConsole();
        QVERIFY2(!m_console.join(QLatin1Char('\n')).contains(QStringLiteral("Unhandled error")),
                 qPrintable(lastLines(m_console)));
    }
};

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    TestDemoServer demoServer;
    TestEndToEnd endToEnd;
    int failures = QTest::qExec(&demoServer, argc, argv);
    failures += QTest::qExec(&endToEnd, argc, argv);
    return failures;
}

#include "test_endtoend.moc"
