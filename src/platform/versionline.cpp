/*
 * Joins name and version, and adds the git part only when there is one.
 */
#include "platform/version.h"

QString versionLine()
{
    const QString git = QString::fromLatin1(gitDescription());
    return QStringLiteral("queue-display %1").arg(QLatin1String(displayVersion())) +
           (git.isEmpty() ? QString() : QStringLiteral(" (git %1)").arg(git));
}
