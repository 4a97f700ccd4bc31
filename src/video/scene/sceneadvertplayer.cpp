#include "video/scene/sceneadvertplayer.h"

#include "platform/memorytrim.h"

#include <QAudioOutput>
#include <QLoggingCategory>
#include <QMediaPlayer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>
#include <chrono>
#include <utility>

// Notes of the scene's player (opening, each hand-over between its lanes); off unless enabled, e.g.
// QT_LOGGING_RULES="queue-display.video.scene.debug=true".
Q_LOGGING_CATEGORY(lcVideoScene, "queue-display.video.scene", QtInfoMsg)

namespace {

// A start time that goes back by more than this begins a new pass of the loop.
constexpr qint64 kWrapUs = 300'000;
// Within this of either end of a pass, a stream refills for the loop.
constexpr qint64 kLoopMarginMs = 1000;

} // namespace

struct SceneAdvertPlayer::Lane
{
    QMediaPlayer *player = nullptr;
    QAudioOutput *audio = nullptr;
    QPointer<QObject> output; // its VideoOutput
    QMetaObject::Connection frames;
};

SceneAdvertPlayer::SceneAdvertPlayer(QObject *parent) : AdvertPlayer(parent)
{
    connect(this, &AdvertPlayer::stateChanged, this, &SceneAdvertPlayer::surfaceChanged);
    makeLane(0);
}

// A lane's media player is made when the lane is used and goes when it is not (the second one lives
// only while a new source waits in it): each is a pipeline with its own buffers.
void SceneAdvertPlayer::makeLane(int index)
{
    auto lane = std::make_unique<Lane>();
    lane->player = new QMediaPlayer(this);
    lane->audio = new QAudioOutput(lane->player);
    lane->audio->setVolume(float(m_volume));
    lane->player->setAudioOutput(lane->audio);
    connect(lane->player, &QMediaPlayer::mediaStatusChanged, this, [this, index] { onStatus(index); });
    connect(lane->player, &QMediaPlayer::durationChanged, this, [this, index] { onStatus(index); });
    connect(lane->player, &QMediaPlayer::bufferProgressChanged, this,
            [this, index] { onBufferProgress(index); });
    // A missing or unreachable video shows as an error; the status that follows it varies by backend.
    connect(lane->player, &QMediaPlayer::errorOccurred, this,
            [this, index](QMediaPlayer::Error, const QString &text) { onError(index, text); });
    m_lanes[size_t(index)] = std::move(lane);
    attachLane(index);
}

void SceneAdvertPlayer::dropLane(int index, bool now)
{
    std::unique_ptr<Lane> lane = std::move(m_lanes[size_t(index)]);
    if (!lane)
        return;
    disconnect(lane->frames);
    disconnect(lane->player, nullptr, this, nullptr);
    lane->player->stop();
    lane->player->setVideoOutput(nullptr);
    // Later, unless the player goes: this may run inside a signal of that very media player. Its
    // memory goes back once it is gone.
    if (now) {
        delete lane->player;
        returnFreedMemory();
    } else {
        lane->player->deleteLater();
        QTimer::singleShot(100, [] { returnFreedMemory(); });
    }
}

SceneAdvertPlayer::~SceneAdvertPlayer()
{
    release();
}

bool SceneAdvertPlayer::isAvailable() const
{
    const auto &lane = m_lanes[size_t(m_front)];
    return lane && lane->player->isAvailable();
}

QMediaPlayer *SceneAdvertPlayer::mediaPlayer() const
{
    const auto &lane = m_lanes[size_t(m_front)];
    return lane ? lane->player : nullptr;
}

QAudioOutput *SceneAdvertPlayer::audioOutput() const
{
    const auto &lane = m_lanes[size_t(m_front)];
    return lane ? lane->audio : nullptr;
}

// ---- the picture elements and their window

