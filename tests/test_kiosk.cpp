// The display as a kiosk: its window fills the chosen screen of an X session without a window
// manager, and it tells systemd that it is ready after its first frame and alive every watchdog
// interval, from the UI thread. The window is checked on the built display, started under an X
// server of this test's own (two screens, no window manager); the notifications both there and on
// the notifier in this process, with a datagram socket of the test standing in for systemd's.
#include "platform/servicenotify.h"
#include "shell/myapp.h"
#include "support/statusprobe.h"
#include "support/testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString kDisplayBinary = QStringLiteral(QD_BINARY_DIR "/src/queue-display");

// A datagram socket, as systemd's notification socket is: bound to a path or an abstract name
// ("@..."), it collects each message that arrives, in order.
class NotifySocket
{
public:
    explicit NotifySocket(const QString &address) : m_address(address)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un socketAddress{};
        socketAddress.sun_family = AF_UNIX;
        const QByteArray name = address.toLocal8Bit();
        socklen_t length;
        if (name.startsWith('@')) {
            std::memcpy(socketAddress.sun_path + 1, name.constData() + 1, size_t(name.size() - 1));
            length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()));
        } else {
            std::memcpy(socketAddress.sun_path, name.constData(), size_t(name.size()));
            length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()) + 1);
        }
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&socketAddress), length) == 0;
        if (m_bound) {
            m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
            QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readNow(); });
        }
    }
    ~NotifySocket()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_address.startsWith(u'@'))
            QFile::remove(m_address);
    }
    bool isBound() const { return m_bound; }
    QString address() const { return m_address; }

    // Reads what has arrived, without the event loop; returns how many messages that was.
    int readNow()
    {
        int count = 0;
        char buffer[4096];
        for (;;) {
            const ssize_t size = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (size < 0)
                break;
            messages << QByteArray(buffer, size);
            ++count;
        }
        return count;
    }
    int count(const QByteArray &message) const { return int(messages.count(message)); }

    QList<QByteArray> messages;

private:
    QString m_address;
    int m_fd = -1;
    bool m_bound = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

QString abstractName()
{
    static int serial = 0;
    return QStringLiteral("@queue-display-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++serial);
}

// A window with something to draw.
std::unique_ptr<QQuickWindow> makeWindow()
{
    auto window = std::make_unique<QQuickWindow>();
    window->setColor(Qt::darkGray);
    window->resize(320, 200);
    return window;
}

} // namespace

