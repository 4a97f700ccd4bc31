#include "status/statusserver.h"

#include "platform/diaglog.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImageWriter>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>

namespace {

// A code not listed gets an empty phrase, so a new code passed to answer() needs its words here.
const char *reasonPhrase(int code)
{
    switch (code) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 421:
        return "Misdirected Request";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "";
    }
}

// Equal without telling by the time taken where two digests differ.
bool sameDigest(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // XOR leaves a bit set wherever two bytes differ, and OR never clears it again: 0x0f against
    // 0x0d leaves 0x02. The loop therefore runs to the end wherever the difference lies.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

const QByteArray kText = QByteArrayLiteral("text/plain; charset=utf-8");

} // namespace

StatusServer::StatusServer(StatusServerOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_server(new QTcpServer(this))
{
    // moveToThread() takes only children along. The timer is a plain member, so without this
    // parent it would stay behind in the thread that made it.
    m_sweep.setParent(this);
    // Time limits are checked at this interval, so one can be exceeded by about 100 ms before it
    // is acted on.
    m_sweep.setInterval(100);
    connect(&m_sweep, &QTimer::timeout, this, &StatusServer::sweep);
    connect(m_server, &QTcpServer::newConnection, this, &StatusServer::onNewConnection);
}

StatusServer::~StatusServer()
{
    for (auto &[socket, c] : m_connections) {
        // abort() emits disconnected at once. Left connected, it would enter onGone() and erase
        // the entry while this loop stands on it.
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        delete socket;
    }
}

QByteArray StatusServer::tokenDigest(const QByteArray &token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

void StatusServer::start()
{
    m_clock.start();
    // Connections beyond those taken wait in the system's backlog, not here.
    m_server->setMaxPendingConnections(m_options.maxConnections);
    // The port is read back from the socket because with port 0 the system chooses it.
    if (m_server->listen(m_options.address, m_options.port))
        emit listening(m_server->serverPort());
    else
        emit listenFailed(m_server->errorString());
}

void StatusServer::onNewConnection()
{
    while (m_server->hasPendingConnections()) {
        if (int(m_connections.size()) >= m_options.maxConnections) {
            // Full: an idle connection gives way, else the oldest one still sending its request. With
            // none that has had its time, the new ones wait (in order, in the server's queue and the
            // system's backlog) until a place is free: sent away, a client that comes again at once
            // would take the place before a real one could.
            const auto victim = placeToGive();
            if (victim == m_connections.end())
                break;
            ++m_refused;
            drop(victim->second);
        }
        QTcpSocket *socket = m_server->nextPendingConnection();
        Connection &c = m_connections[socket];
        c.socket = socket;
        c.acceptedMs = m_clock.elapsed();
        c.number = ++m_accepted;
        // Never more buffered from a client than the longest request head.
        socket->setReadBufferSize(m_options.maxHeadBytes);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { onBytesWritten(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onGone(socket); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] {
            if (socket->state() != QAbstractSocket::ConnectedState)
                onGone(socket);
        });
        onReadyRead(socket);
    }
    updateSweep();
}

void StatusServer::onReadyRead(QTcpSocket *socket)
{
    const auto found = m_connections.find(socket);
    if (found == m_connections.end())
        return;
    Connection &c = found->second;
    if (c.stage != Stage::Head)
        return; // what comes after the request head is not read
    // With a limit of 1000 bytes and 900 held, at most 100 more are read, so the head cannot
    // outgrow the limit.
    const qsizetype room = m_options.maxHeadBytes - c.head.size();
    if (room > 0)
        c.head += socket->read(room);
    // The search covers the whole head each time, since the blank line may be split between two
    // reads. Bare line feeds are accepted as well, and end then points just behind the blank line.
    qsizetype end = c.head.indexOf("\r\n\r\n");
    if (end >= 0)
        end += 4;
    else if ((end = c.head.indexOf("\n\n")) >= 0)
        end += 2;
    // The end is tested before the size, so a head that fills the limit exactly is still answered.
    if (end >= 0)
        handleHead(c, end);
    else if (c.head.size() >= m_options.maxHeadBytes)
        answer(c, 431, kText, "The request's headers are too large.\n");
}

std::map<QTcpSocket *, StatusServer::Connection>::iterator StatusServer::placeToGive()
{
    // Bytes a client has sent and this thread has not read yet (a burst of new connections is taken
    // before their reads) are read first: a client that has sent its request is not idle.
    for (QTcpSocket *socket : sockets()) {
        const auto found = m_connections.find(socket);
        if (found != m_connections.end() && found->second.stage == Stage::Head &&
            found->second.head.isEmpty() && socket->bytesAvailable() == 0 && socket->waitForReadyRead(0))
            onReadyRead(socket);
    }
    const qint64 now = m_clock.elapsed();
    auto idle = m_connections.end();
    auto sending = m_connections.end();
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        const Connection &c = it->second;
        if (c.stage != Stage::Head || now - c.acceptedMs < m_options.idleGraceMs)
            continue;
        auto &best = c.head.isEmpty() && c.socket->bytesAvailable() == 0 ? idle : sending;
        if (best == m_connections.end() || c.number < best->second.number)
            best = it;
    }
    return idle != m_connections.end() ? idle : sending;
}

bool StatusServer::authorized(const QByteArray &authorization) const
{
    if (m_options.tokenDigest.isEmpty())
        return true;
    const QByteArray value = authorization.trimmed();
    // "bearer " is 7 characters long and is compared in lower case, because HTTP scheme names
    // ignore case. After the trim a lone "Bearer" has only 6 and is refused.
    if (value.size() < 7 || value.left(7).toLower() != "bearer ")
        return false;
    // The token sent is hashed first, so both sides are digests and the configured token is not
    // needed in clear.
    return sameDigest(tokenDigest(value.mid(7).trimmed()), m_options.tokenDigest);
}

// Without a token the endpoint listens on a loopback address only; a page in a browser on this
// machine could still reach it through a name of its own that it points at 127.0.0.1, so the
// request must name the machine itself (or send no Host at all, as HTTP/1.0 may).
bool StatusServer::localHost(const QByteArray &host) const
{
    if (!m_options.tokenDigest.isEmpty() || host.isEmpty())
        return true;
    QByteArray name = host.toLower();
    // Strips the port: "[::1]:9464" gives "::1" and "localhost:9464" gives "localhost". A bracket
    // that is never closed leaves an empty name, which is refused below.
    if (name.startsWith('[')) {
        const qsizetype close = name.indexOf(']');
        name = close > 0 ? name.mid(1, close - 1) : QByteArray();
    } else if (const qsizetype colon = name.lastIndexOf(':'); colon >= 0) {
        name.truncate(colon);
    }
    if (name == "localhost" || name.endsWith(".localhost"))
        return true;
    // Only numeric addresses are parsed here, with no name lookup, so another host name gives a
    // null address and is refused.
    const QHostAddress address(QString::fromLatin1(name));
    return !address.isNull() && (address.isLoopback() || address == m_options.address);
}

void StatusServer::handleHead(Connection &c, qsizetype headEnd)
{
    const QByteArray head = c.head.left(headEnd);
    c.head.clear();
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    const QList<QByteArray> request = lines.value(0).split(' ');
    if (request.size() != 3 || !request[2].startsWith("HTTP/1.")) {
        answer(c, 400, kText, "Not an HTTP/1 request.\n");
        return;
    }
    QByteArray authorization;
    bool seenAuthorization = false;
    QByteArray host;
    int hosts = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        if (name == "authorization") {
            // Two of them: neither is taken.
            authorization = seenAuthorization ? QByteArray() : lines[i].mid(colon + 1);
            seenAuthorization = true;
        } else if (name == "host") {
            host = lines[i].mid(colon + 1).trimmed();
            ++hosts;
        }
    }
    // HTTP/1.1: exactly one Host line. With two, which one a proxy on the way took is not known.
    if (hosts != 1) {
        answer(c, 400, kText, "A request names its host in exactly one Host line.\n");
        return;
    }
    if (!localHost(host)) {
        answer(c, 421, kText, "This display answers requests for localhost only.\n");
        return;
    }
    if (!authorized(authorization)) {
        refuseLater(c);
        return;
    }
    if (!m_options.tokenDigest.isEmpty())
        m_strikes.erase(c.socket->peerAddress().toString()); // the right token: no more delay
    if (request[0] != "GET") {
        answer(c, 405, kText, "Only GET is answered here.\n", "Allow: GET\r\n");
        return;
    }
    QByteArray path = request[1];
    if (const qsizetype query = path.indexOf('?'); query >= 0)
        path.truncate(query);
    if (path == "/status")
        c.want = Want::Status;
    else if (path == "/metrics")
        c.want = Want::Metrics;
    else if (path == "/screenshot.png")
        c.want = Want::Picture;
    else {
        answer(c, 404, kText,
               "Nothing here. This display answers GET /status, /metrics and /screenshot.png.\n");
        return;
    }
    c.stage = Stage::Waiting;
    c.waitingSinceMs = m_clock.elapsed();
    serve(c);
}

