#include "video/cache/mediacache.h"

#include "net/httpclient.h"
#include "platform/config.h"
#include "platform/diaglog.h"
#include "platform/safefile.h"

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

// "it is removed and fetched again", or "it cannot be removed: read-only folder; it is fetched again".
QString andFetchedAgain(const QString &removal)
{
    return removal + (removal == QLatin1String("it is removed") ? QStringLiteral(" and fetched again")
                                                                : QStringLiteral("; it is fetched again"));
}

QString seconds(std::chrono::milliseconds interval)
{
    return QString::number(double(interval.count()) / 1000.0);
}

} // namespace

qint64 MediaCache::nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QByteArray MediaCache::keyOf(const Validators &v)
{
    return v.etag + '|' + v.lastModified + '|' + QByteArray::number(v.length);
}

MediaCacheOptions MediaCacheOptions::fromConfig(const DisplayConfig &config)
{
    MediaCacheOptions options;
    options.checkInterval = std::chrono::seconds(std::max(1, config.videoCheckSeconds));
    options.maxBytes = qint64(std::max(0, config.videoCacheMaxMB)) * kMiB;
    options.requestTimeout = std::chrono::seconds(std::max(0, config.requestTimeoutSeconds));
    options.prepareForScreen = config.prepareVideo;
    return options;
}

QString MediaCache::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}

MediaCache::MediaCache(QUrl remote, QString folder, Options options, http::HttpClient *http, QObject *parent)
    : QObject(parent), m_remote(std::move(remote)), m_givenFolder(folder),
      m_index(folder, m_remote.toString(QUrl::RemoveUserInfo)), m_options(options), m_http(http),
      m_schedule(options.checkInterval, options.churnChecks, options.churnMaxInterval)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &MediaCache::check);
}

MediaCache::~MediaCache()
{
    m_timer.stop();
    m_stillMaker.reset();
    m_verifier.reset();
    m_reply.reset();
    m_download.reset();
    m_index.removeSuperseded();
}

QString MediaCache::copyPath() const
{
    if (!m_copy)
        return {};
    if (!m_index.intact(*m_copy)) {
        // Changed on disk since it was kept: offered no more from now on; removed and fetched again
        // from the event loop (this may be a player asking from inside a signal of its own).
        if (!m_damageQueued) {
            m_damageQueued = true;
            QMetaObject::invokeMethod(
                const_cast<MediaCache *>(this), [this] { const_cast<MediaCache *>(this)->onCopyDamaged(); },
                Qt::QueuedConnection);
        }
        return {};
    }
    return m_index.pathOf(m_copy->fileName);
}

QString MediaCache::stillPath() const
{
    const QString copy = copyPath();
    if (copy.isEmpty())
        return {};
    const QString still = m_index.pathOf(CacheIndex::stillName(m_copy->fileName));
    const QFileInfo info(still);
    return !safefile::isLink(still) && info.isFile() && info.size() > 0 ? still : QString();
}

QUrl MediaCache::playbackUrl() const
{
    const QString path = copyPath();
    return path.isEmpty() ? m_remote : QUrl::fromLocalFile(path);
}

std::chrono::milliseconds MediaCache::checkInterval() const
{
    return m_schedule.interval();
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
    m_claim = std::make_unique<FolderClaim>(m_givenFolder);
    const QString given = QDir(m_givenFolder).absolutePath();
    if (!m_claim->claimed()) {
        m_folderTaken = true;
        qCWarning(lcCache).noquote() << QStringLiteral(
                                            "video cache: %1 and its neighbours are in use by other "
                                            "displays; the video is streamed, not kept")
                                            .arg(given);
        scheduleCheck(std::chrono::milliseconds(0));
        return;
    }
    if (m_claim->folder() != given) {
        qCInfo(lcCache).noquote() << QStringLiteral(
                                         "video cache: %1 is in use by another display (process %2); "
                                         "this one keeps its copy in %3")
                                         .arg(given)
                                         .arg(m_claim->holder())
                                         .arg(m_claim->folder());
        m_index = CacheIndex(m_claim->folder(), m_remote.toString(QUrl::RemoveUserInfo));
    }
    m_copy = m_index.load();
    if (m_copy)
        m_schedule.note(&m_copy->validators);
    m_index.removeLeftovers(m_copy ? m_copy->fileName : QString());
    if (m_copy) {
        qCInfo(lcCache).noquote() << "video cache: kept copy" << copyPath()
                                  << "(" + QString::number(m_copy->validators.length) + " bytes)";
        if (stillPath().isEmpty())
            QTimer::singleShot(m_options.missingStillDelay, this, &MediaCache::makeMissingStill);
    } else
        qCInfo(lcCache).noquote() << "video cache: no kept copy in" << m_index.folder();
    scheduleCheck(std::chrono::milliseconds(0));
    emit started();
}

