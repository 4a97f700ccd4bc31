#include "video/cache/folderclaim.h"

#include <QDir>
#include <QFileInfo>

FolderClaim::FolderClaim(const QString &folder)
{
    const QString base = QDir(folder).absolutePath();
    for (int n = 1; n <= neighbours; ++n) {
        const QString candidate = n == 1 ? base : base + QStringLiteral("-%1").arg(n);
        QDir().mkpath(QFileInfo(candidate).absolutePath());
        auto lock = std::make_unique<QLockFile>(candidate + QStringLiteral(".lock"));
        lock->setStaleLockTime(0); // held as long as its process runs, however long that is
        if (lock->tryLock(0)) {
            m_lock = std::move(lock);
            m_folder = candidate;
            return;
        }
        if (lock->error() != QLockFile::LockFailedError) {
            m_folder = candidate; // no lock can be made here: no other display holds one either
            return;
        }
        if (n == 1) {
            qint64 pid = 0;
            QString host;
            QString application;
            if (lock->getLockInfo(&pid, &host, &application))
                m_holder = pid;
        }
    }
}

FolderClaim::~FolderClaim() = default;
