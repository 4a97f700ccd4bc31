#include "net/httpclient.h"

#include "net/socketwatch.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <algorithm>
#include <climits>
#include <coroutine>
#include <curl/curl.h>
#include <mutex>
#include <utility>
#include <vector>

namespace http {

namespace {
void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The read buffer of a post's connection: a reply of a few megabytes is read in a few turns of the
// event loop instead of one per 16 KiB (curl's default). It is held only while the request is in flight.
constexpr long replyReadBytes = 512 * 1024;

int milliseconds(qint64 seconds)
{
    return int(std::min<qint64>(seconds * 1000, INT_MAX));
}

// The status of a status line ("HTTP/1.1 304 Not Modified"); 0 when there is none.
long statusOf(const QByteArray &line)
{
    const QList<QByteArray> parts = line.split(' ');
    bool ok = false;
    const long status = parts.size() >= 2 ? parts.at(1).toLong(&ok) : 0;
    return ok ? status : 0;
}
} // namespace

struct HttpClient::Transfer
{
    ~Transfer()
    {
        if (client) // only when the awaiting coroutine is destroyed before the reply: stop quietly
            client->detach(this);
    }

    HttpClient *client = nullptr; // set while the request is in flight
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    QByteArray address;
    QByteArray body;
    Limits limits;
    char error[CURL_ERROR_SIZE] = {};
    bool overLimit = false;
    bool outOfMemory = false;
    qint64 announced = -1;      // the Content-Length of the reply being read
    QByteArray statusText;      // of the reply being read
    QByteArray location;        // of the reply being read
    QByteArray contentEncoding; // of the reply being read
    long statusSeen = 0;        // of the last status line that came, even if the reply broke off
    QTimer silence;             // inactivitySeconds
    QTimer deadline;            // deadlineSeconds
    Result result;
    bool done = false;
    std::coroutine_handle<> waiter;

    // fetch(): the reply goes to its exchange as it arrives.
    bool isExchange = false;
    HttpClient::Method method = HttpClient::Method::Get;
    Exchange *exchange = nullptr; // null once the exchange has let go of it
    bool abandoned = false;       // given up: each callback of curl stops the transfer from here on
};

class HttpClient::TransferAwaiter
{
public:
    explicit TransferAwaiter(Transfer *transfer) : m_transfer(transfer) {}
    bool await_ready() const noexcept { return m_transfer->done; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { m_transfer->waiter = waiter; }
    void await_resume() const noexcept {}

private:
    Transfer *m_transfer;
};

// libcurl's callbacks, with access to the client's insides.
struct CurlCallbacks
{
    static int socket(CURL *easy, curl_socket_t socket, int what, void *client, void *)
    {
        static_cast<HttpClient *>(client)->watchSocket(easy, qintptr(socket), what);
        return 0;
    }

    static int timer(CURLM *, long timeoutMs, void *client)
    {
        QTimer &timer = static_cast<HttpClient *>(client)->m_timer;
        if (timeoutMs < 0)
            timer.stop();
        else
            timer.start(int(std::min<long>(timeoutMs, INT_MAX))); // never runs curl from inside curl
        return 0;
    }

