#include "video/cache/folderclaim.h"

#include "platform/safefile.h"

#include <QDir>
#include <QFileInfo>

FolderClaim::FolderClaim(const QString &folder)
{
    const QString base = QDir(folder).absolutePath();
    for (int n = 1; n <= neighbours; ++n) {
        const QString candidate = n == 1 ? base : base + QStringLiteral("-%1").arg(n);
        QDir().mkpath(QFileInfo(candidate).absolutePath());
        // The lock is made with O_EXCL and never followed; a link in its place would only keep the
        // folder from being claimed: it is not the display's, and goes.
        safefile::removeIfLink(candidate + QStringLiteral(".lock"));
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
