/*
 * Plays scripted HTTP replies to clients on the loopback address and keeps a record of their
 * connections. An accepted socket gets a Connection entry and a Session, which gathers bytes until
 * a request is whole, copies the script for its path and walks through the steps. A step that
 * cannot finish at once returns to the event loop; a timer, a drained socket or release() then
 * resumes the walk at that step. Sessions write their results into m_connections, which the query
 * methods read without a lock, so server and readers belong on one thread.
 */
#include "support/rawserver.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {
// Bytes kept queued in the socket while streaming; more would only grow this process's memory.
constexpr qint64 streamQueue = 64 * 1024;
} // namespace

// One accepted connection: reads a request, runs its script, and reads the next one when the
// script leaves the connection open.
class RawHttpServer::Session : public QObject
{
public:
    Session(RawHttpServer *server, QTcpSocket *socket, int index)
        : QObject(server), m_server(server), m_socket(socket), m_index(index)
    {
        // The socket came as a child of the QTcpServer; from here on it is deleted together with
        // its session.
        m_socket->setParent(this);
        connect(m_socket, &QTcpSocket::readyRead, this, &Session::onReadable);
        connect(m_socket, &QTcpSocket::bytesWritten, this, &Session::onWritten);
        connect(m_socket, &QTcpSocket::disconnected, this, &Session::onPeerGone);
        connect(m_socket, &QTcpSocket::errorOccurred, this, &Session::onPeerGone);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &Session::runSteps);
        // Bytes may have arrived before readyRead was connected, and no signal would report them
        // again. The constructor can therefore already run a script.
        onReadable();
    }

private:
    // Looked up by index at each use: m_connections grows with new clients and may move its
    // entries, so a kept reference could dangle.
    Connection &record() { return m_server->m_connections[size_t(m_index)]; }

    void onReadable()
    {
        if (m_finished)
            return;
        m_buffer += m_socket->readAll();
        if (m_script)
            return; // bytes that come while a script runs wait for the next request
        takeRequest();
    }

    // Takes one whole request off the front of m_buffer and starts its script. Nothing is removed
    // until the body is complete, so the next readyRead parses the head afresh. A request without
    // Content-Length counts as having no body.
    void takeRequest()
    {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        // For "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" end is 24: the head keeps 26 bytes, including
        // the last header's line end, and the body would start at byte 28.
        request.head = m_buffer.left(end + 2);
        const QList<QByteArray> lines = request.head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.toLower() == "content-length")
                length = value.toLongLong();
        }
        if (m_buffer.size() < end + 4 + length)
            return;
        request.body = m_buffer.mid(end + 4, length);
        m_buffer.remove(0, end + 4 + length);
        m_scriptCopy = m_server->scriptFor(request.path); // a later setScript() does not change it
        m_script = &m_scriptCopy;
        m_step = 0;
        m_progress = 0;
        record().requests.push_back(std::move(request));
        runSteps();
    }

public:
    // Goes on from a hold() step, if the script stands at one.
    void released()
    {
        if (!m_finished && m_script && m_step < m_script->size() && (*m_script)[m_step].kind == Step::Hold)
            runSteps();
    }

