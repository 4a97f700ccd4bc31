#include "screen/win_video_play.h"

#include "controller/controller.h"
#include "platform/diaglog.h"
#include "video/mediabackend.h"
#include "video/cache/mediacache.h"
#include "platform/taskstarter.h"
#include "platform/trace.h"
#include "video/advertplayer.h"
#include "video/scene/sceneadvertplayer.h"
#include "video/outputchoice.h"
#include "shell/modelslot.h"

#ifdef QD_WITH_GST_VIDEO
#include "video/gst/gstwindowplayer.h"
#endif

#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <algorithm>
#include <climits>
#include <qcorosignal.h>
#include <stdexcept>

VideoPreparation::VideoPreparation(AdvertPlayer *player, QObject *parent) : QObject(parent), m_player(player)
{
    connect(player, &AdvertPlayer::prepared, this,
            [this](bool ready) { settle(ready ? Outcome::Ready : Outcome::NotReady); });
}

void VideoPreparation::release()
{
    settle(Outcome::Released);
}

void VideoPreparation::settle(Outcome outcome)
{
    if (isSettled())
        return;
    m_outcome = outcome;
    if (m_player)
        disconnect(m_player, nullptr, this, nullptr);
    emit settled();
}

WinPlayVideoState::WinPlayVideoState(QQuickItem *parent) : QQuickItem(parent)
{
    // The backend choice, taken as early as the panel is made, before any multimedia object of the
    // process: on Windows the system's backend; elsewhere nothing changes.
    selectWindowsMediaBackend();
    m_clock.start();
    m_retryTimer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the retry time is a least wait.
    m_retryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_retryTimer, &QTimer::timeout, this, &WinPlayVideoState::restartIfDue);
    connect(&m_frameWatch, &QTimer::timeout, this, &WinPlayVideoState::watchFrames);
    m_openWatch.setSingleShot(true);
    connect(&m_openWatch, &QTimer::timeout, this, &WinPlayVideoState::openTookTooLong);
    setRecoveryTimes(m_recoveryTimes);
}

WinPlayVideoState::~WinPlayVideoState()
{
    release();
}

void WinPlayVideoState::setApp(AppContext *app)
{
    if (m_app == app)
        return;
    m_app = app;
    emit appChanged();
    if (isComponentComplete())
        createOnce();
}

void WinPlayVideoState::setVideoOutput(QObject *output)
{
    if (m_videoOutput == output)
        return;
    if (m_videoOutput)
        disconnect(m_videoOutput, &QObject::destroyed, this, nullptr);
    m_videoOutput = output;
    // The picture element goes down with the panel; the player must not outlive its sink.
    if (output)
        connect(output, &QObject::destroyed, this, &WinPlayVideoState::release);
    if (auto *scene = qobject_cast<SceneAdvertPlayer *>(m_controller))
        scene->setVideoOutput(output);
    emit videoOutputChanged();
}

void WinPlayVideoState::setHeldFrameOutput(QObject *output)
{
    if (m_heldFrameOutput == output)
        return;
    m_heldFrameOutput = output;
    if (auto *scene = qobject_cast<SceneAdvertPlayer *>(m_controller))
        scene->setHeldFrameOutput(output);
    emit heldFrameOutputChanged();
}

bool WinPlayVideoState::holdingFrame() const
{
    auto *scene = qobject_cast<SceneAdvertPlayer *>(m_controller);
    return scene && scene->holdingFrame();
}

QMediaPlayer *WinPlayVideoState::mediaPlayer() const
{
    auto *scene = qobject_cast<SceneAdvertPlayer *>(m_controller);
    return scene ? scene->mediaPlayer() : nullptr;
}

QAudioOutput *WinPlayVideoState::audioOutput() const
{
    auto *scene = qobject_cast<SceneAdvertPlayer *>(m_controller);
    return scene ? scene->audioOutput() : nullptr;
}

QUrl WinPlayVideoState::videoUrl() const
{
    if (!m_app)
        return {};
    return QUrl(m_app->config().serverBaseUrl + QStringLiteral("/API/add.mp4"));
}

void WinPlayVideoState::setRecoveryTimes(VideoRecoveryTimes times)
{
    m_recoveryTimes = times;
    if (m_openWatch.isActive())
        m_openWatch.start(times.open);
    // A few looks per stall time, at most one a second.
    const auto period = std::clamp<qint64>(times.stall.count() / 5, 50, 1000);
    m_frameWatch.setInterval(int(period));
}

