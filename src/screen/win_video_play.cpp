#include "screen/win_video_play.h"

#include "controller/controller.h"
#include "platform/diaglog.h"
#include "platform/displaysleep.h"
#include "platform/taskstarter.h"
#include "platform/trace.h"
#include "shell/modelslot.h"
#include "video/cache/mediacache.h"
#include "video/cache/stillimage.h"
#include "video/mediabackend.h"
#include "video/playerfactory.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaEnum>
#include <QQuickWindow>
#include <QScreen>
#include <climits>
#include <cmath>
#include <qcorosignal.h>
#include <stdexcept>

using Decision = RecoveryPolicy::Decision;
using State = AdvertPlayer::State;

VideoPreparation::VideoPreparation(AdvertPlayer *player, QObject *parent) : QObject(parent), m_player(player)
{
    connect(player, &AdvertPlayer::stateChanged, this, [this](State state) {
        if (state == State::Opened)
            settle(Outcome::Ready);
        else if (state == State::NotOpened)
            settle(Outcome::NotReady);
    });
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
    m_timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the retry time is a least wait.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &WinPlayVideoState::onTimer);
    m_stillTimer.setSingleShot(true);
    m_stillTimer.setInterval(stillOverlapMs);
    connect(&m_stillTimer, &QTimer::timeout, this, [this] { setStill({}); });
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
    if (m_controller)
        m_controller->setSceneOutput(output);
    emit videoOutputChanged();
}

QUrl WinPlayVideoState::videoUrl() const
{
    if (!m_app)
        return {};
    return QUrl(m_app->options().video.serverBaseUrl + QStringLiteral("/API/add.mp4"));
}

QUrl WinPlayVideoState::copyUrl() const
{
    if (!m_cache || m_cache->copyPath().isEmpty())
        return {};
    const QString prepared = m_cache->preparedPath();
    return QUrl::fromLocalFile(prepared.isEmpty() ? m_cache->copyPath() : prepared);
}

void WinPlayVideoState::tellCacheScreen()
{
    if (!m_cache || !m_controller)
        return;
    // Before the area has its size the cache offers the copy prepared for the screen before (the
    // screen is most likely the same one): the start plays it at once.
    const QSize size = m_controller->scaledFrameSize();
    if (size.isEmpty() && m_controller->scalesFrames())
        return;
    // The frame rate it is shown at: at most the screen's.
    double refresh = 0;
    if (QQuickWindow *w = window())
        if (QScreen *screen = w->screen())
            refresh = screen->refreshRate();
    m_cache->setScreen(size, refresh >= 1 ? int(std::lround(refresh)) : 60);
    // A copy prepared for another size plays no more from the next loop on: the kept copy does.
    followCopy();
}

void WinPlayVideoState::setRecoveryTimes(VideoRecoveryTimes times)
{
    m_policy.setTimes(times);
    // A look that is due later goes by the new times.
    if (m_timer.isActive() && m_timerFor == Decision::Next::LookAgain)
        carryOut(lookAtPlayer());
}

void WinPlayVideoState::componentComplete()
{
    QQuickItem::componentComplete();
    createOnce();
}

