/*
 * Looks at a running server from outside, through raw HTTP exchanges and the Linux /proc tables.
 * getWithToken() builds a request for rawRequest(), which splits the reply into status, head and
 * body; metricValue() can then pick a figure out of a metrics body. The socket calls block without
 * running an event loop, so the server asked must live in another thread or process.
 */
#include "support/statusprobe.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>

// Names are compared without regard to case and the first match wins. An absent header and an
// empty one both give an empty result.
QByteArray RawAnswer::header(const QByteArray &name) const
{
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

RawAnswer rawRequest(quint16 port, const QByteArray &request, int timeoutMs)
{
    RawAnswer answer;
    QTcpSocket socket;
    QElapsedTimer clock;
    clock.start();
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(timeoutMs))
        return answer;
    socket.write(request);
    QByteArray all;
    while (clock.elapsed() < timeoutMs) {
        // The clock also covers connecting, so only the rest of timeoutMs is left here. At least 1
        // ms is passed, because the time may run out after the loop's test and Qt takes -1 as
        // waiting without limit.
        if (socket.bytesAvailable() == 0 &&
            !socket.waitForReadyRead(int(std::max<qint64>(1, timeoutMs - clock.elapsed()))))
            break;
        all += socket.readAll();
    }
    all += socket.readAll();
    const qsizetype end = all.indexOf("\r\n\r\n");
    // Without a complete head the answer stays at status 0 and is empty, even if some bytes came.
    if (end < 0)
        return answer;
    answer.head = all.left(end);
    answer.body = all.mid(end + 4);
    const QList<QByteArray> statusLine = answer.head.left(answer.head.indexOf('\r')).split(' ');
    if (statusLine.size() >= 2 && statusLine[0].startsWith("HTTP/1."))
        answer.status = statusLine[1].toInt();
    return answer;
}

// The request does not ask for the connection to be closed; if the server keeps it open, the call
// lasts the full timeoutMs.
RawAnswer getWithToken(quint16 port, const QByteArray &path, const QByteArray &token, int timeoutMs)
{
    QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    if (!token.isEmpty())
        request += "Authorization: Bearer " + token + "\r\n";
    request += "\r\n";
    return rawRequest(port, request, timeoutMs);
}

std::optional<double> metricValue(const QByteArray &metrics, const QString &sample)
{
    // The space ends the name, so "items" does not match "items_total 5". Labels must be written
    // in the same order as in the text.
    const QByteArray prefix = sample.toUtf8() + ' ';
    for (const QByteArray &line : metrics.split('\n')) {
        if (!line.startsWith(prefix))
            continue;
        bool ok = false;
        const double value = line.mid(prefix.size()).trimmed().toDouble(&ok);
        if (ok)
            return value;
    }
    return std::nullopt;
}

QList<quint16> listeningPorts(qint64 pid)
{
    QSet<QString> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    static const QRegularExpression socketLink(QStringLiteral(R"(^socket:\[(\d+)\]$)"));
    // QDir::System is needed because these links point to no existing file and would otherwise be
    // left out.
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        // The link "socket:[inode]", read as a path relative to the folder.
        const QString target = QFileInfo(fds.filePath(fd)).symLinkTarget().section(u'/', -1);
        if (const QRegularExpressionMatch m = socketLink.match(target); m.hasMatch())
            inodes.insert(m.captured(1));
    }
    QList<quint16> ports;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            if (fields.size() < 10 || fields[3] != "0A" || !inodes.contains(QString::fromLatin1(fields[9])))
                continue;
            bool ok = false;
            // The address is in hexadecimal: "0100007F:1F90" gives port 8080. A port listed in
            // both tables is returned twice.
            const quint16 port = quint16(fields[1].split(':').value(1).toUInt(&ok, 16));
            if (ok)
                ports << port;
        }
    }
    return ports;
}

qint64 residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}
