#pragma once

#include <QLockFile>
#include <QString>
#include <memory>

// A lock file held for as long as this process runs (QLockFile, never stale by age), that also
// takes over two kinds of lock QLockFile takes as alive:
// - one that names this very process but was not made by it: an earlier process that ended
//   without letting go (a crash, a power cut) had the same PID, as a service often has after a
//   reboot;
// - one whose process runs another program: the PID was reused.
// A lock of this program's process on this machine is alive. One from another machine (a shared
// folder) is taken as alive too: nothing here can tell whether its process runs.
class ProcessLock
{
public:
    explicit ProcessLock(const QString &path);
    ~ProcessLock();
    ProcessLock(const ProcessLock &) = delete;
    ProcessLock &operator=(const ProcessLock &) = delete;

    // Takes the lock when it is free or stale; false when another process holds it (error()
    // LockFailedError, holder() its PID) or it cannot be made (another error).
    bool tryLock();
    void unlock();
    bool isLocked() const { return m_locked; }
    QLockFile::LockError error() const { return m_error; }
    qint64 holder() const { return m_holder; }
    QString path() const { return m_path; }

    // Whether the process pid runs the same program as this one (by the executable's file name).
    // True when it cannot be told (no right to look), as the safe answer for a lock.
    static bool runsThisProgram(qint64 pid);

private:
    QString m_path;
    std::unique_ptr<QLockFile> m_file;
    bool m_locked = false;
    QLockFile::LockError m_error = QLockFile::NoError;
    qint64 m_holder = 0;
};
