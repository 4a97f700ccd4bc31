#include "video/cache/mediacache.h"

#include "platform/config.h"
#include "platform/diaglog.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryFile>
#include <QtGlobal>
#include <algorithm>
#include <climits>

namespace {

const QString kPrefix = QStringLiteral("advert");
const QString kValidatorsName = QStringLiteral("advert.json");
constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kChunk = 64 * 1024;

QString copyName(int number)
{
    return QStringLiteral("advert-%1.mp4").arg(number);
}

QString partName(int number)
{
    return copyName(number) + QStringLiteral(".part");
}

// The version number in a name the cache made (advert-<n>.mp4, advert-<n>.mp4.part), else 0.
int numberIn(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^advert-(\\d{1,9})\\.mp4(\\.part)?$"));
    const QRegularExpressionMatch match = pattern.match(name);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

bool isCopyName(const QString &name)
{
    return numberIn(name) > 0 && !name.endsWith(QLatin1String(".part"));
}

QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / double(kMiB), 'f', 1);
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Text that can go back to the server in a header: printable, no line breaks.
bool headerSafe(const QByteArray &value)
{
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

bool strongEtag(const QByteArray &etag)
{
    return !etag.isEmpty() && !etag.startsWith("W/");
}

// "bytes <first>-<last>/<total>" of a 206 reply.
struct ContentRange
{
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;
};

std::optional<ContentRange> parseContentRange(const QByteArray &value)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+)\\s*$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(value));
    if (!match.hasMatch())
        return std::nullopt;
    ContentRange range{match.captured(1).toLongLong(), match.captured(2).toLongLong(),
                       match.captured(3).toLongLong()};
    if (range.first > range.last || range.last >= range.total)
        return std::nullopt;
    return range;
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

MediaCache::MediaCache(QUrl remote, QString folder, Options options, QObject *parent)
    : QObject(parent), m_remote(std::move(remote)), m_folder(QDir(folder).absolutePath()), m_options(options)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &MediaCache::check);
}

MediaCache::~MediaCache()
{
    m_timer.stop();
    if (m_reply) {
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        delete reply;
    }
    dropDownload();
    removeSuperseded();
}

QString MediaCache::pathOf(const QString &fileName) const
{
    return QDir(m_folder).filePath(fileName);
}

QString MediaCache::copyPath() const
{
    return m_copy ? pathOf(m_copy->fileName) : QString();
}

QUrl MediaCache::playbackUrl() const
{
    return m_copy ? QUrl::fromLocalFile(copyPath()) : m_remote;
}

bool MediaCache::receiving() const
{
    return m_reply && m_disposition == Disposition::Body;
}

void MediaCache::start()
{
    if (m_started)
        return;
    m_started = true;
    loadCopy();
    cleanLeftovers();
    if (m_copy)
        qCInfo(lcCache).noquote() << "video cache: kept copy" << copyPath()
                                    << "(" + QString::number(m_copy->validators.length) + " bytes)";
    else
        qCInfo(lcCache).noquote() << "video cache: no kept copy in" << m_folder;
    scheduleCheck(std::chrono::milliseconds(0));
}

void MediaCache::setInUse(const QString &path)
{
    m_inUse = path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
    removeSuperseded();
}

void MediaCache::scheduleCheck(std::chrono::milliseconds delay)
{
    m_timer.start(delay);
}

// ---- the kept copy on disk

void MediaCache::loadCopy()
{
    QFile file(pathOf(kValidatorsName));
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcCache).noquote()
            << "video cache: cannot read" << file.fileName() << "-" << file.errorString();
        return;
    }
    const QJsonObject record = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    file.close();
    Copy copy;
    copy.fileName = record.value(QLatin1String("file")).toString();
    copy.validators.etag = record.value(QLatin1String("etag")).toString().toLatin1();
    copy.validators.lastModified = record.value(QLatin1String("lastModified")).toString().toLatin1();
    copy.validators.length = qint64(record.value(QLatin1String("length")).toDouble(-1));
    copy.fetchedMs = qint64(record.value(QLatin1String("fetched")).toDouble(0));
    const QString address = record.value(QLatin1String("url")).toString();
    if (address != m_remote.toString(QUrl::RemoveUserInfo)) {
        // Another server's video (the configuration changed): its validators mean nothing here.
        qCInfo(lcCache).noquote() << "video cache: the kept copy in" << m_folder
                                    << "came from another address; the video is fetched again";
        QFile::remove(file.fileName());
        return;
    }
    // Only a name the cache itself makes: a damaged file must not point anywhere else.
    const QFileInfo info(pathOf(copy.fileName));
    if (!isCopyName(copy.fileName) || copy.validators.length < 0 || !headerSafe(copy.validators.etag) ||
        !headerSafe(copy.validators.lastModified) || !info.isFile() ||
        info.size() != copy.validators.length) {
        qCWarning(lcCache).noquote()
            << "video cache: the kept copy in" << m_folder << "is missing or incomplete; it is fetched again";
        QFile::remove(file.fileName());
        return;
    }
    m_copy = copy;
    m_nextNumber = std::max(m_nextNumber, numberIn(copy.fileName) + 1);
}