void SceneAdvertPlayer::setSceneOutput(QObject *output)
{
    if (m_output == output || m_released)
        return;
    if (auto *old = qobject_cast<QQuickItem *>(m_output.data()))
        disconnect(old, nullptr, this, nullptr);
    m_output = output;
    attachLane(0);
    attachLane(1);
    if (auto *item = qobject_cast<QQuickItem *>(output))
        connect(item, &QQuickItem::windowChanged, this, &SceneAdvertPlayer::watchSurface);
    watchSurface();
}

void SceneAdvertPlayer::attachLane(int index)
{
    if (!m_lanes[size_t(index)])
        return;
    Lane &lane = *m_lanes[size_t(index)];
    disconnect(lane.frames);
    lane.output = m_output ? m_output->property(index == 0 ? "first" : "second").value<QObject *>() : nullptr;
    lane.player->setVideoOutput(lane.output.data());
    if (QVideoSink *sink = lane.player->videoSink())
        // Where the frames arrive (a streaming thread), so the timing is the sink's, not the UI's.
        lane.frames = connect(
            sink, &QVideoSink::videoFrameChanged, this,
            [this, index](const QVideoFrame &frame) { frameArrived(index, frame); }, Qt::DirectConnection);
}

// The picture elements can take frames once their window has set up its rendering: that is done
// before the window's first frame is shown, so the first frame swapped after they are in the window
// says so (whatever the render loop's thread).
void SceneAdvertPlayer::watchSurface()
{
    auto *item = qobject_cast<QQuickItem *>(m_output.data());
    QQuickWindow *window = item ? item->window() : nullptr;
    if (window == m_window && (m_surfaceUsable || m_windowShown))
        return;
    disconnect(m_windowShown);
    m_windowShown = {};
    m_window = window;
    m_surfaceUsable = false;
    if (!window)
        return;
    m_windowShown = connect(window, &QQuickWindow::frameSwapped, this, &SceneAdvertPlayer::onSurfaceShown,
                            Qt::QueuedConnection);
    window->update();
}

void SceneAdvertPlayer::onSurfaceShown()
{
    if (m_surfaceUsable)
        return;
    disconnect(m_windowShown);
    m_windowShown = {};
    m_surfaceUsable = true;
    qCDebug(lcVideoScene) << "video: the scene's rendering is set up";
    if (state() == State::Waiting)
        open();
}

// ---- opening

void SceneAdvertPlayer::prepare(const QUrl &source)
{
    if (m_released || !m_lanes[size_t(m_front)])
        return;
    // Opened before: what it had goes, and the source is opened anew.
    clearLanes();
    setSource(source);
    if (m_surfaceUsable)
        open();
    else
        setState(State::Waiting);
}

void SceneAdvertPlayer::open()
{
    Lane &lane = front();
    m_loadingSeen = false;
    m_full = false;
    setState(State::Opening);
    lane.player->setSource(source());
    // A player that settles at once still reports after prepare() has returned.
    QTimer::singleShot(0, this, [this] { onStatus(m_front); });
}

void SceneAdvertPlayer::onStatus(int index)
{
    Lane &lane = *m_lanes[size_t(index)];
    const QMediaPlayer::MediaStatus status = lane.player->mediaStatus();
    const bool loaded = (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia ||
                         status == QMediaPlayer::BufferingMedia) &&
                        lane.player->duration() > 0;
    if (index == m_front && state() == State::Opening) {
        // Until the player has begun loading the new source, its status is still the old one's.
        if (status == QMediaPlayer::LoadingMedia)
            m_loadingSeen = true;
        if (!m_loadingSeen)
            return;
        if (loaded)
            setState(State::Opened);
        else if (status == QMediaPlayer::InvalidMedia)
            setState(State::NotOpened, lane.player->errorString());
        return;
    }
    if (index != m_front && m_standby == Standby::Opening) {
        if (loaded) {
            // Waits on its first frame; the front lane ends its pass instead of looping.
            qCDebug(lcVideoScene).noquote() << "video: next source open" << m_nextSource.toDisplayString();
            m_standby = Standby::Ready;
            lane.player->pause();
            front().player->setLoops(QMediaPlayer::Once);
        } else if (status == QMediaPlayer::InvalidMedia) {
            breakOff(lane.player->errorString());
        }
        return;
    }
    if (index != m_front)
        return;
    if (status == QMediaPlayer::EndOfMedia && m_standby == Standby::Ready && isPlaying())
        handOver();
    else
        onBufferProgress(index);
}

