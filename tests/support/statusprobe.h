#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// A client of the display's status endpoint as a script or a monitoring system is one: plain HTTP
// over a socket of its own, so that a test sees exactly what goes over the wire.
struct RawAnswer
{
    int status = 0; // 0: no status line came
    QByteArray head;
    QByteArray body;
    QByteArray header(const QByteArray &name) const;
};

// Sends request as it stands to 127.0.0.1:port and reads until the server closes the connection
// (or timeoutMs has passed).
RawAnswer rawRequest(quint16 port, const QByteArray &request, int timeoutMs = 10000);
// GET path with the token (none: no Authorization header).
RawAnswer getWithToken(quint16 port, const QByteArray &path, const QByteArray &token, int timeoutMs = 10000);

// The value of one sample of a Prometheus text exposition ("queue_display_queue_items",
// "queue_display_loads_total{load=\"queue\",outcome=\"success\"}"); nothing when it is not there.
std::optional<double> metricValue(const QByteArray &metrics, const QString &sample);

// The TCP ports a process listens on, from /proc (Linux): its socket descriptors matched with the
// system's table of TCP sockets in the LISTEN state.
QList<quint16> listeningPorts(qint64 pid);
// The resident memory of a process in kB (VmRSS), -1 when it cannot be read.
qint64 residentKb(qint64 pid);