void StatusServer::refuseLater(Connection &c)
{
    const qint64 now = m_clock.elapsed();
    // The record of addresses stays small: forgotten ones go, and with too many all do.
    if (m_strikes.size() > 1024) {
        std::erase_if(m_strikes, [&](const auto &entry) {
            return now - entry.second.lastMs > m_options.refusalForgetMs;
        });
        if (m_strikes.size() > 4096)
            m_strikes.clear();
    }
    Strikes &s = m_strikes[c.socket->peerAddress().toString()];
    if (s.count > 0 && now - s.lastMs > m_options.refusalForgetMs)
        s = Strikes{};
    ++s.count;
    s.lastMs = now;
    const qint64 delay = std::min<qint64>(qint64(m_options.refusalFirstDelayMs) << std::min(s.count - 1, 20),
                                          m_options.refusalMaxDelayMs);
    s.nextAnswerMs = std::max(now, s.nextAnswerMs) + delay;
    c.stage = Stage::Waiting;
    c.want = Want::Refusal;
    c.waitingSinceMs = now;
    c.dueMs = s.nextAnswerMs;
    updateSweep();
}

void StatusServer::answerRefusal(Connection &c)
{
    answer(c, 401, kText, "A bearer token is required (Authorization: Bearer ...).\n",
           "WWW-Authenticate: Bearer realm=\"queue-display\"\r\n");
}

