// The status endpoint on its own: what statusListen and statusToken are read as, and its server
// in this process, against clients on sockets of their own: it answers from the last facts while
// the UI thread is busy, and a new client takes the place of an idle one when all are taken. (The
// endpoint of the running display, with hostile clients and a real Prometheus, is in the end-to-end
// test.)
#include "controller/controller.h"
#include "shell/appwiring.h"
#include "status/statusendpoint.h"
#include "support/statusprobe.h"
#include "support/testutil.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

class TestStatusEndpoint : public QObject
{
    Q_OBJECT

    std::unique_ptr<AppWiring> m_wiring;

    std::unique_ptr<StatusEndpoint> start(const QByteArray &token, StatusServerOptions limits)
    {
        StatusEndpoint::Settings settings;
        settings.address = QHostAddress(QHostAddress::LocalHost);
        settings.tokenDigest = token.isEmpty() ? QByteArray() : StatusServer::tokenDigest(token);
        auto endpoint = std::make_unique<StatusEndpoint>(settings, m_wiring->context.get(), nullptr,
                                                         QDateTime::currentDateTime(), limits);
        QSignalSpy listening(endpoint.get(), &StatusEndpoint::listening);
        if (!listening.wait(10000))
            return nullptr;
        return endpoint;
    }

    // A request from a thread of its own while this (the UI) thread goes on handling events, as the
    // display's would.
    static RawAnswer fetch(quint16 port, const QByteArray &path, const QByteArray &token)
    {
        RawAnswer answer;
        std::atomic<bool> done{false};
        std::thread client([&] {
            answer = getWithToken(port, path, token);
            done = true;
        });
        QTest::qWaitFor([&] { return done.load(); }, 15000);
        client.join();
        return answer;
    }

private slots:
    void init()
    {
        // A server that nobody answers at: the facts are those of a display still loading.
        m_wiring = std::make_unique<AppWiring>(testConfig(QStringLiteral("http://127.0.0.1:9")),
                                               std::make_shared<RecordingPreferenceStore>(), nullptr);
    }
    void cleanup() { m_wiring.reset(); }

    void listenAndTokenAreRead_data()
    {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("on");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("digest");
        QTest::addColumn<QString>("problem");
        const QByteArray secret = "correct horse battery staple";
        const QByteArray digest = QCryptographicHash::hash(secret, QCryptographicHash::Sha256);
        const QString digestForm = QStringLiteral("sha256:") + QString::fromLatin1(digest.toHex());
        QTest::newRow("unset") << QString() << QString() << false << QString() << 0 << QByteArray()
                               << QString();
        QTest::newRow("a port alone")
            << "9464" << QString() << true << "127.0.0.1" << 9464 << QByteArray() << QString();
        QTest::newRow("loopback") << "127.0.0.1:9464" << QString() << true << "127.0.0.1" << 9464
                                  << QByteArray() << QString();
        QTest::newRow("localhost") << "localhost:0" << QString() << true << "127.0.0.1" << 0 << QByteArray()
                                   << QString();
        QTest::newRow("IPv6 loopback")
            << "[::1]:9464" << QString() << true << "::1" << 9464 << QByteArray() << QString();
        QTest::newRow("loopback with a token") << "127.0.0.1:9464" << QString::fromLatin1(secret) << true
                                               << "127.0.0.1" << 9464 << digest << QString();
        QTest::newRow("any address with a token") << "0.0.0.0:9464" << QString::fromLatin1(secret) << true
                                                  << "0.0.0.0" << 9464 << digest << QString();
        QTest::newRow("any address with the token's digest")
            << "0.0.0.0:9464" << digestForm << true << "0.0.0.0" << 9464 << digest << QString();
        QTest::newRow("the digest in capitals")
            << "0.0.0.0:9464"
            << digestForm.toUpper().replace(QStringLiteral("SHA256:"), QStringLiteral("sha256:")) << true
            << "0.0.0.0" << 9464 << digest << QString();
        QTest::newRow("any address without a token")
            << "0.0.0.0:9464" << QString() << false << QString() << 0 << QByteArray() << "set statusToken";
        QTest::newRow("a LAN address without a token") << "192.168.1.20:9464" << QString() << false
                                                       << QString() << 0 << QByteArray() << "set statusToken";
        QTest::newRow("a token of one character")
            << "0.0.0.0:9464" << QStringLiteral("~") << false << QString() << 0 << QByteArray()
            << "shorter than 16 characters";
        QTest::newRow("a token of 15 characters on loopback")
            << "127.0.0.1:9464" << QStringLiteral("0123456789abcde") << false << QString() << 0
            << QByteArray() << "shorter than 16 characters";
        QTest::newRow("a token of 16 characters")
            << "0.0.0.0:9464" << QStringLiteral("0123456789abcdef") << true << "0.0.0.0" << 9464
            << QCryptographicHash::hash("0123456789abcdef", QCryptographicHash::Sha256) << QString();
        QTest::newRow("a digest too short")
            << "127.0.0.1:9464"
            << "sha256:abcdef" << false << QString() << 0 << QByteArray() << "64 hex digits";
        QTest::newRow("a host name") << "display.local:9464" << QString() << false << QString() << 0
                                     << QByteArray() << "is not an IP address";
        QTest::newRow("IPv6 without brackets")
            << "::1:9464" << QString() << false << QString() << 0 << QByteArray() << "in brackets";
        QTest::newRow("no port") << "127.0.0.1:" << QString() << false << QString() << 0 << QByteArray()
                                 << "is not a port";
        QTest::newRow("port too large")
            << "127.0.0.1:70000" << QString() << false << QString() << 0 << QByteArray() << "is not a port";
    }

