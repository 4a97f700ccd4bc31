#include "video/cache/mediacache.h"

#include "controller/httpclient.h"
#include "platform/config.h"
#include "platform/diaglog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>

using validators::RequestKind;
using validators::Verdict;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

MediaCacheOptions MediaCacheOptions::fromConfig(const DisplayConfig &config)
{
    MediaCacheOptions options;
    options.checkInterval = std::chrono::seconds(std::max(1, config.videoCheckSeconds));
    options.maxBytes = qint64(std::max(0, config.videoCacheMaxMB)) * kMiB;
    options.requestTimeout = std::chrono::seconds(std::max(0, config.requestTimeoutSeconds));
    return options;
}

QString MediaCache::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}

MediaCache::MediaCache(QUrl remote, QString folder, Options options, http::HttpClient *http, QObject *parent)
    : QObject(parent), m_remote(std::move(remote)), m_index(folder, m_remote.toString(QUrl::RemoveUserInfo)),
      m_options(options), m_http(http)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &MediaCache::check);
}

MediaCache::~MediaCache()
{
    m_timer.stop();
    m_reply.reset();
    m_download.reset();
    m_index.removeSuperseded();
}

QString MediaCache::copyPath() const
{
    return m_copy ? m_index.pathOf(m_copy->fileName) : QString();
}

QUrl MediaCache::playbackUrl() const
{
    return m_copy ? QUrl::fromLocalFile(copyPath()) : m_remote;
}

bool MediaCache::receiving() const
{
    return m_download && m_download->status() == CacheDownload::Status::Running;
}

void MediaCache::start()
{
    if (m_started)
        return;
    m_started = true;
    m_copy = m_index.load();
    m_index.removeLeftovers(m_copy ? m_copy->fileName : QString());
    if (m_copy)
        qCInfo(lcCache).noquote() << "video cache: kept copy" << copyPath()
                                  << "(" + QString::number(m_copy->validators.length) + " bytes)";
    else
        qCInfo(lcCache).noquote() << "video cache: no kept copy in" << m_index.folder();
    scheduleCheck(std::chrono::milliseconds(0));
}

void MediaCache::setInUse(const QString &path)
{
    m_index.setInUse(path);
}

void MediaCache::scheduleCheck(std::chrono::milliseconds delay)
{
    m_timer.start(delay);
}

// ---- checks

bool MediaCache::refusalStillHolds() const
{
    switch (m_refused->kind) {
    case RefusalKind::TooLarge:
    case RefusalKind::NoLength:
        return true;
    case RefusalKind::Folder:
        return !m_index.writable();
    case RefusalKind::Disk: {
        const qint64 available = m_index.bytesAvailable();
        return available >= 0 && available < m_refused->validators.length;
    }
    }
    return true;
}

void MediaCache::check()
{
    if (m_reply || receiving())
        return;
    m_index.removeSuperseded();
    if (m_copy && !m_index.intact(*m_copy)) {
        qCWarning(lcCache).noquote() << "video cache: the kept copy" << copyPath()
                                     << "is gone or changed; it is fetched again";
        m_index.forget();
        m_copy.reset();
    }
    if (m_refused && !refusalStillHolds())
        m_refused.reset();

    RequestKind kind = RequestKind::Plain;
    if (m_download) {
        kind = m_download->answerContext().kind;
    } else if (m_refused || m_copy) {
        const bool validators =
            (m_refused && m_refused->validators.any()) || (m_copy && m_copy->validators.any());
        kind = validators ? RequestKind::Conditional : RequestKind::Head;
    }
    send(kind);
}

void MediaCache::send(RequestKind kind)
{
    if (!m_http)
        return; // the display is being taken down
    // The bytes as stored on the server: the length checked is the length written.
    http::Headers headers{{"Accept-Encoding", "identity"}};
    if (kind == RequestKind::Conditional)
        headers += validators::conditionalHeaders(m_copy ? &m_copy->validators : nullptr,
                                                  m_refused ? &m_refused->validators : nullptr);
    else if (kind == RequestKind::Resume)
        headers += m_download->requestHeaders();
    http::Limits limits;
    // Whole seconds; a part of one counts as one.
    limits.inactivitySeconds = int((m_options.requestTimeout.count() + 999) / 1000);

    m_requestKind = kind;
    m_disposition = Disposition::Pending;
    m_failure.clear();
    m_headChangeAllowed = false;
    m_reply = m_http->fetch(kind == RequestKind::Head ? http::HttpClient::Method::Head
                                                      : http::HttpClient::Method::Get,
                            m_remote, headers, limits);
    connect(m_reply.get(), &http::Exchange::headersReceived, this, &MediaCache::onHeaders);
    connect(m_reply.get(), &http::Exchange::finished, this, &MediaCache::onFinished);
}