void StatusServer::serve(Connection &c)
{
    const qint64 now = m_clock.elapsed();
    if (c.want == Want::Picture) {
        if (!m_png.isEmpty() && now - m_pngAtMs < m_options.pictureMinIntervalMs) {
            answer(c, 200, "image/png", m_png);
            return;
        }
        // A negative time means that no picture is on its way. Clients that come while one is
        // share it, so three requests in a row cause one signal. The mark is set before the
        // signal, since takePicture() clears it.
        if (m_pictureAskedMs < 0) {
            m_pictureAskedMs = now;
            emit pictureWanted();
        }
        updateSweep();
        return; // answered when the picture comes, or by the sweep
    }
    // Status and metrics share one snapshot, so a request for either can be answered from what the
    // other fetched.
    if (m_snapshot && now - m_snapshotAtMs < m_options.snapshotMaxAgeMs) {
        serveSnapshot(c, 200);
        return;
    }
    if (m_snapshotAskedMs < 0) {
        m_snapshotAskedMs = now;
        emit snapshotWanted();
    }
    updateSweep();
}

StatusServerFacts StatusServer::facts() const
{
    StatusServerFacts f;
    f.now = QDateTime::currentDateTime();
    // With no snapshot yet there is no age to tell, and 0 is given.
    f.snapshotAgeMs = m_snapshotAtMs < 0 ? 0 : m_clock.elapsed() - m_snapshotAtMs;
    f.residentBytes = residentMemoryBytes();
    f.answers = m_answers;
    f.connectionsRefused = m_refused;
    return f;
}

