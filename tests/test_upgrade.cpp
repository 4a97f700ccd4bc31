// Restart on upgrade: the watch of the executable's file (a new program of another version is
// reported once it is complete; the same version, a file that does not answer and a file still
// being written are not), and the wait for a quiet moment before the restart.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "platform/upgradewatch.h"

#include <cstdio>

using namespace std::chrono_literals;

namespace {

constexpr auto kInterval = 40ms;

} // namespace

class TestUpgrade : public QObject
{
    Q_OBJECT

private:
    QString programPath() const { return m_dir.filePath(QStringLiteral("queue-display")); }
    QString markerPath() const { return m_dir.filePath(QStringLiteral("asked")); }

    // A program that answers --version with version (and notes in the marker file that it was
    // asked), or fails with status 1 when version is empty. Put in place as a package manager
    // does: written beside it, then renamed over it.
    void install(const QString &version)
    {
        const QString next = programPath() + QStringLiteral(".dpkg-new");
        QFile file(next);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QString body =
            version.isEmpty() ? QStringLiteral("exit 1\n") : QStringLiteral("echo \"%1\"\n").arg(version);
        file.write(QStringLiteral("#!/bin/sh\necho asked >> '%1'\n%2").arg(markerPath(), body).toUtf8());
        file.close();
        QVERIFY(
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QVERIFY(::rename(QFile::encodeName(next).constData(), QFile::encodeName(programPath()).constData()) ==
                0);
    }
    int timesAsked() const
    {
        QFile marker(markerPath());
        if (!marker.open(QIODevice::ReadOnly))
            return 0;
        return int(marker.readAll().count('\n'));
    }

    QTemporaryDir m_dir;

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        QFile::remove(markerPath());
        install(QStringLiteral("queue-display 1.0.0"));
        QFile::remove(markerPath());
    }

    // What becomes of a replaced file, by what it answers to --version.
    void replacedFile_data()
    {
        QTest::addColumn<QStringList>("versions"); // installed one after the other, each once answered
        QTest::addColumn<QString>("reported");     // empty: none
        QTest::newRow("another version") << QStringList{QStringLiteral("queue-display 1.1.0 (git 81e3d92)")}
                                         << QStringLiteral("queue-display 1.1.0 (git 81e3d92)");
        QTest::newRow("the same version (a reinstall)")
            << QStringList{QStringLiteral("queue-display 1.0.0")} << QString();
        QTest::newRow("a file that does not answer") << QStringList{QString()} << QString();
        QTest::newRow("no answer, then another version")
            << QStringList{QString(), QStringLiteral("queue-display 1.2.0")}
            << QStringLiteral("queue-display 1.2.0");
        QTest::newRow("a reinstall, then another version")
            << QStringList{QStringLiteral("queue-display 1.0.0"), QStringLiteral("queue-display 2.0.0")}
            << QStringLiteral("queue-display 2.0.0");
    }