void WinPlayVideoState::componentComplete()
{
    QQuickItem::componentComplete();
    createOnce();
}

AdvertPlayer *WinPlayVideoState::makePlayer()
{
    const QString configured = m_app->config().videoOutput;
#ifdef QD_WITH_GST_VIDEO
    if (chooseVideoOutput(configured) == VideoOutputKind::Window) {
        auto *player = new GstWindowPlayer(this, this);
        if (player->isAvailable()) {
            qCInfo(lcVideo).noquote() << "video output: window (" + player->sinkName() + ")";
            return player;
        }
        delete player;
        qCWarning(lcVideo) << "video output: the native window could not start; drawing in the scene";
    }
#endif
    if (configured == QLatin1String("window")) {
        QString why;
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            why = QStringLiteral("the platform is %1, not X11").arg(QGuiApplication::platformName());
        else if (!nativeVideoWindowAvailable(&why) && why.isEmpty())
            why = QStringLiteral("it did not start");
        if (!why.isEmpty())
            qCWarning(lcVideo).noquote()
                << "video output: no native window here (" + why + "); drawing in the scene";
    }
    qCInfo(lcVideo) << "video output: scene";
    return new SceneAdvertPlayer(this);
}

void WinPlayVideoState::makeCache()
{
    const QString folder = MediaCache::defaultFolder();
    if (folder.isEmpty()) {
        qCWarning(lcVideo)
            << "video cache: this system names no cache folder; the video is streamed, not kept";
        return;
    }
    m_cache = new MediaCache(videoUrl(), folder, MediaCacheOptions::fromConfig(m_app->config()),
                             new http::HttpClient(this), this);
    connect(m_cache, &MediaCache::copyReady, this, &WinPlayVideoState::onOfferChanged);
    connect(m_cache, &MediaCache::copyRetired, this, &WinPlayVideoState::onOfferChanged);
    connect(m_cache, &MediaCache::checked, this, [this](bool answered) {
        if (answered)
            onServerAnswered();
    });
    connect(m_cache, &MediaCache::downloadStarted, this, &WinPlayVideoState::onServerAnswered);
    // The kept copy, if any, is on offer from here on, before the server has said a word.
    m_cache->start();
}

void WinPlayVideoState::createOnce()
{
    if (m_created || !m_app)
        return;
    m_created = true;

    // The model, read without subscribing; the panel keeps its own copy of the volume.
    Controller *model = m_app->slot()->read();
    m_volume = model->advVolume();
    emit volumeChanged();
    // The console line of the copied volume.
    trace::line(u"dssadsads---", m_volume);
    // The backend was selected when the panel was made (see the constructor).
    // The player; it plays the kept copy when there is one, else the video's address.
    m_controller = makePlayer();
    connect(m_controller, &AdvertPlayer::surfaceReadyChanged, this, &WinPlayVideoState::updateSurfaceReady);
    connect(m_controller, &AdvertPlayer::playbackBroke, this, &WinPlayVideoState::onPlaybackBroke);
    connect(m_controller, &AdvertPlayer::sourceSwitched, this, &WinPlayVideoState::onSourceSwitched);
    m_outputMode = m_controller->outputName();
    emit outputModeChanged();
    if (auto *scene = qobject_cast<SceneAdvertPlayer *>(m_controller)) {
        if (m_videoOutput)
            scene->setVideoOutput(m_videoOutput.data());
        scene->setHeldFrameOutput(m_heldFrameOutput.data());
        connect(scene, &SceneAdvertPlayer::holdingFrameChanged, this,
                &WinPlayVideoState::holdingFrameChanged);
    }
    if (m_controller->isAvailable())
        makeCache();
    const QUrl source = m_cache ? m_cache->playbackUrl() : videoUrl();
    tellCacheInUse(source);
    // Preparation starts now; the continuation runs when it has settled.
    startPreparation(source);
}

void WinPlayVideoState::startPreparation(const QUrl &source)
{
    if (m_preparation) {
        m_preparation->release();
        m_preparation->deleteLater();
    }
    m_preparation = new VideoPreparation(m_controller, this);
    setPhase(Phase::Preparing);
    m_openWatch.start(m_recoveryTimes.open);
    startTask(prepare(this, m_preparation, source));
}