    void listenAndTokenAreRead()
    {
        QFETCH(QString, listen);
        QFETCH(QString, token);
        QFETCH(bool, on);
        QFETCH(QString, address);
        QFETCH(int, port);
        QFETCH(QByteArray, digest);
        QFETCH(QString, problem);
        QString why = QStringLiteral("left over");
        const std::optional<StatusEndpoint::Settings> settings = StatusEndpoint::parse(listen, token, &why);
        QCOMPARE(settings.has_value(), on);
        if (on) {
            QCOMPARE(settings->address, QHostAddress(address));
            QCOMPARE(int(settings->port), port);
            QCOMPARE(settings->tokenDigest, digest);
            QVERIFY(why.isEmpty());
        } else if (problem.isEmpty()) {
            QVERIFY(why.isEmpty());
        } else {
            QVERIFY2(why.contains(problem), qPrintable(why));
        }
        // A secret is never in the words of a refusal.
        if (!token.isEmpty() && !token.startsWith(QLatin1String("sha256:")))
            QVERIFY(!why.contains(token));
    }

    // The server never waits for the UI thread: with that thread busy for seconds, a request is
    // answered from the last facts, which say how old they are.
    void answersWhileTheUiThreadIsBusy()
    {
        StatusServerOptions limits;
        limits.snapshotMaxAgeMs = 0; // every request asks for new facts
        limits.snapshotWaitMs = 500;
        const std::unique_ptr<StatusEndpoint> endpoint = start({}, limits);
        QVERIFY(endpoint);
        const quint16 port = endpoint->port();
        // A first answer: the facts the UI thread gave.
        const RawAnswer first = fetch(port, "/status", {});
        QCOMPARE(first.status, 200);

        std::atomic<bool> busy{true};
        std::atomic<bool> answeredWhileBusy{false};
        std::atomic<bool> done{false};
        RawAnswer answer;
        std::thread client([&] {
            answer = getWithToken(port, "/status", {}, 10000);
            answeredWhileBusy = busy.load();
            done = true;
        });
        // The UI thread is busy (no event handled) until the client has its answer, 10 s at most.
        QElapsedTimer clock;
        clock.start();
        while (!done && clock.elapsed() < 10000)
            QThread::msleep(20);
        busy = false;
        client.join();
        QCOMPARE(answer.status, 200);
        QVERIFY(answeredWhileBusy);
        const QJsonObject s = QJsonDocument::fromJson(answer.body).object();
        QVERIFY2(s[QStringLiteral("snapshot")].toObject()[QStringLiteral("ageSeconds")].toDouble() >= 0.4,
                 answer.body.constData());
        QCOMPARE(s[QStringLiteral("server")].toString(), QStringLiteral("http://127.0.0.1:9"));
    }

