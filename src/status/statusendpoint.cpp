/*
 * Turns the two configured strings, a listen address and a token, into checked settings, and runs
 * the HTTP server for them on its own thread. The static factory parses first and builds an object
 * only from accepted settings. The constructor then pairs a collector, which stays on the creating
 * thread, with a server moved to the worker thread; requests and results cross between them as
 * queued signals. The port the server reports back is kept for building the address shown in the
 * log.
 */
#include "status/statusendpoint.h"

#include "platform/config.h"
#include "platform/diaglog.h"
#include "status/statuscollector.h"

#include <QQuickWindow>
#include <QRegularExpression>

namespace {
// Counted after trimming and for plain tokens only: 15 characters are refused, 16 pass.
constexpr int kMinTokenLength = 16;
}

std::optional<StatusEndpoint::Settings> StatusEndpoint::parse(const QString &listen, const QString &token,
                                                              QString *problem)
{
    const auto refuse = [problem](const QString &why) {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    // Cleared first, so that no settings with an empty problem means "switched off" and a filled
    // one means "refused"; fromConfig relies on that difference.
    if (problem)
        problem->clear();
    const QString value = listen.trimmed();
    if (value.isEmpty())
        return std::nullopt;

    Settings settings;
    QString host = QStringLiteral("127.0.0.1");
    QString port = value;
    static const QRegularExpression bracketed(QStringLiteral(R"(^\[([^\]]*)\]:(.*)$)"));
    if (const QRegularExpressionMatch m = bracketed.match(value); m.hasMatch()) {
        host = m.captured(1);
        port = m.captured(2);
    } else if (const qsizetype colon = value.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        // More than one colon outside brackets is ambiguous: "::1:9464" could be all address, or
        // address and port.
        if (value.indexOf(QLatin1Char(':')) != colon)
            return refuse(QStringLiteral("an IPv6 address is written in brackets, as [::1]:9464"));
        host = value.left(colon);
        port = value.mid(colon + 1);
    }
    bool ok = false;
    const uint number = port.toUInt(&ok);
    // toUInt accepts a leading plus sign, so that is ruled out separately. The range is checked
    // before narrowing to 16 bits, where 65536 would wrap to 0 and mean any free port.
    if (!ok || number > 65535 || port.startsWith(QLatin1Char('+')))
        return refuse(QStringLiteral("\"%1\" is not a port (0 to 65535)").arg(port));
    settings.port = quint16(number);
    // setAddress reads only numeric addresses and looks up no names, so this one name is
    // translated beforehand.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        host = QStringLiteral("127.0.0.1");
    if (!settings.address.setAddress(host))
        return refuse(QStringLiteral("\"%1\" is not an IP address of this machine (or localhost)").arg(host));

    const QString secret = token.trimmed();
    static const QRegularExpression digest(QStringLiteral("^sha256:([0-9a-fA-F]{64})$"));
    // The prefix is recognised in any case but the pattern wants it in lower case, so "SHA256:..."
    // is refused with a message instead of being hashed as a plain token.
    if (secret.startsWith(QLatin1String("sha256:"), Qt::CaseInsensitive)) {
        const QRegularExpressionMatch m = digest.match(secret);
        if (!m.hasMatch())
            return refuse(
                QStringLiteral("statusToken begins with sha256: but is not followed by 64 hex digits"));
        // 64 hex digits become 32 bytes, the same form the server computes from a presented token.
        settings.tokenDigest = QByteArray::fromHex(m.captured(1).toLatin1());
    } else if (!secret.isEmpty()) {
        // A short token is found by trying (the endpoint answers a few wrong ones a second): at
        // least 16 characters, as a random one of 16 hex digits or more has. The sha256: form's
        // length cannot be seen; that token is the maker's to choose well.
        if (secret.size() < kMinTokenLength)
            return refuse(QStringLiteral("statusToken is shorter than %1 characters (%2); take a random one, "
                                         "such as the output of: openssl rand -hex 16")
                              .arg(kMinTokenLength)
                              .arg(secret.size()));
        settings.tokenDigest = StatusServer::tokenDigest(secret.toUtf8());
    }
    if (settings.tokenDigest.isEmpty() && !settings.address.isLoopback())
        return refuse(QStringLiteral("%1 can be reached from other machines: set statusToken (the bearer "
                                     "token every request must then carry), or listen on 127.0.0.1")
                          .arg(host));
    return settings;
}

std::unique_ptr<StatusEndpoint> StatusEndpoint::fromConfig(const DisplayConfig &config, AppContext *app,
                                                           QQuickWindow *window, const QDateTime &startedAt)
{
    QString problem;
    const std::optional<Settings> settings = parse(config.statusListen, config.statusToken, &problem);
    if (!settings) {
        // An empty listen value is no error, so nothing is logged for it.
        if (!problem.isEmpty())
            qCWarning(lcStatus).noquote()
                << QStringLiteral("status endpoint: statusListen=%1 is refused: %2; the endpoint is off - %3")
                       .arg(config.statusListen, problem, config.sourceFile);
        return nullptr;
    }
    return std::make_unique<StatusEndpoint>(*settings, app, window, startedAt);
}

StatusEndpoint::StatusEndpoint(Settings settings, AppContext *app, QQuickWindow *window,
                               const QDateTime &startedAt, StatusServerOptions limits, QObject *parent)
    : QObject(parent), m_settings(std::move(settings))
{
    m_collector = new StatusCollector(app, window, startedAt, this);
    // These three always come from the parsed settings, replacing whatever the caller put in
    // limits; the other limits are kept.
    limits.address = m_settings.address;
    limits.port = m_settings.port;
    limits.tokenDigest = m_settings.tokenDigest;
    // Created without a parent, because Qt cannot move an object that has one to another thread.
    m_server = new StatusServer(limits);
    m_server->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("status endpoint"));
    // The deferred deletion is carried out on the worker thread as it ends, so the server and its
    // sockets are destroyed on the thread they live on.
    connect(&m_thread, &QThread::finished, m_server, &QObject::deleteLater);
    // Across the two threads: queued both ways, so neither ever waits for the other.
    connect(m_server, &StatusServer::snapshotWanted, m_collector, &StatusCollector::snapshotWanted);
    connect(m_server, &StatusServer::pictureWanted, m_collector, &StatusCollector::pictureWanted);
    connect(m_collector, &StatusCollector::snapshotReady, m_server, &StatusServer::takeSnapshot);
    connect(m_collector, &StatusCollector::pictureReady, m_server, &StatusServer::takePicture);
    const bool token = !m_settings.tokenDigest.isEmpty();
    connect(m_server, &StatusServer::listening, this, [this, token](quint16 port) {
        // Stored before address() is called below, so that the log names the real port even when 0
        // was configured.
        m_port = port;
        qCInfo(lcStatus).noquote() << QStringLiteral(
                                          "status endpoint: listening on %1 (GET /status, /metrics, "
                                          "/screenshot.png; %2)")
                                          .arg(address(), token ? QStringLiteral("a bearer token is required")
                                                                : QStringLiteral("no token asked for"));
        emit listening(port);
    });
    connect(m_server, &StatusServer::listenFailed, this, [this](const QString &error) {
        qCWarning(lcStatus).noquote()
            << QStringLiteral("status endpoint: cannot listen on %1: %2; the endpoint is off")
                   .arg(address(), error);
        emit listenFailed(error);
    });
    m_thread.start();
    // Queued so that listening begins on the worker thread; the connections above are already
    // made, so neither outcome is missed.
    QMetaObject::invokeMethod(m_server, &StatusServer::start, Qt::QueuedConnection);
}

StatusEndpoint::~StatusEndpoint()
{
    // The wait must finish before the members are destroyed, as destroying a running QThread
    // aborts the program. The collector, a child object, is deleted only after that.
    m_thread.quit();
    m_thread.wait();
}

QString StatusEndpoint::address() const
{
    // Until the server listens, or if it cannot, the configured port is shown, which may be 0.
    const quint16 port = m_port ? quint16(m_port) : m_settings.port;
    const QString host = m_settings.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + m_settings.address.toString() + QLatin1Char(']')
                             : m_settings.address.toString();
    return QStringLiteral("http://%1:%2").arg(host).arg(port);
}