bool MediaCache::saveValidators(const Copy &copy, QString *error)
{
    QJsonObject record;
    record.insert(QLatin1String("url"), m_remote.toString(QUrl::RemoveUserInfo));
    record.insert(QLatin1String("file"), copy.fileName);
    record.insert(QLatin1String("length"), double(copy.validators.length));
    record.insert(QLatin1String("etag"), QString::fromLatin1(copy.validators.etag));
    record.insert(QLatin1String("lastModified"), QString::fromLatin1(copy.validators.lastModified));
    record.insert(QLatin1String("fetched"), double(copy.fetchedMs));
    QSaveFile file(pathOf(kValidatorsName));
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    const QByteArray bytes = QJsonDocument(record).toJson(QJsonDocument::Indented);
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

// Whatever an earlier run left of its own: partial downloads, superseded copies, a copy whose
// validators were never written, temporary files of the validators file.
void MediaCache::cleanLeftovers()
{
    const QFileInfoList entries =
        QDir(m_folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (!name.startsWith(kPrefix) || name == kValidatorsName || (m_copy && name == m_copy->fileName))
            continue;
        m_nextNumber = std::max(m_nextNumber, numberIn(name) + 1);
        if (!QFile::remove(entry.absoluteFilePath()) && isCopyName(name))
            m_superseded << name; // still open somewhere; tried again later
    }
}

void MediaCache::removeSuperseded()
{
    for (auto it = m_superseded.begin(); it != m_superseded.end();) {
        const QString path = pathOf(*it);
        if (path != m_inUse && (QFile::remove(path) || !QFile::exists(path)))
            it = m_superseded.erase(it);
        else
            ++it;
    }
}

bool MediaCache::copyStillThere()
{
    const QFileInfo info(copyPath());
    return info.isFile() && info.size() == m_copy->validators.length;
}

// ---- checks

bool MediaCache::sameVideo(const Validators &a, const Validators &b)
{
    if (a.length >= 0 && b.length >= 0 && a.length != b.length)
        return false;
    if (!a.etag.isEmpty() || !b.etag.isEmpty())
        return a.etag == b.etag;
    return !a.lastModified.isEmpty() && a.lastModified == b.lastModified;
}

// A download goes on where it stopped when the server takes ranges and names the video in a way
// If-Range can check (a strong ETag or a Last-Modified date).
bool MediaCache::resumable(const Download &d)
{
    return !d.rangesRefused && (strongEtag(d.validators.etag) || !d.validators.lastModified.isEmpty());
}

bool MediaCache::refusalStillHolds()
{
    switch (m_refused->kind) {
    case RefusalKind::TooLarge:
    case RefusalKind::NoLength:
        return true;
    case RefusalKind::Folder: {
        if (!QDir().mkpath(m_folder))
            return true;
        QTemporaryFile probe(pathOf(kPrefix + QStringLiteral("-XXXXXX.part")));
        return !probe.open();
    }
    case RefusalKind::Disk: {
        const QStorageInfo storage(m_folder);
        return storage.isValid() && storage.bytesAvailable() < m_refused->validators.length;
    }
    }
    return true;
}

void MediaCache::check()
{
    if (m_reply)
        return;
    removeSuperseded();
    if (m_copy && !copyStillThere()) {
        qCWarning(lcCache).noquote()
            << "video cache: the kept copy" << copyPath() << "is gone or changed; it is fetched again";
        QFile::remove(pathOf(kValidatorsName));
        m_copy.reset();
    }
    if (m_refused && !refusalStillHolds())
        m_refused.reset();

    RequestKind kind = RequestKind::Plain;
    if (m_download) {
        const Download &d = *m_download;
        kind = d.received > 0 && resumable(d) ? RequestKind::Resume : RequestKind::Plain;
    } else if (m_refused || m_copy) {
        const bool validators =
            (m_refused && m_refused->validators.any()) || (m_copy && m_copy->validators.any());
        kind = validators ? RequestKind::Conditional : RequestKind::Head;
    }
    send(kind);
}

void MediaCache::send(RequestKind kind)
{
    QNetworkRequest request(m_remote);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 0);
    // The bytes as stored on the server: the length checked is the length written.
    request.setRawHeader("Accept-Encoding", "identity");
    if (m_options.requestTimeout.count() > 0) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
        request.setTransferTimeout(m_options.requestTimeout);
#else
        request.setTransferTimeout(int(std::min<qint64>(m_options.requestTimeout.count(), INT_MAX)));
#endif
    }
    if (kind == RequestKind::Conditional) {
        // The video refused last (the server's current one) and the kept copy both count as
        // unchanged; a date can name only one of them, the newer.
        QList<QByteArray> tags;
        if (m_refused && !m_refused->validators.etag.isEmpty())
            tags << m_refused->validators.etag;
        if (m_copy && !m_copy->validators.etag.isEmpty() && !tags.contains(m_copy->validators.etag))
            tags << m_copy->validators.etag;
        if (!tags.isEmpty())
            request.setRawHeader("If-None-Match", tags.join(", "));
        QByteArray date = m_refused ? m_refused->validators.lastModified : QByteArray();
        if (date.isEmpty() && m_copy)
            date = m_copy->validators.lastModified;
        if (!date.isEmpty())
            request.setRawHeader("If-Modified-Since", date);
    } else if (kind == RequestKind::Resume) {
        const Download &d = *m_download;
        request.setRawHeader("Range", "bytes=" + QByteArray::number(d.received) + "-");
        request.setRawHeader("If-Range",
                             strongEtag(d.validators.etag) ? d.validators.etag : d.validators.lastModified);
    }

    m_requestKind = kind;
    m_disposition = Disposition::Pending;
    m_failure.clear();
    m_headChangeAllowed = false;
    QNetworkReply *reply = kind == RequestKind::Head ? m_network.head(request) : m_network.get(request);
    reply->setReadBufferSize(m_options.readBufferBytes);
    m_reply = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, &MediaCache::onHeaders);
    connect(reply, &QNetworkReply::readyRead, this, &MediaCache::onBody);
    connect(reply, &QNetworkReply::finished, this, &MediaCache::onFinished);
}