void WinPlayVideoState::makeCache()
{
    const QString folder = MediaCache::defaultFolder();
    if (folder.isEmpty()) {
        qCWarning(lcCache)
            << "video cache: this system names no cache folder; the video is streamed, not kept";
        return;
    }
    // The display's one HTTP client (a context of a test may have none: then one of the panel's own).
    http::HttpClient *client = m_app->http() ? m_app->http() : new http::HttpClient(this);
    m_cache = new MediaCache(videoUrl(), folder, m_app->options().video.cache, client, this);
    connect(m_cache, &MediaCache::copyReady, this, &WinPlayVideoState::onOfferChanged);
    connect(m_cache, &MediaCache::copyRetired, this, &WinPlayVideoState::onOfferChanged);
    // The copy prepared for the screen takes over at the next loop boundary (and the kept copy when
    // it is offered no more).
    connect(m_cache, &MediaCache::preparedReady, this, &WinPlayVideoState::followCopy);
    connect(m_cache, &MediaCache::preparedRetired, this, &WinPlayVideoState::followCopy);
    connect(m_controller, &AdvertPlayer::scaledFrameSizeChanged, this, &WinPlayVideoState::tellCacheScreen);
    tellCacheScreen();
    connect(m_cache, &MediaCache::checked, this, [this](bool answered) {
        if (!answered)
            return;
        updatePolicyInputs();
        carryOut(m_policy.serverAnswered());
    });
    // The server is sending a video to keep: it answers.
    connect(m_cache, &MediaCache::downloadStarted, this, [this] {
        updatePolicyInputs();
        carryOut(m_policy.serverAnswered());
    });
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
    m_controller = makeAdvertPlayer(m_app->options().video.output, this, this);
    connect(m_controller, &AdvertPlayer::stateChanged, this, &WinPlayVideoState::onPlayerState);
    connect(m_controller, &AdvertPlayer::sourceSwitched, this, &WinPlayVideoState::onSourceSwitched);
    connect(m_controller, &AdvertPlayer::looped, this, [this] { m_policy.passCompleted(); });
    m_outputMode = m_controller->outputName();
    emit outputModeChanged();
    if (m_videoOutput)
        m_controller->setSceneOutput(m_videoOutput.data());
    if (m_controller->isAvailable())
        makeCache();
    m_policy.setHasCache(m_cache != nullptr);
    DisplaySleep *sleep = m_app->sleep();
    if (sleep)
        connect(sleep, &DisplaySleep::asleepChanged, this, &WinPlayVideoState::onAsleepChanged);
    // The kept copy (the one prepared for the screen when there is one), else the server's address.
    const QUrl copy = copyUrl();
    const QUrl source = copy.isEmpty() ? videoUrl() : copy;
    tellCacheInUse(source);
    if (sleep && sleep->asleep()) {
        // Made outside the opening hours: the video starts when the display wakes.
        setPhase(Phase::Asleep);
        return;
    }
    // The advertisement is on the screen from the first frame: the kept copy's still stands in
    // the area until the player's first frames cover it.
    if (!copy.isEmpty()) {
        const QString still = m_cache->stillPath();
        if (!still.isEmpty())
            setStill(QUrl::fromLocalFile(still));
    }
    // Preparation starts now; the continuation runs when it has settled.
    startPreparation(source);
}

QUrl WinPlayVideoState::preferredSource() const
{
    return m_policy.copyUsable() ? copyUrl() : videoUrl();
}

void WinPlayVideoState::onAsleepChanged(bool asleep)
{
    if (!m_controller || m_phase == Phase::Failed || m_phase == Phase::Released)
        return;
    if (asleep && m_phase != Phase::Asleep) {
        // Nothing is decoded at night: the player lets go of its source, and nothing is owed.
        qCInfo(lcVideo) << "video: asleep outside the opening hours; the player is stopped";
        m_timer.stop();
        m_timerFor = Decision::Next::Nothing;
        m_policy.reset();
        if (m_preparation)
            m_preparation->release();
        m_controller->stop();
        setPhase(Phase::Asleep);
    } else if (!asleep && m_phase == Phase::Asleep) {
        qCInfo(lcVideo) << "video: awake in the opening hours; the player starts again";
        updatePolicyInputs();
        const QUrl source = preferredSource();
        tellCacheInUse(source);
        startPreparation(source);
    }
}

void WinPlayVideoState::startPreparation(const QUrl &source)
{
    if (m_preparation) {
        m_preparation->release();
        m_preparation->deleteLater();
    }
    m_preparation = new VideoPreparation(m_controller, this);
    setPhase(Phase::Preparing);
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
    self->continueWith(preparation->outcome(), QStringLiteral("it could not be opened"));
}

