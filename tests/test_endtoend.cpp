// The built display against the built demo clinic server, both as separate processes under a real
// X server, watched only from the outside: the display's console, the server's acknowledgement log
// and request log, and a screenshot of the X screen. Before that, the demo server on its own: its
// options, its replies over HTTP, and its simulated queue driven by a chosen clock.
#include "../tools/demo-server/simulation.h"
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
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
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
        videoFile.write(QByteArray(400000, 'v'));
        videoFile.close();
        Started server = start({QStringLiteral("--video"), path});
        QVERIFY2(!server.baseUrl.isEmpty(), qPrintable(server.log));
        QTemporaryDir folder;
        MediaCacheOptions options;
        options.checkInterval = std::chrono::milliseconds(50);
        MediaCache cache(QUrl(server.baseUrl + QStringLiteral("/API/add.mp4")), folder.path(), options);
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
        m_server.start(kServerBinary, {QStringLiteral("--port"), QStringLiteral("0"),
                                       QStringLiteral("--queue"), kQueueFixture, QStringLiteral("--video"),
                                       video, QStringLiteral("--ack-log"), m_ackLogPath});
        QVERIFY2(m_server.waitForStarted(10000), qPrintable(m_server.errorString()));
        static const QRegularExpression listening(
            QStringLiteral(R"(listening on (http://127\.0\.0\.1:\d+))"));
        QTRY_VERIFY2_WITH_TIMEOUT(listening.match(m_serverLog).hasMatch(), qPrintable(m_serverLog), 10000);
        const QString baseUrl = listening.match(m_serverLog).captured(1);

        // The display finds its server through config.ini in the config folder; it reads no options.
        QDir(m_dir.path()).mkpath(QStringLiteral("queue-display"));
        QFile ini(m_dir.filePath(QStringLiteral("queue-display/config.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(("serverBaseUrl=" + baseUrl + "\nspeechEngine=espeak\nvideoCheckSeconds=5\n").toUtf8());
        ini.close();

        QProcessEnvironment env = xEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path());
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
        // The copy in the display's cache folder, beside its validators, and nothing else there.
        QTRY_VERIFY2_WITH_TIMEOUT(m_displayLog.contains(QStringLiteral("video cache: new copy")),
                                  qPrintable(m_displayLog.right(2000)), kStartMs);
        QStringList files = QDir(m_cacheFolder).entryList(QDir::Files | QDir::Hidden);
        files.sort();
        QCOMPARE(files.size(), 2);
        QCOMPARE(files.at(1), QStringLiteral("advert.json"));
        QVERIFY2(QRegularExpression(QStringLiteral("^advert-\\d+\\.mp4$")).match(files.at(0)).hasMatch(),
                 qPrintable(files.join(' ')));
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

    void cleanupTestCase()
    {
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