void MediaCache::abortReply(Disposition disposition)
{
    m_disposition = disposition;
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
    // The same steps as a reply that ends by itself; the aborted one is out of the way.
    QMetaObject::invokeMethod(
        this, [this] { settle(QNetworkReply::OperationCanceledError, {}); }, Qt::QueuedConnection);
}

void MediaCache::onHeaders()
{
    QNetworkReply *reply = m_reply;
    if (!reply || m_disposition != Disposition::Pending)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0)
        return;
    Validators offered;
    offered.etag = reply->rawHeader("ETag");
    offered.lastModified = reply->rawHeader("Last-Modified");
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    offered.length = length.isValid() ? length.toLongLong() : -1;

    if (status == 304) {
        if (m_requestKind == RequestKind::Conditional) {
            m_disposition = Disposition::Unchanged;
        } else {
            m_failure = QStringLiteral("HTTP 304 to a request without validators");
            abortReply(Disposition::Failed);
        }
        return;
    }
    if (status >= 300 && status < 400) {
        QString location = QString::fromLatin1(reply->rawHeader("Location")).left(200);
        m_failure = QStringLiteral("HTTP %1, a redirect to %2, not followed").arg(status).arg(location);
        abortReply(Disposition::Failed);
        return;
    }
    if (status == 206 && m_requestKind == RequestKind::Resume) {
        Download &d = *m_download;
        const std::optional<ContentRange> range = parseContentRange(reply->rawHeader("Content-Range"));
        const bool continues = range && range->first == d.received && range->total == d.validators.length &&
                               range->last == range->total - 1 &&
                               (offered.etag.isEmpty() || offered.etag == d.validators.etag);
        if (!continues) {
            // Not the rest of this video: start again from its first byte at the next attempt.
            d.rangesRefused = true;
            d.received = 0;
            d.file->resize(0);
            d.file->seek(0);
            m_failure = QStringLiteral("a range reply (%1) that does not continue the download")
                            .arg(QString::fromLatin1(reply->rawHeader("Content-Range")).left(100));
            abortReply(Disposition::Body);
            return;
        }
        m_disposition = Disposition::Body;
        emit downloadStarted();
        if (m_reply)
            onBody();
        return;
    }
    if (status != 200) {
        m_failure = QStringLiteral("HTTP %1").arg(status);
        abortReply(Disposition::Failed);
        return;
    }

    if (m_requestKind == RequestKind::Head) {
        const Validators &mine = m_refused ? m_refused->validators : m_copy->validators;
        const bool changed = offered.length < 0 || offered.length != mine.length || offered.any();
        if (!changed) {
            m_disposition = Disposition::Unchanged;
            return;
        }
        m_disposition = Disposition::HeadChanged;
        m_headChangeAllowed =
            !m_copy || nowMs() - m_copy->fetchedMs >= qint64(m_options.unvalidatedRefetch.count());
        return;
    }
    // A server that ignores the conditional request but names the same video: not fetched again.
    // A download of another video in progress is given up then: the server no longer offers it.
    if (m_refused && sameVideo(m_refused->validators, offered)) {
        dropDownload();
        abortReply(Disposition::Unchanged);
        return;
    }
    if (m_copy && sameVideo(m_copy->validators, offered)) {
        m_refused.reset(); // the server is back at the kept copy's video
        dropDownload();
        abortReply(Disposition::Unchanged);
        return;
    }
    if (beginBody(offered)) {
        emit downloadStarted();
        if (m_reply)
            onBody();
    }
}