    // Notes the Content-Length, for the failure text of a reply refused by its length alone, and
    // the status line's reason phrase and the Location, for the words of a failure.
    static size_t header(char *data, size_t size, size_t count, void *user)
    {
        auto *transfer = static_cast<HttpClient::Transfer *>(user);
        const QByteArray line = QByteArray::fromRawData(data, qsizetype(size * count)).trimmed();
        if (transfer->isExchange)
            return exchangeHeader(transfer, line) ? size * count : 0;
        if (line.startsWith("HTTP/")) { // a new reply (after an interim one)
            transfer->announced = -1;
            transfer->statusSeen = statusOf(line);
            transfer->contentEncoding.clear();
            const QList<QByteArray> parts = line.split(' ');
            transfer->statusText = parts.size() > 2 ? parts.mid(2).join(' ') : QByteArray();
            transfer->location.clear();
        } else if (line.size() > 17 && line.left(17).toLower() == "content-encoding:") {
            const QByteArray value = line.mid(17).trimmed().left(256);
            transfer->contentEncoding += (transfer->contentEncoding.isEmpty() ? "" : ", ") + value;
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

    // An exchange's header line: the status line starts a reply, the empty line ends its head.
    // False stops the transfer.
    static bool exchangeHeader(HttpClient::Transfer *transfer, const QByteArray &line)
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

    // An exchange's piece of body, handed over as it is. False stops the transfer.
    static bool exchangeBody(HttpClient::Transfer *transfer, const char *data, qint64 bytes)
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

    // Keeps the body up to the limit; past it, the transfer stops and its connection is closed.
    static size_t body(char *data, size_t size, size_t count, void *user)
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
};

HttpClient::HttpClient(QObject *parent) : QObject(parent)
{
    initialiseCurlOnce();
    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlCallbacks::socket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlCallbacks::timer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    // Every request has a connection of its own, however many are pending to the same server.
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    curl_multi_setopt(m_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
    curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire early
    connect(&m_timer, &QTimer::timeout, this, [this] { drive(qintptr(CURL_SOCKET_TIMEOUT), 0); });
}

HttpClient::~HttpClient()
{
    disposeAbandoned();
    // Every transfer still here ends as closed: the posts' are resumed once curl is gone, the
    // exchanges' are released at once and their exchanges told last.
    std::vector<Transfer *> posts;
    std::vector<Transfer *> exchangeTransfers(m_waitingToStart.begin(), m_waitingToStart.end());
    for (const auto &[easy, transfer] : m_transfers)
        (transfer->isExchange ? exchangeTransfers : posts).push_back(transfer);
    std::vector<QPointer<Exchange>> exchanges;
    for (Transfer *&slot : exchangeTransfers) {
        Transfer *transfer = std::exchange(slot, nullptr); // out of the list before it is released
        transfer->result = Result{};
        transfer->result.reason = "the HTTP client was closed";
        exchanges.emplace_back(transfer->exchange);
        finishExchange(transfer);
    }
    for (Transfer *transfer : posts) {
        detach(transfer);
        transfer->result = Result{};
        transfer->result.reason = "the HTTP client was closed";
    }
    m_released.clear();
    m_sockets.clear();
    curl_multi_cleanup(m_multi);
    m_multi = nullptr;
    for (Transfer *transfer : posts) {
        transfer->done = true;
        if (transfer->waiter)
            transfer->waiter.resume();
    }
    for (const QPointer<Exchange> &exchange : exchanges)
        if (exchange)
            emit exchange->finished();
}

QCoro::Task<Result> HttpClient::post(QUrl url, QByteArray contentType, QByteArray body, Limits limits)
{
    Q_ASSERT(QThread::currentThread() == thread());
    Transfer transfer;
    transfer.address = url.toEncoded();
    transfer.body = std::move(body);
    transfer.limits = limits;
    transfer.headers = curl_slist_append(transfer.headers, ("Content-Type: " + contentType).constData());
    // curl's own "Accept: */*" and "Expect: 100-continue" are left out, and no Accept-Encoding is
    // sent (a reply compressed unasked is decoded by the caller, from its bytes as sent).
    transfer.headers = curl_slist_append(transfer.headers, "Accept:");
    transfer.headers = curl_slist_append(transfer.headers, "Expect:");
    transfer.headers = curl_slist_append(transfer.headers, "Accept-Encoding:");
    start(&transfer);
    co_await TransferAwaiter(&transfer);
    co_return std::move(transfer.result);
}

std::unique_ptr<Exchange> HttpClient::fetch(Method method, QUrl url, Headers headers, Limits limits)
{
    Q_ASSERT(QThread::currentThread() == thread());
    std::unique_ptr<Exchange> exchange(new Exchange);
    auto owned = std::make_unique<Transfer>();
    Transfer *transfer = owned.get();
    m_exchangeTransfers.emplace(transfer, std::move(owned));
    transfer->isExchange = true;
    transfer->method = method;
    transfer->exchange = exchange.get();
    transfer->address = url.toEncoded();
    transfer->limits = limits;
    for (const auto &[name, value] : headers)
        transfer->headers = curl_slist_append(transfer->headers, (name + ": " + value).constData());
    // curl's own "Accept: */*" is left out.
    transfer->headers = curl_slist_append(transfer->headers, "Accept:");
    exchange->m_client = this;
    exchange->m_transfer = transfer;
    if (m_inCurl > 0) {
        // Inside one of curl's callbacks (a slot of another exchange): curl takes no new transfer
        // there, so this one starts once the event loop is back.
        m_waitingToStart.push_back(transfer);
        QMetaObject::invokeMethod(
            this,
            [this] {
                std::vector<Transfer *> waiting;
                waiting.swap(m_waitingToStart);
                for (Transfer *t : waiting)
                    startExchange(t);
            },
            Qt::QueuedConnection);
    } else {
        startExchange(transfer);
    }
    return exchange;
}

void HttpClient::startExchange(Transfer *transfer)
{
    start(transfer);
    if (transfer->done) { // could not start: the exchange hears of it from the event loop
        QPointer<Exchange> exchange = transfer->exchange;
        finishExchange(transfer);
        QMetaObject::invokeMethod(
            this,
            [exchange] {
                if (exchange)
                    emit exchange->finished();
            },
            Qt::QueuedConnection);
    }
}

void HttpClient::start(Transfer *transfer)
{
    CURL *easy = m_multi ? curl_easy_init() : nullptr;
    if (!easy) {
        transfer->result.reason = m_multi ? "libcurl could not make a request" : "the HTTP client was closed";
        curl_slist_free_all(transfer->headers);
        transfer->headers = nullptr;
        transfer->done = true;
        return;
    }
    transfer->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, transfer->address.constData());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // Names are looked up on a thread of curl's own; a request given up (a limit, the client's
    // end) during a slow lookup leaves that thread to finish alone instead of waiting for it here,
    // on the UI thread.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTP09_ALLOWED, 0L);
    // A new connection, closed after this request: nothing is ever sent on it again, so a
    // connection that dies is never a reason to send the request once more.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, ""); // straight to the server, whatever the environment says
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.constData());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(transfer->body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlCallbacks::body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlCallbacks::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
    // The body as sent: a content coding is undone by the caller, which can then still read a body
    // whose label does not fit it; the limit below counts the bytes as sent.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, static_cast<char *>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (!transfer->isExchange) // a long reply comes off the connection in a few reads, not one per 16 KiB
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, long(replyReadBytes));
    if (transfer->limits.maxBodyBytes > 0) // a Content-Length above it ends the transfer at the headers
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(transfer->limits.maxBodyBytes));
    if (transfer->isExchange) {
        // A GET or HEAD in place of the post; the body exactly as the server sends it.
        if (transfer->method == Method::Head)
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        else
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    }

