// MediaCache: a new video's download, the check that it plays, and its taking over from the copy
// before (the checks and the offer are in mediacache.cpp).
#include "video/cache/mediacache.h"

#include "platform/diaglog.h"
#include "platform/safefile.h"

#include <QDir>
#include <QFile>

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
    const bool undecided = m_verifier->undecided();
    m_verifier.release()->deleteLater(); // this runs inside its signal
    if (!m_download)
        return;
    if (plays) {
        commitDownload();
        return;
    }
    if (undecided) {
        // Nothing was learnt of the video (the check found no memory): it is not refused, and the
        // next check fetches it again.
        qCWarning(lcCache).noquote() << QStringLiteral(
                                            "video cache: the new video is not kept for now (%1); %2")
                                            .arg(why, m_copy ? QStringLiteral("the kept copy stays")
                                                             : QStringLiteral("no copy is kept"));
        dropDownload();
        endCheck(true, why);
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
    // The prepared copy of the one before went with it (the copy for the screen hears copyReady()).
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
