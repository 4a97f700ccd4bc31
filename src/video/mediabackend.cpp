/*
 * Sets QT_MEDIA_BACKEND for this process: the start-up choice keeps a value already in the
 * environment, even an empty one, while the Windows choice overwrites it.
 */
#include "video/mediabackend.h"

#include <QByteArray>
#include <QtGlobal>

void selectStartupMediaBackend()
{
#if defined(Q_OS_LINUX)
    if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", QByteArrayLiteral("gstreamer"));
#elif defined(Q_OS_WIN)
    if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", QByteArrayLiteral("windows"));
#endif
}

void selectWindowsMediaBackend()
{
#if defined(Q_OS_WIN)
    qputenv("QT_MEDIA_BACKEND", QByteArrayLiteral("windows"));
#endif
}
