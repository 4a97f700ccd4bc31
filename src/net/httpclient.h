#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTimer>
#include <QUrl>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace http {

struct CurlCallbacks;

// Room kept free after the bytes of a reply body where the body's length was known up front, so
// that a reader that reads a little past the end of its input (the JSON reader does, by up to 64
// bytes) can take the body as it is, without a copy.
inline constexpr qsizetype bodySpareBytes = 64;

// Limits of one request; 0 switches a limit off.
struct Limits
{
    int inactivitySeconds = 0; // seconds without a byte from the server
    int deadlineSeconds = 0;   // seconds from the start to the whole reply
    qint64 maxBodyBytes = 0;   // bytes of the reply body, as sent (before any content coding is undone)
};

struct Result
{
    enum class Outcome {
        Complete, // the whole reply was read, whatever its status
        Failed,   // could not connect, send or receive; reason says why
        Silent,   // inactivitySeconds passed without a byte
        Overdue,  // deadlineSeconds passed before the reply was whole
        TooLarge, // the body is longer than maxBodyBytes
    };
    Outcome outcome = Outcome::Failed;
    std::string reason;        // for Failed
    qint64 announcedSize = -1; // the reply's Content-Length, -1 when it has none
    // Not looked at by the display; for diagnostics. Set also when the reply broke off after its
    // status line.
    long status = 0;
    QByteArray contentType; // the Content-Type header's value, empty when there is none
    // The Content-Encoding header's value (repeated headers joined by ", "), empty when there is
    // none; the body is as sent, its coding not undone (see contentcoding::decode).
    QByteArray contentEncoding;
    QByteArray body;
    // For the words of a failure: libcurl's code and the system's error number of a Failed request;
    // the reason phrase of the status line and the Location header of a Complete one.
    int errorCode = 0;
    int osError = 0;
    QByteArray statusText;
    QByteArray location;
};

using Headers = QList<QPair<QByteArray, QByteArray>>;

class HttpClient;

// One GET or HEAD in flight, made by HttpClient::fetch(). The reply is handed over as it arrives:
// headersReceived() once the status line and the header lines of the final reply are in (an interim
// 1xx reply is skipped), bodyReceived() for each piece of the body as it comes off the connection
// (nothing of it is kept here), then finished(), after which outcome() says how it ended.
//
// abort() gives the request up at any moment, from inside these signals too: its connection is
// closed and nothing more is signalled. Deleting the object gives it up the same way. A new request
// may be made from inside headersReceived() or bodyReceived(); it goes out once the event loop is
// back. Let go of the object in finished() with deleteLater().
class Exchange : public QObject
{
    Q_OBJECT
public:
    ~Exchange() override;

    // The status of the final reply; 0 until its headers are in.
    long status() const { return m_status; }
    bool headersIn() const { return m_headersIn; }
    // The reply's header lines, names as sent, in order.
    const Headers &headers() const { return m_headers; }
    // The value of the named header (any letter case; the last one when it is repeated), empty when
    // there is none.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
    // The Content-Length header as a number; -1 when there is none or it is not a number.
    qint64 contentLength() const;
    // Body bytes handed over so far.
    qint64 bodyBytes() const { return m_bodyBytes; }

    bool isFinished() const { return m_finished; }
    // How the request ended (Complete: the whole reply was read, whatever its status); valid once
    // finished() has been signalled.
    Result::Outcome outcome() const { return m_outcome; }
    // Why it did not complete: the failure for Failed, the limit passed for Silent and Overdue.
    const std::string &reason() const { return m_reason; }

    // Gives the request up: the connection is closed (at once, or as soon as libcurl is out of the
    // callback running now) and nothing more is signalled.
    void abort();

signals:
    void headersReceived();
    void bodyReceived(QByteArrayView piece);
    void finished();

private:
    friend class HttpClient;
    friend struct CurlCallbacks;
    Exchange() = default;

    HttpClient *m_client = nullptr;
    void *m_transfer = nullptr; // the client's Transfer while in flight
    long m_status = 0;
    bool m_headersIn = false;
    Headers m_headers;
    qint64 m_bodyBytes = 0;
    bool m_finished = false;
    Result::Outcome m_outcome = Result::Outcome::Failed;
    std::string m_reason;
};