class TestKiosk : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_xserver;       // two screens, 1920x1080 and 1280x1024, and no window manager
    QString m_xdisplay;       // ":N"
    QProcess m_singleXServer; // one screen of 1920x1080, as a kiosk PC has, whose mode RandR changes
    QString m_singleDisplay;  // ":N"

    QProcessEnvironment xEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_xdisplay);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("NOTIFY_SOCKET"));
        env.remove(QStringLiteral("WATCHDOG_USEC"));
        env.remove(QStringLiteral("WATCHDOG_PID"));
        return env;
    }

    // The environment of a display on the one-screen X server.
    QProcessEnvironment singleScreenEnvironment() const
    {
        QProcessEnvironment env = xEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_singleDisplay);
        return env;
    }
    QRect findSingleScreenWindow() const
    {
        return findDisplayWindow(m_singleDisplay, singleScreenEnvironment());
    }

    // Starts Xvfb with the given arguments; its display name (":N"), empty when it did not start.
    QString startXvfb(QProcess &server, const QStringList &arguments)
    {
        // Xvfb names the display it took on the descriptor given to -displayfd (here its output).
        server.setProcessEnvironment(xEnvironment());
        server.start(QStringLiteral("Xvfb"),
                     QStringList{QStringLiteral("-displayfd"), QStringLiteral("1")} + arguments);
        if (!server.waitForStarted(10000))
            return {};
        QElapsedTimer clock;
        clock.start();
        while (!server.canReadLine() && server.state() == QProcess::Running && clock.elapsed() < 20000)
            server.waitForReadyRead(100);
        const QByteArray number = server.readLine().trimmed();
        return number.isEmpty() ? QString() : QStringLiteral(":") + QString::fromLatin1(number);
    }

    // The display's window on X screen number screen, in root coordinates.
    QRect findWindow(int screen) const
    {
        return findDisplayWindow(m_xdisplay + QStringLiteral(".%1").arg(screen), xEnvironment());
    }

    // Waits up to 60 s for the display's window on screen (a display that ends stops the wait; a
    // loaded machine may take long for the first start). When none comes, why says what became of
    // the display and what it wrote.
    QRect waitForWindow(QProcess &display, int screen, QString *why) const
    {
        QElapsedTimer clock;
        clock.start();
        QRect window;
        while (!(window = findWindow(screen)).isValid() && display.state() == QProcess::Running &&
               clock.elapsed() < 60000)
            QTest::qWait(100);
        if (!window.isValid()) {
            const QString state = display.state() == QProcess::Running
                                      ? QStringLiteral("is still running")
                                      : QStringLiteral("ended with %1").arg(display.exitCode());
            *why = QStringLiteral("no window on screen %1 after %2 ms; the display %3; it wrote:\n%4")
                       .arg(screen)
                       .arg(clock.elapsed())
                       .arg(state, QString::fromUtf8(display.readAllStandardError()));
        }
        return window;
    }

    QRect waitForSingleScreenWindow(QProcess &display, QString *why) const
    {
        QElapsedTimer clock;
        clock.start();
        while (!findSingleScreenWindow().isValid() && display.state() == QProcess::Running &&
               clock.elapsed() < 60000)
            QTest::qWait(100);
        const QRect window = findSingleScreenWindow();
        if (!window.isValid())
            *why = QString::fromUtf8(display.readAllStandardError());
        return window;
    }

    // Starts the built display with config.ini holding settings, in the environment env.
    void startDisplay(QProcess &display, const QByteArray &settings, const QProcessEnvironment &env,
                      const QString &name)
    {
        const QString home = m_dir.filePath(name);
        QDir(home).mkpath(QStringLiteral("queue-display"));
        QFile ini(QDir(home).filePath(QStringLiteral("queue-display/config.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // Nothing answers on port 9: the loads fail and the window is shown all the same.
        ini.write("serverBaseUrl=http://127.0.0.1:9\nspeechEngine=espeak\n" + settings);
        ini.close();
        QProcessEnvironment withConfig = env;
        withConfig.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
        display.setProcessEnvironment(withConfig);
        display.setProcessChannelMode(QProcess::SeparateChannels);
        display.start(kDisplayBinary, {});
        QVERIFY2(display.waitForStarted(10000), qPrintable(display.errorString()));
    }

    // xrandr on the one-screen X server; its exit code.
    int xrandr(const QStringList &arguments) const
    {
        QProcess run;
        run.setProcessEnvironment(singleScreenEnvironment());
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QStringLiteral("xrandr"), arguments);
        if (!run.waitForFinished(10000))
            return -1;
        const QByteArray said = run.readAll();
        if (run.exitCode() != 0)
            qWarning("xrandr %s: %s", qPrintable(arguments.join(u' ')), said.constData());
        return run.exitCode();
    }
    // Screen 0 at the mode width x height (made first when it is not one of the screen's).
    bool setMode(int width, int height)
    {
        const QString name = QStringLiteral("%1x%2").arg(width).arg(height);
        if (width != 1920 || height != 1080) {
            // A mode line of the right size (Xvfb takes any timing within its largest size).
            const QString mode = QStringLiteral("qd-") + name;
            xrandr({QStringLiteral("--newmode"), mode, QStringLiteral("74.25"), QString::number(width),
                    QString::number(width + 110), QString::number(width + 150), QString::number(width + 370),
                    QString::number(height), QString::number(height + 5), QString::number(height + 10),
                    QString::number(height + 30)});
            xrandr({QStringLiteral("--addmode"), QStringLiteral("screen"), mode});
            return xrandr({QStringLiteral("--output"), QStringLiteral("screen"), QStringLiteral("--mode"),
                           mode}) == 0;
        }
        return xrandr({QStringLiteral("--output"), QStringLiteral("screen"), QStringLiteral("--mode"),
                       name}) == 0;
    }
    static bool hasXrandr() { return !QStandardPaths::findExecutable(QStringLiteral("xrandr")).isEmpty(); }

    static void stopDisplay(QProcess &display)
    {
        if (display.state() != QProcess::Running)
            return;
        ::kill(static_cast<pid_t>(display.processId()), SIGTERM);
        if (!display.waitForFinished(15000))
            display.kill();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            return; // the tests of the built display are skipped
        // Xvfb names the display it took on the descriptor given to -displayfd (here its output).
        m_xserver.setProcessEnvironment(xEnvironment());
        m_xserver.start(QStringLiteral("Xvfb"),
                        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                         QStringLiteral("0"), QStringLiteral("1920x1080x24"), QStringLiteral("-screen"),
                         QStringLiteral("1"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp")});
        QVERIFY2(m_xserver.waitForStarted(10000), qPrintable(m_xserver.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(m_xserver.canReadLine() || m_xserver.state() != QProcess::Running, 20000);
        const QByteArray number = m_xserver.readLine().trimmed();
        QVERIFY2(!number.isEmpty(), m_xserver.readAllStandardError().constData());
        m_xdisplay = QStringLiteral(":") + QString::fromLatin1(number);
        // RandR modes made by one xrandr are there for the next: no reset when the last client goes.
        m_singleDisplay =
            startXvfb(m_singleXServer,
                      {QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1920x1080x24"),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
        QVERIFY2(!m_singleDisplay.isEmpty(), m_singleXServer.readAllStandardError().constData());
        QVERIFY2(QFileInfo::exists(kDisplayBinary), qPrintable(kDisplayBinary));
    }

    // The notifier in this process, against a socket of the test.
    void readyAfterTheFirstFrameThenTheWatchdog_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("socket path") << m_dir.filePath(QStringLiteral("notify.sock"));
        QTest::newRow("abstract socket name") << abstractName();
    }
    void readyAfterTheFirstFrameThenTheWatchdog()
    {
        QFETCH(QString, address);
        NotifySocket socket(address);
        QVERIFY(socket.isBound());
        ServiceNotifier notifier(address, std::chrono::milliseconds(50));
        QVERIFY(notifier.isActive());
        auto window = makeWindow();
        int framesAtReady = -1;
        int frames = 0;
        connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [&frames] { ++frames; });
        MyApp::afterFirstFrame(window.get(), [&] {
            framesAtReady = frames;
            notifier.notifyReady();
        });

        // Nothing before the window has drawn a frame.
        QTest::qWait(300);
        QVERIFY(socket.messages.isEmpty());

        window->show();
        QTRY_VERIFY_WITH_TIMEOUT(!socket.messages.isEmpty(), 20000);
        QCOMPARE(socket.messages.first(), QByteArray("READY=1"));
        QVERIFY(framesAtReady >= 1);
        QTRY_VERIFY_WITH_TIMEOUT(socket.count("WATCHDOG=1") >= 3, 20000);
        QCOMPARE(socket.count("READY=1"), 1);
        QCOMPARE(socket.count("WATCHDOG=1"), int(socket.messages.size()) - 1);

        // The watchdog messages come from the UI thread: while it hangs, none are sent...
        socket.readNow();
        QThread::msleep(500);
        QCOMPARE(socket.readNow(), 0);
        // ...and once it runs again they come again.
        const int before = socket.count("WATCHDOG=1");
        QTRY_VERIFY_WITH_TIMEOUT(socket.count("WATCHDOG=1") > before, 20000);
        // Another frame sends no second READY=1.
        window->update();
        QTest::qWait(200);
        QCOMPARE(socket.count("READY=1"), 1);
    }

    void onlyWhereTheServiceManagerNamesASocket()
    {
        qunsetenv("NOTIFY_SOCKET");
        auto none = ServiceNotifier::fromEnvironment();
        QVERIFY(!none->isActive());
        QVERIFY(!none->send("WATCHDOG=1"));
        none->notifyReady();
        QVERIFY(!none->isReady());

        const QString address = abstractName();
        NotifySocket socket(address);
        QVERIFY(socket.isBound());
        qputenv("NOTIFY_SOCKET", address.toLocal8Bit());
        auto named = ServiceNotifier::fromEnvironment();
        qunsetenv("NOTIFY_SOCKET");
        QCOMPARE(named->address(), address);
        QCOMPARE(named->watchdogInterval(), ServiceNotifier::defaultWatchdogInterval);
        QVERIFY(named->send("STATUS=test"));
        QTRY_COMPARE(socket.messages, QList<QByteArray>{"STATUS=test"});
    }

    void watchdogIntervalFromTheServiceManager_data()
    {
        QTest::addColumn<QByteArray>("usec");
        QTest::addColumn<QByteArray>("pid");
        QTest::addColumn<int>("ms");
        const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
        QTest::newRow("no watchdog timeout: 10 s") << QByteArray() << QByteArray() << 10000;
        QTest::newRow("WatchdogSec=30: 10 s") << QByteArray("30000000") << self << 10000;
        QTest::newRow("WatchdogSec=8: half of it") << QByteArray("8000000") << self << 4000;
        QTest::newRow("no pid given: it is ours") << QByteArray("1000000") << QByteArray() << 500;
        QTest::newRow("another process's timeout") << QByteArray("1000000") << QByteArray("1") << 10000;
        QTest::newRow("not a number") << QByteArray("soon") << self << 10000;
        QTest::newRow("zero") << QByteArray("0") << self << 10000;
    }
    void watchdogIntervalFromTheServiceManager()
    {
        QFETCH(QByteArray, usec);
        QFETCH(QByteArray, pid);
        QFETCH(int, ms);
        QCOMPARE(ServiceNotifier::watchdogIntervalFor(usec, pid).count(), qint64(ms));
    }

    void aSocketThatIsGoneIsLoggedOnceNotEveryTime()
    {
        DiagnosticLogCapture log;
        ServiceNotifier notifier(m_dir.filePath(QStringLiteral("nobody-listens.sock")));
        QVERIFY(!notifier.send("WATCHDOG=1"));
        QVERIFY(!notifier.send("WATCHDOG=1"));
        QVERIFY(!notifier.send("WATCHDOG=1"));
        QCOMPARE(log.linesContaining(QStringLiteral("cannot send")).size(), 1);
        ServiceNotifier relative(QStringLiteral("relative/path"));
        QVERIFY(!relative.send("READY=1"));
        QCOMPARE(log.linesContaining(QStringLiteral("not an absolute path")).size(), 1);
    }

    void screenByNameOrIndex_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("chosen");
        QTest::addColumn<bool>("problem");
        // Monitors as xrandr names them; the primary is the second.
        QTest::newRow("empty: the primary") << "" << 1 << false;
        QTest::newRow("a name") << "HDMI-1" << 2 << false;
        QTest::newRow("a name in another case") << "dp-2" << 0 << false;
        QTest::newRow("an index") << "2" << 2 << false;
        QTest::newRow("index 0") << "0" << 0 << false;
        QTest::newRow("an unknown name: the primary") << "HDMI-3" << 1 << true;
        QTest::newRow("an index beyond the last: the primary") << "3" << 1 << true;
        QTest::newRow("a negative index: the primary") << "-1" << 1 << true;
    }
    void screenByNameOrIndex()
    {
        QFETCH(QString, key);
        QFETCH(int, chosen);
        QFETCH(bool, problem);
        const QStringList names{"DP-2", "eDP-1", "HDMI-1"};
        QString why;
        QCOMPARE(MyApp::chooseScreenIndex(names, 1, key, &why), chosen);
        QCOMPARE(!why.isEmpty(), problem);
        if (problem)
            QVERIFY2(why.contains(key) && why.contains(QLatin1String("DP-2, eDP-1, HDMI-1")),
                     qPrintable(why));
    }

    // The built display on an X server without a window manager.
    void theDisplayFillsTheChosenScreen_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<int>("screen");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("logged");
        QTest::newRow("full screen") << QByteArray("fullScreen=true\n") << 0 << QRect(0, 0, 1920, 1080) << "";
        QTest::newRow("full screen on the second screen")
            << QByteArray("fullScreen=true\nscreen=1\n") << 1 << QRect(0, 0, 1280, 1024) << "";
        QTest::newRow("an unknown monitor: the primary")
            << QByteArray("fullScreen=true\nscreen=HDMI-9\n") << 0 << QRect(0, 0, 1920, 1080)
            << "no monitor HDMI-9";
        QTest::newRow("not full screen: a window") << QByteArray("fullScreen=false\n") << 0 << QRect() << "";
    }
    void theDisplayFillsTheChosenScreen()
    {
        QFETCH(QByteArray, settings);
        QFETCH(int, screen);
        QFETCH(QRect, geometry);
        QFETCH(QString, logged);
        if (m_xdisplay.isEmpty())
            QSKIP("needs Xvfb (scripts/setup installs it)");
        QProcess display;
        startDisplay(display, settings, xEnvironment(), QString::fromLatin1(QTest::currentDataTag()));
        QString why;
        const QRect window = waitForWindow(display, screen, &why);
        QVERIFY2(window.isValid(), qPrintable(why));
        if (geometry.isValid()) {
            // (it may be mapped before it is moved and resized)
            QTRY_COMPARE_WITH_TIMEOUT(findWindow(screen), geometry, 10000);
        } else {
            QCOMPARE(window.size(), QSize(1280, 720));
        }
        stopDisplay(display);
        const QString log = QString::fromUtf8(display.readAllStandardError());
        if (!logged.isEmpty())
            QCOMPARE(log.count(logged), 1);
        QVERIFY2(!log.contains(QLatin1String("service manager")), qPrintable(log)); // no $NOTIFY_SOCKET here
    }

    void theDisplayTellsSystemdItIsReadyAndAlive()
    {
        if (m_xdisplay.isEmpty())
            QSKIP("needs Xvfb (scripts/setup installs it)");
        // The display's own environment names the socket; this test's does not (an X server started
        // from here would send its own READY=1 to it).
        const QString address = m_dir.filePath(QStringLiteral("display-notify.sock"));
        NotifySocket socket(address);
        QVERIFY(socket.isBound());
        QProcessEnvironment env = xEnvironment();
        env.insert(QStringLiteral("NOTIFY_SOCKET"), address);
        env.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("1000000")); // a ping every 0.5 s
        QProcess display;
        QByteArray console;
        connect(&display, &QProcess::readyReadStandardOutput, this,
                [&] { console += display.readAllStandardOutput(); });
        startDisplay(display, "fullScreen=true\n", env, QStringLiteral("notify"));

        QTRY_VERIFY_WITH_TIMEOUT(!socket.messages.isEmpty(), 30000);
        QCOMPARE(socket.messages.first(), QByteArray("READY=1"));
        // The first frame's own console line was written before READY=1 was sent.
        console += display.readAllStandardOutput();
        QVERIFY2(console.contains("dssadsads---"), console.constData());
        QTRY_VERIFY_WITH_TIMEOUT(socket.count("WATCHDOG=1") >= 2, 20000);
        QCOMPARE(socket.count("READY=1"), 1);
        stopDisplay(display);
        QCOMPARE(display.exitCode(), 0);
    }

    // The wall clock set forward and back under the built display (libfaketime, which fakes the
    // wall clock only): the opening hours switch within 5 s of each jump, and the time up in
    // /status goes by the monotonic clock.
    void theOpeningHoursFollowAJumpOfTheWallClock()
    {
        const QString faketime = QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1");
        if (m_xdisplay.isEmpty() || !QFileInfo::exists(faketime))
            QSKIP("needs Xvfb and libfaketime (scripts/setup installs the faketime package)");
        // The faked clock starts on the coming Monday at 10:00, open 08:00-12:00.
        const QDateTime realNow = QDateTime::currentDateTime();
        QDate monday = realNow.date().addDays(1);
        while (monday.dayOfWeek() != 1)
            monday = monday.addDays(1);
        const qint64 offset = realNow.secsTo(QDateTime(monday, QTime(10, 0)));
        QFile offsetFile(m_dir.filePath(QStringLiteral("faketime")));
        auto setOffset = [&](qint64 seconds) {
            QVERIFY(offsetFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
            offsetFile.write((seconds >= 0 ? "+" : "") + QByteArray::number(seconds) + '\n');
            offsetFile.close();
        };
        setOffset(offset);
        QProcessEnvironment env = xEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), faketime);
        env.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), offsetFile.fileName());
        env.insert(QStringLiteral("FAKETIME_NO_CACHE"), QStringLiteral("1"));
        env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        QProcess display;
        QString log;
        connect(&display, &QProcess::readyReadStandardError, this,
                [&] { log += QString::fromUtf8(display.readAllStandardError()); });
        startDisplay(
            display,
            "fullScreen=true\nopenHours=Mon 08:00-12:00\nstatusListen=127.0.0.1:0\nstatusToken=clock\n", env,
            QStringLiteral("clock"));
        static const QRegularExpression listening(
            QStringLiteral(R"(listening on http://127\.0\.0\.1:(\d+))"));
        QTRY_VERIFY_WITH_TIMEOUT(listening.match(log).hasMatch() || display.state() != QProcess::Running,
                                 60000);
        const quint16 port = quint16(listening.match(log).captured(1).toUInt());
        QVERIFY2(port != 0, qPrintable(log));
        QVERIFY2(log.contains(QLatin1String("open now, until Mon")), qPrintable(log));
        auto status = [&] {
            return QJsonDocument::fromJson(getWithToken(port, "/status", "clock").body).object();
        };
        QCOMPARE(status()[QStringLiteral("sleep")].toObject()[QStringLiteral("asleep")].toBool(), false);

        // Three hours forward: 13:00, closed.
        QElapsedTimer since;
        since.start();
        setOffset(offset + 3 * 3600);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QLatin1String("opening hours: closed now")), 10000);
        const qint64 closedAfterMs = since.elapsed();
        // (the endpoint's facts are copied from the display a moment later)
        QTRY_VERIFY_WITH_TIMEOUT(
            status()[QStringLiteral("sleep")].toObject()[QStringLiteral("asleep")].toBool(), 5000);
        const QJsonObject closed = status();
        const QDateTime next = QDateTime::fromString(
            closed[QStringLiteral("sleep")].toObject()[QStringLiteral("nextChange")].toString(),
            Qt::ISODateWithMs);
        QCOMPARE(next.toLocalTime(), QDateTime(monday.addDays(7), QTime(8, 0)));
        // Up for a few seconds, not three hours.
        const double upSeconds = closed[QStringLiteral("uptimeSeconds")].toDouble();
        QVERIFY2(upSeconds > 0 && upSeconds < 600, qPrintable(QString::number(upSeconds)));

        // Four hours back: 09:00, open again.
        since.restart();
        setOffset(offset - 3600);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QLatin1String("opening hours: open now; the screen wakes")),
                                 10000);
        const qint64 openAfterMs = since.elapsed();
        const double upAfter = status()[QStringLiteral("uptimeSeconds")].toDouble();
        QVERIFY2(upAfter >= upSeconds && upAfter < 600, qPrintable(QString::number(upAfter)));
        qInfo("closed %lld ms after the jump forward, open %lld ms after the jump back; up %.1f s",
              closedAfterMs, openAfterMs, upAfter);
        QVERIFY(closedAfterMs < 5000 && openAfterMs < 5000);
        stopDisplay(display);
    }

    // The one-screen server as it was, whatever a test left (a mode, a monitor).
    void cleanup()
    {
        if (m_singleDisplay.isEmpty() || !hasXrandr())
            return;
        QProcess run;
        run.setProcessEnvironment(singleScreenEnvironment());
        run.start(QStringLiteral("xrandr"), {QStringLiteral("--delmonitor"), QStringLiteral("TV-2")});
        run.waitForFinished(10000);
        run.start(QStringLiteral("xrandr"), {QStringLiteral("--output"), QStringLiteral("screen"),
                                             QStringLiteral("--mode"), QStringLiteral("1920x1080")});
        run.waitForFinished(10000);
    }

    // A TV powered on after the PC comes up at another mode, or another monitor is put in: the
    // full-screen window takes each new size of its screen, and the screen that replaces it.
    void theFullScreenWindowFollowsItsScreen()
    {
        if (m_xdisplay.isEmpty() || !hasXrandr())
            QSKIP("needs Xvfb and xrandr (scripts/setup installs them)");
        QProcess display;
        startDisplay(display, "fullScreen=true\n", singleScreenEnvironment(), QStringLiteral("follow"));
        QString why;
        QVERIFY2(waitForSingleScreenWindow(display, &why).isValid(), qPrintable(why));
        QTRY_COMPARE_WITH_TIMEOUT(findSingleScreenWindow(), QRect(0, 0, 1920, 1080), 10000);

        QVERIFY(setMode(1280, 720));
        QTRY_COMPARE_WITH_TIMEOUT(findSingleScreenWindow(), QRect(0, 0, 1280, 720), 10000);
        QVERIFY(setMode(1920, 1080));
        QTRY_COMPARE_WITH_TIMEOUT(findSingleScreenWindow(), QRect(0, 0, 1920, 1080), 10000);
        // Another monitor in its place (a RandR monitor of another name and size on the output).
        QCOMPARE(xrandr({QStringLiteral("--setmonitor"), QStringLiteral("TV-2"),
                         QStringLiteral("1600/350x900/200+0+0"), QStringLiteral("screen")}),
                 0);
        QTRY_COMPARE_WITH_TIMEOUT(findSingleScreenWindow(), QRect(0, 0, 1600, 900), 10000);
        QCOMPARE(xrandr({QStringLiteral("--delmonitor"), QStringLiteral("TV-2")}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(findSingleScreenWindow(), QRect(0, 0, 1920, 1080), 10000);
        QCOMPARE(display.state(), QProcess::Running);
        stopDisplay(display);
        const QString log = QString::fromUtf8(display.readAllStandardError());
        QVERIFY2(log.count(QLatin1String("the window follows")) >= 4, qPrintable(log));
    }

    // A window that is not full screen is where the user put it: a new mode does not move it.
    void aWindowThatIsNotFullScreenStaysWhereItIs()
    {
        if (m_xdisplay.isEmpty() || !hasXrandr())
            QSKIP("needs Xvfb and xrandr (scripts/setup installs them)");
        QProcess display;
        startDisplay(display, "fullScreen=false\n", singleScreenEnvironment(), QStringLiteral("windowed"));
        QString why;
        const QRect before = waitForSingleScreenWindow(display, &why);
        QVERIFY2(before.isValid(), qPrintable(why));
        QTest::qWait(500);
        const QRect placed = findSingleScreenWindow();
        QVERIFY(setMode(1600, 900));
        QTest::qWait(1500);
        QCOMPARE(findSingleScreenWindow(), placed);
        QVERIFY(setMode(1920, 1080));
        stopDisplay(display);
        QVERIFY(
            !QString::fromUtf8(display.readAllStandardError()).contains(QLatin1String("the window follows")));
    }

    // A second start of the same display on the same screen says so in one line and ends; the
    // first goes on untouched (its window, its status endpoint, its cache folder). A display of
    // its own configuration on the other screen runs beside it.
    void aSecondStartOnTheSameScreenEndsAndLeavesTheFirstAlone()
    {
        if (m_xdisplay.isEmpty())
            QSKIP("needs Xvfb (scripts/setup installs it)");
        const QByteArray settings = "fullScreen=true\nstatusListen=127.0.0.1:0\nstatusToken=kiosk-token\n";
        QProcess first;
        QString firstLog;
        connect(&first, &QProcess::readyReadStandardError, this,
                [&] { firstLog += QString::fromUtf8(first.readAllStandardError()); });
        startDisplay(first, settings, xEnvironment(), QStringLiteral("single"));
        QTRY_VERIFY_WITH_TIMEOUT(
            findWindow(0) == QRect(0, 0, 1920, 1080) || first.state() != QProcess::Running, 60000);
        static const QRegularExpression listening(
            QStringLiteral(R"(listening on http://127\.0\.0\.1:(\d+))"));
        QTRY_VERIFY_WITH_TIMEOUT(listening.match(firstLog).hasMatch(), 30000);
        const quint16 port = quint16(listening.match(firstLog).captured(1).toUInt());
        const QString cacheHome =
            QProcessEnvironment::systemEnvironment().value(QStringLiteral("XDG_CACHE_HOME"));
        const QStringList foldersBefore =
            QDir(cacheHome + QStringLiteral("/queue-display")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);

        QProcess second;
        startDisplay(second, settings, xEnvironment(), QStringLiteral("single"));
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 3);
        const QString said = QString::fromUtf8(second.readAllStandardError());
        const QStringList refusal = said.split(u'\n').filter(QStringLiteral("already runs on screen"));
        QVERIFY2(refusal.size() == 1, qPrintable(said));
        QVERIFY2(refusal.first().contains(QString::number(first.processId())), qPrintable(refusal.first()));
        QVERIFY2(!said.contains(QLatin1String("status endpoint")) &&
                     !said.contains(QLatin1String("video cache")),
                 qPrintable(said));

        QCOMPARE(first.state(), QProcess::Running);
        QCOMPARE(findWindow(0), QRect(0, 0, 1920, 1080));
        QCOMPARE(getWithToken(port, "/status", "kiosk-token").status, 200);
        QCOMPARE(
            QDir(cacheHome + QStringLiteral("/queue-display")).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
            foldersBefore);

        // On the other screen, with a configuration that names it: it runs beside the first.
        QProcess other;
        startDisplay(other, "fullScreen=true\nscreen=1\n", xEnvironment(), QStringLiteral("single-screen-1"));
        QString why;
        QVERIFY2(waitForWindow(other, 1, &why).isValid(), qPrintable(why));
        QTest::qWait(1000);
        QCOMPARE(other.state(), QProcess::Running);
        QCOMPARE(first.state(), QProcess::Running);
        stopDisplay(other);
        stopDisplay(first);
        QCOMPARE(first.exitCode(), 0);
    }

    void cleanupTestCase()
    {
        for (QProcess *server : {&m_xserver, &m_singleXServer}) {
            if (server->state() == QProcess::Running) {
                server->terminate();
                server->waitForFinished(10000);
            }
        }
    }
};

QTEST_MAIN(TestKiosk)
#include "test_kiosk.moc"