void WinPlayVideoState::continueWith(VideoPreparation::Outcome outcome, const QString &whyNotReady)
{
    if (!m_controller)
        return;
    updatePolicyInputs();
    if (outcome == VideoPreparation::Outcome::Ready) {
        // The copy taken at creation, not the model's value now.
        m_controller->setVolume(m_volume);
        m_controller->play();
        update();
        if (QQuickWindow *w = window())
            w->update();
        m_controller->setLooping(true);
        setPhase(Phase::Playing);
        carryOut(m_policy.playing(m_controller->framesShown(), m_controller->source().isLocalFile()));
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
        if (!whyNotReady.isEmpty())
            carryOut(m_policy.notOpened(whyNotReady));
    }
}

void WinPlayVideoState::onPlayerState(State state)
{
    const bool surface = m_controller && m_controller->surfaceReady();
    if (surface != m_surfaceReady) {
        m_surfaceReady = surface;
        emit surfaceReadyChanged();
    }
    // The player's frames are up, over the still; it goes once they have surely been drawn. A
    // player that stops before that leaves the panel background, as without a still.
    if (!m_still.isEmpty()) {
        if (surface && !m_stillTimer.isActive())
            m_stillTimer.start();
        else if (!surface && state != State::Opening && state != State::Opened && state != State::Starting &&
                 state != State::Waiting)
            setStill({});
    }
    if (state == State::Opening && m_phase == Phase::Preparing) {
        // The open watch runs from here (a player waiting for its surface has not begun).
        carryOut(m_policy.opening());
    } else if (state == State::Broken && m_phase == Phase::Playing) {
        // Once for each break; the player stays stopped until it is started again.
        const QString reason = m_controller->errorText();
        qCWarning(lcVideo).noquote() << "video playback stopped:" << reason;
        setPhase(Phase::Stopped);
        updatePolicyInputs();
        carryOut(m_policy.broke(reason));
    }
}

// ---- following the cache

void WinPlayVideoState::updatePolicyInputs()
{
    m_policy.setCopyKept(m_cache && !m_cache->copyPath().isEmpty());
    m_policy.setServerSending(m_cache && m_cache->receiving());
}

void WinPlayVideoState::onOfferChanged()
{
    updatePolicyInputs();
    reportStatus();
    // A restart owed is tried at once for the new video; else the player goes over to it at the
    // next loop boundary.
    if (m_policy.restartOwed())
        carryOut(m_policy.offerChanged());
    else {
        m_policy.offerChanged();
        followCopy();
    }
}

void WinPlayVideoState::followCopy()
{
    if (!m_cache || !m_controller || m_phase != Phase::Playing)
        return;
    // The kept copy, or the server's address when there is none (or it failed); queued for the
    // loop boundary (the pass on screen plays to its end), and nothing when it is the source
    // playing now.
    m_controller->switchSource(preferredSource());
}

void WinPlayVideoState::onSourceSwitched(const QUrl &source)
{
    // The pass before has ended: its file (an older copy) can go.
    tellCacheInUse(source);
    m_policy.sourceSwitched(source.isLocalFile());
}

void WinPlayVideoState::tellCacheInUse(const QUrl &source)
{
    if (m_cache)
        m_cache->setInUse(source.isLocalFile() ? source.toLocalFile() : QString());
    reportStatus();
}

// ---- recovery

