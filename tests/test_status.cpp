// What the display says when its server is wrong: the facts and words of each failure on the wire,
// the load health the model keeps of them, and the status line they give on the screen.
#include "controller/wire.h"
#include "net/loadhealth.h"
#include "screen/statusline.h"
#include "support/appharness.h"
#include "support/fakespeechengine.h"
#include "support/manualclock.h"
#include "support/rawserver.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using Kind = wire::FailureFacts::Kind;

namespace {

// An array with one object whose values are all strings, numbers included. healthFollowsTheLoads()
// shows that the bare object, without the array around it, counts as a bad reply.
const char *kSettings = R"([{"token_row":"5","show_token":"1","font_size":"28","speech_rate":"0.5",)"
                        R"("adv_volume":"0.8","BranchName":"Main Street"}])";
const char *kQueue =
    R"([{"queue_token":"A1","cab_id":"r1","queue_id":"12","msg":"Token A1","voice_status":"0"}])";
// The failure words quote its first 24 characters, up to "Not Foun", and then three dots. Changing
// this text changes the words expected for the rows that are not JSON.
const QByteArray kHtml = "<html><body><h1>Not Found</h1></body></html>";

// Both members stay empty when the request succeeds. A failure that carries no facts leaves only
// the text, which the test then prints as its message.
struct Outcome
{
    std::optional<wire::FailureFacts> facts;
    std::string text;
};

// Copies what it needs out of the exception, which is gone once the handler ends. Only
// wire::Failure is caught here, so another exception leaves the task and is not mistaken for an
// expected outcome. The client and the outcome must outlive the task.
QCoro::Task<> postOnce(http::HttpClient *client, QUrl url, http::Limits limits, Outcome *out)
{
    wire::Fields fields;
    fields.emplace_back(QStringLiteral("branch_id"), QStringLiteral("1"));
    try {
        co_await wire::post(client, url, fields, limits);
    } catch (const wire::Failure &failure) {
        out->text = failure.what();
        if (failure.facts())
            out->facts = *failure.facts();
    }
}

// An https server with a certificate of its own (openssl s_server), which no CA vouches for.
class SelfSignedServer
{
public:
    SelfSignedServer()
    {
        // Makes a key and a certificate in the temporary directory and waits for openssl to
        // finish. If openssl is missing or fails, m_port stays 0, ready() returns false and the
        // test is skipped instead of failing.
        if (QProcess::execute(QStringLiteral("openssl"),
                              {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                               QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                               QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                               QStringLiteral("-keyout"), m_dir.filePath(QStringLiteral("key.pem")),
                               QStringLiteral("-out"), m_dir.filePath(QStringLiteral("cert.pem"))}) != 0)
            return;
        // Listening on port 0 lets the system choose a free port. The probe must be closed before
        // openssl starts, or openssl could not take the same port.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
        probe.close();
        // What openssl writes to its error channel goes to the test's own output, where it can
        // explain a server that did not start.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("openssl"),
                        {QStringLiteral("s_server"), QStringLiteral("-quiet"), QStringLiteral("-accept"),
                         QStringLiteral("127.0.0.1:%1").arg(m_port), QStringLiteral("-cert"),
                         m_dir.filePath(QStringLiteral("cert.pem")), QStringLiteral("-key"),
                         m_dir.filePath(QStringLiteral("key.pem"))});
    }
    ~SelfSignedServer()
    {
        // s_server runs until it is stopped. Waiting after the kill makes sure that the process
        // has ended before its QProcess is destroyed.
        m_process.kill();
        m_process.waitForFinished();
    }
    // Waits until it accepts connections.
    bool ready()
    {
        // The port is 0 when no certificate could be made, and then there is no process to wait
        // for.
        if (m_port == 0 || !m_process.waitForStarted())
            return false;
        QElapsedTimer waited;
        waited.start();
        // A started process need not be listening yet, so a connection is tried again and again
        // for up to about ten seconds. Each trial socket is closed as it goes out of scope.
        while (waited.elapsed() < 10000) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(200))
                return true;
            QTest::qWait(50);
        }
        return false;
    }
    QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }

