// An exchange's own side: giving it up, and its header lines.
#include "net/httpclient.h"

#include <algorithm>

namespace http {

Exchange::~Exchange()
{
    abort();
}

// A second call, or one after the transfer has ended, does nothing, so an outcome already recorded
// stays. No finished() is emitted from here.
void Exchange::abort()
{
    if (m_finished)
        return;
    m_finished = true;
    m_outcome = Result::Outcome::Failed;
    m_reason = "given up";
    if (m_client && m_transfer)
        m_client->abandon(static_cast<HttpClient::Transfer *>(m_transfer));
    m_client = nullptr;
    m_transfer = nullptr;
}

QByteArray Exchange::header(QByteArrayView name) const
{
    // Searched from the back: when a name is repeated, the last line wins.
    for (auto it = m_headers.crbegin(); it != m_headers.crend(); ++it)
        if (it->first.compare(name, Qt::CaseInsensitive) == 0)
            return it->second;
    return {};
}

bool Exchange::hasHeader(QByteArrayView name) const
{
    return std::any_of(m_headers.cbegin(), m_headers.cend(), [name](const QPair<QByteArray, QByteArray> &h) {
        return h.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

// Gives -1 when the length is absent, not a number or negative; a missing header yields empty
// bytes, which do not parse.
qint64 Exchange::contentLength() const
{
    bool ok = false;
    const qint64 length = header("Content-Length").toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

} // namespace http