QCoro::Task<> WinPlayVideoState::prepare(QPointer<WinPlayVideoState> self,
                                         QPointer<VideoPreparation> preparation, QUrl source)
{
    if (!self || !preparation || !self->m_controller)
        co_return;
    AdvertPlayer *player = self->m_controller;
    if (!player->isAvailable()) {
        self->setPhase(Phase::Failed);
        throw std::runtime_error("the video cannot be prepared: no media playback backend is available");
    }
    player->prepare(source);
    if (!preparation->isSettled())
        co_await qCoro(preparation.data(), &VideoPreparation::settled);
    // The panel may have been taken down, or the player prepared again, meanwhile: then this
    // preparation settled as Released.
    if (!preparation || preparation->outcome() == VideoPreparation::Outcome::Released || !self)
        co_return;
    self->continueWith(preparation->outcome());
}

void WinPlayVideoState::continueWith(VideoPreparation::Outcome outcome, const QString &whyNotReady)
{
    m_openWatch.stop();
    if (!m_controller)
        return;
    if (outcome == VideoPreparation::Outcome::Ready) {
        // The copy taken at creation, not the model's value now.
        m_controller->setVolume(m_volume);
        m_controller->play();
        update();
        if (QQuickWindow *w = window())
            w->update();
        m_controller->setLooping(true);
        setPhase(Phase::Playing);
        m_framesSeen = m_controller->framesShown();
        m_stillFor.start();
        m_frameWatch.start();
        // A copy that became ready while this was opening takes over at the first loop boundary.
        followCopy();
    } else if (outcome == VideoPreparation::Outcome::NotReady) {
        // The first failed load is the one entry the log has always had; later ones are told by
        // the restart that follows them.
        if (!m_loadFailureLogged) {
            m_loadFailureLogged = true;
            qCWarning(lcVideo, "%s", loadFailedEntry);
        }
        setPhase(Phase::NotReady);
        failed(Failure::NotOpened, whyNotReady);
    }
}

void WinPlayVideoState::updateSurfaceReady()
{
    const bool ready = m_controller && m_controller->surfaceReady();
    if (ready == m_surfaceReady)
        return;
    m_surfaceReady = ready;
    emit surfaceReadyChanged();
}

// ---- following the cache

void WinPlayVideoState::onOfferChanged()
{
    // A new video (a new copy, or the server's stream in place of a retired one): it gets
    // restarts of its own, whatever the one before it did.
    m_lastRestartMs.fill(std::nullopt);
    if (m_pendingFailure)
        m_retryTimer.start(0);
    else
        followCopy();
}

void WinPlayVideoState::onServerAnswered()
{
    // Counts for a restart that is pending; one still waiting for its retry time goes when it is up.
    if (!m_pendingFailure)
        return;
    m_serverAnswered = true;
    if (!m_retryTimer.isActive())
        m_retryTimer.start(0);
}

void WinPlayVideoState::followCopy()
{
    if (!m_cache || !m_controller || m_phase != Phase::Playing)
        return;
    // The kept copy, or the server's address when there is none; queued for the loop boundary
    // (the pass on screen plays to its end), and nothing when it is the source playing now.
    m_controller->switchSource(m_cache->playbackUrl());
}

void WinPlayVideoState::onSourceSwitched(const QUrl &source)
{
    // The pass before has ended: its file (an older copy) can go.
    tellCacheInUse(source);
}

void WinPlayVideoState::tellCacheInUse(const QUrl &source)
{
    if (m_cache)
        m_cache->setInUse(source.isLocalFile() ? source.toLocalFile() : QString());
}

// ---- recovery

void WinPlayVideoState::onPlaybackBroke(const QString &reason)
{
    // Once for each break; the player stays stopped until it is started again.
    if (m_phase != Phase::Playing)
        return;
    m_frameWatch.stop();
    qCWarning(lcVideo).noquote() << "video playback stopped:" << reason;
    setPhase(Phase::Stopped);
    failed(Failure::Broke, QStringLiteral("playback stopped: ") + reason);
}