private:
    // Declared before the process, so it is destroyed after it: the key and the certificate are
    // still on disk for as long as the server can run.
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// The first visible item of the window with this objectName.
QQuickItem *shownItem(AppHarness &app, const QString &name)
{
    QQuickItem *item = app.item(name);
    // isVisible() is also false when a parent item is hidden, so an item inside a hidden panel
    // counts as not shown.
    return item && item->isVisible() ? item : nullptr;
}

// An item that is missing or hidden gives an empty string, so comparing the result with a line of
// text checks at the same time that the line can be seen.
QString shownText(AppHarness &app, const QString &name)
{
    QQuickItem *item = shownItem(app, name);
    return item ? item->property("text").toString() : QString();
}

} // namespace

class TestStatus : public QObject
{
    Q_OBJECT
private slots:
    // Each wrong server gives its own kind and words, with the address and, where a reply came, its
    // HTTP status.
    void failureWordsOfWrongServers_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("words"); // %1: the server's port
        // 0 stands for a failure without an HTTP reply. With "not JSON" and "bad UTF-8" it is 200:
        // the server answered with success, and only the body is wrong.
        QTest::addColumn<int>("status");
        QTest::newRow("refused") << "refused" << int(Kind::Refused) << "connection refused" << 0;
        QTest::newRow("name not found") << "no such name" << int(Kind::NameNotFound) << "name not found" << 0;
        QTest::newRow("404 HTML page") << "404" << int(Kind::HttpStatus) << "HTTP 404 Not Found" << 404;
        QTest::newRow("500 with a reason of its own")
            << "500" << int(Kind::HttpStatus) << "HTTP 500 Database Down" << 500;
        QTest::newRow("301 to https")
            << "301" << int(Kind::Redirect)
            << "redirect to https://127.0.0.1:{port}/API/initialize.php not followed" << 301;
        QTest::newRow("not JSON") << "html" << int(Kind::NotJson)
                                  << "not JSON: begins with <html><body><h1>Not Foun..." << 200;
        QTest::newRow("empty reply") << "empty" << int(Kind::NotJson) << "not JSON: empty" << 200;
        QTest::newRow("bad UTF-8") << "utf8" << int(Kind::Charset)
                                   << "not valid UTF-8 although its charset is utf-8" << 200;
        QTest::newRow("slow") << "slow" << int(Kind::Silent) << "no answer within 1 s" << 0;
        QTest::newRow("closed without a reply")
            << "close" << int(Kind::Closed) << "connection closed without a reply" << 0;
        QTest::newRow("not HTTP") << "garbage" << int(Kind::NotHttp) << "not an HTTP server" << 0;
        QTest::newRow("https against http")
            << "https to http" << int(Kind::Tls)
            << "TLS handshake failed (an http server at an https address?)" << 0;
        QTest::newRow("self-signed certificate")
            << "self-signed" << int(Kind::Certificate) << "certificate not trusted" << 0;
        QTest::newRow("serverBaseUrl with no host")
            << "no host" << int(Kind::Address)
            << "serverBaseUrl \"http://\" is not an http address with a host" << 0;
    }
    // Builds the server that the row names, sends one request to it and compares the facts of the
    // failure. Rows that need broken or missing HTTP use the raw server, the others the ordinary
    // one.
    void failureWordsOfWrongServers()
    {
        QFETCH(QString, server);
        QFETCH(int, kind);
        QFETCH(QString, words);
        QFETCH(int, status);

        TestHttpServer http;
        RawHttpServer raw;
        std::unique_ptr<SelfSignedServer> tls;
        QString base = http.baseUrl();
        TestHttpServer::Reply reply;
        if (server == u"refused") {
            base = unusedLocalBaseUrl();
        } else if (server == u"no such name") {
            base = QStringLiteral("http://no-such-clinic.invalid");
        } else if (server == u"404" || server == u"500" || server == u"html" || server == u"empty" ||
                   server == u"utf8" || server == u"301") {
            // The rows for HTML, an empty body and bad UTF-8 answer with 200, so it has to be the
            // body that makes them fail.
            reply.status = server == u"404" ? 404 : server == u"500" ? 500 : server == u"301" ? 301 : 200;
            reply.contentType = server == u"utf8" ? "application/json; charset=utf-8" : "text/html";
            // The byte C3 opens a two-byte character in UTF-8, but 28, an opening parenthesis,
            // cannot be its second byte. The text is therefore not valid although the header
            // promises UTF-8.
            reply.body = server == u"empty" || server == u"301" ? std::string()
                         : server == u"utf8"                    ? std::string("[\"\xC3\x28\"]")
                                                                : kHtml.toStdString();
            if (server == u"301")
                reply.headers.push_back({"Location", QStringLiteral("https://127.0.0.1:%1/API/initialize.php")
                                                         .arg(http.port())
                                                         .toStdString()});
            http.setReply("/API/initialize.php", reply);
        } else if (server == u"slow" || server == u"close" || server == u"garbage") {
            raw.setScript("/API/initialize.php",
                          server == u"slow" ? RawHttpServer::Script{RawHttpServer::hold()}
                          : server == u"close"
                              ? RawHttpServer::Script{RawHttpServer::close()}
                              : RawHttpServer::Script{RawHttpServer::send("SSH-2.0-OpenSSH\r\n\r\n"),
                                                      RawHttpServer::close()});
            base = raw.baseUrl();
        } else if (server == u"https to http") {
            // The reply is good, so the https address is the only thing wrong: the client begins a
            // TLS handshake with a server that speaks plain HTTP.
            http.setJson("/API/initialize.php", kSettings);
            base = QStringLiteral("https://127.0.0.1:%1").arg(http.port());
        } else if (server == u"self-signed") {
            tls = std::make_unique<SelfSignedServer>();
            if (!tls->ready())
                QSKIP("openssl could not start an https server here");
            base = tls->baseUrl();
        } else if (server == u"no host") {
            base = QStringLiteral("http://");
        }
        // This row has also passed through the branch above, which gave the ordinary server a
        // reply with 500. Setting the base here again sends the request to the raw server instead.
        if (server == u"500") {
            // A reason phrase of the server's own is shown as the server sent it.
            raw.setScript("/API/initialize.php",
                          {RawHttpServer::send("HTTP/1.1 500 Database Down\r\nContent-Type: text/html\r\n"
                                               "Content-Length: 5\r\n\r\noops!"),
                           RawHttpServer::close()});
            base = raw.baseUrl();
        }

        http::HttpClient client;
        http::Limits limits;
        // Much shorter than the deadline, so the slow row fails for silence and its words name 1 s
        // and not 20.
        limits.inactivitySeconds = 1;
        limits.deadlineSeconds = 20;
        Outcome out;
        // The "no host" row already fails in wire::endpoint(), outside the coroutine and before a
        // request is sent. The handler fills the same outcome as postOnce(), so the checks below
        // hold for both ways.
        try {
            const QUrl url = wire::endpoint(base, "/API/initialize.php");
            QVERIFY(!runTask(postOnce(&client, url, limits, &out), 20000));
        } catch (const wire::Failure &failure) { // an address that cannot be formed
            out.text = failure.what();
            if (failure.facts())
                out.facts = *failure.facts();
        }
        raw.release();
        QVERIFY2(out.facts, out.text.c_str());
        const wire::FailureFacts &facts = *out.facts;
        qInfo("%s: %s", qPrintable(server), facts.words.c_str());
        QCOMPARE(int(facts.kind), kind);
        // The placeholder in the table is {port}. It is filled in here because the port is known
        // only once the server runs, and it is the ordinary server's port, which the 301 row uses.
        QCOMPARE(QString::fromStdString(facts.words),
                 QString(words).replace(QStringLiteral("{port}"), QString::number(http.port())));
        QCOMPARE(int(facts.status), status);
        QCOMPARE(QString::fromStdString(facts.url), base + QStringLiteral("/API/initialize.php"));
        // The console line of a reply that is not a success names the address and the status.
        if (status >= 300)
            QVERIFY2(
                QString::fromStdString(out.text).startsWith(
                    QStringLiteral("the reply of %1/API/initialize.php is HTTP %2").arg(base).arg(status)),
                out.text.c_str());
    }

    // The health of one kind of load: failing from the start of the first failed load until a load
    // succeeds, each failure one diagnostic-log line with the words, the address and the status,
    // and the recovery one more.
    void healthFollowsTheLoads()
    {
        TestHttpServer server;
        TestHttpServer::Reply notFound;
        notFound.status = 404;
        notFound.contentType = "text/html";
        notFound.body = kHtml.toStdString();
        server.setReply("/API/initialize.php", notFound);
        // Time moves only through advance(), so the moments checked below are exact: the first
        // load runs at 14:02:31, the second at 14:02:38 and the successful one at 14:02:45.
        ManualClock clock(QDateTime(QDate(2024, 6, 3), QTime(14, 2, 31)));
        LoadHealth health(&clock);
        http::HttpClient client;
        Controller model(ServerLink{testConfig(server.baseUrl()), &client, nullptr, &health});
        QSignalSpy changed(&health, &LoadHealth::changed);
        // A reference, not a copy: the checks after each later load read the current state through
        // it.
        const LoadHealth::State &settings = health.state(LoadHealth::Load::Settings);
        const QString address = server.baseUrl() + QStringLiteral("/API/initialize.php");

        DiagnosticLogCapture log;
        QVERIFY(!runTask(model.getSettings()));
        const QDateTime firstStart = clock.now();
        clock.advance(7);
        QVERIFY(!runTask(model.getSettings()));
        QVERIFY(settings.failing());
        // The second failure moves lastFailure to 14:02:38 but leaves failingSince at 14:02:31,
        // because the time without settings began with the first.
        QCOMPARE(settings.failingSince, firstStart);
        QCOMPARE(settings.lastFailure, clock.now());
        QCOMPARE(settings.failuresInRow, 2);
        QCOMPARE(settings.lastFailureFacts.status, 404L);
        QCOMPARE(settings.words(), QStringLiteral("HTTP 404 Not Found"));
        QVERIFY(!settings.lastSuccess.isValid());
        QCOMPARE(changed.count(), 2);
        const QString line =
            QStringLiteral("settings load failed: HTTP 404 Not Found - %1 (HTTP 404)").arg(address);
        // Both lines are the same, word for word. A failure that repeats is still logged each
        // time.
        QCOMPARE(log.lines().filter(QStringLiteral("load failed")), (QStringList{line, line}));
        QVERIFY(!health.state(LoadHealth::Load::Queue).failing());

        // JSON of the wrong shape with a success status: the words say what is wrong with it.
        server.setJson("/API/initialize.php", R"({"token_row":"5"})");
        QVERIFY(!runTask(model.getSettings()));
        QCOMPARE(int(settings.lastFailureFacts.kind), int(Kind::BadReply));
        QCOMPARE(settings.words(), QStringLiteral("the reply is not a JSON array"));
        // Another kind of failure does not start a new period. Only a success ends it, so the time
        // shown is the time since the display last had what it needs.
        QCOMPARE(settings.failingSince, firstStart);

        server.setJson("/API/initialize.php", kSettings);
        clock.advance(7);
        QVERIFY(!runTask(model.getSettings()));
        QVERIFY(!settings.failing());
        QCOMPARE(settings.lastSuccess, clock.now());
        // The count in a row goes back to 0 with the success, while the total keeps all three
        // failures: two with 404 and one with the wrong shape.
        QCOMPARE(settings.failuresInRow, 0);
        QCOMPARE(settings.failures, qint64(3));
        QCOMPARE(settings.successes, qint64(1));
        QCOMPARE(log.linesContaining(QStringLiteral("answers again")).size(), 1);
        QVERIFY(log.linesContaining(QStringLiteral("answers again")).first().contains(address));

        // The queue and the acknowledgement are told apart.
        server.setReply("/API/update_list.php", notFound);
        QVERIFY(!runTask(model.updateList(QStringLiteral("12"))));
        QVERIFY(health.state(LoadHealth::Load::Acknowledgement).failing());
        // The queue has not been loaded at all in this test, so a failed acknowledgement alone
        // must not mark it as failing.
        QVERIFY(!health.state(LoadHealth::Load::Queue).failing());
        QVERIFY(!settings.failing());
    }

    // The status line on the screen, read from the scene: absent before statusAfterSeconds, then
    // the address, the words and since when, under the token list's animation; gone after a
    // success. The queue failing alone shows it below the video.
    void statusLineOnTheScreen_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("words"); // {port}: the server's port, {file}: the address's file
        QTest::newRow("refused") << "refused"
                                 << "connection refused";
        QTest::newRow("404 HTML page") << "404"
                                       << "HTTP 404 Not Found";
        // Settings and queue are redirected to different addresses, so {file} is filled in
        // separately for each of the two lines.
        QTest::newRow("301 to https") << "301"
                                      << "redirect to https://127.0.0.1:{port}/API/{file} not followed";
        QTest::newRow("not JSON") << "html"
                                  << "not JSON: begins with <html><body><h1>Not Foun...";
        QTest::newRow("slow") << "slow"
                              << "no answer within 1 s";
        // The settings load succeeds here and only the queue answers 404, which is the case where
        // the line stands below the video.
        QTest::newRow("queue only") << "queue only"
                                    << "HTTP 404 Not Found";
    }
    void statusLineOnTheScreen()
    {
        QFETCH(QString, server);
        QFETCH(QString, words);
        TestHttpServer http;
        RawHttpServer raw;
        const bool useRaw = server == u"slow";
        // Taken while the server still runs. The "refused" row stops it later and starts it again,
        // and the display keeps the address it was given here.
        const QString base = useRaw ? raw.baseUrl() : http.baseUrl();
        const int port = useRaw ? raw.port() : http.port();
        // Gives the path the row's failure on both servers. Only one of them is behind the base
        // address, so the script set on the other does no harm and the callers need no case of
        // their own.
        const auto fail = [&](const char *path) {
            TestHttpServer::Reply reply;
            reply.contentType = "text/html";
            reply.body = kHtml.toStdString();
            if (server == u"404" || server == u"queue only")
                reply.status = 404;
            if (server == u"301") {
                reply.status = 301;
                reply.body.clear();
                reply.headers.push_back({"Location", QStringLiteral("https://127.0.0.1:%1%2")
                                                         .arg(port)
                                                         .arg(QLatin1String(path))
                                                         .toStdString()});
            }
            http.setReply(path, reply);
            raw.setScript(path, {RawHttpServer::hold()});
        };
        if (server == u"queue only")
            http.setJson("/API/initialize.php", kSettings);
        else
            fail("/API/initialize.php");
        fail("/API/queue_list.php");
        // Stopped only after its address has been read, so connections are refused on a port that
        // is known and can be brought back.
        if (server == u"refused")
            http.stop();

        DisplayConfig config = testConfig(base);
        // Keeps the "slow" row short and gives the 1 s in its words.
        config.requestTimeoutSeconds = 1;
        ManualClock clock(QDateTime(QDate(2024, 6, 3), QTime(14, 2, 31)));
        FakeEngineSource speech;
        AppHarness app(config, speech.maker(), 300ms, &clock);
        QVERIFY(app.load(1280, 720));
        const LoadHealth &health = app.health;
        // Two failures show that the display has tried again by itself. The clock has stood still
        // meanwhile, so the period still begins at 14:02:31.
        QTRY_VERIFY_WITH_TIMEOUT(health.state(LoadHealth::Load::Queue).failures >= 2, 20000);
        if (server != u"queue only")
            QTRY_VERIFY_WITH_TIMEOUT(health.state(LoadHealth::Load::Settings).failures >= 2, 20000);
        const QString since = QStringLiteral("since 14:02:31");

        // Before the set time nothing is said: the loading state shows as it always has.
        auto *model = app.window()->findChild<StatusLineModel *>(QStringLiteral("statusLineModel"));
        QVERIFY(model);
        QVERIFY(model->text().isEmpty());
        QVERIFY(!shownItem(app, QStringLiteral("statusLine")));
        QVERIFY(!shownItem(app, QStringLiteral("statusLineBelowVideo")));

        // At 29 s there is still no text, and at 31 s the line has to be there. The configured
        // delay must therefore lie between these two for the test to hold.
        clock.advance(29);
        QCOMPARE(model->text(), QString());
        clock.advance(2);
        const auto wordsFor = [&](const char *file) {
            return QString(words)
                .replace(QStringLiteral("{port}"), QString::number(port))
                .replace(QStringLiteral("{file}"), QLatin1String(file));
        };
        // For the 404 row this gives "Settings:", the address, "HTTP 404 Not Found" and "since
        // 14:02:31".
        const QString settingsLine = QStringLiteral("Settings: %1/API/initialize.php - %2, %3")
                                         .arg(base, wordsFor("initialize.php"), since);
        const QString queueLine = QStringLiteral("Queue: %1/API/queue_list.php - %2, %3")
                                      .arg(base, wordsFor("queue_list.php"), since);
        if (server == u"queue only") {
            QTRY_COMPARE(shownText(app, QStringLiteral("statusLineBelowVideo")), queueLine);
            QVERIFY(!shownItem(app, QStringLiteral("statusLine")));
        } else {
            // When both loads fail there is one text with two lines, the settings first and the
            // queue below it.
            QTRY_COMPARE(shownText(app, QStringLiteral("statusLine")), settingsLine + u'\n' + queueLine);
            QVERIFY(!shownItem(app, QStringLiteral("statusLineBelowVideo")));
            // Under the animation, inside the left panel.
            QQuickItem *line = shownItem(app, QStringLiteral("statusLine"));
            QQuickItem *spinner = app.item(QStringLiteral("tokenListSpinner"));
            QVERIFY(spinner);
            // Both boxes are mapped to the scene because the items may have different parents, and
            // their own coordinates could not be compared.
            const QRectF lineBox = line->mapRectToScene(line->boundingRect());
            const QRectF spinnerBox = spinner->mapRectToScene(spinner->boundingRect());
            QVERIFY(lineBox.top() >= spinnerBox.bottom());
            // The left panel takes 35 percent of the window's width: 448 of 1280 pixels.
            QVERIFY(lineBox.right() <= 0.35 * 1280);
            qInfo("%s", qPrintable(shownText(app, QStringLiteral("statusLine"))));
        }

        // The server put right: the next loads succeed and the line goes.
        http.setJson("/API/initialize.php", kSettings);
        http.setJson("/API/queue_list.php", kQueue);
        raw.setScript("/API/initialize.php", RawHttpServer::reply(200, "application/json", kSettings));
        raw.setScript("/API/queue_list.php", RawHttpServer::reply(200, "application/json", kQueue));
        // The good replies are set before the held requests are let go, so the next load finds
        // them.
        raw.release();
        if (server == u"refused")
            QVERIFY(http.start());
        // The clock is not moved here. The display has to load again on its own, without simulated
        // time passing.
        QTRY_VERIFY_WITH_TIMEOUT(!health.state(LoadHealth::Load::Queue).failing() &&
                                     !health.state(LoadHealth::Load::Settings).failing(),
                                 20000);
        // The text must go because the loads succeeded, with no further delay on the clock such as
        // there was before it appeared.
        QTRY_COMPARE(model->text(), QString());
        QVERIFY(!shownItem(app, QStringLiteral("statusLine")));
        QVERIFY(!shownItem(app, QStringLiteral("statusLineBelowVideo")));
    }

    // A failure that started on another day names the day as well.
    void sinceAnotherDay()
    {
        // lineFor() needs neither a server nor a window, so the state is filled in by hand with
        // just the values that the line shows.
        LoadHealth::State state;
        state.failingSince = QDateTime(QDate(2024, 6, 2), QTime(18, 45, 10));
        state.lastFailureFacts.url = "http://10.0.0.5/API/queue_list.php";
        state.lastFailureFacts.words = "connection refused";
        // The failure began at 18:45:10 on 2 June and the line is made at 08:00 on 3 June, less
        // than a day later. A change of date is enough to name the day, and the seconds are then
        // left out.
        QCOMPARE(
            StatusLineModel::lineFor(LoadHealth::Load::Queue, state,
                                     QDateTime(QDate(2024, 6, 3), QTime(8, 0))),
            QStringLiteral(
                "Queue: http://10.0.0.5/API/queue_list.php - connection refused, since Sun 2 Jun 18:45"));
    }
};

QTEST_MAIN(TestStatus)
#include "test_status.moc"
