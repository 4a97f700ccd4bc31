#include "video/cache/mediacache.h"

#include "controller/httpclient.h"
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

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QByteArray keyOf(const Validators &v)
{
    return v.etag + '|' + v.lastModified + '|' + QByteArray::number(v.length);
}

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
    m_prepareTimer.setSingleShot(true);
    connect(&m_prepareTimer, &QTimer::timeout, this, &MediaCache::prepareNow);
}

MediaCache::~MediaCache()
{
    m_timer.stop();
    m_stillMaker.reset();
    m_prepareTimer.stop();
    m_preparedVerifier.reset();
    if (m_maker)
        m_maker->cancel();
    if (!m_preparing.isEmpty() && !m_preparingExisting)
        QFile::remove(m_index.pathOf(m_preparing) + QStringLiteral(".part"));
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
    if (m_copy) {
        m_schedule.note(&m_copy->validators);
        m_prepared = m_copy->prepared;
    }
    m_index.removeLeftovers(m_copy ? m_copy->fileName : QString());
    if (m_copy) {
        qCInfo(lcCache).noquote() << "video cache: kept copy" << copyPath()
                                  << "(" + QString::number(m_copy->validators.length) + " bytes)";
        if (stillPath().isEmpty())
            QTimer::singleShot(m_options.missingStillDelay, this, &MediaCache::makeMissingStill);
    } else
        qCInfo(lcCache).noquote() << "video cache: no kept copy in" << m_index.folder();
    scheduleCheck(std::chrono::milliseconds(0));
    if (m_copy && !m_screenSize.isEmpty())
        m_prepareTimer.start(m_options.prepareDelay);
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
    m_copy.reset();
    // Its prepared copies go with it (superseded below).
    stopPreparing();
    m_prepared.reset();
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

// A whole video begins (status 200): checks that it can be kept and readies its partial file.
bool MediaCache::beginBody(const Validators &offered)
{
    if (m_folderTaken) {
        refuse(RefusalKind::Folder, offered,
               QStringLiteral("%1 and its neighbours are in use by other displays")
                   .arg(QDir(m_givenFolder).absolutePath()));
        return false;
    }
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
        verifyDownload();
    } else if (d.refusal()) {
        refuse(d.refusal()->kind, d.validators(), d.refusal()->detail);
        endCheck(true);
    } else {
        attemptEnded(true, d.why());
    }
}

// The whole video is in the partial file: it becomes the copy once it is shown to play. The check
// goes on meanwhile (no new one starts), and the copy before stays on offer.
void MediaCache::verifyDownload()
{
    m_download->close();
    m_verifier = m_makeVerifier();
    connect(m_verifier.get(), &CopyVerifier::finished, this, &MediaCache::onVerified);
    // Its first picture becomes the still of the copy: what the screen shows until the player's
    // first frame.
    m_verifier->setStillPath(
        m_index.pathOf(CacheIndex::stillName(CacheIndex::copyName(m_download->number()))));
    m_verifyClock.start();
    m_verifier->verify(m_download->partPath(), m_options.verifyTimeout);
}

void MediaCache::onVerified(bool plays, const QString &why)
{
    qCDebug(lcCache).noquote() << QStringLiteral("video cache: the new video was checked in %1 ms: %2")
                                      .arg(m_verifyClock.elapsed())
                                      .arg(plays ? QStringLiteral("it plays") : why);
    disconnect(m_verifier.get(), nullptr, this, nullptr);
    m_verifier.release()->deleteLater(); // this runs inside its signal
    if (!m_download)
        return;
    if (plays) {
        commitDownload();
        return;
    }
    const Validators video = m_download->validators();
    dropDownload();
    reject(video, why);
    endCheck(true);
}

// The server's video does not play here: the copy before it stays on offer, one line says why, and
// later checks name it, so it costs no body again while the server offers it.
void MediaCache::reject(const Validators &video, const QString &why)
{
    m_refused.reset();
    m_rejected = Rejected{video, nowMs()};
    if (m_loggedRejection == keyOf(video))
        return;
    m_loggedRejection = keyOf(video);
    qCWarning(lcCache).noquote() << QStringLiteral(
                                        "video cache: the video from the server is not kept (%1); %2")
                                        .arg(why, m_copy ? QStringLiteral("the kept copy stays")
                                                         : QStringLiteral("no copy is kept"));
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
    if (!safefile::rename(d.partPath(), target)) {
        refuse(RefusalKind::Folder, d.validators(),
               QStringLiteral("cannot rename %1 to %2").arg(d.partPath(), target));
        endCheck(true);
        return;
    }
    d.taken();
    const KeptCopy copy{name, d.validators(), nowMs(), m_index.modifiedMs(name)};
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
    m_rejected.reset();
    m_loggedRefusal.reset();
    m_loggedDownloadFailure.clear();
    m_loggedRejection.clear();
    if (previous)
        m_index.supersede(previous->fileName);
    else
        m_index.removeSuperseded();
    qCInfo(lcCache).noquote() << "video cache: new copy" << target
                              << "(" + QString::number(copy.validators.length) + " bytes)";
    // The prepared copy of the one before went with it; one of this copy is made.
    stopPreparing();
    m_prepared.reset();
    if (!m_screenSize.isEmpty())
        m_prepareTimer.start(m_options.prepareDelay);
    endCheck(true);
    emit copyReady(target);
}