private:
    // Runs steps from m_step until one has to wait, the script ends or the connection is finished.
    // The timer, onWritten() and released() enter it again, so the position is kept in m_step,
    // m_progress and m_waited, not in local variables.
    void runSteps()
    {
        while (!m_finished && m_script && m_step < m_script->size()) {
            const Step &step = (*m_script)[m_step];
            switch (step.kind) {
            case Step::Send:
                if (!write(step.bytes))
                    return;
                ++m_step;
                break;
            case Step::Wait:
                // The first visit starts the timer and leaves; the timeout comes back with
                // m_waited set and moves on.
                if (!m_waited) {
                    m_waited = true;
                    m_timer.start(step.interval);
                    return;
                }
                m_waited = false;
                ++m_step;
                break;
            case Step::Hold:
                if (!m_server->m_released)
                    return; // release() runs the steps again
                ++m_step;
                break;
            case Step::Trickle:
                if (m_progress >= step.bytes.size()) {
                    m_progress = 0;
                    ++m_step;
                    break;
                }
                // Each byte gets its own pause: 3 bytes at 100 ms leave after about 100, 200 and
                // 300 ms.
                if (!m_waited) {
                    m_waited = true;
                    m_timer.start(step.interval);
                    return;
                }
                m_waited = false;
                if (!write(step.bytes.mid(m_progress, 1)))
                    return;
                ++m_progress;
                break;
            case Step::Stream:
                if (step.total >= 0 && m_progress >= step.total) {
                    m_progress = 0;
                    ++m_step;
                    break;
                }
                // Tops the socket up to about streamQueue bytes. The last chunk is cut to fit: a
                // 1000-byte chunk with a total of 2500 goes out as 1000, 1000 and 500 bytes.
                while (m_socket->bytesToWrite() < streamQueue &&
                       (step.total < 0 || m_progress < step.total)) {
                    const qint64 left = step.total < 0 ? step.bytes.size() : step.total - m_progress;
                    const QByteArray chunk =
                        step.bytes.left(qsizetype(std::min<qint64>(left, step.bytes.size())));
                    if (!write(chunk))
                        return;
                    m_progress += chunk.size();
                }
                if (step.total < 0 || m_progress < step.total)
                    return; // goes on from onWritten
                break;
            case Step::Close:
                m_socket->flush();
                // Marked as finished before disconnecting, so that the disconnected signal finds
                // m_finished set and does not record a close by the peer.
                finish(false);
                m_socket->disconnectFromHost();
                return;
            }
        }
        if (!m_finished && m_script && m_step >= m_script->size()) {
            m_script = nullptr; // the connection stays open for the next request
            // The next request may have come in while the script ran, and no new readyRead would
            // announce those bytes.
            takeRequest();
        }
    }

    // False once the connection is gone.
    bool write(const QByteArray &bytes)
    {
        const qint64 written =
            m_socket->state() == QAbstractSocket::ConnectedState ? m_socket->write(bytes) : -1;
        if (written < 0) {
            onPeerGone();
            return false;
        }
        record().bytesSent += written;
        return true;
    }

    // Resumes a Stream step once the socket has passed bytes on. The other kinds do not depend on
    // the socket draining; running them from here would cut a pause short.
    void onWritten(qint64)
    {
        if (m_finished || !m_script || m_waited || m_step >= m_script->size())
            return;
        if ((*m_script)[m_step].kind == Step::Stream)
            runSteps();
    }

    // One lost connection can raise both disconnected and errorOccurred, and write() reports here
    // too; only the first call is recorded.
    void onPeerGone()
    {
        if (!m_finished)
            finish(true);
    }

    void finish(bool byPeer)
    {
        m_finished = true;
        m_timer.stop();
        Connection &c = record();
        (byPeer ? c.closedByPeer : c.closedByServer) = true;
        c.closedMs = m_server->elapsedMs();
    }

    RawHttpServer *m_server;
    QTcpSocket *m_socket;
    int m_index;
    QByteArray m_buffer;
    Script m_scriptCopy;
    const Script *m_script = nullptr; // the script running, or none
    size_t m_step = 0;
    // Bytes already written by the current Trickle or Stream step; set back to 0 before the next
    // step starts.
    qint64 m_progress = 0;
    // Set while the timer runs for a Wait or Trickle step, and still set when the timeout enters
    // runSteps(), which is how the step knows its pause is over.
    bool m_waited = false;
    bool m_finished = false;
    QTimer m_timer;
};

RawHttpServer::Step RawHttpServer::send(QByteArray bytes)
{
    return Step{Step::Send, std::move(bytes), std::chrono::milliseconds(0), 0};
}

RawHttpServer::Step RawHttpServer::wait(std::chrono::milliseconds duration)
{
    return Step{Step::Wait, {}, duration, 0};
}

RawHttpServer::Step RawHttpServer::hold()
{
    return Step{Step::Hold, {}, std::chrono::milliseconds(0), 0};
}

void RawHttpServer::release()
{
    // Set before the sessions are called, because their Hold step tests it. It is not cleared
    // again, so later hold() steps pass at once.
    m_released = true;
    for (Session *session : m_sessions)
        session->released();
}

