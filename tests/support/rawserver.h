#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

class QTcpServer;

// A scripted HTTP server on 127.0.0.1 at an ephemeral port, for the replies a server library will
// not give: a close without a reply byte, bytes that are not HTTP, a reply held back, trickled or
// streamed without end. It runs on the event loop of the thread that makes it (no thread of its
// own), reads each request whole, runs the script of its path and records every connection with
// the raw bytes of every request that arrived on it.
class RawHttpServer : public QObject
{
public:
    struct Step
    {
        enum Kind { Send, Wait, Hold, Stream, Trickle, Close };
        Kind kind = Send;
        QByteArray bytes;                   // Send: the bytes; Stream: one chunk; Trickle: the bytes
        std::chrono::milliseconds interval; // Wait: how long; Trickle: the pause before each byte
        qint64 total = 0;                   // Stream: bytes in all, below 0 for no end
    };
    // The steps run in order once a request is in. A script that does not end with close() leaves
    // the connection open and reads the next request on it.
    using Script = std::vector<Step>;

    static Step send(QByteArray bytes);
    static Step wait(std::chrono::milliseconds duration);
    // Waits until release() is called (at once when it has been called already).
    static Step hold();
    // chunk sent again and again, as fast as the peer takes it, up to total bytes (total < 0: no end).
    static Step stream(QByteArray chunk, qint64 total);
    // bytes sent one at a time, each after interval.
    static Step trickle(QByteArray bytes, std::chrono::milliseconds interval);
    static Step close();

    // A status line and header lines ("Name: value"), ended by the empty line.
    static QByteArray head(int status, const QList<QByteArray> &headerLines);
    // A whole reply with Content-Length; the connection is left for the client to close.
    static Script reply(int status, const QByteArray &contentType, const QByteArray &body);

    struct Request
    {
        QByteArray head; // request line and header lines, exactly as received
        QByteArray method;
        QByteArray path;
        QList<QPair<QByteArray, QByteArray>> headers; // names as sent, in order
        QByteArray body;
        QList<QByteArray> headerNamesLower() const;
    };

    struct Connection
    {
        int index = 0; // order of acceptance, from 0
        quint16 peerPort = 0;
        std::vector<Request> requests;
        qint64 bytesSent = 0;
        bool closedByPeer = false;   // the client closed (or reset) the connection
        bool closedByServer = false; // a script's close()
        qint64 acceptedMs = -1;      // times on the server's clock (elapsedMs())
        qint64 closedMs = -1;
    };

    explicit RawHttpServer(QObject *parent = nullptr);
    ~RawHttpServer() override;

    quint16 port() const;
    QString baseUrl() const;
    qint64 elapsedMs() const { return m_clock.elapsed(); }

    // Requests to path run script from now on; a path without a script is answered 404 and closed.
    void setScript(const QByteArray &path, Script script);
    // Lets every hold() step go on, now and from now on.
    void release();

    const std::vector<Connection> &connections() const { return m_connections; }
    // Every request, in order of arrival, with the index of its connection.
    std::vector<std::pair<int, Request>> requests() const;
    int requestCount(const QByteArray &path) const;
    int openConnections() const;

private:
    class Session;
    friend class Session;
    const Script &scriptFor(const QByteArray &path) const;

    QElapsedTimer m_clock;
    QTcpServer *m_server = nullptr;
    std::map<QByteArray, Script> m_scripts;
    std::vector<Connection> m_connections;
    bool m_released = false;
    std::vector<Session *> m_sessions; // children of this server
};

// The peak resident memory of this process, in kB, since start or since the last reset.
struct MemoryPeak
{
    // Resets the peak (VmHWM) to the present resident size; false where the system does not allow it.
    static bool reset();
    static qint64 residentKb(); // VmRSS
    static qint64 peakKb();     // VmHWM
};
