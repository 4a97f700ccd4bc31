#pragma once

#include "status/statussnapshot.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QImage>
#include <QObject>
#include <QTimer>
#include <map>
#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;

// How the status endpoint listens and what it allows a client.
struct StatusServerOptions
{
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 0; // 0: any free port
    // SHA-256 of the bearer token every request must carry; empty: none is asked for.
    QByteArray tokenDigest;

    int maxConnections =
        32; // open at once; a new one beyond takes the place of the oldest still sending its request
    int maxHeadBytes = 8192;            // the request line and headers together
    int headTimeoutMs = 5000;           // from the connection to the end of its request's headers
    int connectionTimeoutMs = 30000;    // from the connection to the last byte of the answer taken
    qint64 writeChunkBytes = 64 * 1024; // of an answer handed to the socket at a time
    int snapshotMaxAgeMs = 1000;        // a snapshot older than this is asked for again
    int snapshotWaitMs = 2000;          // how long a request waits for a new one before the last is served
    int pictureMinIntervalMs = 1000;    // the screen is grabbed at most once in this time, for all clients
    int pictureWaitMs = 5000;           // how long a request waits for a picture
    // A wrong or missing token is answered after a delay that doubles with each one from the same
    // client address (from the first to the last, reset by a right one or forgetMs without a wrong
    // one); the answers to one address are spaced by it, so it gets a few a second at most.
    int refusalFirstDelayMs = 250;
    int refusalMaxDelayMs = 8000;
    int refusalForgetMs = 60000;
    // A connection gives way to a new one (all places taken) only once it has had this long to send.
    int idleGraceMs = 100;
};

// The status endpoint's HTTP server: GET /status, /metrics and /screenshot.png, nothing else. It
// lives on a thread of its own (moved there by its owner) and never waits for the UI thread: it asks
// for a snapshot of the facts or a picture of the screen with a signal and answers from the last one
// it was given, refreshed at most once per snapshotMaxAgeMs (pictureMinIntervalMs). Every request
// gets one answer and its connection is closed (no keep-alive).
//
// Limits: at most maxConnections open at once (a new one takes the place of the oldest that has
// not finished its request, else it is closed at once), maxHeadBytes of request head (431 past it),
// headTimeoutMs to send it (408), connectionTimeoutMs in all; an answer is handed to the socket in
// chunks as the client takes it, so a client that does not read holds one chunk, not the answer.
// Memory is bounded by these, whatever the clients send. A request without the right bearer token
// is refused (401) when a token is asked for, after a delay that grows with each wrong one from the
// same address (refusalFirstDelayMs); a request without exactly one Host line is refused (400); any
// method but GET is refused (405). When all places are taken, a connection that has sent nothing
// for idleGraceMs gives way first (bytes that have come are read before one is chosen), then one
// still sending its request; one being answered never does. With none to give way, new connections
// wait in order until one does (or a place is free), never sent away.
//
// Built on QTcpServer rather than a library server: Debian 12's cpp-httplib (0.11) reads header lines
// without a limit on their number (a client sending them fast grows the process by what it sends)
// and gives each slow client a worker thread for as long as it keeps sending; Qt 6.4's QHttpServer
// has no limits to set at all. Here every limit is the server's own, and it runs the same on Windows.
class StatusServer : public QObject
{
    Q_OBJECT
public:
    explicit StatusServer(StatusServerOptions options, QObject *parent = nullptr);
    ~StatusServer() override;

    static QByteArray tokenDigest(const QByteArray &token);

public slots:
    // Starts listening; tells listening() or listenFailed().
    void start();
    void takeSnapshot(std::shared_ptr<const StatusSnapshot> snapshot);
    void takePicture(QImage picture);

signals:
    void listening(quint16 port);
    void listenFailed(QString error);
    void snapshotWanted();
    void pictureWanted();

private:
    enum class Want { Nothing, Status, Metrics, Picture, Refusal };
    enum class Stage { Head, Waiting, Writing };
    struct Connection
    {
        QTcpSocket *socket = nullptr;
        qint64 acceptedMs = 0;
        quint64 number = 0; // in the order of acceptance
        qint64 waitingSinceMs = 0;
        Stage stage = Stage::Head;
        Want want = Want::Nothing;
        QByteArray head;
        QByteArray body; // shared with the picture kept, not copied
        qint64 bodySent = 0;
        qint64 dueMs = 0; // for a Refusal: when it is answered
    };
    // Wrong tokens from one client address.
    struct Strikes
    {
        int count = 0;
        qint64 lastMs = 0;
        qint64 nextAnswerMs = 0;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void onBytesWritten(QTcpSocket *socket);
    void onGone(QTcpSocket *socket);
    void sweep();
    void handleHead(Connection &c, qsizetype headEnd);
    void serve(Connection &c);
    void serveSnapshot(Connection &c, int code);
    void answer(Connection &c, int code, const QByteArray &contentType, const QByteArray &body,
                const QByteArray &extraHeaders = {});
    void writeMore(Connection &c);
    void drop(Connection &c);
    bool authorized(const QByteArray &authorization) const;
    bool localHost(const QByteArray &host) const;
    void refuseLater(Connection &c);
    void answerRefusal(Connection &c);
    // The connection that gives way to a new one when all places are taken; end() for none.
    std::map<QTcpSocket *, Connection>::iterator placeToGive();
    StatusServerFacts facts() const;
    void updateSweep();
    std::vector<QTcpSocket *> sockets() const;

    StatusServerOptions m_options;
    QTcpServer *m_server = nullptr;
    QElapsedTimer m_clock;
    QTimer m_sweep;
    std::map<QTcpSocket *, Connection> m_connections;

    std::shared_ptr<const StatusSnapshot> m_snapshot;
    qint64 m_snapshotAtMs = -1;    // on m_clock, when it came
    qint64 m_snapshotAskedMs = -1; // when one was asked for and has not come yet
    QByteArray m_png;
    qint64 m_pngAtMs = -1;
    qint64 m_pictureAskedMs = -1;

    quint64 m_accepted = 0;
    std::map<int, qint64> m_answers;
    qint64 m_refused = 0;
    std::map<QString, Strikes> m_strikes; // by client address
};