void StatusServer::serveSnapshot(Connection &c, int code)
{
    if (!m_snapshot) {
        answer(c, 503, kText, "The display has not said how it is yet.\n");
        return;
    }
    // The answer being made is counted in it.
    ++m_answers[code];
    const StatusServerFacts f = facts();
    // answer() counts the code itself, so the count made for the text is taken back. After four
    // answers the text says five, the count returns to four and answer() makes it five.
    --m_answers[code];
    if (c.want == Want::Metrics)
        answer(c, code, "text/plain; version=0.0.4; charset=utf-8", metricsText(*m_snapshot, f));
    else
        answer(c, code, "application/json", statusJson(*m_snapshot, f));
}

void StatusServer::takeSnapshot(std::shared_ptr<const StatusSnapshot> snapshot)
{
    m_snapshot = std::move(snapshot);
    // The arrival is timed on this object's own clock, as the snapshot's takenAtMs comes from a
    // different one and cannot be compared with it.
    m_snapshotAtMs = m_clock.elapsed();
    m_snapshotAskedMs = -1;
    for (QTcpSocket *socket : sockets()) {
        const auto found = m_connections.find(socket);
        if (found == m_connections.end())
            continue;
        Connection &c = found->second;
        if (c.stage == Stage::Waiting && (c.want == Want::Status || c.want == Want::Metrics))
            serveSnapshot(c, 200);
    }
}

// The callers loop over this copy because answering or dropping a connection can remove its entry
// from m_connections. They look each socket up again for the same reason.
std::vector<QTcpSocket *> StatusServer::sockets() const
{
    std::vector<QTcpSocket *> all;
    all.reserve(m_connections.size());
    for (const auto &[socket, c] : m_connections)
        all.push_back(socket);
    return all;
}

void StatusServer::takePicture(QImage picture)
{
    // Cleared for a null picture too, so that the next request can ask again.
    m_pictureAskedMs = -1;
    if (!picture.isNull()) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        // A light compression: the picture is made again every second it is asked for.
        writer.setQuality(80);
        // RGB32 has no alpha channel, so the PNG comes out opaque. When writing fails, the earlier
        // PNG and its time stay as they are.
        if (writer.write(picture.convertToFormat(QImage::Format_RGB32))) {
            m_png = png;
            m_pngAtMs = m_clock.elapsed();
        }
    }
    for (QTcpSocket *socket : sockets()) {
        const auto found = m_connections.find(socket);
        if (found == m_connections.end())
            continue;
        Connection &c = found->second;
        if (c.stage != Stage::Waiting || c.want != Want::Picture)
            continue;
        // A failed read is answered with the last good picture, however old; the 503 is left for
        // when there has been none.
        if (m_png.isEmpty())
            answer(c, 503, kText, "The screen cannot be read now.\n");
        else
            answer(c, 200, "image/png", m_png);
    }
}

// Each line in extraHeaders must end in CRLF, as the blank line that closes the head follows
// directly. The body is kept in the connection because writeMore() may need several rounds to send
// it.
void StatusServer::answer(Connection &c, int code, const QByteArray &contentType, const QByteArray &body,
                          const QByteArray &extraHeaders)
{
    ++m_answers[code];
    QByteArray head = "HTTP/1.1 " + QByteArray::number(code) + ' ' + reasonPhrase(code) + "\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    head += extraHeaders;
    head += "\r\n";
    c.stage = Stage::Writing;
    c.body = body;
    c.bodySent = 0;
    c.socket->write(head);
    qCDebug(lcStatus).noquote() << "status endpoint: answered" << code;
    writeMore(c);
}

