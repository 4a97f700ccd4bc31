#include "platform/processlock.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QSysInfo>
#include <iterator>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <cerrno>
#include <csignal>
#include <unistd.h>
#endif

namespace {

// The lock files this process holds: a lock naming this process is alive only when it is one of them.
QMutex heldMutex;
QSet<QString> &held()
{
    static QSet<QString> paths;
    return paths;
}

qint64 ownPid()
{
    return QCoreApplication::applicationPid();
}

#ifdef Q_OS_WIN
QString imageOf(HANDLE process)
{
    wchar_t buffer[MAX_PATH * 2];
    DWORD size = DWORD(std::size(buffer));
    if (!QueryFullProcessImageNameW(process, 0, buffer, &size))
        return {};
    return QFileInfo(QString::fromWCharArray(buffer, int(size))).fileName();
}
#else
// The file name of the program the process runs (Linux: /proc/<pid>/exe); empty when unknown.
QString programOf(qint64 pid)
{
    const QString target = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    QString name = QFileInfo(target).fileName();
    // A program replaced by an update while it runs: "queue-display (deleted)".
    if (name.endsWith(QLatin1String(" (deleted)")))
        name.chop(10);
    return name;
}
#endif

} // namespace

bool ProcessLock::runsThisProgram(qint64 pid)
{
    if (pid <= 0)
        return false;
#ifdef Q_OS_WIN
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED; // another user's process: cannot tell
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    const QString theirs = imageOf(process);
    CloseHandle(process);
    HANDLE self = GetCurrentProcess();
    const QString ours = imageOf(self);
    if (!running)
        return false;
    return theirs.isEmpty() || ours.isEmpty() || theirs.compare(ours, Qt::CaseInsensitive) == 0;
#else
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return false;
    const QString theirs = programOf(pid);
    const QString ours = programOf(ownPid());
    return theirs.isEmpty() || ours.isEmpty() || theirs == ours;
#endif
}

ProcessLock::ProcessLock(const QString &path) : m_path(path) {}

ProcessLock::~ProcessLock()
{
    unlock();
}

bool ProcessLock::tryLock()
{
    if (m_locked)
        return true;
    m_holder = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        m_file = std::make_unique<QLockFile>(m_path);
        m_file->setStaleLockTime(0); // held as long as its process runs, however long that is
        if (m_file->tryLock(0)) {
            m_locked = true;
            m_error = QLockFile::NoError;
            QMutexLocker locker(&heldMutex);
            held().insert(m_path);
            return true;
        }
        m_error = m_file->error();
        if (m_error != QLockFile::LockFailedError)
            return false;
        qint64 pid = 0;
        QString host;
        QString application;
        if (!m_file->getLockInfo(&pid, &host, &application)) {
            m_holder = 0;
            return false; // being written, or unreadable: another process's doing
        }
        m_holder = pid;
        const bool thisMachine = host.isEmpty() || host == QSysInfo::machineHostName();
        bool stale = false;
        if (thisMachine && pid == ownPid()) {
            QMutexLocker locker(&heldMutex);
            stale = !held().contains(m_path);
        } else if (thisMachine) {
            stale = !runsThisProgram(pid);
        }
        if (!stale || attempt > 0)
            return false;
        m_file->removeStaleLockFile();
    }
    return false;
}

void ProcessLock::unlock()
{
    if (!m_locked)
        return;
    m_file->unlock();
    m_locked = false;
    QMutexLocker locker(&heldMutex);
    held().remove(m_path);
}
