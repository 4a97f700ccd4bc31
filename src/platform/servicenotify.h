#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>

// Tells the service manager how the display is doing, by systemd's notification protocol (one
// datagram per message on the AF_UNIX socket named by $NOTIFY_SOCKET): "READY=1" once, when the
// first frame is on the screen, then "WATCHDOG=1" at every watchdog interval from a timer of the
// UI thread. A UI thread that hangs sends no more, and the service manager restarts the display.
// Without $NOTIFY_SOCKET (started by hand, or not by systemd) nothing is sent. The socket is used
// on Linux and other Unix systems only; elsewhere the notifier is never active.
class ServiceNotifier : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultWatchdogInterval{10000};

    // address: the socket, as $NOTIFY_SOCKET names it: an absolute path, or an abstract socket name
    // starting with '@'. Empty: the notifier is inactive and sends nothing.
    explicit ServiceNotifier(QString address = {},
                             std::chrono::milliseconds watchdogInterval = defaultWatchdogInterval,
                             QObject *parent = nullptr);

    // The notifier of this process's service manager: the address from $NOTIFY_SOCKET, the interval
    // from $WATCHDOG_USEC (see watchdogIntervalFor).
    static std::unique_ptr<ServiceNotifier> fromEnvironment(QObject *parent = nullptr);
    // The interval between two watchdog messages: 10 s, or less when the service manager's watchdog
    // timeout ($WATCHDOG_USEC, in microseconds, given to the process named by $WATCHDOG_PID) is
    // shorter than twice that: then half of it.
    static std::chrono::milliseconds watchdogIntervalFor(const QByteArray &watchdogUsec,
                                                         const QByteArray &watchdogPid);

    bool isActive() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }
    std::chrono::milliseconds watchdogInterval() const { return m_interval; }
    // Whether READY=1 has been sent.
    bool isReady() const { return m_ready; }

    // Sends READY=1 (the first time only) and starts the watchdog messages. Nothing when inactive.
    void notifyReady();
    // Sends one message. false when it could not be sent; the first failure after a success is
    // written to the diagnostic log.
    bool send(const QByteArray &message);

private:
    QString m_address;
    std::chrono::milliseconds m_interval;
    QTimer m_watchdog;
    bool m_ready = false;
    bool m_failing = false;
};
