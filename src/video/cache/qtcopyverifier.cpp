/*
 * Plays a file silently until something settles whether it can be shown: a valid frame, a player
 * error, a telling media status or the time limit. Each outcome goes through finish(), which
 * accepts the first, stops the player and queues the finished signal. The flag that marks an
 * outcome is not reset, so one object serves one verify() call.
 */
#include "video/cache/qtcopyverifier.h"

#include <QMediaPlayer>
#include <QMimeDatabase>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

QtCopyVerifier::QtCopyVerifier(QObject *parent) : CopyVerifier(parent)
{
    m_limit.setSingleShot(true);
}

QtCopyVerifier::~QtCopyVerifier()
{
    m_done = true;
    if (m_player) {
        disconnect(m_player, nullptr, this, nullptr);
        m_player->stop();
    }
}

void QtCopyVerifier::verify(const QString &path, std::chrono::milliseconds limit)
{
    m_path = path;
    m_player = new QMediaPlayer(this);
    m_sink = new QVideoSink(this);
    m_player->setVideoSink(m_sink); // and no audio output: nothing is heard
    connect(m_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame &frame) {
        if (!frame.isValid())
            return;
        // Written before finish(), so the attempt at the still is over when finished is emitted.
        if (!stillPath().isEmpty())
            writeStill(frame.toImage(), stillPath());
        finish(true, {});
    });
    connect(m_player, &QMediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error, const QString &text) { finish(false, failure(text)); });
    // An audio-only file is refused as soon as it is loaded, instead of at its end or the time
    // limit.
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::InvalidMedia)
            finish(false, failure(m_player->errorString()));
        else if (status == QMediaPlayer::EndOfMedia)
            finish(false, cannotBeDecoded(QStringLiteral("it ends before its first picture")));
        else if (status == QMediaPlayer::LoadedMedia && !m_player->hasVideo())
            finish(false, failure(QStringLiteral("no picture stream in it")));
    });
    connect(&m_limit, &QTimer::timeout, this, [this, limit] { finish(false, noPictureWithin(limit)); });
    // Started before the source is set, so the time spent opening the file counts too.
    m_limit.start(limit);
    m_player->setSource(QUrl::fromLocalFile(path));
    m_player->play();
}

// A file the player cannot open: named by what its bytes are, where that is no video at all.
QString QtCopyVerifier::failure(const QString &detail) const
{
    // MatchContent ignores the file name: a web page saved as clip.mp4 is typed text/html and goes
    // to notAVideo().
    const QString type = QMimeDatabase().mimeTypeForFile(m_path, QMimeDatabase::MatchContent).name();
    if (!type.startsWith(QLatin1String("video/")))
        return notAVideo(type);
    return cannotBeDecoded(detail.isEmpty() ? QStringLiteral("the player cannot open it") : detail);
}

void QtCopyVerifier::finish(bool plays, const QString &why)
{
    if (m_done)
        return;
    m_done = true;
    m_limit.stop();
    // Disconnected before stop(), so the status changes it causes do not come back here.
    disconnect(m_player, nullptr, this, nullptr);
    disconnect(m_sink, nullptr, this, nullptr);
    m_player->stop();
    // Later: this may run inside one of the player's signals, and the receiver may let go of this.
    QMetaObject::invokeMethod(
        this, [this, plays, why] { emit finished(plays, why); }, Qt::QueuedConnection);
}