void MediaCache::makeMissingStill()
{
    const QString copy = copyPath();
    if (copy.isEmpty() || !stillPath().isEmpty() || m_stillMaker)
        return;
    const QString still = m_index.pathOf(CacheIndex::stillName(m_copy->fileName));
    m_stillMaker = m_makeVerifier();
    m_stillMaker->setStillPath(still);
    connect(m_stillMaker.get(), &CopyVerifier::finished, this,
            [this, copy, still](bool plays, const QString &) {
                m_stillMaker.release()->deleteLater(); // this runs inside its signal
                // The copy went meanwhile: its still goes too. One that does not play is the player's to
                // find.
                if (copyPath() != copy)
                    QFile::remove(still);
                else if (plays && !stillPath().isEmpty())
                    qCInfo(lcCache).noquote() << "video cache: still of the kept copy made:" << still;
            });
    m_stillMaker->verify(copy, m_options.verifyTimeout);
}

void MediaCache::setInUse(const QString &path)
{
    m_index.setInUse(path);
}

void MediaCache::reportBroken(const QString &path, const QString &why)
{
    if (!m_copy || path.isEmpty() ||
        QFileInfo(path).absoluteFilePath() != QFileInfo(m_index.pathOf(m_copy->fileName)).absoluteFilePath())
        return; // not the copy on offer (an older one, or one already let go)
    const Validators video = m_copy->validators;
    const QString shown = QDir::toNativeSeparators(m_index.pathOf(m_copy->fileName));
    const bool again = m_brokenOnce && validators::sameOffer(*m_brokenOnce, video);
    const QString removal = dropCopy();
    if (again) {
        // Fetched again and broken again: the server's video itself does not play here.
        qCWarning(lcCache).noquote()
            << QStringLiteral("video cache: the kept copy %1 does not play (%2), the second time for this "
                              "video; %3, and the video is not fetched again until it changes")
                   .arg(shown, why, removal);
        m_brokenOnce.reset();
        m_refused.reset();
        m_rejected = Rejected{video, nowMs()};
        m_loggedRejection = keyOf(video);
    } else {
        qCWarning(lcCache).noquote() << QStringLiteral("video cache: the kept copy %1 does not play (%2); %3")
                                            .arg(shown, why, andFetchedAgain(removal));
        m_brokenOnce = video;
        checkSoon();
    }
    emit copyRetired();
}

QString MediaCache::dropCopy()
{
    const QString name = m_copy->fileName;
    m_index.forget();
    // Its prepared copies go with it (superseded below; the copy for the screen hears copyRetired()).
    m_copy.reset();
    QString why;
    switch (m_index.supersede(name, &why)) {
    case CacheIndex::Removal::Refused:
        return QStringLiteral("it cannot be removed: ") + why;
    case CacheIndex::Removal::InUse:
        return QStringLiteral("it is removed once it is no longer played");
    case CacheIndex::Removal::Removed:
        break;
    }
    return QStringLiteral("it is removed");
}

void MediaCache::onCopyDamaged()
{
    m_damageQueued = false;
    QString damage;
    if (!m_copy || m_index.intact(*m_copy, &damage))
        return;
    const QString shown = QDir::toNativeSeparators(m_index.pathOf(m_copy->fileName));
    const QString removal = dropCopy();
    qCWarning(lcCache).noquote() << QStringLiteral(
                                        "video cache: the kept copy %1 is gone or changed (%2); %3")
                                        .arg(shown, damage, andFetchedAgain(removal));
    emit copyRetired();
    checkSoon();
}

// A check now, unless one is under way (it then sees what changed).
void MediaCache::checkSoon()
{
    if (m_started && !m_reply && !receiving() && !m_verifier)
        scheduleCheck(std::chrono::milliseconds(0));
}