void StatusServer::writeMore(Connection &c)
{
    // At most one chunk waits in the socket at a time.
    while (c.bodySent < c.body.size() && c.socket->bytesToWrite() < m_options.writeChunkBytes) {
        const qint64 n = std::min<qint64>(m_options.writeChunkBytes, c.body.size() - c.bodySent);
        const qint64 written = c.socket->write(c.body.constData() + c.bodySent, n);
        // A write that takes nothing ends the loop; the connection then goes when its socket
        // reports an error or the sweep finds it too old.
        if (written <= 0)
            break;
        c.bodySent += written;
    }
    if (c.bodySent >= c.body.size()) {
        // The empty body also tells onBytesWritten() that nothing is left, so the closing is not
        // begun again for the bytes still going out.
        c.body.clear();
        // Closes once what is written has gone out.
        c.socket->disconnectFromHost();
    }
}

void StatusServer::onBytesWritten(QTcpSocket *socket)
{
    const auto found = m_connections.find(socket);
    if (found != m_connections.end() && found->second.stage == Stage::Writing &&
        !found->second.body.isEmpty())
        writeMore(found->second);
}

void StatusServer::onGone(QTcpSocket *socket)
{
    const auto found = m_connections.find(socket);
    if (found == m_connections.end())
        return;
    disconnect(socket, nullptr, this, nullptr);
    socket->deleteLater();
    m_connections.erase(found);
    updateSweep();
    if (m_server->hasPendingConnections())
        QMetaObject::invokeMethod(this, &StatusServer::onNewConnection, Qt::QueuedConnection);
}

void StatusServer::drop(Connection &c)
{
    // The socket is copied out first because erasing the entry destroys c; callers must not use c
    // after this. As in the destructor, the signals are cut before abort() so that onGone() is not
    // entered.
    QTcpSocket *socket = c.socket;
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
    m_connections.erase(socket);
    updateSweep();
}

void StatusServer::sweep()
{
    const qint64 now = m_clock.elapsed();
    // A snapshot or picture asked for and not come: asked again once the wait is over.
    if (m_snapshotAskedMs >= 0 && now - m_snapshotAskedMs > m_options.snapshotWaitMs)
        m_snapshotAskedMs = -1;
    if (m_pictureAskedMs >= 0 && now - m_pictureAskedMs > m_options.pictureWaitMs)
        m_pictureAskedMs = -1;
    for (QTcpSocket *socket : sockets()) {
        const auto found = m_connections.find(socket);
        if (found == m_connections.end())
            continue;
        Connection &c = found->second;
        if (now - c.acceptedMs > m_options.connectionTimeoutMs) {
            ++m_refused;
            drop(c);
        } else if (c.stage == Stage::Waiting && c.want == Want::Refusal) {
            if (now >= c.dueMs)
                answerRefusal(c);
        } else if (c.stage == Stage::Head && now - c.acceptedMs > m_options.headTimeoutMs)
            answer(c, 408, kText, "The request took too long.\n");
        else if (c.stage == Stage::Waiting && c.want == Want::Picture &&
                 now - c.waitingSinceMs > m_options.pictureWaitMs)
            answer(c, 503, kText, "The screen cannot be read now.\n");
        else if (c.stage == Stage::Waiting && c.want != Want::Picture &&
                 now - c.waitingSinceMs > m_options.snapshotWaitMs)
            serveSnapshot(c, 200); // the last facts, with their age (503 when there are none)
    }
    // Connections waiting for a place: one may be free now, or an idle one has had its time.
    if (m_server->hasPendingConnections())
        onNewConnection();
}

void StatusServer::updateSweep()
{
    const bool needed = !m_connections.empty();
    // start() on a running timer would begin its interval anew, so connections arriving in quick
    // succession could keep putting off the sweep.
    if (needed && !m_sweep.isActive())
        m_sweep.start();
    else if (!needed && m_sweep.isActive())
        m_sweep.stop();
}
