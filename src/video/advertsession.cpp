#include "video/advertsession.h"

#include "net/httpclient.h"
#include "platform/diaglog.h"
#include "platform/displaysleep.h"
#include "platform/taskstarter.h"
#include "video/cache/screencopy.h"
#include "video/cache/stillimage.h"

#include <QCoreApplication>
#include <QDir>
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

AdvertSession::AdvertSession(AdvertPlayer *player, Wiring wiring, QObject *parent)
    : QObject(parent), m_wiring(std::move(wiring)), m_videoUrl(m_wiring.video), m_player(player)
{
    m_player->setParent(this);
    m_timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the retry time is a least wait.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &AdvertSession::onTimer);
    m_stillTimer.setSingleShot(true);
    m_stillTimer.setInterval(stillOverlapMs);
    connect(&m_stillTimer, &QTimer::timeout, this, [this] { setStill({}); });
    connect(m_player, &AdvertPlayer::stateChanged, this, &AdvertSession::onPlayerState);
    connect(m_player, &AdvertPlayer::sourceSwitched, this, &AdvertSession::onSourceSwitched);
    connect(m_player, &AdvertPlayer::looped, this, [this] { m_policy.passCompleted(); });
}

AdvertSession::~AdvertSession()
{
    release();
}

QUrl AdvertSession::copyUrl() const
{
    if (!m_cache || m_cache->copyPath().isEmpty())
        return {};
    const QString prepared = m_screenCopy->preparedPath();
    return QUrl::fromLocalFile(prepared.isEmpty() ? m_cache->copyPath() : prepared);
}

void AdvertSession::tellCacheScreen()
{
    if (!m_screenCopy || !m_player)
        return;
    // Before the area has its size the cache offers the copy prepared for the screen before (the
    // screen is most likely the same one): the start plays it at once.
    const QSize size = m_player->scaledFrameSize();
    if (size.isEmpty() && m_player->scalesFrames())
        return;
    // The frame rate it is shown at: at most the screen's.
    const double refresh = m_wiring.refreshRate ? m_wiring.refreshRate() : 0.0;
    m_screenCopy->setScreen(size, refresh >= 1 ? int(std::lround(refresh)) : 60);
    // A copy prepared for another size plays no more from the next loop on: the kept copy does.
    followCopy();
}

void AdvertSession::setRecoveryTimes(VideoRecoveryTimes times)
{
    m_policy.setTimes(times);
    // A look that is due later goes by the new times.
    if (m_timer.isActive() && m_timerFor == Decision::Next::LookAgain)
        carryOut(lookAtPlayer());
}

