// The lock files that keep one display per cache folder and per screen: which locks left behind
// are stale (a process gone, this very process's PID given again after a reboot, a PID reused by
// another program) and which are alive (this program in another process, another machine's), and
// a cache folder's lock that cannot be made at first (a full disk) taken as soon as it can.
#include "platform/processlock.h"
#include "support/testutil.h"
#include "video/cache/folderclaim.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A lock file as a display of this program leaves one (QLockFile's form): PID, program, machine.
void writeLock(const QString &path, qint64 pid, const QString &host)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    file.write(QByteArray::number(pid) + '\n' + program.toUtf8() + '\n' + host.toUtf8() + '\n');
}

} // namespace

class TestLocks : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QList<QProcess *> m_children;

    // A process that sleeps, running the program at program (copied under the name asName).
    qint64 startSleeper(const QString &asName)
    {
        const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        if (sleep.isEmpty())
            return 0;
        QString program = sleep;
        if (!asName.isEmpty()) {
            program = m_dir.filePath(asName);
            QFile::remove(program);
            if (!QFile::copy(sleep, program))
                return 0;
            QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        auto *child = new QProcess(this);
        child->start(program, {QStringLiteral("60")});
        if (!child->waitForStarted(5000))
            return 0;
        m_children << child;
        return child->processId();
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void aLockLeftBehindIsTakenOverAndALiveOneIsNot_data()
    {
        QTest::addColumn<QString>("holder");
        QTest::addColumn<bool>("otherMachine");
        QTest::addColumn<bool>("taken");
        QTest::newRow("a process that is gone") << "gone" << false << true;
        QTest::newRow("this process's PID, not made by it (a reboot)") << "self" << false << true;
        QTest::newRow("a PID that runs another program") << "other program" << false << true;
        QTest::newRow("this program in another process") << "this program" << false << false;
        QTest::newRow("another machine's lock (a shared folder)") << "this program" << true << false;
    }
    void aLockLeftBehindIsTakenOverAndALiveOneIsNot()
    {
        QFETCH(QString, holder);
        QFETCH(bool, otherMachine);
        QFETCH(bool, taken);
        qint64 pid = 0;
        if (holder == QLatin1String("self")) {
            pid = QCoreApplication::applicationPid();
        } else if (holder == QLatin1String("gone")) {
            // This test's own program, asked for its help: it prints it and ends.
            QProcess ended;
            ended.start(QCoreApplication::applicationFilePath(), {QStringLiteral("-help")});
            QVERIFY(ended.waitForStarted(5000));
            pid = ended.processId();
            QVERIFY(ended.waitForFinished(5000));
        } else {
#ifdef Q_OS_WIN
            QSKIP("needs a program of another name that sleeps (Unix sleep)");
#endif
            // A program named as this test's own executable is, for the lock, this program.
            const QString name = holder == QLatin1String("this program")
                                     ? QFileInfo(QCoreApplication::applicationFilePath()).fileName()
                                     : QString();
            pid = startSleeper(name);
            QVERIFY(pid > 0);
            QCOMPARE(ProcessLock::runsThisProgram(pid), holder == QLatin1String("this program"));
        }
        const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-') +
                                            QStringLiteral(".lock"));
        writeLock(path, pid, otherMachine ? QStringLiteral("another-machine") : QSysInfo::machineHostName());

        ProcessLock lock(path);
        QCOMPARE(lock.tryLock(), taken);
        if (taken) {
            QVERIFY(lock.isLocked());
            // Now it is this process's own: another lock object of this process does not take it.
            ProcessLock second(path);
            QVERIFY(!second.tryLock());
            QCOMPARE(second.error(), QLockFile::LockFailedError);
            QCOMPARE(second.holder(), QCoreApplication::applicationPid());
            lock.unlock();
            QVERIFY(second.tryLock());
        } else {
            QCOMPARE(lock.error(), QLockFile::LockFailedError);
            QCOMPARE(lock.holder(), pid);
            QVERIFY(QFile::exists(path));
        }
    }

    // A cache folder given where its lock cannot be made yet (here a file stands where its parent
    // folder must be, as a full disk refuses a new file): it is used without the lock, with one log
    // line, and the lock is taken as soon as it can be made.
    void theCacheFoldersLockIsTakenOnceItCanBeMade()
    {
        const QString blocked = m_dir.filePath(QStringLiteral("blocked"));
        QFile block(blocked);
        QVERIFY(block.open(QIODevice::WriteOnly));
        block.close();
        const QString folder = blocked + QStringLiteral("/queue-display");
        DiagnosticLogCapture log;
        FolderClaim claim(folder);
        QVERIFY(claim.claimed());
        QCOMPARE(claim.folder(), folder);
        QVERIFY(!claim.locked());
        QCOMPARE(log.linesContaining(QStringLiteral("cannot be made")).size(), 1);
        QTest::qWait(FolderClaim::retryMs + 500); // tried again meanwhile, and said nothing more
        QVERIFY(!claim.locked());
        QCOMPARE(log.linesContaining(QStringLiteral("cannot be made")).size(), 1);

        QVERIFY(QFile::remove(blocked)); // room again
        QTRY_VERIFY_WITH_TIMEOUT(claim.locked(), FolderClaim::retryMs * 2);
        QVERIFY(QFile::exists(folder + QStringLiteral(".lock")));
        QCOMPARE(log.linesContaining(QStringLiteral("is taken")).size(), 1);
        // A second display started now finds the folder held.
        FolderClaim second(folder);
        QCOMPARE(second.folder(), folder + QStringLiteral("-2"));
        QCOMPARE(second.holder(), QCoreApplication::applicationPid());
    }

    void cleanupTestCase()
    {
        for (QProcess *child : m_children) {
            child->kill();
            child->waitForFinished(5000);
        }
    }
};

QTEST_GUILESS_MAIN(TestLocks)
#include "test_locks.moc"