    if (transfer->limits.inactivitySeconds > 0) {
        transfer->silence.setSingleShot(true);
        transfer->silence.setTimerType(Qt::PreciseTimer);
        transfer->silence.setInterval(milliseconds(transfer->limits.inactivitySeconds));
        connect(&transfer->silence, &QTimer::timeout, this,
                [this, transfer] { giveUp(transfer, Result::Outcome::Silent); });
        transfer->silence.start();
    }
    if (transfer->limits.deadlineSeconds > 0) {
        transfer->deadline.setSingleShot(true);
        transfer->deadline.setTimerType(Qt::PreciseTimer);
        connect(&transfer->deadline, &QTimer::timeout, this,
                [this, transfer] { giveUp(transfer, Result::Outcome::Overdue); });
        transfer->deadline.start(milliseconds(transfer->limits.deadlineSeconds));
    }

    transfer->client = this;
    m_transfers[easy] = transfer;
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
        detach(transfer);
        transfer->result.reason = "libcurl could not start the request";
        transfer->done = true;
    }
}

void HttpClient::detach(Transfer *transfer)
{
    transfer->silence.stop();
    transfer->deadline.stop();
    transfer->silence.disconnect(this);
    transfer->deadline.disconnect(this);
    if (CURL *easy = transfer->easy) {
        // What came from the server on the wire: headers and body, before any decoding.
        curl_off_t body = 0;
        long headers = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
        curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headers);
        (transfer->isExchange ? m_fetchBytesReceived : m_bytesReceived) += qint64(body) + qint64(headers);
        m_transfers.erase(easy);
        // Removing a transfer that has not ended closes its connection.
        curl_multi_remove_handle(m_multi, easy);
        curl_easy_cleanup(easy);
        transfer->easy = nullptr;
    }
    curl_slist_free_all(transfer->headers);
    transfer->headers = nullptr;
    transfer->client = nullptr;
}

void HttpClient::giveUp(Transfer *transfer, Result::Outcome outcome)
{
    if (transfer->isExchange) {
        detach(transfer);
        transfer->result.outcome = outcome;
        transfer->result.reason =
            outcome == Result::Outcome::Silent
                ? "nothing received for " + std::to_string(transfer->limits.inactivitySeconds) + " s"
                : "not complete within " + std::to_string(transfer->limits.deadlineSeconds) + " s";
        QPointer<Exchange> exchange = transfer->exchange;
        // Its timer is the one signalling now: the transfer goes once that is over.
        finishExchange(transfer, /*later=*/true);
        if (exchange)
            emit exchange->finished(); // last: the exchange and this client may be gone afterwards
        return;
    }
    detach(transfer);
    transfer->result.outcome = outcome;
    transfer->result.announcedSize = transfer->announced;
    transfer->result.status = transfer->statusSeen;
    transfer->result.statusText = transfer->statusText;
    transfer->result.body.clear();
    transfer->result.body.squeeze();
    transfer->done = true;
    if (transfer->waiter)
        transfer->waiter.resume(); // last: the transfer and this client may be gone afterwards
}

