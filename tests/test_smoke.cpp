// The real executable under a real X server: it opens its window and ends cleanly when asked.
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

// Runs the built program as a child process against a throwaway configuration and watches it from
// outside, through the X server and its exit status. The configuration has to be on disk and the
// environment set before the start, because the child receives both only then. A polling loop
// waits for the window, and SIGTERM then has to lead to an orderly exit.
class TestSmoke : public QObject
{
    Q_OBJECT
private slots:
    void startsShowsItsWindowAndEndsCleanly()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (scripts/test runs the tests under xvfb-run)");
        QTemporaryDir config;
        QDir(config.path()).mkpath(QStringLiteral("queue-display"));
        QFile ini(config.filePath(QStringLiteral("queue-display/config.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(("serverBaseUrl=" + unusedLocalBaseUrl() + "\n").toUtf8());
        // Closing flushes the buffered line to disk, so the child can't start against an empty
        // file.
        ini.close();

        QProcess display;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        display.setProcessEnvironment(env);
        display.start(QStringLiteral(QD_BINARY_DIR "/src/queue-display"), {});
        QVERIFY2(display.waitForStarted(10000), qPrintable(display.errorString()));

        // The window is on the X server once xwininfo finds it by its class name.
        bool found = false;
        for (int attempt = 0; attempt < 100 && !found; ++attempt) {
            QProcess info;
            info.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
            info.waitForFinished(5000);
            const QString tree = QString::fromLocal8Bit(info.readAllStandardOutput());
            // Both strings are sought in the whole window tree, not in one line. If xwininfo can't
            // run, its output is empty and the attempt counts as not found.
            found = tree.contains(QStringLiteral("queue-display")) && tree.contains(QStringLiteral("1280x720"));
            if (!found)
                QTest::qWait(100);
        }
        QVERIFY2(found, "the display's 1280 x 720 window did not appear");
        QCOMPARE(display.state(), QProcess::Running);

        ::kill(static_cast<pid_t>(display.processId()), SIGTERM);
        QVERIFY(display.waitForFinished(10000));
        // A process killed by the signal's default action would report CrashExit, so this passes
        // only if the program handles SIGTERM and returns by itself.
        QCOMPARE(display.exitStatus(), QProcess::NormalExit);
        QCOMPARE(display.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSmoke)
#include "test_smoke.moc"