// A check's answer: the video offered, or null when it is unchanged. The schedule's turns are
// logged once each.
void MediaCache::noteAnswer(const Validators *offered)
{
    switch (m_schedule.note(offered)) {
    case CheckSchedule::Turn::Churning:
        qCWarning(lcCache).noquote()
            << QStringLiteral(
                   "video cache: the server's video has changed at every check, %1 times in a row; "
                   "it is checked less often from now on, up to once every %2 s, until it stays "
                   "the same")
                   .arg(m_schedule.changesInARow())
                   .arg(seconds(m_schedule.longest()));
        break;
    case CheckSchedule::Turn::Settled:
        qCInfo(lcCache).noquote()
            << QStringLiteral(
                   "video cache: the server's video stays the same again; it is checked every %1 s")
                   .arg(seconds(m_options.checkInterval));
        break;
    case CheckSchedule::Turn::None:
        break;
    }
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
        return m_folderTaken || !m_index.writable();
    case RefusalKind::Disk: {
        const qint64 available = m_index.bytesAvailable();
        return available >= 0 && available < m_refused->validators.length;
    }
    }
    return true;
}

const Validators *MediaCache::notKept() const
{
    return m_refused ? &m_refused->validators : m_rejected ? &m_rejected->validators : nullptr;
}

void MediaCache::check()
{
    if (m_reply || receiving() || m_verifier)
        return;
    m_index.removeSuperseded();
    QString damage;
    if (m_copy && !m_index.intact(*m_copy, &damage)) {
        const QString shown = QDir::toNativeSeparators(m_index.pathOf(m_copy->fileName));
        const QString removal = dropCopy();
        qCWarning(lcCache).noquote() << QStringLiteral(
                                            "video cache: the kept copy %1 is gone or changed (%2); %3")
                                            .arg(shown, damage, andFetchedAgain(removal));
        emit copyRetired();
    }
    if (m_refused && !refusalStillHolds())
        m_refused.reset();
    // Without validators a video that does not play can only be told by its length: it is tried
    // again once the hour of a server without validators is up.
    if (m_rejected && !m_rejected->validators.any() &&
        nowMs() - m_rejected->atMs >= qint64(m_options.unvalidatedRefetch.count()))
        m_rejected.reset();

    RequestKind kind = RequestKind::Plain;
    const Validators *current = notKept();
    if (m_download) {
        kind = m_download->answerContext().kind;
    } else if (current || m_copy) {
        const bool validators = (current && current->any()) || (m_copy && m_copy->validators.any());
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
        headers += validators::conditionalHeaders(m_copy ? &m_copy->validators : nullptr, notKept());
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
        context.known = notKept() ? *notKept() : m_copy->validators;
    const validators::Answer answer = validators::interpret(context, m_reply->status(), m_reply->headers());
    const Validators &offered = answer.offered;

    switch (answer.verdict) {
    case Verdict::Unchanged:
        m_disposition = Disposition::Unchanged;
        noteAnswer(nullptr);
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
    const Validators *current = notKept();
    if (current && validators::sameVideo(*current, offered)) {
        noteAnswer(nullptr);
        dropDownload();
        abortReply(Disposition::Unchanged);
        return;
    }
    if (m_copy && validators::sameVideo(m_copy->validators, offered)) {
        noteAnswer(nullptr);
        m_refused.reset(); // the server is back at the kept copy's video
        m_rejected.reset();
        dropDownload();
        abortReply(Disposition::Unchanged);
        return;
    }
    if (m_requestKind != RequestKind::Resume)
        noteAnswer(&offered);
    if (beginBody(offered))
        takeBody();
}

void MediaCache::refuse(RefusalKind kind, const Validators &validators, const QString &detail)
{
    dropDownload();
    m_rejected.reset();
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
    const QString shown = m_index.pathOf(m_copy->fileName);
    const QString removal = dropCopy();
    qCInfo(lcCache).noquote() << "video cache: the kept copy" << shown
                              << "is not the server's video any more;" << removal;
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
    scheduleCheck(checkInterval());
    if (changed)
        emit serverReachableChanged(answered);
    emit checked(answered);
}

void MediaCache::recordPrepared(const std::optional<PreparedRecord> &prepared)
{
    if (!m_copy)
        return;
    m_copy->prepared = prepared;
    QString error;
    if (!m_index.save(*m_copy, &error))
        qCWarning(lcCache).noquote() << "video cache: writing" << m_index.recordPath()
                                     << "failed (" + error + ")";
}