void AdvertSession::makeCache()
{
    const QString folder = m_wiring.cacheFolder;
    if (folder.isEmpty()) {
        qCWarning(lcCache)
            << "video cache: this system names no cache folder; the video is streamed, not kept";
        return;
    }
    // The display's one HTTP client (a context of a test may have none: then one of the session's own).
    http::HttpClient *client = m_wiring.http ? m_wiring.http : new http::HttpClient(this);
    m_cache = new MediaCache(m_videoUrl, folder, m_wiring.cacheOptions, client, this);
    // Made first, so that it hears of a new copy or a retired one before the session does.
    m_screenCopy = new ScreenCopy(m_cache, this);
    // A copy is begun once the player plays the source the session wants, not while it still has
    // the one before open beside it (the memory of three decoders at once).
    m_screenCopy->setPlayerSwitching(
        [this] { return m_player && m_phase == Phase::Playing && m_player->source() != preferredSource(); });
    connect(m_cache, &MediaCache::copyReady, this, &AdvertSession::onOfferChanged);
    connect(m_cache, &MediaCache::copyRetired, this, &AdvertSession::onOfferChanged);
    // The copy prepared for the screen takes over at the next loop boundary (and the kept copy when
    // it is offered no more).
    connect(m_screenCopy, &ScreenCopy::preparedReady, this, &AdvertSession::followCopy);
    connect(m_screenCopy, &ScreenCopy::preparedRetired, this, &AdvertSession::followCopy);
    connect(m_player, &AdvertPlayer::scaledFrameSizeChanged, this, &AdvertSession::tellCacheScreen);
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

void AdvertSession::start()
{
    if (m_started || !m_player)
        return;
    m_started = true;
    if (m_videoUrl.isEmpty()) {
        // serverBaseUrl names no address on the server (the console says why): nothing is fetched,
        // nothing plays.
        m_loadFailureLogged = true;
        qCWarning(lcVideo, "%s", loadFailedEntry);
        setPhase(Phase::NotReady);
        return;
    }
    if (m_player->isAvailable())
        makeCache();
    m_policy.setHasCache(m_cache != nullptr);
    DisplaySleep *sleep = m_wiring.sleep;
    if (sleep)
        connect(sleep, &DisplaySleep::asleepChanged, this, &AdvertSession::onAsleepChanged);
    // The kept copy (the one prepared for the screen when there is one), else the server's address.
    const QUrl copy = copyUrl();
    const QUrl source = copy.isEmpty() ? m_videoUrl : copy;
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

QUrl AdvertSession::preferredSource() const
{
    return m_policy.copyUsable() ? copyUrl() : m_videoUrl;
}

void AdvertSession::onAsleepChanged(bool asleep)
{
    if (!m_player || m_phase == Phase::Failed || m_phase == Phase::Released)
        return;
    if (asleep && m_phase != Phase::Asleep) {
        // Nothing is decoded at night: the player lets go of its source, and nothing is owed.
        qCInfo(lcVideo) << "video: asleep outside the opening hours; the player is stopped";
        m_timer.stop();
        m_timerFor = Decision::Next::Nothing;
        m_policy.reset();
        if (m_preparation)
            m_preparation->release();
        m_player->stop();
        setPhase(Phase::Asleep);
    } else if (!asleep && m_phase == Phase::Asleep) {
        qCInfo(lcVideo) << "video: awake in the opening hours; the player starts again";
        updatePolicyInputs();
        const QUrl source = preferredSource();
        tellCacheInUse(source);
        startPreparation(source);
    }
}

void AdvertSession::startPreparation(const QUrl &source)
{
    if (m_preparation) {
        m_preparation->release();
        m_preparation->deleteLater();
    }
    m_preparation = new VideoPreparation(m_player, this);
    setPhase(Phase::Preparing);
    startTask(prepare(this, m_preparation, source));
}

QCoro::Task<> AdvertSession::prepare(QPointer<AdvertSession> self, QPointer<VideoPreparation> preparation,
                                     QUrl source)
{
    if (!self || !preparation || !self->m_player)
        co_return;
    AdvertPlayer *player = self->m_player;
    if (!player->isAvailable()) {
        self->setPhase(Phase::Failed);
        throw std::runtime_error("the video cannot be prepared: no media playback backend is available");
    }
    player->prepare(source);
    if (!preparation->isSettled())
        co_await qCoro(preparation.data(), &VideoPreparation::settled);
    // The session may have been released, or the player prepared again, meanwhile: then this
    // preparation settled as Released.
    if (!preparation || preparation->outcome() == VideoPreparation::Outcome::Released || !self)
        co_return;
    self->continueWith(preparation->outcome(), QStringLiteral("it could not be opened"));
}

void AdvertSession::continueWith(VideoPreparation::Outcome outcome, const QString &whyNotReady)
{
    if (!m_player)
        return;
    updatePolicyInputs();
    if (outcome == VideoPreparation::Outcome::Ready) {
        // The copy taken at creation, not the model's value now.
        m_player->setVolume(m_wiring.volume);
        m_player->play();
        emit redrawWanted();
        m_player->setLooping(true);
        setPhase(Phase::Playing);
        carryOut(m_policy.playing(m_player->framesShown(), m_player->source().isLocalFile()));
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
        if (!whyNotReady.isEmpty()) {
            carryOut(m_policy.notOpened(whyNotReady));
            if (dropFailedPrepared(whyNotReady))
                carryOut(m_policy.offerChanged());
        }
    }
}

void AdvertSession::onPlayerState(State state)
{
    const bool surface = m_player && m_player->surfaceReady();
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
        const QString reason = m_player->errorText();
        qCWarning(lcVideo).noquote() << "video playback stopped:" << reason;
        setPhase(Phase::Stopped);
        updatePolicyInputs();
        carryOut(m_policy.broke(reason));
        if (dropFailedPrepared(QStringLiteral("playback stopped: ") + reason))
            carryOut(m_policy.offerChanged());
    }
}

// ---- following the cache

void AdvertSession::updatePolicyInputs()
{
    m_policy.setCopyKept(m_cache && !m_cache->copyPath().isEmpty());
    m_policy.setServerSending(m_cache && m_cache->receiving());
}

void AdvertSession::onOfferChanged()
{
    updatePolicyInputs();
    emit statusChanged();
    // A restart owed is tried at once for the new video; else the player goes over to it at the
    // next loop boundary.
    if (m_policy.restartOwed())
        carryOut(m_policy.offerChanged());
    else {
        m_policy.offerChanged();
        followCopy();
    }
}

void AdvertSession::followCopy()
{
    if (!m_cache || !m_player || m_phase != Phase::Playing)
        return;
    // The kept copy, or the server's address when there is none (or it failed); queued for the
    // loop boundary (the pass on screen plays to its end), and nothing when it is the source
    // playing now.
    m_player->switchSource(preferredSource());
}

void AdvertSession::onSourceSwitched(const QUrl &source)
{
    // The pass before has ended: its file (an older copy) can go.
    tellCacheInUse(source);
    m_policy.sourceSwitched(source.isLocalFile());
}

void AdvertSession::tellCacheInUse(const QUrl &source)
{
    if (m_cache)
        m_cache->setInUse(source.isLocalFile() ? source.toLocalFile() : QString());
    emit statusChanged();
}

// ---- recovery

bool AdvertSession::dropFailedPrepared(const QString &why)
{
    if (!m_cache || !m_screenCopy || !m_player || !m_player->source().isLocalFile())
        return false;
    const QString playing = m_player->source().toLocalFile();
    const QString prepared = m_screenCopy->preparedPath();
    if (prepared.isEmpty() || playing != prepared)
        return false;
    // Made from the kept copy, which plays on: the same file fails the same way again, so it is not
    // tried again (the record drops it).
    m_screenCopy->reportBroken(playing, why);
    updatePolicyInputs();
    return true;
}

void AdvertSession::carryOut(const Decision &decision)
{
    if (!m_player)
        return;
    if (decision.failed == RecoveryPolicy::Failure::Stalled) {
        qCWarning(lcVideo).noquote() << "video playback stalled:" << decision.failedWhy;
        m_player->stop();
        setPhase(Phase::Stopped);
    } else if (decision.failed == RecoveryPolicy::Failure::NotOpened) {
        // It has neither opened the video nor failed by now: let go, and counted as not opened.
        if (m_preparation)
            m_preparation->release();
        m_player->stop();
        continueWith(VideoPreparation::Outcome::NotReady, QString());
    }
    const bool dropped = decision.failed && dropFailedPrepared(decision.failedWhy);
    if (decision.copyGivenUp && !dropped && m_cache && !m_cache->copyPath().isEmpty()) {
        const QString playing =
            m_player->source().isLocalFile() ? m_player->source().toLocalFile() : QString();
        if (!playing.isEmpty() && playing == m_screenCopy->preparedPath())
            // The copy prepared for the screen fails: it goes, and the kept copy plays scaled.
            m_screenCopy->reportBroken(playing, decision.copyFailure);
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
        restartFrom(decision.from == RecoveryPolicy::Source::Copy ? copyUrl() : m_videoUrl, decision.why);
        break;
    }
    // The kept copy is another source: tried at once, whatever the retry time of the failure.
    if (dropped && decision.next != Decision::Next::Restart)
        carryOut(m_policy.offerChanged());
}

void AdvertSession::onTimer()
{
    if (!m_player)
        return;
    const Decision::Next what = m_timerFor;
    m_timerFor = Decision::Next::Nothing;
    updatePolicyInputs();
    if (what == Decision::Next::LookAgain)
        carryOut(lookAtPlayer());
    else if (what == Decision::Next::Wait)
        carryOut(m_policy.timeUp());
}

RecoveryPolicy::Decision AdvertSession::lookAtPlayer()
{
    if (!m_player)
        return m_policy.look(0);
    const FrameTiming timing = m_player->frameTiming();
    return m_policy.look(timing.frames, m_player->positionMs(), qint64(timing.lastFrameMs));
}

void AdvertSession::restartFrom(const QUrl &source, const QString &why)
{
    const QString from = source.isLocalFile() ? QStringLiteral("the kept copy ") +
                                                    QDir::toNativeSeparators(source.toLocalFile())
                                              : source.toDisplayString(QUrl::RemoveUserInfo);
    qCWarning(lcVideo).noquote() << "video restarted from" << from << "(" + why + ")";
    tellCacheInUse(source);
    emit restarted(source);
    startPreparation(source);
    emit statusChanged();
}

void AdvertSession::release()
{
    m_timer.stop();
    m_stillTimer.stop();
    m_timerFor = Decision::Next::Nothing;
    m_policy.reset();
    if (m_preparation) {
        m_preparation->release();
        // The wait of prepare() on it ends now, not from the event loop: its resumption is queued
        // on the preparation, which goes with this session, and the coroutine would stay
        // suspended for good (its frame never freed).
        QCoreApplication::sendPostedEvents(m_preparation, QEvent::MetaCall);
    }
    if (m_screenCopy) {
        ScreenCopy *copy = m_screenCopy;
        m_screenCopy = nullptr;
        disconnect(copy, nullptr, this, nullptr);
        delete copy;
    }
    if (m_cache) {
        // Nothing of it runs on: a download in progress stops and leaves no partial file.
        MediaCache *cache = m_cache;
        m_cache = nullptr;
        disconnect(cache, nullptr, this, nullptr);
        delete cache;
    }
    if (!m_player)
        return;
    AdvertPlayer *player = m_player;
    m_player = nullptr;
    disconnect(player, nullptr, this, nullptr);
    player->release();
    delete player;
    m_phase = Phase::Released; // no signal: this may run inside the destructor
}

void AdvertSession::setPhase(Phase phase)
{
    if (m_phase == phase)
        return;
    m_phase = phase;
    if (phase != Phase::Preparing && phase != Phase::Playing)
        setStill({});
    emit statusChanged();
    emit phaseChanged();
}

void AdvertSession::setStill(const QUrl &still)
{
    if (still.isEmpty())
        m_stillTimer.stop();
    if (m_still == still)
        return;
    m_still = still;
    emit stillChanged();
}

QUrl AdvertSession::stillSource() const
{
    return stillimage::sourceFor(m_still.toLocalFile());
}