// A whole video begins (status 200): checks that it can be kept and opens its partial file.
bool MediaCache::beginBody(const Validators &offered)
{
    if (offered.length < 0) {
        refuse(RefusalKind::NoLength, offered, QStringLiteral("the server sends the video without a length"));
        return false;
    }
    if (offered.length > m_options.maxBytes) {
        refuse(RefusalKind::TooLarge, offered,
               QStringLiteral("the video is %1 MB, more than videoCacheMaxMB=%2")
                   .arg(megabytes(offered.length), megabytes(m_options.maxBytes)));
        return false;
    }
    if (m_download) {
        Download &d = *m_download;
        const bool same = d.validators.length == offered.length &&
                          ((!d.validators.any() && !offered.any()) || sameVideo(d.validators, offered));
        if (!same) {
            d.best = 0;
            d.attemptsWithoutProgress = 0;
            d.rangesRefused = false;
        }
        d.validators = offered;
        d.received = 0;
        if (!d.file->resize(0) || !d.file->seek(0)) {
            refuse(RefusalKind::Folder, offered,
                   QStringLiteral("cannot write %1 (%2)").arg(d.file->fileName(), d.file->errorString()));
            return false;
        }
    } else {
        if (!QDir().mkpath(m_folder)) {
            refuse(RefusalKind::Folder, offered, QStringLiteral("cannot make the folder %1").arg(m_folder));
            return false;
        }
        if (!roomFor(offered))
            return false;
        Download d;
        d.number = m_nextNumber++;
        d.validators = offered;
        d.file = std::make_unique<QFile>(pathOf(partName(d.number)));
        // Unbuffered: each piece goes to the system as it arrives, and a full disk says so there.
        if (!d.file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            const QString error = d.file->errorString();
            d.file->remove();
            refuse(RefusalKind::Folder, offered,
                   QStringLiteral("cannot write in %1 (%2)").arg(m_folder, error));
            return false;
        }
        m_download = std::move(d);
    }
    if (!roomFor(offered))
        return false;
    m_disposition = Disposition::Body;
    return true;
}

// Whether the folder's disk has room for the whole video (a partial file of it counts as free).
bool MediaCache::roomFor(const Validators &offered)
{
    const QStorageInfo storage(m_folder);
    if (!storage.isValid() || storage.bytesAvailable() < 0)
        return true; // unknown: the writes will tell
    const qint64 partial = m_download ? m_download->file->size() : 0;
    if (storage.bytesAvailable() + partial >= offered.length)
        return true;
    refuse(RefusalKind::Disk, offered,
           QStringLiteral("not enough room in %1 (%2 MB needed, %3 MB free)")
               .arg(m_folder, megabytes(offered.length), megabytes(storage.bytesAvailable() + partial)));
    return false;
}

void MediaCache::onBody()
{
    if (m_reply && m_disposition == Disposition::Body)
        writeAvailable();
}

// Moves what has arrived to the partial file; false when the download had to stop (the reply is
// then aborted and the refusal recorded).
bool MediaCache::writeAvailable()
{
    Download &d = *m_download;
    while (m_reply->bytesAvailable() > 0) {
        const QByteArray chunk = m_reply->read(std::min<qint64>(m_reply->bytesAvailable(), kChunk));
        if (chunk.isEmpty())
            break;
        if (d.received + chunk.size() > d.validators.length) {
            m_failure = QStringLiteral("more bytes than the length %1").arg(d.validators.length);
            d.rangesRefused = true;
            abortReply(Disposition::Body);
            return false;
        }
        if (d.file->write(chunk) != chunk.size()) {
            refuse(RefusalKind::Disk, d.validators,
                   QStringLiteral("writing %1 failed (%2)").arg(d.file->fileName(), d.file->errorString()));
            return false;
        }
        d.received += chunk.size();
    }
    return true;
}

