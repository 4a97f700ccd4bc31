#pragma once

#include "net/httpclient.h"
#include "video/cache/validators.h"

#include <QFile>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class CacheIndex;

// Why a video cannot be kept.
enum class RefusalKind { TooLarge, NoLength, Folder, Disk };

struct Refusal
{
    RefusalKind kind;
    QString detail; // for the log line
};

// One download of the server's video into a partial file of the cache folder (advert-<n>.mp4.part),
// over as many attempts as it takes: the body of a 200 answer from its first byte, or, after a cut,
// the rest of it with a Range request that If-Range ties to the same video. It checks that the
// video can be kept (a length, within the size limit, room on the disk), writes each piece as it
// arrives and counts the attempts that gained nothing.
//
// Status: Idle before the first attempt and between attempts (the partial file waits); Running while
// a body comes in; Finished once the file holds the whole video (its length); Failed when an attempt
// ended short (why() says how; refusal() is set when the video cannot be kept at all). ended() is
// signalled from the event loop when an attempt is over.
//
// The partial file is removed when the object goes, unless it has been taken as the new copy.
class CacheDownload : public QObject
{
    Q_OBJECT
public:
    enum class Status { Idle, Running, Finished, Failed };
    Q_ENUM(Status)

    // A download of a new number in index's folder; maxBytes: the largest video kept.
    CacheDownload(CacheIndex &index, qint64 maxBytes, QObject *parent = nullptr);
    ~CacheDownload() override;

    Status status() const { return m_status; }
    const Validators &validators() const { return m_validators; }
    int number() const { return m_number; }
    QString partPath() const;
    qint64 received() const { return m_received; }
    // The most bytes any attempt reached.
    qint64 best() const { return m_best; }
    QString why() const { return m_why; }
    const std::optional<Refusal> &refusal() const { return m_refusal; }

    // Whether the next attempt asks for the rest only: the server takes ranges and names the video
    // in a way If-Range can check (a strong ETag or a Last-Modified date).
    bool resumable() const;
    // The header lines of the next attempt's request beyond the plain GET (Range, If-Range), empty
    // for a whole body.
    http::Headers requestHeaders() const;
    // What validators::interpret() needs to judge the answer to that request.
    validators::Context answerContext() const;

    // A 200 answer with the whole of the video offered: checks that it can be kept and makes the
    // partial file ready from its first byte. A refusal says why it cannot be kept.
    std::optional<Refusal> begin(const Validators &offered);
    // A 206 answer that was not the rest of this video: the next attempt starts from byte 0.
    void restartFromZero();
    // Writes the body of reply (whose headers are in) as it arrives; Running until it ends.
    void receive(std::unique_ptr<http::Exchange> reply);

    enum class Next { ResumeNow, WaitForCheck, GiveUp };
    // After a short attempt: answered says whether the server answered at all (an outage is no
    // attempt). An attempt that gained bytes goes on at once; too many in a row that gained nothing
    // give the download up.
    Next afterAttempt(bool answered, int attemptsWithoutProgress);

    // The whole video is in the file: closes it for the rename.
    void close();
    // The file has been renamed to the new copy: nothing is left to remove.
    void taken() { m_taken = true; }
    // Gives the download up now: a body coming in is given up, the partial file removed.
    void discard();

signals:
    void ended();

private:
    void onPiece(QByteArrayView piece);
    void onReplyFinished();
    void end(Status status, const QString &why);
    bool roomFor(qint64 length);

    CacheIndex &m_index;
    qint64 m_maxBytes;
    int m_number = 0;
    std::unique_ptr<QFile> m_file;
    QString m_partPath; // m_file's (opened by its descriptor, it has no name of its own)
    std::unique_ptr<http::Exchange> m_reply;
    Status m_status = Status::Idle;
    Validators m_validators;
    qint64 m_received = 0;
    qint64 m_best = 0;
    int m_attemptsWithoutProgress = 0;
    bool m_rangesRefused = false;
    bool m_taken = false;
    QString m_why;
    std::optional<Refusal> m_refusal;
};
