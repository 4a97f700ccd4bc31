#include "video/scene/sceneadvertplayer.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

SceneAdvertPlayer::SceneAdvertPlayer(QObject *parent) : AdvertPlayer(parent)
{
    m_player = new QMediaPlayer(this);
    m_audio = new QAudioOutput(m_player);
    m_player->setAudioOutput(m_audio);
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, &SceneAdvertPlayer::checkPrepared);
    connect(m_player, &QMediaPlayer::durationChanged, this, &SceneAdvertPlayer::checkPrepared);
    // A missing or unreachable video shows as an error; the status that follows it varies by backend.
    connect(m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString &text) {
        if (m_preparing) {
            settle(false);
        } else if (m_ready && !m_broken) {
            // Playback broke off after it had started: it stays stopped, and says so once.
            m_broken = true;
            m_player->stop();
            dropSurface();
            emit playbackBroke(text);
        }
    });
    connect(m_player, &QMediaPlayer::positionChanged, this, &SceneAdvertPlayer::onPosition);
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia)
            m_newSourceLoaded = true;
    });
    // A new source that shows no frame in this time lets the held one go all the same.
    m_holdLimit.setSingleShot(true);
    m_holdLimit.setInterval(2000);
    connect(&m_holdLimit, &QTimer::timeout, this, [this] { setHolding(false); });
}

namespace {
QVideoSink *sinkOf(QObject *output)
{
    return output ? output->property("videoSink").value<QVideoSink *>() : nullptr;
}
} // namespace

SceneAdvertPlayer::~SceneAdvertPlayer()
{
    release();
}

bool SceneAdvertPlayer::isAvailable() const
{
    return m_player && m_player->isAvailable();
}

void SceneAdvertPlayer::prepare(const QUrl &source)
{
    if (!m_player)
        return;
    // Opened before: what it had goes, and the same source is opened anew.
    m_ready = false;
    m_broken = false;
    m_nextSource.clear();
    m_lastPosition = 0;
    dropSurface();
    m_preparing = true;
    m_loadingSeen = false;
    m_source = source;
    if (!m_player->source().isEmpty())
        m_player->setSource(QUrl());
    m_player->setSource(source);
    // A player that settles at once still reports after prepare() has returned.
    QTimer::singleShot(0, this, &SceneAdvertPlayer::checkPrepared);
}

void SceneAdvertPlayer::checkPrepared()
{
    if (!m_preparing || !m_player)
        return;
    const QMediaPlayer::MediaStatus status = m_player->mediaStatus();
    // Until the player has begun loading the new source, its status is still the old one's.
    if (status == QMediaPlayer::LoadingMedia)
        m_loadingSeen = true;
    if (!m_loadingSeen)
        return;
    if ((status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) &&
        m_player->duration() > 0)
        settle(true);
    else if (status == QMediaPlayer::InvalidMedia)
        settle(false);
}

void SceneAdvertPlayer::settle(bool ready)
{
    m_preparing = false;
    m_ready = ready;
    emit prepared(ready);
}

void SceneAdvertPlayer::setVolume(double volume)
{
    if (m_audio)
        m_audio->setVolume(float(clampedVolume(volume)));
}

void SceneAdvertPlayer::play()
{
    if (m_player)
        m_player->play();
}

void SceneAdvertPlayer::setLooping(bool on)
{
    if (m_player)
        m_player->setLoops(on ? QMediaPlayer::Infinite : QMediaPlayer::Once);
}

void SceneAdvertPlayer::switchSource(const QUrl &source)
{
    if (!m_player)
        return;
    m_nextSource = source == m_source ? QUrl() : source;
}

QUrl SceneAdvertPlayer::source() const
{
    return m_source;
}

void SceneAdvertPlayer::stop()
{
    m_preparing = false;
    m_ready = false;
    m_nextSource.clear();
    dropSurface();
    if (!m_player)
        return;
    // Without a source the player lets go of its connection or file too.
    m_player->stop();
    m_player->setSource(QUrl());
}

void SceneAdvertPlayer::dropSurface()
{
    setHolding(false);
    if (!m_surfaceReady)
        return;
    m_surfaceReady = false;
    emit surfaceReadyChanged();
}

bool SceneAdvertPlayer::isPlaying() const
{
    return !m_broken && m_player && m_player->playbackState() == QMediaPlayer::PlayingState;
}

void SceneAdvertPlayer::onPosition(qint64 position)
{
    // The player went back to the start: a loop boundary, where a new source takes over.
    const bool wrapped = position + 300 < m_lastPosition;
    m_lastPosition = position;
    if (wrapped && m_nextSource.isValid() && m_player) {
        const QUrl next = m_nextSource;
        m_nextSource.clear();
        m_lastPosition = 0;
        // The frame on screen stays there, over the emptied picture, until the new source's first.
        QVideoSink *held = sinkOf(m_heldOutput);
        const QVideoFrame last = m_player->videoSink() ? m_player->videoSink()->videoFrame() : QVideoFrame();
        if (held && last.isValid()) {
            held->setVideoFrame(last);
            setHolding(true);
        }
        m_newSourceLoaded = false;
        m_source = next;
        m_player->setSource(next);
        m_player->play();
        emit sourceSwitched(next);
    }
}

void SceneAdvertPlayer::setVideoOutput(QObject *output)
{
    if (m_output == output)
        return;
    m_output = output;
    if (!m_player)
        return;
    m_player->setVideoOutput(output);
    attachSink();
}

void SceneAdvertPlayer::attachSink()
{
    disconnect(m_frameConnection);
    QVideoSink *sink = m_player ? m_player->videoSink() : nullptr;
    if (sink)
        m_frameConnection = connect(sink, &QVideoSink::videoFrameChanged, this, &SceneAdvertPlayer::onFrame);
}

void SceneAdvertPlayer::setHeldFrameOutput(QObject *output)
{
    if (m_heldOutput == output)
        return;
    setHolding(false);
    m_heldOutput = output;
}

void SceneAdvertPlayer::setHolding(bool holding)
{
    if (!holding) {
        m_holdLimit.stop();
        if (QVideoSink *held = sinkOf(m_heldOutput))
            held->setVideoFrame(QVideoFrame());
    } else {
        m_holdLimit.start();
    }
    if (m_holding == holding)
        return;
    m_holding = holding;
    emit holdingFrameChanged();
}

void SceneAdvertPlayer::onFrame(const QVideoFrame &frame)
{
    if (!frame.isValid() || m_broken)
        return;
    ++m_frames;
    // A frame of the new source (it has opened): the held frame of the old one can go.
    if (m_holding && m_newSourceLoaded)
        setHolding(false);
    if (!m_surfaceReady) {
        m_surfaceReady = true;
        emit surfaceReadyChanged();
    }
}

void SceneAdvertPlayer::release()
{
    m_preparing = false;
    if (!m_player)
        return;
    disconnect(m_frameConnection);
    setHolding(false);
    QMediaPlayer *player = m_player;
    m_player = nullptr;
    m_audio = nullptr;
    disconnect(player, nullptr, this, nullptr);
    player->stop();
    player->setVideoOutput(nullptr);
    delete player;
}
