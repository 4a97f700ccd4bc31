/*
 * Receives one video into a numbered part file, over as many HTTP attempts as it takes. For a body
 * sent from its first byte, begin() checks the length and the disk and readies an empty file;
 * receive() then takes the reply, whose pieces are appended until it finishes, fails or overruns.
 * An attempt's end is told by a queued signal, and afterAttempt() decides between resuming,
 * waiting and giving up. The received count, the validators and the refused-ranges flag carry over
 * between attempts and shape the next request. A part file not marked as taken is deleted with the
 * object.
 */
#include "video/cache/cachedownload.h"

#include "video/cache/cacheindex.h"

#include "platform/safefile.h"

namespace {
constexpr qint64 kMiB = 1024 * 1024;

// One decimal, in units of 1024 * 1024 bytes: 1572864 bytes give "1.5".
QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / double(kMiB), 'f', 1);
}
} // namespace

CacheDownload::CacheDownload(CacheIndex &index, qint64 maxBytes, QObject *parent)
    : QObject(parent), m_index(index), m_maxBytes(maxBytes)
{
}

CacheDownload::~CacheDownload()
{
    discard();
}

void CacheDownload::discard()
{
    if (m_reply) {
        m_reply->abort();
        disconnect(m_reply.get(), nullptr, this, nullptr);
        m_reply.release()->deleteLater(); // this may run inside one of the reply's own signals
    }
    if (m_file && !m_taken) {
        m_file->close();
        safefile::remove(m_partPath);
    }
    // Set even when there was no file, so a second call, such as the destructor's, removes
    // nothing.
    m_taken = true;
}

QString CacheDownload::partPath() const
{
    return m_file ? m_partPath : QString();
}

// Going on from a byte offset needs proof that the server still has the same bytes: a strong ETag
// or a modification date. A weak ETag alone is not enough, as it does not promise identical bytes.
bool CacheDownload::resumable() const
{
    return !m_rangesRefused &&
           (validators::strongEtag(m_validators.etag) || !m_validators.lastModified.isEmpty());
}

http::Headers CacheDownload::requestHeaders() const
{
    if (m_received > 0 && resumable())
        return validators::resumeHeaders(m_validators, m_received);
    return {};
}

// Uses the same condition as requestHeaders(), so that the answer is judged as the kind of request
// that was sent. Change both together.
validators::Context CacheDownload::answerContext() const
{
    validators::Context context;
    context.kind =
        m_received > 0 && resumable() ? validators::RequestKind::Resume : validators::RequestKind::Plain;
    context.download = m_validators;
    context.received = m_received;
    return context;
}

// Sets the received count to zero, so an answer that continues the part file must go to receive()
// without passing through here.
std::optional<Refusal> CacheDownload::begin(const Validators &offered)
{
    if (offered.length < 0)
        return Refusal{RefusalKind::NoLength, QStringLiteral("the server sends the video without a length")};
    if (offered.length > m_maxBytes)
        return Refusal{RefusalKind::TooLarge,
                       QStringLiteral("the video is %1 MB, more than videoCacheMaxMB=%2")
                           .arg(megabytes(offered.length), megabytes(m_maxBytes))};
    if (m_file) {
        // Without validators on either side, an equal length is all there is to compare.
        const bool same =
            m_validators.length == offered.length &&
            ((!m_validators.any() && !offered.any()) || validators::sameVideo(m_validators, offered));
        if (!same) {
            // Only another video clears the attempt history. For the same one the best mark stays:
            // after 600 bytes once, a new start that reaches 400 is no progress.
            m_best = 0;
            m_attemptsWithoutProgress = 0;
            m_rangesRefused = false;
        }
        m_validators = offered;
        m_received = 0;
        if (!m_file->resize(0) || !m_file->seek(0))
            return Refusal{RefusalKind::Folder,
                           QStringLiteral("cannot write %1 (%2)").arg(m_partPath, m_file->errorString())};
        if (!roomFor(offered.length))
            return m_refusal;
        return std::nullopt;
    }
    if (!m_index.makeFolder())
        return Refusal{RefusalKind::Folder,
                       QStringLiteral("cannot make the folder %1").arg(m_index.folder())};
    if (!roomFor(offered.length))
        return m_refusal;
    m_number = m_index.takeNumber();
    m_validators = offered;
    m_file = std::make_unique<QFile>();
    m_partPath = m_index.pathOf(CacheIndex::partName(m_number));
    // A new file under the name, never one a link there points at. Unbuffered: each piece goes to
    // the system as it arrives, and a full disk says so there.
    QString error;
    if (!safefile::openForWriting(*m_file, m_partPath, false, &error)) {
        safefile::remove(m_partPath);
        // With no file object, partPath() is empty and the next begin() takes a fresh number.
        m_file.reset();
        return Refusal{RefusalKind::Folder,
                       QStringLiteral("cannot write in %1 (%2)").arg(m_index.folder(), error)};
    }
    return std::nullopt;
}

