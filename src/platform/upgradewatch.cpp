/*
 * Notices that the program's file has been replaced, learns the new version and asks for a restart
 * at a quiet moment. ExecutableWatch compares the file's identity on a timer and runs a changed
 * file with --version; if the answer differs from the running version it emits replaced().
 * UpgradeRestart then polls isQuiet and emits restartNow() once quiet has lasted the settle time.
 */
#include "platform/upgradewatch.h"

#include "platform/diaglog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#endif

ExecutableWatch::ExecutableWatch(QString path, QString runningVersion, std::chrono::milliseconds interval,
                                 QObject *parent)
    : QObject(parent), m_path(std::move(path)), m_runningVersion(std::move(runningVersion))
{
    // The file found now counts as the running one, so the watch has to be made before a
    // replacement can happen.
    m_running = identityOf(m_path);
    m_lastSeen = m_running;
    m_timer.setInterval(interval);
    m_timer.setTimerType(Qt::CoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &ExecutableWatch::look);
    if (!m_path.isEmpty())
        m_timer.start();
}

ExecutableWatch::~ExecutableWatch()
{
    // Disconnected before the kill, so that the end of the process does not call back into an
    // object being destroyed.
    if (m_asking) {
        m_asking->disconnect(this);
        m_asking->kill();
        m_asking->waitForFinished(1000);
    }
}

QString ExecutableWatch::runningExecutable()
{
#if defined(Q_OS_LINUX)
    // Read before the file can have been replaced (then the link ends in " (deleted)").
    const QString link = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (!link.isEmpty() && !link.endsWith(QLatin1String(" (deleted)")))
        return link;
#endif
    // Without an application object the path is empty, and a watch given an empty path never
    // starts its timer.
    return QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
}

ExecutableWatch::Identity ExecutableWatch::identityOf(const QString &path)
{
    Identity identity;
#if defined(Q_OS_UNIX)
    // stat() follows symbolic links, so a link pointed at another file also shows as a change.
    struct stat status;
    if (!path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &status) == 0) {
        identity.exists = true;
        identity.device = qint64(status.st_dev);
        identity.inode = qint64(status.st_ino);
        identity.size = qint64(status.st_size);
        identity.modifiedNs = qint64(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    }
#else
    const QFileInfo info(path);
    if (info.exists()) {
        identity.exists = true;
        identity.size = info.size();
        // Milliseconds are scaled to the field's nanoseconds: 1500 ms becomes 1,500,000,000.
        // Device and inode keep their defaults here.
        identity.modifiedNs = info.lastModified().toMSecsSinceEpoch() * 1'000'000;
    }
#endif
    return identity;
}

void ExecutableWatch::look()
{
    if (m_asking || m_reported)
        return;
    const Identity now = identityOf(m_path);
    // A new file must look the same twice in a row before it is run. If the looks find A, B, B,
    // the second is not stable and the third asks, so a file still being copied is left alone.
    const bool stable = now == m_lastSeen;
    m_lastSeen = now;
    // Nothing new, gone (between an unlink and the new file), still changing, or known not to answer.
    if (now == m_running || !now.exists || !stable || now == m_refused)
        return;
    ask(now);
}

void ExecutableWatch::ask(const Identity &identity)
{
    m_asking = std::make_unique<QProcess>();
    QProcess *process = m_asking.get();
    process->setProgram(m_path);
    process->setArguments({QStringLiteral("--version")});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::SeparateChannels);
    const auto finish = [this, identity](bool answered) {
        // This runs inside a signal of the process, so deletion is left to the event loop.
        // Releasing m_asking also lets look() ask again.
        QProcess *done = m_asking.release();
        done->deleteLater();
        const QString line =
            answered ? QString::fromUtf8(done->readAllStandardOutput()).section(u'\n', 0, 0).trimmed()
                     : QString();
        if (line.isEmpty()) {
            qCWarning(lcService).noquote()
                << QStringLiteral(
                       "%1 was replaced by a file that does not answer --version; the display goes on")
                       .arg(m_path);
            // Remembered so that the same file is not run again at each tick; a file with another
            // identity is still asked.
            m_refused = identity;
            return;
        }
        if (line == m_runningVersion) {
            qCInfo(lcService).noquote()
                << QStringLiteral("%1 was replaced by the same version (%2); the display goes on")
                       .arg(m_path, line);
            // The new file becomes the baseline, so look() sees nothing new in it.
            m_running = identity;
            return;
        }
        m_reported = true;
        m_timer.stop();
        emit replaced(line);
    };
    connect(process, &QProcess::finished, this, [finish](int code, QProcess::ExitStatus status) {
        finish(status == QProcess::NormalExit && code == 0);
    });
    // A crash is reported here and again by finished(). Acting on both would call finish twice,
    // the second time with m_asking already empty.
    connect(process, &QProcess::errorOccurred, this, [process, finish](QProcess::ProcessError error) {
        Q_UNUSED(process)
        if (error == QProcess::FailedToStart) // no finished() follows
            finish(false);
    });
    // A program that hangs on --version is given up after a while.
    QTimer::singleShot(std::chrono::seconds(10), process, [process] { process->kill(); });
    // Started last, because a failure may be signalled from within start(), when m_asking and the
    // handlers must already be in place.
    process->start();
}

UpgradeRestart::UpgradeRestart(ExecutableWatch *watch, std::function<bool()> isQuiet,
                               std::chrono::milliseconds pollInterval, std::chrono::milliseconds settle,
                               QObject *parent)
    : QObject(parent), m_isQuiet(std::move(isQuiet)), m_settle(settle), m_path(watch->path())
{
    m_poll.setInterval(pollInterval);
    connect(&m_poll, &QTimer::timeout, this, &UpgradeRestart::check);
    connect(watch, &ExecutableWatch::replaced, this,
            [this](const QString &newVersion) {
                m_newVersion = newVersion;
                qCInfo(lcService).noquote()
                    << QStringLiteral("%1 is now %2; the display restarts as soon as no call is being spoken")
                           .arg(m_path, newVersion);
                // The timer starts before check(), which returns at once while it is inactive.
                m_poll.start();
                check();
            });
}

UpgradeRestart::~UpgradeRestart() = default;

void UpgradeRestart::check()
{
    if (m_newVersion.isEmpty() || !m_poll.isActive())
        return;
    // Without an isQuiet function the display counts as quiet. One noisy poll discards the quiet
    // time gathered so far.
    if (m_isQuiet && !m_isQuiet()) {
        m_quietFor.invalidate();
        return;
    }
    if (!m_quietFor.isValid())
        m_quietFor.start();
    // With a settle time of 3000 ms and a poll each second, quiet first seen at 0 s leads to a
    // restart at about 3 s; noise at 2 s starts the count afresh.
    if (m_quietFor.elapsed() >= m_settle.count()) {
        m_poll.stop();
        qCInfo(lcService).noquote() << QStringLiteral("restarting for %1").arg(m_newVersion);
        emit restartNow(m_newVersion);
    }
}