// A POST client driven by the event loop of the thread that makes it (libcurl's multi interface,
// with a socket notifier per socket and one timer; no threads of its own). Each request goes out
// once, on a new connection of its own that is closed as soon as the reply has been read or the
// request given up; a connection that closes early is a failure, never a reason to send again.
// Redirects are not followed and no proxy is used. Besides the request line, the request carries
// Host, Content-Type and Content-Length and nothing else. The body is handed over as sent, with its
// Content-Encoding for the caller to undo (contentcoding::decode); none is asked for. There is no
// limit on the number of connections to one host.
//
// fetch() makes a GET or HEAD under the same rules, carrying Host and the given header lines and
// nothing else (no Accept, no User-Agent), with the reply handed over as it arrives (see Exchange).
// The body is taken as the server sends it: no content coding is asked for or undone.
class HttpClient : public QObject
{
    Q_OBJECT
public:
    explicit HttpClient(QObject *parent = nullptr);
    // Requests still in flight end as Failed ("the HTTP client was closed") before it is gone.
    ~HttpClient() override;

    QCoro::Task<Result> post(QUrl url, QByteArray contentType, QByteArray body, Limits limits);

    enum class Method { Get, Head };
    // Starts a GET or HEAD of url with the given header lines ("If-None-Match", "Range", ...). Of
    // the limits, inactivitySeconds and deadlineSeconds end the request as Silent and Overdue;
    // maxBodyBytes, when set, ends it as TooLarge.
    std::unique_ptr<Exchange> fetch(Method method, QUrl url, Headers headers, Limits limits);

    int requestsInFlight() const { return int(m_transfers.size()); }
    // Bytes received from servers (headers and bodies as sent, before decoding) by the requests
    // that have ended: the posts' and the fetches' apart.
    qint64 bytesReceived() const { return m_bytesReceived; }
    qint64 fetchBytesReceived() const { return m_fetchBytesReceived; }

private:
    friend struct CurlCallbacks;
    friend class Exchange;
    struct Transfer;
    struct SocketWatch;
    class TransferAwaiter;

    void start(Transfer *transfer);
    void giveUp(Transfer *transfer, Result::Outcome outcome);
    void detach(Transfer *transfer);
    void socketEvent(qintptr socket, int action);
    void takeFinished();
    void watchSocket(void *easy, qintptr socket, int what);
    void retireSocket(qintptr socket);
    // Runs curl on a socket event or its timer, then hands over what ended.
    void drive(qintptr socket, int action);
    // Exchanges: a transfer given up by its exchange, ended now or once curl is out of its callbacks.
    void abandon(Transfer *transfer);
    void disposeAbandoned();
    void finishExchange(Transfer *transfer, bool later = false);
    void startExchange(Transfer *transfer);
    // The one place an exchange's transfer is deleted: it is taken out of curl and of every list
    // first, then its owner lets go of it (now, or from the event loop when later is set).
    void release(Transfer *transfer, bool later = false);

    void *m_multi = nullptr; // CURLM
    QTimer m_timer;          // curl's own timeouts
    std::map<qintptr, std::unique_ptr<SocketWatch>> m_sockets;
    // Who holds a transfer: a post's is a local of its coroutine, which outlives the request; an
    // exchange's is owned here, from fetch() until release(), and by nothing else. The lists below
    // only point at transfers, and release() takes a transfer out of each before it goes.
    std::map<Transfer *, std::unique_ptr<Transfer>> m_exchangeTransfers;
    std::vector<std::unique_ptr<Transfer>> m_released; // let go of from the event loop
    std::map<void *, Transfer *> m_transfers;          // in flight, by easy handle
    std::vector<Transfer *> m_abandoned;               // exchanges' transfers to end once out of curl
    std::vector<Transfer *> m_waitingToStart;          // exchanges' transfers made inside a callback
    qint64 m_bytesReceived = 0;
    qint64 m_fetchBytesReceived = 0;
    int m_inCurl = 0; // inside curl_multi_socket_action (its callbacks)
};

} // namespace http
