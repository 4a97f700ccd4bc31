#pragma once

#include <QLockFile>
#include <QString>
#include <memory>

// The cache folder one display owns while it runs. Two displays of one user account (two screens)
// must not share a folder: each removes what it takes for leftovers of its own. The first display
// owns the folder it is given; one that finds it taken (by the lock file beside it, <folder>.lock,
// held by a running process) uses the first free neighbour, <folder>-2 up to <folder>-8, each with
// a lock of its own, and keeps it across restarts while the others run. The lock of a display that
// ended without letting go (a crash) names a process that is gone and is taken over.
//
// A lock that cannot be made at all (a folder nobody can write) is no sign of another display:
// the folder is used without one.
class FolderClaim
{
public:
    static constexpr int neighbours = 8;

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

private:
    std::unique_ptr<QLockFile> m_lock;
    QString m_folder;
    qint64 m_holder = 0;
};
