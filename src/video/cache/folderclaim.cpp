/*
 * Walks a list of candidate folders in the constructor and settles on the first whose lock is
 * taken or cannot be made at all. In the second case a repeating timer drives retry() until the
 * lock is held, by this object or by another process. If every candidate is held elsewhere, the
 * folder stays empty, which is how claimed() turns false.
 */
#include "video/cache/folderclaim.h"

#include "platform/diaglog.h"

#include <QDir>
#include <QFileInfo>

namespace {
QString lockError(QLockFile::LockError error)
{
    switch (error) {
    case QLockFile::PermissionError:
        return QStringLiteral("no permission to write there");
    case QLockFile::UnknownError:
        return QStringLiteral("it cannot be written: the disk may be full");
    default:
        return QStringLiteral("error %1").arg(int(error));
    }
}
} // namespace

FolderClaim::FolderClaim(const QString &folder)
{
    m_retry.setInterval(retryMs);
    QObject::connect(&m_retry, &QTimer::timeout, [this] { retry(); });
    // The absolute path carries no trailing slash, so the suffix names a sibling: /a/video/ gives
    // /a/video-2, not /a/video/-2.
    const QString base = QDir(folder).absolutePath();
    for (int n = 1; n <= neighbours; ++n) {
        const QString candidate = n == 1 ? base : base + QStringLiteral("-%1").arg(n);
        // Makes the parent, not the candidate itself, because the lock file lies beside the
        // folder.
        QDir().mkpath(QFileInfo(candidate).absolutePath());
        auto lock = std::make_unique<ProcessLock>(candidate + QStringLiteral(".lock"));
        if (lock->tryLock()) {
            m_lock = std::move(lock);
            m_folder = candidate;
            return;
        }
        if (lock->error() != QLockFile::LockFailedError) {
            // No lock can be made here: no other display holds one either.
            qCWarning(lcCache).noquote()
                << QStringLiteral("video cache: the lock %1 cannot be made (%2); the "
                                  "folder is used without it until it can be")
                       .arg(lock->path(), lockError(lock->error()));
            // The lock is kept though not held, so that retry() can try the same one; until then
            // claimed() is true and locked() false.
            m_lock = std::move(lock);
            m_folder = candidate;
            m_retry.start();
            return;
        }
        if (n == 1)
            m_holder = lock->holder();
    }
}

FolderClaim::~FolderClaim() = default;

void FolderClaim::retry()
{
    QDir().mkpath(QFileInfo(m_folder).absolutePath());
    if (m_lock->tryLock()) {
        m_retry.stop();
        qCInfo(lcCache).noquote() << QStringLiteral("video cache: the lock %1 is taken").arg(m_lock->path());
        return;
    }
    // After any other error the timer runs on, and the next try follows in retryMs.
    if (m_lock->error() == QLockFile::LockFailedError) {
        // Another display took it meanwhile: it shares the folder from now on (nothing to be done
        // without stopping one of them).
        m_retry.stop();
        qCWarning(lcCache).noquote() << QStringLiteral(
                                            "video cache: the lock %1 was taken meanwhile by process "
                                            "%2; both use the folder")
                                            .arg(m_lock->path())
                                            .arg(m_lock->holder());
    }
}
