/*
 * Forms a request address from the configured base and a path, and throws a Failure with its facts
 * when the base is unusable.
 */
#include "net/endpoint.h"

namespace wire {

QUrl endpoint(const QString &serverBaseUrl, const char *path)
{
    const QUrl base(serverBaseUrl, QUrl::StrictMode);
    const QString scheme = base.scheme().toLower();
    FailureFacts facts;
    facts.kind = FailureFacts::Kind::Address;
    facts.url = serverBaseUrl.toStdString() + path;
    facts.words = "serverBaseUrl \"" + serverBaseUrl.toStdString() + "\" is not an http address with a host";
    if (!base.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        base.host().isEmpty())
        throw Failure("cannot form a server address from serverBaseUrl \"" + serverBaseUrl.toStdString() +
                          "\": it must be an http address with a host",
                      facts);
    QUrl url(serverBaseUrl + QLatin1String(path), QUrl::StrictMode);
    if (!url.isValid())
        throw Failure(
            "cannot form a server address from serverBaseUrl \"" + serverBaseUrl.toStdString() + "\"", facts);
    return url;
}

} // namespace wire
