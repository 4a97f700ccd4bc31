// The HTTP client's libcurl callbacks: the sockets and the timer curl asks for, and each header
// line and piece of body of a reply (the client itself is in httpclient.cpp).
#include "net/httptransfer.h"

#include <QByteArray>
#include <QList>
#include <algorithm>
#include <climits>
#include <new>

namespace http {

namespace {
// The status of a status line ("HTTP/1.1 304 Not Modified"); 0 when there is none.
long statusOf(const QByteArray &line)
{
    const QList<QByteArray> parts = line.split(' ');
    bool ok = false;
    const long status = parts.size() >= 2 ? parts.at(1).toLong(&ok) : 0;
    return ok ? status : 0;
}
} // namespace

int CurlCallbacks::socket(CURL *easy, curl_socket_t socket, int what, void *client, void *)
{
    static_cast<HttpClient *>(client)->watchSocket(easy, qintptr(socket), what);
    return 0;
}

int CurlCallbacks::timer(CURLM *, long timeoutMs, void *client)
{
    QTimer &timer = static_cast<HttpClient *>(client)->m_timer;
    if (timeoutMs < 0)
        timer.stop();
    else
        timer.start(int(std::min<long>(timeoutMs, INT_MAX))); // never runs curl from inside curl
    return 0;
}

size_t CurlCallbacks::header(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<HttpClient::Transfer *>(user);
    const QByteArray line = QByteArray::fromRawData(data, qsizetype(size * count)).trimmed();
    if (transfer->isExchange)
        return exchangeHeader(transfer, line) ? size * count : 0;
    if (line.startsWith("HTTP/")) { // a new reply (after an interim one)
        transfer->announced = -1;
        const QList<QByteArray> parts = line.split(' ');
        transfer->statusText = parts.size() > 2 ? parts.mid(2).join(' ') : QByteArray();
        transfer->location.clear();
    } else if (line.size() > 9 && line.left(9).toLower() == "location:") {
        transfer->location = line.mid(9).trimmed().left(2048);
    } else if (line.size() > 15 && line.left(15).toLower() == "content-length:") {
        bool ok = false;
        const qint64 length = line.mid(15).trimmed().toLongLong(&ok);
        if (ok)
            transfer->announced = length;
    }
    return size * count;
}

bool CurlCallbacks::exchangeHeader(HttpClient::Transfer *transfer, const QByteArray &line)
{
    if (transfer->abandoned)
        return false;
    Exchange *exchange = transfer->exchange;
    if (exchange->m_headersIn)
        return true; // trailer lines of a chunked body
    if (line.startsWith("HTTP/")) {
        exchange->m_status = statusOf(line);
        exchange->m_headers.clear();
    } else if (line.isEmpty()) {
        if (exchange->m_status >= 200) { // not an interim 1xx reply
            exchange->m_headersIn = true;
            emit exchange->headersReceived();
        }
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        exchange->m_headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return !transfer->abandoned;
}

bool CurlCallbacks::exchangeBody(HttpClient::Transfer *transfer, const char *data, qint64 bytes)
{
    if (transfer->abandoned)
        return false;
    Exchange *exchange = transfer->exchange;
    const qint64 limit = transfer->limits.maxBodyBytes;
    if (limit > 0 && exchange->m_bodyBytes + bytes > limit) {
        transfer->overLimit = true;
        return false;
    }
    exchange->m_bodyBytes += bytes;
    emit exchange->bodyReceived(QByteArrayView(data, qsizetype(bytes)));
    return !transfer->abandoned;
}

size_t CurlCallbacks::body(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<HttpClient::Transfer *>(user);
    const qint64 bytes = qint64(size * count);
    if (transfer->isExchange)
        return exchangeBody(transfer, data, bytes) ? size * count : 0;
    QByteArray &body = transfer->result.body;
    const qint64 limit = transfer->limits.maxBodyBytes;
    const qint64 needed = body.size() + bytes;
    if (limit > 0 && needed > limit) {
        transfer->overLimit = true;
        return 0; // any count other than the one given ends the transfer
    }
    try {
        if (needed > body.capacity()) {
            qint64 room = std::max<qint64>({needed, 2 * qint64(body.capacity()), 64 * 1024});
            // The announced length is taken up front only when the limit has vouched for it.
            if (limit > 0 && transfer->announced >= needed)
                room = transfer->announced;
            if (limit > 0)
                room = std::min(room, limit);
            body.reserve(qsizetype(room) + bodySpareBytes);
        }
        body.append(data, qsizetype(bytes));
    } catch (const std::bad_alloc &) { // with no limit set; nothing may leave a callback of curl
        transfer->outOfMemory = true;
        return 0;
    }
    return size_t(bytes);
}

} // namespace http
