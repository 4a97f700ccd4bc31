#pragma once

#include "status/statusserver.h"

#include <QDateTime>
#include <QHostAddress>
#include <QObject>
#include <QThread>
#include <atomic>
#include <memory>
#include <optional>

class AppContext;
class QQuickWindow;
class StatusCollector;
struct DisplayConfig;

// The display's read-only status endpoint, on when statusListen names an address: GET /status
// (JSON), /metrics (Prometheus text) and /screenshot.png. Its HTTP server runs on a thread of its
// own; the facts and the picture are taken on the UI thread by a StatusCollector, only when a
// client asks and at most once a second, and handed over as copies. Nothing a client sends
// changes the display.
class StatusEndpoint : public QObject
{
    Q_OBJECT
public:
    // Where to listen and which token to ask for, as statusListen and statusToken say.
    struct Settings
    {
        QHostAddress address;
        quint16 port = 0;
        QByteArray tokenDigest; // SHA-256 of the token; empty: none
    };
    // statusListen: "PORT" (on 127.0.0.1), "ADDRESS:PORT" with an IPv4 address or "localhost", or
    // "[IPv6]:PORT"; port 0 takes any free one. statusToken: the token, or "sha256:" and 64 hex
    // digits of its SHA-256. A token is required for an address other than a loopback one.
    // Nothing when statusListen is empty (problem left empty) or a value is refused (problem says
    // why, without the token).
    static std::optional<Settings> parse(const QString &listen, const QString &token, QString *problem);

    // The endpoint the configuration asks for, listening; none when it asks for none or its values
    // are refused (one diagnostic-log line). app and window are not owned and must outlive it.
    static std::unique_ptr<StatusEndpoint> fromConfig(const DisplayConfig &config, AppContext *app,
                                                      QQuickWindow *window, const QDateTime &startedAt);

    StatusEndpoint(Settings settings, AppContext *app, QQuickWindow *window, const QDateTime &startedAt,
                   StatusServerOptions limits = {}, QObject *parent = nullptr);
    // Stops the server's thread (its connections are closed) before the collector goes.
    ~StatusEndpoint() override;

    // The port listened on; 0 before the server has started or when it could not.
    quint16 port() const { return m_port; }
    // The listening address as a URL, "http://127.0.0.1:9464".
    QString address() const;

signals:
    void listening(quint16 port);
    void listenFailed(const QString &error);

private:
    Settings m_settings;
    StatusCollector *m_collector = nullptr;
    StatusServer *m_server = nullptr;
    QThread m_thread;
    std::atomic<quint16> m_port{0};
};