void MediaCache::dropDownload()
{
    if (!m_download)
        return;
    QFile::remove(m_index.pathOf(CacheIndex::stillName(CacheIndex::copyName(m_download->number()))));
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
    scheduleCheck(checkInterval());
    if (changed)
        emit serverReachableChanged(answered);
    emit checked(answered);
}

// ---- the copy prepared for the screen

void MediaCache::setScreen(QSize size, int fps)
{
    if (!m_options.prepareForScreen)
        size = QSize();
    m_screenKnown = true;
    fps = std::clamp(fps, 1, 240);
    if (size == m_screenSize && (size.isEmpty() || fps == m_screenFps))
        return;
    m_screenSize = size;
    m_screenFps = fps;
    // A copy being made for the size before is given up; a new one waits until the size holds.
    if (!m_preparing.isEmpty() && m_preparing != wantedPrepared())
        stopPreparing();
    if (size.isEmpty() || !m_started)
        m_prepareTimer.stop();
    else
        m_prepareTimer.start(m_options.prepareDelay);
}

QString MediaCache::wantedPrepared() const
{
    if (!m_copy || m_screenSize.isEmpty())
        return {};
    return CacheIndex::preparedName(m_copy->fileName, m_screenSize, m_screenFps);
}

QString MediaCache::preparedPath() const
{
    if (!m_prepared || !m_options.prepareForScreen || copyPath().isEmpty() ||
        (m_screenKnown && m_prepared->fileName != wantedPrepared()))
        return {};
    if (!m_index.intact(*m_prepared)) {
        // Changed on disk since it was checked: offered no more; removed and made again from the
        // event loop (this may be a player asking from inside a signal of its own).
        if (!m_preparedDamageQueued) {
            m_preparedDamageQueued = true;
            QMetaObject::invokeMethod(
                const_cast<MediaCache *>(this),
                [this] { const_cast<MediaCache *>(this)->onPreparedDamaged(); }, Qt::QueuedConnection);
        }
        return {};
    }
    return m_index.pathOf(m_prepared->fileName);
}

void MediaCache::onPreparedDamaged()
{
    m_preparedDamageQueued = false;
    if (!m_prepared)
        return;
    QString damage;
    if (m_index.intact(*m_prepared, &damage))
        return;
    qCWarning(lcCache).noquote() << QStringLiteral(
                                        "video cache: the copy prepared for the screen %1 is gone or "
                                        "changed (%2); it is removed and made again")
                                        .arg(QDir::toNativeSeparators(m_index.pathOf(m_prepared->fileName)),
                                             damage);
    m_index.supersede(m_prepared->fileName);
    m_prepared.reset();
    recordPrepared();
    emit preparedRetired();
    m_prepareTimer.start(0);
}

void MediaCache::recordPrepared()
{
    if (!m_copy)
        return;
    m_copy->prepared = m_prepared;
    QString error;
    if (!m_index.save(*m_copy, &error))
        qCWarning(lcCache).noquote() << "video cache: writing" << m_index.recordPath()
                                     << "failed (" + error + ")";
}

void MediaCache::reportPreparedBroken(const QString &path, const QString &why)
{
    if (!m_prepared || !m_copy || path.isEmpty() ||
        QFileInfo(path).absoluteFilePath() !=
            QFileInfo(m_index.pathOf(m_prepared->fileName)).absoluteFilePath())
        return;
    qCWarning(lcCache).noquote() << QStringLiteral(
                                        "video cache: the copy prepared for the screen %1 does not play "
                                        "(%2); it is removed, and the kept copy plays scaled")
                                        .arg(QDir::toNativeSeparators(path), why);
    m_index.supersede(m_prepared->fileName);
    m_prepared.reset();
    m_preparedFailedFor = m_copy->fileName;
    recordPrepared();
    emit preparedRetired();
}

void MediaCache::stopPreparing()
{
    m_preparedVerifier.reset();
    if (m_maker)
        m_maker->cancel();
    if (!m_preparing.isEmpty() && !m_preparingExisting)
        QFile::remove(m_index.pathOf(m_preparing) + QStringLiteral(".part"));
    m_preparing.clear();
    m_preparingExisting = false;
}