void WinPlayVideoState::carryOut(const Decision &decision)
{
    if (!m_controller)
        return;
    if (decision.failed == RecoveryPolicy::Failure::Stalled) {
        qCWarning(lcVideo).noquote() << "video playback stalled:" << decision.failedWhy;
        m_controller->stop();
        setPhase(Phase::Stopped);
    } else if (decision.failed == RecoveryPolicy::Failure::NotOpened) {
        // It has neither opened the video nor failed by now: let go, and counted as not opened.
        if (m_preparation)
            m_preparation->release();
        m_controller->stop();
        continueWith(VideoPreparation::Outcome::NotReady, QString());
    }
    if (decision.copyGivenUp && m_cache && !m_cache->copyPath().isEmpty()) {
        const QString playing =
            m_controller->source().isLocalFile() ? m_controller->source().toLocalFile() : QString();
        if (!playing.isEmpty() && playing == m_cache->preparedPath())
            // The copy prepared for the screen fails: it goes, and the kept copy plays scaled.
            m_cache->reportPreparedBroken(playing, decision.copyFailure);
        else
            // The copy fails again and again: the cache lets it go and fetches the video anew (one line).
            m_cache->reportBroken(m_cache->copyPath(), decision.copyFailure);
    }
    switch (decision.next) {
    case Decision::Next::Nothing:
        break;
    case Decision::Next::LookAgain:
    case Decision::Next::Wait:
        m_timerFor = decision.next;
        m_timer.start(int(std::min<qint64>(decision.in.count(), INT_MAX)));
        break;
    case Decision::Next::AwaitServer:
        // The next check of the cache that has an answer starts it.
        m_timer.stop();
        m_timerFor = Decision::Next::Nothing;
        break;
    case Decision::Next::Restart:
        m_timer.stop();
        m_timerFor = Decision::Next::Nothing;
        restartFrom(decision.from == RecoveryPolicy::Source::Copy ? copyUrl() : videoUrl(), decision.why);
        break;
    }
}

void WinPlayVideoState::onTimer()
{
    if (!m_controller)
        return;
    const Decision::Next what = m_timerFor;
    m_timerFor = Decision::Next::Nothing;
    updatePolicyInputs();
    if (what == Decision::Next::LookAgain)
        carryOut(lookAtPlayer());
    else if (what == Decision::Next::Wait)
        carryOut(m_policy.timeUp());
}

RecoveryPolicy::Decision WinPlayVideoState::lookAtPlayer()
{
    if (!m_controller)
        return m_policy.look(0);
    const FrameTiming timing = m_controller->frameTiming();
    return m_policy.look(timing.frames, m_controller->positionMs(), qint64(timing.lastFrameMs));
}

void WinPlayVideoState::restartFrom(const QUrl &source, const QString &why)
{
    const QString from = source.isLocalFile() ? QStringLiteral("the kept copy ") +
                                                    QDir::toNativeSeparators(source.toLocalFile())
                                              : source.toDisplayString(QUrl::RemoveUserInfo);
    qCWarning(lcVideo).noquote() << "video restarted from" << from << "(" + why + ")";
    tellCacheInUse(source);
    emit restarted(source);
    startPreparation(source);
    reportStatus();
}

void WinPlayVideoState::release()
{
    m_timer.stop();
    m_stillTimer.stop();
    m_timerFor = Decision::Next::Nothing;
    m_policy.reset();
    if (m_preparation) {
        m_preparation->release();
        // The wait of prepare() on it ends now, not from the event loop: its resumption is queued
        // on the preparation, which goes with this panel, and the coroutine would stay suspended
        // for good (its frame never freed).
        QCoreApplication::sendPostedEvents(m_preparation, QEvent::MetaCall);
    }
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
    if (phase != Phase::Preparing && phase != Phase::Playing)
        setStill({});
    reportStatus();
    emit phaseChanged();
}

void WinPlayVideoState::setStill(const QUrl &still)
{
    if (still.isEmpty())
        m_stillTimer.stop();
    if (m_still == still)
        return;
    m_still = still;
    emit stillChanged();
}

QUrl WinPlayVideoState::stillSource() const
{
    return stillimage::sourceFor(m_still.toLocalFile());
}

void WinPlayVideoState::reportStatus()
{
    VideoStatus *status = m_app ? m_app->videoStatus() : nullptr;
    if (!status)
        return;
    VideoStatus::Facts facts{
        m_outputMode, QString::fromLatin1(QMetaEnum::fromType<Phase>().valueToKey(int(m_phase))).toLower(),
        m_controller ? m_controller->source() : QUrl(), restarts(),
        m_cache ? m_cache->copyPath() : QString()};
    if (!facts.copyPath.isEmpty()) {
        const Validators validators = m_cache->copyValidators();
        facts.copyEtag = validators.etag;
        facts.copyLastModified = validators.lastModified;
    }
    status->report(facts);
}