void MediaCache::refuse(RefusalKind kind, const Validators &validators, const QString &detail)
{
    dropDownload();
    m_refused = Refusal{kind, validators};
    if (m_loggedRefusal != kind) {
        m_loggedRefusal = kind;
        qCWarning(lcCache).noquote()
            << "video cache:" << detail + QStringLiteral("; the video is streamed, not kept");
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
    m_superseded << m_copy->fileName;
    QFile::remove(pathOf(kValidatorsName));
    m_copy.reset();
    removeSuperseded();
    emit copyRetired();
}

void MediaCache::onFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    if (m_disposition == Disposition::Body && !writeAvailable())
        return; // aborted; settled from there
    m_reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    settle(reply->error(), reply->errorString());
}

void MediaCache::settle(QNetworkReply::NetworkError error, const QString &errorText)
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
    case Disposition::Body: {
        Download &d = *m_download;
        if (!m_failure.isEmpty())
            attemptEnded(true, m_failure);
        else if (error == QNetworkReply::NoError && d.received == d.validators.length)
            commitDownload();
        else if (error == QNetworkReply::NoError)
            attemptEnded(true, QStringLiteral("the body ended after %1 of %2 bytes")
                                   .arg(d.received)
                                   .arg(d.validators.length));
        else
            attemptEnded(true, errorText);
        return;
    }
    }
}

// One attempt of a download has ended short. Progress resumes it at once; an attempt that
// gained nothing waits for the next check, and too many of those give the download up.
void MediaCache::attemptEnded(bool answered, const QString &error)
{
    Download &d = *m_download;
    const bool progress = d.received > d.best;
    if (progress) {
        d.best = d.received;
        d.attemptsWithoutProgress = 0;
    } else if (answered) {
        // (An outage is no attempt: the partial file waits for the server to be back.)
        ++d.attemptsWithoutProgress;
    }
    if (d.attemptsWithoutProgress >= m_options.attemptsWithoutProgress) {
        const QByteArray video = d.validators.etag + '|' + d.validators.lastModified + '|' +
                                 QByteArray::number(d.validators.length);
        if (m_loggedDownloadFailure != video) {
            m_loggedDownloadFailure = video;
            qCWarning(lcCache).noquote()
                << QStringLiteral("video cache: the download of the video stopped at %1 of %2 bytes (%3); ")
                           .arg(d.best)
                           .arg(d.validators.length)
                           .arg(error) +
                       (m_copy ? QStringLiteral("the kept copy stays") : QStringLiteral("no copy is kept"));
        }
        dropDownload();
        endCheck(answered, error);
        return;
    }
    if (progress) {
        send(resumable(d) ? RequestKind::Resume : RequestKind::Plain);
        return;
    }
    endCheck(answered, error);
}

void MediaCache::commitDownload()
{
    Download &d = *m_download;
    d.file->close();
    const QString name = copyName(d.number);
    const QString target = pathOf(name);
    QFile::remove(target);
    if (!QFile::rename(d.file->fileName(), target)) {
        refuse(RefusalKind::Folder, d.validators,
               QStringLiteral("cannot rename %1 to %2").arg(d.file->fileName(), target));
        endCheck(true);
        return;
    }
    Copy copy{name, d.validators, nowMs()};
    QString error;
    if (!saveValidators(copy, &error)) {
        QFile::remove(target);
        refuse(RefusalKind::Disk, d.validators,
               QStringLiteral("writing %1 failed (%2)").arg(pathOf(kValidatorsName), error));
        endCheck(true);
        return;
    }
    m_download.reset();
    if (m_copy)
        m_superseded << m_copy->fileName;
    m_copy = copy;
    m_refused.reset();
    m_loggedRefusal.reset();
    m_loggedDownloadFailure.clear();
    removeSuperseded();
    qCInfo(lcCache).noquote() << "video cache: new copy" << target
                                << "(" + QString::number(copy.validators.length) + " bytes)";
    endCheck(true);
    emit copyReady(target);
}

void MediaCache::dropDownload()
{
    if (!m_download)
        return;
    if (m_download->file) {
        m_download->file->close();
        m_download->file->remove();
    }
    m_download.reset();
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