void MediaCache::abortReply(Disposition disposition)
{
    m_disposition = disposition;
    if (m_reply) {
        // This may run inside one of the reply's own signals.
        m_reply->abort();
        disconnect(m_reply.get(), nullptr, this, nullptr);
        m_reply.release()->deleteLater();
    }
    // The same steps as a reply that ends by itself; the aborted one is out of the way.
    QMetaObject::invokeMethod(
        this, [this] { settle({}); }, Qt::QueuedConnection);
}

void MediaCache::onHeaders()
{
    if (!m_reply || m_disposition != Disposition::Pending)
        return;
    validators::Context context;
    context.kind = m_requestKind;
    if (m_requestKind == RequestKind::Resume)
        context = m_download->answerContext();
    else if (m_requestKind == RequestKind::Head)
        context.known = m_refused ? m_refused->validators : m_copy->validators;
    const validators::Answer answer = validators::interpret(context, m_reply->status(), m_reply->headers());
    const Validators &offered = answer.offered;

    switch (answer.verdict) {
    case Verdict::Unchanged:
        m_disposition = Disposition::Unchanged;
        return;
    case Verdict::Failed:
        m_failure = answer.failure;
        abortReply(Disposition::Failed);
        return;
    case Verdict::RangeElsewhere:
        // Not the rest of this video: start again from its first byte at the next attempt.
        m_download->restartFromZero();
        m_failure = answer.failure;
        abortReply(Disposition::Body);
        return;
    case Verdict::Continues:
        takeBody();
        return;
    case Verdict::HeadChanged:
        m_disposition = Disposition::HeadChanged;
        m_headChangeAllowed =
            !m_copy || nowMs() - m_copy->fetchedMs >= qint64(m_options.unvalidatedRefetch.count());
        return;
    case Verdict::Video:
        break;
    }
    // A server that ignores the conditional request but names the same video: not fetched again.
    // A download of another video in progress is given up then: the server no longer offers it.
    if (m_refused && validators::sameVideo(m_refused->validators, offered)) {
        dropDownload();
        abortReply(Disposition::Unchanged);
        return;
    }
    if (m_copy && validators::sameVideo(m_copy->validators, offered)) {
        m_refused.reset(); // the server is back at the kept copy's video
        dropDownload();
        abortReply(Disposition::Unchanged);
        return;
    }
    if (beginBody(offered))
        takeBody();
}

// A whole video begins (status 200): checks that it can be kept and readies its partial file.
bool MediaCache::beginBody(const Validators &offered)
{
    if (!m_download) {
        m_download = std::make_unique<CacheDownload>(m_index, m_options.maxBytes);
        connect(m_download.get(), &CacheDownload::ended, this, &MediaCache::onDownloadEnded);
    }
    if (const std::optional<Refusal> refusal = m_download->begin(offered)) {
        refuse(refusal->kind, offered, refusal->detail);
        return false;
    }
    return true;
}

// The body of the reply in flight goes to the download from here on.
void MediaCache::takeBody()
{
    m_disposition = Disposition::Body;
    disconnect(m_reply.get(), nullptr, this, nullptr);
    m_download->receive(std::move(m_reply));
    emit downloadStarted();
}

void MediaCache::onDownloadEnded()
{
    if (!m_download)
        return;
    const CacheDownload &d = *m_download;
    if (d.status() == CacheDownload::Status::Finished) {
        commitDownload();
    } else if (d.refusal()) {
        refuse(d.refusal()->kind, d.validators(), d.refusal()->detail);
        endCheck(true);
    } else {
        attemptEnded(true, d.why());
    }
}

void MediaCache::refuse(RefusalKind kind, const Validators &validators, const QString &detail)
{
    dropDownload();
    m_refused = Refused{kind, validators};
    if (m_loggedRefusal != kind) {
        m_loggedRefusal = kind;
        qCWarning(lcCache).noquote() << "video cache:"
                                     << detail + QStringLiteral("; the video is streamed, not kept");
    }
    if (m_copy)
        retireCopy();
    if (m_reply)
        abortReply(Disposition::Refused);
}

// The kept copy is no longer the server's video, and the server's cannot be kept: the player
// streams that from here on, and the old copy goes once the player has let go of it.
void MediaCache::retireCopy()
{
    qCInfo(lcCache).noquote() << "video cache: the kept copy" << copyPath()
                              << "is not the server's video any more; it is removed";
    const QString name = m_copy->fileName;
    m_index.forget();
    m_copy.reset();
    m_index.supersede(name);
    emit copyRetired();
}

void MediaCache::onFinished()
{
    if (!m_reply)
        return;
    disconnect(m_reply.get(), nullptr, this, nullptr);
    http::Exchange *reply = m_reply.release();
    reply->deleteLater();
    settle(QString::fromStdString(reply->reason()));
}

