#pragma once

#include "platform/processlock.h"

#include <QString>
#include <QTimer>
#include <memory>

// The cache folder one display owns while it runs. Two displays of one user account (two screens)
// must not share a folder: each removes what it takes for leftovers of its own. The first display
// owns the folder it is given; one that finds it taken (by the lock file beside it, <folder>.lock,
// held by a running process) uses the first free neighbour, <folder>-2 up to <folder>-8, each with
// a lock of its own, and keeps it across restarts while the others run. The lock of a display that
// ended without letting go (a crash) names a process that is gone, or one that runs another
// program, or this very process after a reboot gave it the same PID: it is taken over
// (ProcessLock).
//
// A lock that cannot be made (a full disk, a folder nobody can write) is no sign of another
// display: the folder is used without one for now, with one log line, and the lock is taken as
// soon as the folder can hold it (tried again every retryMs).
class FolderClaim
{
public:
    static constexpr int neighbours = 8;
    static constexpr int retryMs = 5000;

    explicit FolderClaim(const QString &folder);
    // Lets go of the folder.
    ~FolderClaim();
    FolderClaim(const FolderClaim &) = delete;
    FolderClaim &operator=(const FolderClaim &) = delete;

    // False when the folder and all its neighbours are taken.
    bool claimed() const { return !m_folder.isEmpty(); }
    // The folder claimed: the one given, or a neighbour.
    const QString &folder() const { return m_folder; }
    // The process that holds the given folder when a neighbour was claimed; 0 otherwise.
    qint64 holder() const { return m_holder; }
    // Whether the claimed folder's lock is held (it may wait for room on the disk).
    bool locked() const { return m_lock && m_lock->isLocked(); }

private:
    void retry();

    std::unique_ptr<ProcessLock> m_lock;
    QString m_folder;
    qint64 m_holder = 0;
    QTimer m_retry;
};