void HttpClient::takeFinished()
{
    // Nothing is released while curl's messages are read; posts and exchanges are kept apart, as an
    // exchange's transfer is released as it is finished, and a post's belongs to its coroutine.
    std::vector<Transfer *> posts;
    std::vector<Transfer *> exchangeTransfers;
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        auto found = m_transfers.find(message->easy_handle);
        if (found == m_transfers.end() || found->second->abandoned)
            continue;
        Transfer *transfer = found->second;
        Result &result = transfer->result;
        const CURLcode code = message->data.result;
        CURL *easy = transfer->easy;
        result.announcedSize = transfer->announced;
        if (code == CURLE_OK) {
            result.outcome = Result::Outcome::Complete;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
            char *type = nullptr;
            curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
            result.contentType = type ? QByteArray(type) : QByteArray();
            result.statusText = transfer->statusText;
            result.location = transfer->location;
            result.contentEncoding = transfer->contentEncoding;
        } else {
            result.status = transfer->statusSeen; // a status line came before the reply broke off
            result.statusText = transfer->statusText;
            result.outcome = transfer->overLimit || code == CURLE_FILESIZE_EXCEEDED
                                 ? Result::Outcome::TooLarge
                                 : Result::Outcome::Failed;
            result.reason = transfer->outOfMemory ? "the reply does not fit in memory"
                            : transfer->error[0]  ? transfer->error
                                                  : curl_easy_strerror(code);
            long osError = 0; // what the system said, e.g. "Connection refused" under curl's own text
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
            result.errorCode = int(code);
            result.osError = int(osError);
            if (osError != 0)
                result.reason += " (" + qt_error_string(int(osError)).toStdString() + ")";
            result.body.clear();
            result.body.squeeze();
        }
        (transfer->isExchange ? exchangeTransfers : posts).push_back(transfer);
    }
    for (Transfer *transfer : posts)
        detach(transfer);
    std::vector<QPointer<Exchange>> exchanges;
    for (Transfer *&slot : exchangeTransfers) {
        Transfer *transfer = std::exchange(slot, nullptr); // out of the list before it is released
        exchanges.emplace_back(transfer->exchange);
        finishExchange(transfer);
    }
    // Last: an awaiting coroutine or an exchange's receiver may start new requests, or end this client.
    for (Transfer *transfer : posts) {
        transfer->done = true;
        if (transfer->waiter)
            transfer->waiter.resume();
    }
    for (const QPointer<Exchange> &exchange : exchanges)
        if (exchange)
            emit exchange->finished();
}

// The exchange takes over how its transfer ended; the transfer is released.
void HttpClient::finishExchange(Transfer *transfer, bool later)
{
    if (Exchange *exchange = transfer->exchange) {
        exchange->m_finished = true;
        exchange->m_outcome = transfer->result.outcome;
        exchange->m_reason = transfer->result.reason;
        exchange->m_transfer = nullptr;
        exchange->m_client = nullptr;
    }
    transfer->exchange = nullptr;
    release(transfer, later);
}

void HttpClient::release(Transfer *transfer, bool later)
{
    detach(transfer); // out of curl and of m_transfers
    std::erase(m_abandoned, transfer);
    std::erase(m_waitingToStart, transfer);
    auto node = m_exchangeTransfers.extract(transfer); // the transfer goes with the node, here...
    Q_ASSERT(!node.empty());
    if (later && !node.empty()) { // ...or, when one of its own timers is signalling now, from the loop
        m_released.push_back(std::move(node.mapped()));
        if (m_released.size() == 1)
            QMetaObject::invokeMethod(
                this, [this] { m_released.clear(); }, Qt::QueuedConnection);
    }
}

void HttpClient::abandon(Transfer *transfer)
{
    transfer->exchange = nullptr;
    transfer->abandoned = true;
    const bool waiting =
        std::find(m_waitingToStart.begin(), m_waitingToStart.end(), transfer) != m_waitingToStart.end();
    if (m_inCurl > 0 && !waiting)
        m_abandoned.push_back(transfer); // curl's callback running now stops it; released after that
    else
        release(transfer);
}

void HttpClient::disposeAbandoned()
{
    std::vector<Transfer *> abandoned;
    abandoned.swap(m_abandoned);
    for (Transfer *transfer : abandoned)
        release(transfer);
}

void HttpClient::socketEvent(qintptr socket, int action)
{
    if (action == CURL_CSELECT_IN) {
        // Bytes from the server: the request is not silent.
        auto watch = m_sockets.find(socket);
        if (watch != m_sockets.end()) {
            auto transfer = m_transfers.find(watch->second->easy);
            if (transfer != m_transfers.end() && transfer->second->silence.isActive())
                transfer->second->silence.start();
        }
    }
    drive(socket, action);
}

} // namespace http