void MediaCache::settle(const QString &errorText)
{
    switch (m_disposition) {
    case Disposition::Pending:
        // No answer at all: the server is down, unreachable, or said nothing in time.
        if (m_download)
            attemptEnded(false, errorText);
        else
            endCheck(false, errorText);
        return;
    case Disposition::Unchanged:
    case Disposition::Refused:
        endCheck(true);
        return;
    case Disposition::Failed:
        if (m_download)
            attemptEnded(false, m_failure);
        else
            endCheck(false, m_failure);
        return;
    case Disposition::HeadChanged:
        if (m_headChangeAllowed)
            send(RequestKind::Plain);
        else
            endCheck(true);
        return;
    case Disposition::Body:
        // A range answer that did not continue the download (the body of one that does is the
        // download's, which reports through onDownloadEnded()).
        attemptEnded(true, m_failure);
        return;
    }
}

// One attempt of a download has ended short. Progress resumes it at once; an attempt that
// gained nothing waits for the next check, and too many of those give the download up.
void MediaCache::attemptEnded(bool answered, const QString &error)
{
    CacheDownload &d = *m_download;
    switch (d.afterAttempt(answered, m_options.attemptsWithoutProgress)) {
    case CacheDownload::Next::GiveUp: {
        const Validators &v = d.validators();
        const QByteArray video = v.etag + '|' + v.lastModified + '|' + QByteArray::number(v.length);
        if (m_loggedDownloadFailure != video) {
            m_loggedDownloadFailure = video;
            qCWarning(lcCache).noquote()
                << QStringLiteral("video cache: the download of the video stopped at %1 of %2 bytes (%3); ")
                           .arg(d.best())
                           .arg(v.length)
                           .arg(error) +
                       (m_copy ? QStringLiteral("the kept copy stays") : QStringLiteral("no copy is kept"));
        }
        dropDownload();
        endCheck(answered, error);
        return;
    }
    case CacheDownload::Next::ResumeNow:
        send(d.answerContext().kind);
        return;
    case CacheDownload::Next::WaitForCheck:
        endCheck(answered, error);
        return;
    }
}

void MediaCache::commitDownload()
{
    CacheDownload &d = *m_download;
    d.close();
    const QString name = CacheIndex::copyName(d.number());
    const QString target = m_index.pathOf(name);
    QFile::remove(target);
    if (!QFile::rename(d.partPath(), target)) {
        refuse(RefusalKind::Folder, d.validators(),
               QStringLiteral("cannot rename %1 to %2").arg(d.partPath(), target));
        endCheck(true);
        return;
    }
    d.taken();
    const KeptCopy copy{name, d.validators(), nowMs()};
    QString error;
    if (!m_index.save(copy, &error)) {
        QFile::remove(target);
        refuse(RefusalKind::Disk, copy.validators,
               QStringLiteral("writing %1 failed (%2)").arg(m_index.recordPath(), error));
        endCheck(true);
        return;
    }
    disconnect(m_download.get(), nullptr, this, nullptr);
    m_download.release()->deleteLater(); // this runs inside its own signal
    const std::optional<KeptCopy> previous = m_copy;
    m_copy = copy;
    m_refused.reset();
    m_loggedRefusal.reset();
    m_loggedDownloadFailure.clear();
    if (previous)
        m_index.supersede(previous->fileName);
    else
        m_index.removeSuperseded();
    qCInfo(lcCache).noquote() << "video cache: new copy" << target
                              << "(" + QString::number(copy.validators.length) + " bytes)";
    endCheck(true);
    emit copyReady(target);
}

void MediaCache::dropDownload()
{
    if (!m_download)
        return;
    m_download->discard();
    disconnect(m_download.get(), nullptr, this, nullptr);
    m_download.release()->deleteLater(); // this may run inside its own signal
}

void MediaCache::endCheck(bool answered, const QString &failure)
{
    const QString address = m_remote.toDisplayString(QUrl::RemoveUserInfo);
    if (!answered && !m_outageLogged) {
        m_outageLogged = true;
        qCWarning(lcCache).noquote()
            << QStringLiteral("video cache: checking %1 failed (%2); ").arg(address, failure) +
                   (m_copy ? QStringLiteral("the kept copy plays on")
                           : QStringLiteral("there is no copy to play"));
    } else if (answered && m_outageLogged) {
        m_outageLogged = false;
        qCInfo(lcCache).noquote() << "video cache:" << address << "answers again";
    }
    const bool changed = answered != m_reachable;
    m_reachable = answered;
    scheduleCheck(m_options.checkInterval);
    if (changed)
        emit serverReachableChanged(answered);
    emit checked(answered);
}