    // Without a token, only a request for this machine is answered: a web page that points a name
    // of its own at 127.0.0.1 sends that name as its Host and is refused. With a token the name
    // does not matter (a page cannot send the token).
    void aRequestForAnotherHostIsRefusedWithoutAToken_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<int>("status");
        QTest::newRow("127.0.0.1 with port") << QByteArray("127.0.0.1:8080") << QByteArray() << 200;
        QTest::newRow("localhost") << QByteArray("LocalHost") << QByteArray() << 200;
        QTest::newRow("[::1]") << QByteArray("[::1]:80") << QByteArray() << 200;
        QTest::newRow("no Host line") << QByteArray() << QByteArray() << 400;
        QTest::newRow("no Host line, with a token") << QByteArray() << QByteArray("t0ken") << 400;
        QTest::newRow("two Host lines, the first foreign")
            << QByteArray("attacker.example\n127.0.0.1") << QByteArray() << 400;
        QTest::newRow("two Host lines, both this machine")
            << QByteArray("127.0.0.1\nlocalhost") << QByteArray() << 400;
        QTest::newRow("two Host lines, with a token")
            << QByteArray("display-3.clinic.lan\n127.0.0.1") << QByteArray("t0ken") << 400;
        QTest::newRow("a rebound name") << QByteArray("attacker.example:8080") << QByteArray() << 421;
        QTest::newRow("a public address") << QByteArray("203.0.113.5") << QByteArray() << 421;
        QTest::newRow("a name with a token")
            << QByteArray("display-3.clinic.lan") << QByteArray("t0ken") << 200;
    }
    void aRequestForAnotherHostIsRefusedWithoutAToken()
    {
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, token);
        QFETCH(int, status);
        const std::unique_ptr<StatusEndpoint> endpoint = start(token, {});
        QVERIFY(endpoint);
        QByteArray request = "GET /status HTTP/1.1\r\n";
        for (const QByteArray &line : host.split('\n')) // a line each; none for an empty one
            if (!line.isEmpty())
                request += "Host: " + line + "\r\n";
        if (!token.isEmpty())
            request += "Authorization: Bearer " + token + "\r\n";
        request += "\r\n";
        RawAnswer answer;
        std::atomic<bool> done{false};
        std::thread client([&] {
            answer = rawRequest(endpoint->port(), request);
            done = true;
        });
        QTest::qWaitFor([&] { return done.load(); }, 15000);
        client.join();
        QCOMPARE(answer.status, status);
        if (status == 200)
            QVERIFY(QJsonDocument::fromJson(answer.body).isObject());
        else
            QVERIFY2(!answer.body.contains("\"server\""), answer.body.constData());
    }

    // Wrong tokens from one address are answered late, each later than the one before, and one at a
    // time: a client that tries tokens gets a few answers a second at most. The right token is
    // answered as ever, and makes the next wrong one wait only the first delay again.
    void wrongTokensAreAnsweredAfterAGrowingDelay()
    {
        StatusServerOptions limits;
        limits.refusalFirstDelayMs = 200;
        limits.refusalMaxDelayMs = 1600;
        const QByteArray token = "0123456789abcdef0123";
        const std::unique_ptr<StatusEndpoint> endpoint = start(token, limits);
        QVERIFY(endpoint);
        const quint16 port = endpoint->port();
        constexpr int kTries = 6;
        std::vector<qint64> answeredMs(kTries, -1);
        std::vector<int> statuses(kTries, 0);
        std::atomic<int> done{0};
        QElapsedTimer clock;
        clock.start();
        std::vector<std::thread> tries;
        for (int i = 0; i < kTries; ++i)
            tries.emplace_back([&, i] {
                statuses[size_t(i)] =
                    getWithToken(port, "/status", "guess-" + QByteArray::number(i), 20000).status;
                answeredMs[size_t(i)] = clock.elapsed();
                ++done;
            });
        QVERIFY(QTest::qWaitFor([&] { return done.load() == kTries; }, 30000));
        for (std::thread &t : tries)
            t.join();
        std::sort(answeredMs.begin(), answeredMs.end());
        // 200, 400, 800, 1600, 1600, 1600 ms apart: no earlier than their sum so far.
        qint64 due = 0;
        for (int i = 0; i < kTries; ++i) {
            QCOMPARE(statuses[size_t(i)], 401);
            due += std::min<qint64>(200 << i, 1600);
            QVERIFY2(answeredMs[size_t(i)] >= due - 20,
                     qPrintable(QStringLiteral("answer %1 after %2 ms, due at %3")
                                    .arg(i)
                                    .arg(answeredMs[size_t(i)])
                                    .arg(due)));
        }
        QCOMPARE(fetch(port, "/status", token).status, 200);
        clock.restart();
        QCOMPARE(fetch(port, "/status", "guess-again").status, 401);
        QVERIFY(clock.elapsed() >= 180);
    }

    // Clients that connect and send nothing, and connect again as soon as they are let go, many more
    // than there are places: every real request is answered all the same.
    void idleClientsGiveWayToRealOnes()
    {
        StatusServerOptions limits;
        limits.headTimeoutMs = 300; // the idle ones are let go often, and come again at once
        const QByteArray token = "0123456789abcdef0123";
        const std::unique_ptr<StatusEndpoint> endpoint = start(token, limits);
        QVERIFY(endpoint);
        const quint16 port = endpoint->port();
        std::atomic<bool> stop{false};
        std::atomic<int> reconnects{0};
        std::thread idle([&] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const auto connectOne = [&] {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
                return fd;
            };
            std::vector<pollfd> fds(64);
            for (pollfd &p : fds)
                p = pollfd{connectOne(), POLLIN, 0};
            while (!stop) {
                if (::poll(fds.data(), fds.size(), 50) <= 0)
                    continue;
                for (pollfd &p : fds) {
                    if (!p.revents)
                        continue;
                    char buffer[4096];
                    if (::read(p.fd, buffer, sizeof buffer) > 0 && !(p.revents & (POLLHUP | POLLERR)))
                        continue; // an answer (408) before the close
                    ::close(p.fd);
                    p.fd = connectOne();
                    p.revents = 0;
                    ++reconnects;
                }
            }
            for (pollfd &p : fds)
                ::close(p.fd);
        });
        QTest::qWait(500);
        // Real requests one after another while the idle clients have been let go and come back a
        // few times over (40 requests at least, for 60 s at most).
        int answered = 0;
        int requests = 0;
        QElapsedTimer clock;
        clock.start();
        for (; requests < 40 || (reconnects.load() < 3 * 64 && clock.elapsed() < 60000); ++requests)
            answered += fetch(port, "/metrics", token).status == 200 ? 1 : 0;
        stop = true;
        idle.join();
        qInfo("%d of %d answered; the idle clients connected again %d times", answered, requests,
              reconnects.load());
        QVERIFY(reconnects.load() > 64);
        QCOMPARE(answered, requests);
    }

    // All places taken by clients that send nothing: the next client takes the place of the one
    // that has waited longest, and is answered.
    void aNewClientTakesThePlaceOfAnIdleOne()
    {
        StatusServerOptions limits;
        limits.maxConnections = 4;
        const std::unique_ptr<StatusEndpoint> endpoint = start("t0ken", limits);
        QVERIFY(endpoint);
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 4; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QStringLiteral("127.0.0.1"), endpoint->port());
            QVERIFY(idle.back()->waitForConnected(10000));
        }
        const RawAnswer answer = fetch(endpoint->port(), "/metrics", "t0ken");
        QCOMPARE(answer.status, 200);
        QVERIFY(metricValue(answer.body, QStringLiteral("queue_display_status_connections_refused_total"))
                    .value_or(0) >= 1);
        // The first of them was let go.
        QTRY_COMPARE_WITH_TIMEOUT(idle.front()->state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(idle.back()->state(), QAbstractSocket::ConnectedState);
    }
};

QTEST_GUILESS_MAIN(TestStatusEndpoint)
#include "test_statusendpoint.moc"