void SceneAdvertPlayer::onBufferProgress(int index)
{
    if (index != m_front)
        return;
    QMediaPlayer *player = front().player;
    const QMediaPlayer::MediaStatus status = player->mediaStatus();
    const bool full = player->bufferProgress() >= 1.0f || status == QMediaPlayer::BufferedMedia ||
                      status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::EndOfMedia;
    const bool wasFull = std::exchange(m_full, full);
    if (state() == State::Buffering) {
        if (full) {
            player->play();
            setState(State::Playing);
        }
        return;
    }
    // A stream that ran short of data in the middle of a pass waits, paused, until it has enough
    // again (the refill around a loop point is no shortage: the player seeks there itself).
    const qint64 position = player->position();
    const bool midPass = position > kLoopMarginMs && position < player->duration() - kLoopMarginMs;
    if (state() == State::Playing && wasFull && !full && midPass) {
        player->pause();
        setState(State::Buffering);
    }
}

void SceneAdvertPlayer::onError(int index, const QString &text)
{
    if (index == m_front) {
        if (state() == State::Opening)
            setState(State::NotOpened, text);
        else if (isPlaying())
            // Playback broke off after it had started: it stays stopped.
            breakOff(text);
    } else if (m_standby != Standby::None || m_handingOver) {
        // The next source cannot be played.
        breakOff(text);
    }
}

// ---- playing

void SceneAdvertPlayer::setVolume(double volume)
{
    m_volume = clampedVolume(volume);
    for (const auto &lane : m_lanes)
        if (lane)
            lane->audio->setVolume(float(m_volume));
}

void SceneAdvertPlayer::play()
{
    if (state() != State::Opened)
        return;
    m_active = m_front;
    m_lastStartUs = -1;
    m_shortPasses = 0;
    m_durationMs = front().player->duration();
    m_firstFramePending = true;
    setState(State::Starting);
    front().player->play();
}

void SceneAdvertPlayer::setLooping(bool on)
{
    m_looping = on;
    if (m_lanes[size_t(m_front)] && m_standby != Standby::Ready)
        front().player->setLoops(on ? QMediaPlayer::Infinite : QMediaPlayer::Once);
}

void SceneAdvertPlayer::switchSource(const QUrl &next)
{
    if (!m_lanes[size_t(m_front)] || !isPlaying())
        return;
    if (next == source()) {
        dropStandby();
        return;
    }
    if (next == m_nextSource && m_standby != Standby::None)
        return;
    dropStandby();
    m_nextSource = next;
    m_standby = Standby::Opening;
    makeLane(1 - m_front);
    back().player->setSource(next);
}

// The front lane has played its last pass: the back one, waiting on its first frame, plays on. The
// front lane's last frame stays up until the back lane's first frame is there.
void SceneAdvertPlayer::handOver()
{
    m_handingOver = true;
    m_standby = Standby::None;
    m_active = 1 - m_front;
    m_shortPasses = 0;
    m_durationMs = back().player->duration();
    m_meter.continueFrom(m_meter.lastFrameNs());
    m_lastStartUs = -1;
    Lane &next = back();
    next.player->setLoops(m_looping ? QMediaPlayer::Infinite : QMediaPlayer::Once);
    next.player->play();
}

void SceneAdvertPlayer::dropStandby()
{
    if (m_standby == Standby::None)
        return;
    m_standby = Standby::None;
    m_nextSource.clear();
    dropLane(1 - m_front);
    if (m_lanes[size_t(m_front)])
        front().player->setLoops(m_looping ? QMediaPlayer::Infinite : QMediaPlayer::Once);
}