void MediaCache::prepareNow()
{
    const QString wanted = wantedPrepared();
    if (wanted.isEmpty() || copyPath().isEmpty() || m_preparing == wanted)
        return;
    if (m_prepared && m_prepared->fileName == wanted && !preparedPath().isEmpty())
        return;
    if (m_preparedFailedFor == m_copy->fileName)
        return; // logged once; the kept copy plays scaled
    const QString unavailable = PreparedCopyMaker::unavailableReason();
    if (!unavailable.isEmpty()) {
        if (!m_prepareUnavailableLogged) {
            m_prepareUnavailableLogged = true;
            qCInfo(lcCache).noquote()
                << QStringLiteral("video cache: no copy is prepared for the screen (%1); the "
                                  "kept copy is scaled at every frame")
                       .arg(unavailable);
        }
        return;
    }
    stopPreparing();
    m_preparing = wanted;
    const QString target = m_index.pathOf(wanted);
    if (!safefile::removeIfLink(target) && QFileInfo(target).isFile()) {
        // Made by an earlier run: checked again before it is offered.
        m_preparingExisting = true;
        verifyPrepared(target);
        return;
    }
    if (!m_maker) {
        m_maker = std::make_unique<PreparedCopyMaker>();
        connect(m_maker.get(), &PreparedCopyMaker::finished, this, &MediaCache::onPreparedMade);
    }
    qCInfo(lcCache).noquote() << QStringLiteral("video cache: preparing a copy for the screen at %1x%2, at "
                                                "most %3 frames a second: %4")
                                     .arg(m_screenSize.width())
                                     .arg(m_screenSize.height())
                                     .arg(m_screenFps)
                                     .arg(QDir::toNativeSeparators(target));
    m_maker->make(copyPath(), target + QStringLiteral(".part"), m_screenSize, m_screenFps);
}

void MediaCache::onPreparedMade(bool made, const QString &why)
{
    if (m_preparing.isEmpty())
        return;
    if (!made) {
        preparedFailed(why);
        return;
    }
    m_lastPrepareMs = m_maker->lastMakeMs();
    verifyPrepared(m_index.pathOf(m_preparing) + QStringLiteral(".part"));
}

void MediaCache::verifyPrepared(const QString &path)
{
    m_preparedVerifier = m_makeVerifier();
    connect(m_preparedVerifier.get(), &CopyVerifier::finished, this, &MediaCache::onPreparedVerified);
    m_preparedVerifier->verify(path, m_options.verifyTimeout);
}

void MediaCache::onPreparedVerified(bool plays, const QString &why)
{
    disconnect(m_preparedVerifier.get(), nullptr, this, nullptr);
    m_preparedVerifier.release()->deleteLater(); // this runs inside its signal
    if (m_preparing.isEmpty() || !m_copy)
        return;
    const QString name = m_preparing;
    const QString target = m_index.pathOf(name);
    if (!plays) {
        if (m_preparingExisting) {
            // Left by an earlier run and no good now: made anew.
            qCInfo(lcCache).noquote() << "video cache: the copy prepared for the screen" << target
                                      << "by an earlier run does not play (" + why + "); it is made again";
            m_preparing.clear();
            m_preparingExisting = false;
            QFile::remove(target);
            m_prepareTimer.start(0);
            return;
        }
        preparedFailed(QStringLiteral("it does not play: ") + why);
        return;
    }
    if (!m_preparingExisting) {
        QFile::remove(target);
        if (!safefile::rename(target + QStringLiteral(".part"), target)) {
            preparedFailed(QStringLiteral("cannot rename %1.part to %1").arg(target));
            return;
        }
    }
    const bool existing = m_preparingExisting;
    m_preparing.clear();
    m_preparingExisting = false;
    // The prepared copies of other sizes go (once the player has let go of them).
    const QStringList others = m_index.preparedOf(m_copy->fileName);
    for (const QString &other : others)
        if (other != name)
            m_index.supersede(other);
    m_prepared = PreparedRecord{name, QFileInfo(target).size(), m_index.modifiedMs(name)};
    recordPrepared();
    if (existing)
        qCInfo(lcCache).noquote() << "video cache: the copy prepared for the screen" << target
                                  << "is kept from before";
    else
        qCInfo(lcCache).noquote() << QStringLiteral("video cache: the copy prepared for the screen %1 was "
                                                    "made in %2 s (%3 bytes)")
                                         .arg(QDir::toNativeSeparators(target))
                                         .arg(double(m_lastPrepareMs) / 1000.0, 0, 'f', 1)
                                         .arg(m_prepared->length);
    emit preparedReady(target);
}

void MediaCache::preparedFailed(const QString &why)
{
    const QString target = m_index.pathOf(m_preparing);
    stopPreparing();
    if (!m_copy)
        return;
    // Not tried again for this copy: the same file makes the same failure.
    m_preparedFailedFor = m_copy->fileName;
    qCWarning(lcCache).noquote() << QStringLiteral(
                                        "video cache: no copy is prepared for the screen (%1: %2); the "
                                        "kept copy is scaled at every frame")
                                        .arg(QDir::toNativeSeparators(target), why);
}
