/*
 * Reads and decodes one picture ahead of its use and hands it over once. preloadFrom() starts a
 * thread that fills the single shared Preload; take() waits for that thread, gives the picture
 * away if path, size and modification time still match, and otherwise reads the file on the
 * calling thread. The scene gets there through sourceFor(), whose address requestImage() decodes
 * back into a path.
 */
#include "video/cache/stillimage.h"

#include "platform/diaglog.h"
#include "platform/earlystart.h"
#include "platform/safefile.h"
#include "video/cache/cacheindex.h"

#include <QBuffer>
#include <QDateTime>
#include <QFileInfo>
#include <QImageReader>
#include <memory>
#include <mutex>
#include <optional>

namespace stillimage {
namespace {

// An empty path means nothing is held; size and modifiedMs count only beside a path, so letting go
// clears just path and image.
struct Preload
{
    std::unique_ptr<EarlyStart> thread;
    std::mutex mutex;
    QString path;
    qint64 size = -1;
    qint64 modifiedMs = -1;
    QImage image;
};

Preload &preload()
{
    static Preload p;
    return p;
}

// A still is a few hundred kilobytes; a file far larger is not one of the display's.
constexpr qint64 kMaxStillBytes = 32 * 1024 * 1024;

// The picture at path, read with no link followed (a link in its place is removed).
QImage read(const QString &path)
{
    std::optional<QByteArray> bytes = safefile::read(path, kMaxStillBytes);
    if (!bytes)
        return {};
    // The buffer refers to bytes without copying them, so bytes must outlive the reader.
    QBuffer buffer(&*bytes);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    QImage image = reader.read();
    if (image.isNull()) {
        // Damaged: it goes, and the kept copy's still is made again from it (at the next start).
        const bool removed = safefile::remove(path);
        qCWarning(lcCache).noquote() << QStringLiteral("video cache: the still %1 cannot be decoded (%2); %3")
                                            .arg(path, reader.errorString(),
                                                 removed ? QStringLiteral("it is removed")
                                                         : QStringLiteral("it cannot be removed"));
    }
    return image;
}

} // namespace

void preloadFrom(const QString &folder)
{
    if (folder.isEmpty())
        return;
    // Waits for an earlier thread first, so that it cannot store its picture after the new one has
    // started.
    discard();
    preload().thread = std::make_unique<EarlyStart>();
    preload().thread->start([folder] {
        const QString copy = CacheIndex::recordedCopyName(folder);
        if (copy.isEmpty())
            return;
        const QString path = CacheIndex(folder, {}).pathOf(CacheIndex::stillName(copy));
        // Looked up before the read: a file replaced meanwhile then fails the comparison in
        // take().
        const QFileInfo info(path);
        if (!info.isFile())
            return;
        QImage image = read(path);
        std::lock_guard lock(preload().mutex);
        preload().path = path;
        preload().size = info.size();
        preload().modifiedMs = info.lastModified().toMSecsSinceEpoch();
        preload().image = std::move(image);
    });
}

void settle()
{
    // Call this without holding the mutex: the thread needs it to store its picture, and waiting
    // would never end.
    if (preload().thread)
        preload().thread->finish();
}

QImage take(const QString &path)
{
    Preload &p = preload();
    settle();
    {
        std::lock_guard lock(p.mutex);
        // A request for another path leaves the held picture in place.
        if (!p.path.isEmpty() && p.path == path) {
            const QFileInfo info(path);
            QImage image = std::move(p.image);
            const bool same =
                info.size() == p.size && info.lastModified().toMSecsSinceEpoch() == p.modifiedMs;
            // Cleared even when the file has changed, so a second take() of this path reads from
            // disk.
            p.path.clear();
            p.image = QImage();
            if (same && !image.isNull())
                return image;
        }
    }
    return read(path);
}

void discard()
{
    Preload &p = preload();
    settle();
    std::lock_guard lock(p.mutex);
    p.path.clear();
    p.image = QImage();
}

QUrl sourceFor(const QString &path)
{
    if (path.isEmpty())
        return {};
    // Slashes are encoded too: "/a b" becomes "%2Fa%20b".
    return QUrl(QStringLiteral("image://%1/").arg(QLatin1String(Provider::name)) +
                QString::fromLatin1(QUrl::toPercentEncoding(path)));
}

QImage Provider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    QImage image = take(QUrl::fromPercentEncoding(id.toUtf8()));
    // A size with a zero side leaves the picture as it is; 1920x1080 asked for at 800x800 becomes
    // 800x450.
    if (!image.isNull() && requestedSize.isValid() && !requestedSize.isEmpty() &&
        image.size() != requestedSize)
        image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (size)
        *size = image.size();
    return image;
}

} // namespace stillimage
