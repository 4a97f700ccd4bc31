#include "video/cache/copyverifier.h"

#include "platform/safefile.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>

#if defined(QD_WITH_GST_VIDEO)
#include "video/gst/gstcopyverifier.h"
#else
#include "video/cache/qtcopyverifier.h"
#endif

std::unique_ptr<CopyVerifier> CopyVerifier::make()
{
#if defined(QD_WITH_GST_VIDEO)
    return std::make_unique<GstCopyVerifier>();
#else
    return std::make_unique<QtCopyVerifier>();
#endif
}

QString CopyVerifier::notAVideo(const QString &type)
{
    if (type.isEmpty() || type == QLatin1String("application/octet-stream"))
        return QStringLiteral("not a video: data of no known kind");
    return QStringLiteral("not a video: ") + type;
}

QString CopyVerifier::cannotBeDecoded(const QString &detail)
{
    return QStringLiteral("cannot be decoded: ") + detail;
}

QString CopyVerifier::noPictureWithin(std::chrono::milliseconds limit)
{
    return cannotBeDecoded(
        QStringLiteral("no picture within %1 s").arg(double(limit.count()) / 1000.0, 0, 'f', 1));
}

bool CopyVerifier::writeStill(const QImage &picture, const QString &path)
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