    void replacedFile()
    {
        QFETCH(QStringList, versions);
        QFETCH(QString, reported);
        ExecutableWatch watch(programPath(), QStringLiteral("queue-display 1.0.0"), kInterval);
        QSignalSpy replaced(&watch, &ExecutableWatch::replaced);
        QTest::qWait(int(4 * kInterval.count()));
        QCOMPARE(timesAsked(), 0); // the file it started from is never asked
        for (qsizetype i = 0; i < versions.size(); ++i) {
            install(versions[i]);
            QTRY_COMPARE_WITH_TIMEOUT(timesAsked(), int(i) + 1, 5000);
        }
        if (reported.isEmpty()) {
            // Asked once each, and never again while the file stays as it is.
            QTest::qWait(int(6 * kInterval.count()));
            QCOMPARE(timesAsked(), int(versions.size()));
            QCOMPARE(replaced.count(), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(replaced.count(), 1, 5000);
            QCOMPARE(replaced.at(0).at(0).toString(), reported);
            // Reported once: a later file is not asked.
            install(QStringLiteral("queue-display 3.0.0"));
            QTest::qWait(int(6 * kInterval.count()));
            QCOMPARE(replaced.count(), 1);
            QCOMPARE(timesAsked(), int(versions.size()));
        }
    }

    // A file that changes at every look (still being written) is asked only once it has stayed
    // the same for a whole interval.
    void aFileBeingWrittenIsNotAsked()
    {
        ExecutableWatch watch(programPath(), QStringLiteral("queue-display 1.0.0"), kInterval);
        QSignalSpy replaced(&watch, &ExecutableWatch::replaced);
        install(QStringLiteral("queue-display 1.1.0"));
        QTimer writer;
        writer.setInterval(kInterval / 4);
        connect(&writer, &QTimer::timeout, this, [this] {
            QFile file(programPath());
            QVERIFY(file.open(QIODevice::Append));
            file.write("# more\n");
        });
        writer.start();
        QTest::qWait(int(10 * kInterval.count()));
        QCOMPARE(timesAsked(), 0);
        writer.stop();
        QTRY_COMPARE_WITH_TIMEOUT(replaced.count(), 1, 5000);
        QCOMPARE(timesAsked(), 1);
    }

    // A missing file (between an unlink and the new file) is not a new version.
    void aFileGoneForAWhileIsWaitedFor()
    {
        ExecutableWatch watch(programPath(), QStringLiteral("queue-display 1.0.0"), kInterval);
        QSignalSpy replaced(&watch, &ExecutableWatch::replaced);
        QVERIFY(QFile::remove(programPath()));
        QTest::qWait(int(5 * kInterval.count()));
        QCOMPARE(replaced.count(), 0);
        install(QStringLiteral("queue-display 1.1.0"));
        QTRY_COMPARE_WITH_TIMEOUT(replaced.count(), 1, 5000);
    }

    // The restart waits until it has been quiet at every poll for the settling time.
    void theRestartWaitsForAQuietMoment()
    {
        ExecutableWatch watch(programPath(), QStringLiteral("queue-display 1.0.0"), kInterval);
        bool quiet = false;
        int looks = 0;
        UpgradeRestart restart(
            &watch,
            [&] {
                ++looks;
                return quiet;
            },
            10ms, 100ms);
        QSignalSpy restartNow(&restart, &UpgradeRestart::restartNow);
        QTest::qWait(int(4 * kInterval.count()));
        QCOMPARE(looks, 0); // nothing to restart for yet
        install(QStringLiteral("queue-display 1.1.0"));
        QTRY_VERIFY_WITH_TIMEOUT(restart.isPending(), 5000);
        QCOMPARE(restart.newVersion(), QStringLiteral("queue-display 1.1.0"));
        // Speech all along: no restart.
        QTest::qWait(300);
        QVERIFY(looks > 5);
        QCOMPARE(restartNow.count(), 0);
        // Quiet moments shorter than the settling time: no restart.
        QTimer flicker;
        flicker.setInterval(50);
        connect(&flicker, &QTimer::timeout, this, [&quiet] { quiet = !quiet; });
        flicker.start();
        QTest::qWait(400);
        QCOMPARE(restartNow.count(), 0);
        flicker.stop();
        quiet = true;
        QTRY_COMPARE_WITH_TIMEOUT(restartNow.count(), 1, 2000);
        QCOMPARE(restartNow.at(0).at(0).toString(), QStringLiteral("queue-display 1.1.0"));
        QTest::qWait(100);
        QCOMPARE(restartNow.count(), 1);
    }

    // The running file is named as the system names it, so the watch looks at the real file.
    void theRunningExecutableIsThisProgram()
    {
        const QString path = ExecutableWatch::runningExecutable();
        QVERIFY(!path.isEmpty());
        QCOMPARE(QFileInfo(path).canonicalFilePath(),
                 QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    }
};

QTEST_GUILESS_MAIN(TestUpgrade)
#include "test_upgrade.moc"