void SceneAdvertPlayer::frameArrived(int index, const QVideoFrame &frame)
{
    if (!frame.isValid() || index != m_active.load())
        return;
    const qint64 start = frame.startTime();
    const qint64 lastStart = m_lastStartUs.exchange(start);
    const bool handedOver = m_meter.passPending();
    const bool wrapped = !handedOver && start >= 0 && lastStart >= 0 && start + kWrapUs < lastStart;
    // Passes that end before half the video's length, twice in a row: the rest does not decode
    // (the player takes the first frame it cannot read for the end). One alone may be the player's
    // own seek back to the start.
    const qint64 length = m_durationMs.load();
    bool shortPass = false;
    bool cut = false;
    if (wrapped) {
        shortPass = length > 2 * kWrapUs / 1000 && lastStart / 1000 < length / 2;
        cut = (shortPass ? ++m_shortPasses : (m_shortPasses = 0)) >= 2;
    }
    const qint64 end = frame.endTime();
    m_meter.frame(wrapped, start >= 0 && end > start ? (end - start) * 1000 : 0);
    // The owner's thread hears of the frames that change something there: the first of a run, the
    // first of a pass.
    if (handedOver || wrapped || m_firstFramePending.exchange(false))
        QMetaObject::invokeMethod(
            this,
            [this, index, wrapped, handedOver, shortPass, cut, lastStart, length] {
                if (index != m_active.load())
                    return;
                if (cut) {
                    breakOff(QStringLiteral("the video ended after %1 s of its %2 s")
                                 .arg(double(lastStart) / 1e6, 0, 'f', 1)
                                 .arg(double(length) / 1e3, 0, 'f', 1));
                    return;
                }
                if (wrapped || handedOver)
                    qCDebug(lcVideoScene,
                            "video: loop %llu, frame gap at the loop point %.1f ms (largest %.1f ms)",
                            static_cast<unsigned long long>(frameTiming().loops), frameTiming().lastLoopGapMs,
                            frameTiming().largestLoopGapMs);
                onFrameShown(index);
                // A short pass is no whole one: the owner does not hear of it as a loop.
                if (wrapped && !shortPass)
                    emit looped();
            },
            Qt::QueuedConnection);
}

void SceneAdvertPlayer::onFrameShown(int index)
{
    if (m_handingOver && index != m_front) {
        // The next source's first frame is there: its lane comes to the front and the other lets
        // go of its file or connection.
        m_handingOver = false;
        const int old = m_front;
        m_front = index;
        emit frontLaneChanged();
        dropLane(old);
        const QUrl next = m_nextSource.isEmpty() ? front().player->source() : m_nextSource;
        m_nextSource.clear();
        setSource(next);
        qCDebug(lcVideoScene, "video: new source, frame gap %.1f ms", frameTiming().lastLoopGapMs);
        emit looped();
        emit sourceSwitched(next);
    }
    if (state() == State::Starting) {
        qCDebug(lcVideoScene) << "video: first frame";
        setState(State::Playing);
    }
}

FrameTiming SceneAdvertPlayer::frameTiming() const
{
    return m_meter.timing();
}

qint64 SceneAdvertPlayer::positionMs() const
{
    const auto &lane = m_lanes[size_t(m_front)];
    return lane && !m_handingOver && isPlaying() ? lane->player->position() : -1;
}

// ---- stopping

void SceneAdvertPlayer::breakOff(const QString &reason)
{
    clearLanes();
    setState(State::Broken, reason);
}

void SceneAdvertPlayer::clearLanes()
{
    m_active = -1;
    m_handingOver = false;
    m_standby = Standby::None;
    m_nextSource.clear();
    dropLane(1 - m_front);
    if (!m_lanes[size_t(m_front)])
        return;
    QMediaPlayer *player = front().player;
    player->stop();
    // Without a source the player lets go of its connection or file too.
    if (!player->source().isEmpty())
        player->setSource(QUrl());
}

void SceneAdvertPlayer::stop()
{
    if (m_released)
        return;
    clearLanes();
    setState(State::Idle);
}

void SceneAdvertPlayer::release()
{
    if (m_released)
        return;
    m_released = true;
    m_active = -1;
    disconnect(m_windowShown);
    dropLane(0, true);
    dropLane(1, true);
    setState(State::Released);
}
