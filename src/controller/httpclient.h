#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <map>
#include <memory>
#include <string>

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
    qint64 maxBodyBytes = 0;   // bytes of the reply body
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
    long status = 0;           // not looked at by the display; for diagnostics
    QByteArray contentType;    // the Content-Type header's value, empty when there is none
    QByteArray body;
    // For the words of a failure: libcurl's code and the system's error number of a Failed request;
    // the reason phrase of the status line and the Location header of a Complete one.
    int errorCode = 0;
    int osError = 0;
    QByteArray statusText;
    QByteArray location;
};

// A POST client driven by the event loop of the thread that makes it (libcurl's multi interface,
// with a socket notifier per socket and one timer; no threads of its own). Each request goes out
// once, on a new connection of its own that is closed as soon as the reply has been read or the
// request given up; a connection that closes early is a failure, never a reason to send again.
// Redirects are not followed and no proxy is used. Besides the request line, the request carries
// Host, Content-Type and Content-Length and nothing else. A reply body that the server compresses
// unasked (Content-Encoding gzip or deflate) is decoded, though none is asked for. There is no limit on the
// number of connections to one host.
class HttpClient : public QObject
{
    Q_OBJECT
public:
    explicit HttpClient(QObject *parent = nullptr);
    // Requests still in flight end as Failed ("the HTTP client was closed") before it is gone.
    ~HttpClient() override;

    QCoro::Task<Result> post(QUrl url, QByteArray contentType, QByteArray body, Limits limits);

    int requestsInFlight() const { return int(m_transfers.size()); }

private:
    friend struct CurlCallbacks;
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

    void *m_multi = nullptr; // CURLM
    QTimer m_timer;          // curl's own timeouts
    std::map<qintptr, std::unique_ptr<SocketWatch>> m_sockets;
    std::map<void *, Transfer *> m_transfers; // by easy handle
};

} // namespace http
