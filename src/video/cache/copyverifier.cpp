#include "video/cache/copyverifier.h"

#if defined(QD_WITH_GST_VIDEO)
#include "video/cache/gstcopyverifier.h"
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
