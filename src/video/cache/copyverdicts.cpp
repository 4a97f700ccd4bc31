#include "video/cache/copyverdicts.h"

#include "platform/safefile.h"

#include <QBuffer>
#include <QImageWriter>

namespace copyverdicts {

QString notAVideo(const QString &type)
{
    if (type.isEmpty() || type == QLatin1String("application/octet-stream"))
        return QStringLiteral("not a video: data of no known kind");
    return QStringLiteral("not a video: ") + type;
}

QString cannotBeDecoded(const QString &detail)
{
    return QStringLiteral("cannot be decoded: ") + detail;
}

QString noPictureWithin(std::chrono::milliseconds limit)
{
    return cannotBeDecoded(
        QStringLiteral("no picture within %1 s").arg(double(limit.count()) / 1000.0, 0, 'f', 1));
}

QString cannotBeChecked(const QString &detail)
{
    return QStringLiteral("cannot be checked: ") + detail;
}

bool writeStill(const QImage &picture, const QString &path)
{
    if (picture.isNull() || path.isEmpty())
        return false;
    QImage still = picture;
    if (still.width() > maxStillSize.width() || still.height() > maxStillSize.height())
        still = still.scaled(maxStillSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // JPEG: small, and decoded in a few milliseconds when the window's first frame is drawn.
    still = still.convertToFormat(QImage::Format_RGB888);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    if (!writer.write(still))
        return false;
    // Whole or not at all, and never through a link planted under its name.
    return safefile::write(path, bytes);
}

} // namespace copyverdicts