void WinPlayVideoState::watchFrames()
{
    if (m_phase != Phase::Playing || !m_controller) {
        m_frameWatch.stop();
        return;
    }
    const quint64 frames = m_controller->framesShown();
    if (frames != m_framesSeen) {
        m_framesSeen = frames;
        m_stillFor.start();
        return;
    }
    if (m_stillFor.elapsed() < m_recoveryTimes.stall.count())
        return;
    // Playing, and the picture has stood still: a stream that stopped sending, or a pipeline that
    // froze. What it holds is let go, and it is started again.
    m_frameWatch.stop();
    const QString still =
        QStringLiteral("no new frame for %1 s").arg(double(m_stillFor.elapsed()) / 1000.0, 0, 'f', 1);
    qCWarning(lcVideo).noquote() << "video playback stalled:" << still;
    m_controller->stop();
    setPhase(Phase::Stopped);
    failed(Failure::Stalled, still);
}

void WinPlayVideoState::failed(Failure kind, const QString &why)
{
    m_pendingFailure = kind;
    m_pendingWhy = why;
    m_serverAnswered = false;
    // The same failure again soon after its last restart: not before the retry time is up. Else
    // at once, once the failure's own handling (the player's signal) has ended.
    qint64 wait = 0;
    if (const std::optional<qint64> last = m_lastRestartMs[size_t(kind)])
        wait = std::max<qint64>(0, *last + m_recoveryTimes.retry.count() - m_clock.elapsed());
    m_retryTimer.start(int(std::min<qint64>(wait, INT_MAX)));
}

void WinPlayVideoState::restartIfDue()
{
    if (!m_pendingFailure || !m_controller)
        return;
    if (m_cache && !m_cache->copyPath().isEmpty())
        restartFrom(QUrl::fromLocalFile(m_cache->copyPath()));
    else if (m_serverAnswered || !m_cache || m_cache->receiving())
        // Without a copy the server must have answered since (a check, or the download it is
        // sending now); without a cache at all the retry time stands for the check.
        restartFrom(videoUrl());
    // Else the next check of the cache that has an answer starts it (onServerAnswered).
}

void WinPlayVideoState::restartFrom(const QUrl &source)
{
    const Failure kind = *m_pendingFailure;
    m_pendingFailure.reset();
    m_serverAnswered = false;
    m_retryTimer.stop();
    m_lastRestartMs[size_t(kind)] = m_clock.elapsed();
    ++m_restarts;
    const QString from = source.isLocalFile() ? QStringLiteral("the kept copy ") +
                                                    QDir::toNativeSeparators(source.toLocalFile())
                                              : source.toDisplayString(QUrl::RemoveUserInfo);
    qCWarning(lcVideo).noquote() << "video restarted from" << from << "(" + m_pendingWhy + ")";
    m_pendingWhy.clear();
    tellCacheInUse(source);
    emit restarted(source);
    startPreparation(source);
}

// A player that has neither opened the video nor failed by now (one waiting for the rest of a cut
// file may wait for ever) is let go, and the video counts as not opened.
void WinPlayVideoState::openTookTooLong()
{
    if (m_phase != Phase::Preparing || !m_preparation || !m_controller)
        return;
    m_preparation->release();
    m_controller->stop();
    continueWith(VideoPreparation::Outcome::NotReady,
                 QStringLiteral("it did not open within %1 s")
                     .arg(double(m_recoveryTimes.open.count()) / 1000.0, 0, 'f', 1));
}

void WinPlayVideoState::release()
{
    m_frameWatch.stop();
    m_openWatch.stop();
    m_retryTimer.stop();
    m_pendingFailure.reset();
    m_serverAnswered = false;
    if (m_preparation)
        m_preparation->release();
    if (m_cache) {
        // Nothing of it runs on: a download in progress stops and leaves no partial file.
        MediaCache *cache = m_cache;
        m_cache = nullptr;
        disconnect(cache, nullptr, this, nullptr);
        delete cache;
    }
    if (!m_controller)
        return;
    AdvertPlayer *player = m_controller;
    m_controller = nullptr;
    disconnect(player, nullptr, this, nullptr);
    player->release();
    delete player;
    m_phase = Phase::Released; // no signal: this may run inside the destructor
}

void WinPlayVideoState::setPhase(Phase phase)
{
    if (m_phase == phase)
        return;
    m_phase = phase;
    emit phaseChanged();
}
