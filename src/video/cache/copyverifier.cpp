/*
 * Chooses the checking class at compile time and passes the shared wording and still writing on to
 * copyverdicts, which code without a CopyVerifier can call too.
 */
#include "video/cache/copyverifier.h"

#include "video/cache/copyverdicts.h"

#if defined(QD_WITH_GST_VIDEO)
#include "video/gst/gstcopyverifier.h"
#else
#include "video/cache/qtcopyverifier.h"
#endif

// Just one of the two class headers is included above, so both conditions must stay the same.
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
    return copyverdicts::notAVideo(type);
}

QString CopyVerifier::cannotBeDecoded(const QString &detail)
{
    return copyverdicts::cannotBeDecoded(detail);
}

QString CopyVerifier::noPictureWithin(std::chrono::milliseconds limit)
{
    return copyverdicts::noPictureWithin(limit);
}

bool CopyVerifier::writeStill(const QImage &picture, const QString &path)
{
    return copyverdicts::writeStill(picture, path);
}