RawHttpServer::Step RawHttpServer::stream(QByteArray chunk, qint64 total)
{
    return Step{Step::Stream, std::move(chunk), std::chrono::milliseconds(0), total};
}

RawHttpServer::Step RawHttpServer::trickle(QByteArray bytes, std::chrono::milliseconds interval)
{
    return Step{Step::Trickle, std::move(bytes), interval, 0};
}

RawHttpServer::Step RawHttpServer::close()
{
    return Step{Step::Close, {}, std::chrono::milliseconds(0), 0};
}

// A status below 300 is worded "OK" and the others "Status", so 404 gives "HTTP/1.1 404 Status".
QByteArray RawHttpServer::head(int status, const QList<QByteArray> &headerLines)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + (status < 300 ? " OK" : " Status") + "\r\n";
    for (const QByteArray &line : headerLines)
        text += line + "\r\n";
    return text + "\r\n";
}

// There is no close() step, so the client relies on Content-Length to know where the body stops.
RawHttpServer::Script RawHttpServer::reply(int status, const QByteArray &contentType, const QByteArray &body)
{
    return {send(
        head(status, {"Content-Type: " + contentType, "Content-Length: " + QByteArray::number(body.size())}) +
        body)};
}

QList<QByteArray> RawHttpServer::Request::headerNamesLower() const
{
    QList<QByteArray> names;
    for (const auto &[name, value] : headers)
        names << name.toLower();
    return names;
}

RawHttpServer::RawHttpServer(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    m_clock.start();
    // Port 0 lets the system pick a free port, which port() reports from then on.
    m_server->listen(QHostAddress::LocalHost, 0);
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal may stand for several waiting sockets, so the queue is emptied.
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            Connection c;
            c.index = int(m_connections.size());
            c.peerPort = socket->peerPort();
            c.acceptedMs = elapsedMs();
            // The entry has to exist before the Session is made, since the Session's constructor
            // may already record a request in it.
            m_connections.push_back(c);
            m_sessions.push_back(new Session(this, socket, c.index));
        }
    });
}

RawHttpServer::~RawHttpServer() = default;

quint16 RawHttpServer::port() const
{
    return m_server->serverPort();
}

QString RawHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void RawHttpServer::setScript(const QByteArray &path, Script script)
{
    m_scripts[path] = std::move(script);
}

// The path is matched exactly as sent, with any query string. The result refers to the stored
// script, which setScript() can overwrite, so a session copies it before running it.
const RawHttpServer::Script &RawHttpServer::scriptFor(const QByteArray &path) const
{
    static const Script notFound{
        send(head(404, {"Content-Type: text/html", "Content-Length: 9"}) + "Not Found"), close()};
    auto found = m_scripts.find(path);
    return found == m_scripts.end() ? notFound : found->second;
}

// Copies the requests connection by connection in order of acceptance, and within one connection
// in order of arrival.
std::vector<std::pair<int, RawHttpServer::Request>> RawHttpServer::requests() const
{
    std::vector<std::pair<int, Request>> all;
    for (const Connection &c : m_connections)
        for (const Request &r : c.requests)
            all.emplace_back(c.index, r);
    return all;
}

int RawHttpServer::requestCount(const QByteArray &path) const
{
    int count = 0;
    for (const Connection &c : m_connections)
        for (const Request &r : c.requests)
            count += r.path == path ? 1 : 0;
    return count;
}

int RawHttpServer::openConnections() const
{
    int open = 0;
    for (const Connection &c : m_connections)
        open += (c.closedByPeer || c.closedByServer) ? 0 : 1;
    return open;
}

namespace {
// Reads one figure from /proc/self/status: the line "VmRSS:   5120 kB" gives 5120. The result is
// -1 when the file cannot be opened or has no such key.
qint64 statusKb(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}
} // namespace

bool MemoryPeak::reset()
{
    // "5" resets the peak resident size to the present one (Linux 4.0 and later).
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly))
        return false;
    return clear.write("5") == 1;
}

qint64 MemoryPeak::residentKb()
{
    return statusKb("VmRSS");
}

qint64 MemoryPeak::peakKb()
{
    return statusKb("VmHWM");
}
