/*
 * Sends state messages to the service manager, each as one datagram on a Unix socket.
 * fromEnvironment builds the notifier, notifyReady sends the first message and starts the timer,
 * and each timeout sends a watchdog message. They all go through send, which drops them when there
 * is no address and otherwise has sendDatagram open a socket, send and close it again. The timer
 * depends on the event loop of its thread, so a blocked loop stops the watchdog messages.
 */
#include "platform/servicenotify.h"

#include "platform/diaglog.h"

#include <QCoreApplication>
#include <QtGlobal>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

#if defined(Q_OS_UNIX)
// One datagram to the socket at address; an empty text on success, else why it failed.
QString sendDatagram(const QString &address, const QByteArray &message)
{
    const QByteArray name = address.toLocal8Bit();
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (name.startsWith('@')) {
        // An abstract socket: a name that starts with a NUL byte and is not NUL-terminated.
        if (qsizetype(sizeof(socketAddress.sun_path)) < name.size())
            return QStringLiteral("the socket name is too long");
        socketAddress.sun_path[0] = '\0';
        std::memcpy(socketAddress.sun_path + 1, name.constData() + 1, size_t(name.size() - 1));
        // The length tells where an abstract name ends, so it must be exact: "@abc" adds 4, its
        // leading NUL included.
        length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()));
    } else if (name.startsWith('/')) {
        // A path also needs room for its terminating NUL, which the zeroed structure supplies and
        // the + 1 below counts; hence <= here but < for an abstract name.
        if (qsizetype(sizeof(socketAddress.sun_path)) <= name.size())
            return QStringLiteral("the socket path is too long");
        std::memcpy(socketAddress.sun_path, name.constData(), size_t(name.size()));
        length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()) + 1);
    } else {
        return QStringLiteral("not an absolute path or an abstract socket name");
    }

    int type = SOCK_DGRAM;
#ifdef SOCK_CLOEXEC
    type |= SOCK_CLOEXEC;
#endif
    const int fd = ::socket(AF_UNIX, type, 0);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    int flags = 0;
#ifdef MSG_NOSIGNAL
    flags = MSG_NOSIGNAL;
#endif
    const ssize_t sent = ::sendto(fd, message.constData(), size_t(message.size()), flags,
                                  reinterpret_cast<const sockaddr *>(&socketAddress), length);
    // Saved at once, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (sent < 0)
        return QString::fromLocal8Bit(std::strerror(error));
    if (sent != message.size())
        return QStringLiteral("the message was cut short");
    return {};
}
#else
QString sendDatagram(const QString &, const QByteArray &)
{
    return QStringLiteral("service notifications are not supported on this system");
}
#endif

} // namespace

ServiceNotifier::ServiceNotifier(QString address, std::chrono::milliseconds watchdogInterval, QObject *parent)
    : QObject(parent), m_address(std::move(address)), m_interval(watchdogInterval)
{
    m_watchdog.setInterval(m_interval);
    m_watchdog.setTimerType(Qt::CoarseTimer);
    connect(&m_watchdog, &QTimer::timeout, this, [this] { send(QByteArrayLiteral("WATCHDOG=1")); });
}

std::unique_ptr<ServiceNotifier> ServiceNotifier::fromEnvironment(QObject *parent)
{
#if defined(Q_OS_UNIX)
    const QString address = qEnvironmentVariable("NOTIFY_SOCKET");
#else
    const QString address;
#endif
    const auto interval = watchdogIntervalFor(qgetenv("WATCHDOG_USEC"), qgetenv("WATCHDOG_PID"));
    auto notifier = std::make_unique<ServiceNotifier>(address, interval, parent);
    if (notifier->isActive())
        qCInfo(lcService).noquote() << "service manager: READY=1 after the first frame, then WATCHDOG=1 every"
                                    << interval.count() << "ms, to" << address;
    return notifier;
}

std::chrono::milliseconds ServiceNotifier::watchdogIntervalFor(const QByteArray &watchdogUsec,
                                                               const QByteArray &watchdogPid)
{
    if (!watchdogPid.isEmpty() && watchdogPid.toLongLong() != QCoreApplication::applicationPid())
        return defaultWatchdogInterval; // the watchdog timeout is another process's
    bool ok = false;
    const qint64 usec = watchdogUsec.toLongLong(&ok);
    if (!ok || usec <= 0)
        return defaultWatchdogInterval;
    // Dividing by 2000 halves the timeout and turns microseconds into milliseconds: 6000000 gives
    // 3000, while 30000000 gives 15000 and is cut to 10000 below. The minimum of 1 keeps the timer
    // from firing without pause at an interval of 0.
    const std::chrono::milliseconds half{qMax<qint64>(1, usec / 2000)};
    return qMin(half, defaultWatchdogInterval);
}

void ServiceNotifier::notifyReady()
{
    if (!isActive() || m_ready)
        return;
    // Set whatever the outcome of the send, so a later call returns above, and the watchdog
    // messages start either way.
    m_ready = true;
    send(QByteArrayLiteral("READY=1"));
    m_watchdog.start();
}

bool ServiceNotifier::send(const QByteArray &message)
{
    if (!isActive())
        return false;
    const QString error = sendDatagram(m_address, message);
    if (error.isEmpty()) {
        m_failing = false;
        return true;
    }
    // Only the first of a run of failures is logged, or a socket that stays away would add a
    // warning at every watchdog interval; a success clears the flag.
    if (!m_failing)
        qCWarning(lcService).noquote()
            << "service manager: cannot send" << message << "to" << m_address << "-" << error;
    m_failing = true;
    return false;
}