// Whether the folder's disk has room for the whole video (a partial file of it counts as free).
bool CacheDownload::roomFor(qint64 length)
{
    const qint64 available = m_index.bytesAvailable();
    if (available < 0)
        return true; // unknown: the writes will tell
    const qint64 partial = m_file ? m_file->size() : 0;
    if (available + partial >= length)
        return true;
    m_refusal = Refusal{RefusalKind::Disk,
                        QStringLiteral("not enough room in %1 (%2 MB needed, %3 MB free)")
                            .arg(m_index.folder(), megabytes(length), megabytes(available + partial))};
    return false;
}

// The best mark is left alone, so bytes fetched a second time do not count as progress.
void CacheDownload::restartFromZero()
{
    m_rangesRefused = true;
    m_received = 0;
    if (m_file) {
        m_file->resize(0);
        m_file->seek(0);
    }
}

// The part file must be open by now: onPiece() writes to it without checking.
void CacheDownload::receive(std::unique_ptr<http::Exchange> reply)
{
    m_reply = std::move(reply);
    m_status = Status::Running;
    m_why.clear();
    connect(m_reply.get(), &http::Exchange::bodyReceived, this, &CacheDownload::onPiece);
    connect(m_reply.get(), &http::Exchange::finished, this, &CacheDownload::onReplyFinished);
}

void CacheDownload::onPiece(QByteArrayView piece)
{
    if (m_status != Status::Running)
        return;
    // Checked before writing, so none of the piece reaches the file: with 900 of 1000 bytes
    // received, a piece of 200 ends the attempt. The next request is then a plain one, without a
    // resume offset.
    if (m_received + piece.size() > m_validators.length) {
        m_rangesRefused = true;
        end(Status::Failed, QStringLiteral("more bytes than the length %1").arg(m_validators.length));
        return;
    }
    // A write the disk cuts short (it is full) is followed by one for the rest, which fails with the
    // system's reason.
    for (qint64 written = 0; written < piece.size();) {
        const qint64 count = m_file->write(piece.data() + written, piece.size() - written);
        if (count <= 0) {
            const QString reason =
                count < 0 ? m_file->errorString() : QStringLiteral("the system took no more bytes");
            m_refusal =
                Refusal{RefusalKind::Disk, QStringLiteral("writing %1 failed (%2)").arg(m_partPath, reason)};
            end(Status::Failed, m_refusal->detail);
            return;
        }
        written += count;
        // Counted per write, not per piece, so that after a failure the count still matches what
        // the file took and can serve as the resume offset.
        m_received += count;
    }
}

void CacheDownload::onReplyFinished()
{
    if (m_status != Status::Running)
        return;
    const http::Exchange &reply = *m_reply;
    // A reply that completed normally can still be short; only the exact announced length counts
    // as finished.
    if (reply.outcome() != http::Result::Outcome::Complete)
        end(Status::Failed, QString::fromStdString(reply.reason()));
    else if (m_received == m_validators.length)
        end(Status::Finished, {});
    else
        end(Status::Failed,
            QStringLiteral("the body ended after %1 of %2 bytes").arg(m_received).arg(m_validators.length));
}

void CacheDownload::end(Status status, const QString &why)
{
    // Set before the abort below, so that a signal it raises finds the status no longer Running
    // and is ignored.
    m_status = status;
    m_why = why;
    if (m_reply) {
        // This may run inside one of the reply's own signals.
        m_reply->abort();
        disconnect(m_reply.get(), nullptr, this, nullptr);
        m_reply.release()->deleteLater();
    }
    // Queued, so listeners run after the reply's signal has returned and may start the next
    // attempt.
    QMetaObject::invokeMethod(this, &CacheDownload::ended, Qt::QueuedConnection);
}

// Progress means passing the best mark of earlier attempts, and it resets the count. An attempt
// without progress counts only if the server answered, so an outage does not lead to giving up.
// With a limit of 3 and a best of 500, three answered attempts that stay at 500 or below end in
// GiveUp.
CacheDownload::Next CacheDownload::afterAttempt(bool answered, int attemptsWithoutProgress)
{
    const bool progress = m_received > m_best;
    if (progress) {
        m_best = m_received;
        m_attemptsWithoutProgress = 0;
    } else if (answered) {
        ++m_attemptsWithoutProgress;
    }
    m_status = Status::Idle;
    if (m_attemptsWithoutProgress >= attemptsWithoutProgress)
        return Next::GiveUp;
    return progress ? Next::ResumeNow : Next::WaitForCheck;
}

void CacheDownload::close()
{
    if (m_file)
        m_file->close();
}
