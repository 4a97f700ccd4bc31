#pragma once

#include "video/advertplayer.h"
#include "video/cache/mediacache.h"
#include "video/recoverypolicy.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>

class DisplaySleep;
class ScreenCopy;

namespace http {
class HttpClient;
} // namespace http

// Watches one player while it opens its media and settles once: Ready when the media is open and
// its length is known, NotReady when it could not be opened, Released when the session goes away
// (or prepares again) first.
class VideoPreparation : public QObject
{
    Q_OBJECT
public:
    enum class Outcome { Pending, Ready, NotReady, Released };
    Q_ENUM(Outcome)

    explicit VideoPreparation(AdvertPlayer *player, QObject *parent = nullptr);

    Outcome outcome() const { return m_outcome; }
    bool isSettled() const { return m_outcome != Outcome::Pending; }
    // Settles as Released so a waiting continuation ends at once.
    void release();

signals:
    void settled();

private:
    void settle(Outcome outcome);

    QPointer<AdvertPlayer> m_player;
    Outcome m_outcome = Outcome::Pending;
};

// The advertisement's session: the player, the copy of the video kept on disk (a MediaCache, and
// the copy of it prepared for the screen), the recovery policy and the still shown until the
// player's first frames. It draws nothing and knows no window: the panel element makes the player
// for its area, hands it in with what the session needs (the video's address, the cache folder and
// its options, the display's HTTP client and its sleep) and shows what the signals tell.
//
// start() plays the kept copy when there is one (at once, without the server), else the server's
// address while the copy downloads; a copy that becomes ready (the first one, or a new video on the
// server) takes over at the next loop boundary. What to do when the player fails is the recovery
// policy's decision; the session carries it out, and each restart is one diagnostic-log line.
// Outside the opening hours nothing is decoded: the player lets go of its source until the display
// wakes.
class AdvertSession : public QObject
{
    Q_OBJECT
public:
    // NotReady: the video could not be opened; Stopped: playback had started and broke off or
    // stalled. Both wait for a restart. Failed: there is no playback backend (no restart). Asleep:
    // the display is outside its opening hours; nothing is decoded until it wakes.
    enum class Phase { Idle, Preparing, Playing, NotReady, Failed, Stopped, Released, Asleep };
    Q_ENUM(Phase)

    // What the session is given when it is made.
    struct Wiring
    {
        // The video's address on the server (wire::endpoint); empty when serverBaseUrl names none:
        // then nothing is fetched or played.
        QUrl video;
        // Where the copy of the video is kept; empty: nowhere (the video is streamed).
        QString cacheFolder;
        MediaCacheOptions cacheOptions;
        // The display's one HTTP client; null: one of the session's own.
        http::HttpClient *http = nullptr;
        // The display's sleep outside the opening hours; null: always awake.
        DisplaySleep *sleep = nullptr;
        // The volume the player plays at (the copy the panel took of the model's advVolume).
        double volume = 0.0;
        // The refresh rate of the screen the area is on (Hz; 0: not known).
        std::function<double()> refreshRate;
    };

    // Takes the player over (it is released and deleted with the session).
    AdvertSession(AdvertPlayer *player, Wiring wiring, QObject *parent = nullptr);
    ~AdvertSession() override;

    // Makes the cache, takes up the kept copy and starts preparing the player (or waits for the
    // display to wake). Once only.
    void start();
    // The player stops and frees what it holds; the cache stops (a download in progress leaves no
    // partial file). Nothing of the session runs afterwards.
    void release();

    // The player; null after the release.
    AdvertPlayer *player() const { return m_player; }
    // The copy of the video on disk; null before start(), after the release, and where there is no
    // cache folder, no address or no playback backend.
    MediaCache *cache() const { return m_cache; }
    // The copy of it prepared for the screen; null when cache() is.
    ScreenCopy *screenCopy() const { return m_screenCopy; }
    Phase phase() const { return m_phase; }
    // True while the player's picture surface exists (from its first frame on).
    bool surfaceReady() const { return m_surfaceReady; }
    // The still of the kept copy (its first picture) while the player opens it: set at start(), and
    // cleared once the player's own frames have been on screen for stillOverlapMs (they cover it
    // meanwhile), or at once when the player does not get there. Empty without a copy, without a
    // still, or asleep.
    QUrl still() const { return m_still; }
    // Where the scene loads it from (the picture read early in the start, when it is this one).
    QUrl stillSource() const;
    static constexpr int stillOverlapMs = 500;
    // The video's address on the server (empty: serverBaseUrl names none).
    QUrl videoUrl() const { return m_videoUrl; }
    // Times the player has been started again after a failure.
    int restarts() const { return m_policy.restarts(); }

    VideoRecoveryTimes recoveryTimes() const { return m_policy.times(); }
    void setRecoveryTimes(VideoRecoveryTimes times);

    static constexpr const char *loadFailedEntry = "video file load failed";

signals:
    void phaseChanged();
    void surfaceReadyChanged();
    void stillChanged();
    // The player has been started again, from source.
    void restarted(const QUrl &source);
    // What the status report says of the video has changed (phase, source, restarts, the copy).
    void statusChanged();
    // The player has begun to play: the area is to be drawn again.
    void redrawWanted();

private:
    void makeCache();
    void startPreparation(const QUrl &source);
    // Prepares the player and continues when the preparation has settled. Throws when there is
    // no playback backend at all; the starter reports that as an unhandled error.
    static QCoro::Task<> prepare(QPointer<AdvertSession> self, QPointer<VideoPreparation> preparation,
                                 QUrl source);
    void continueWith(VideoPreparation::Outcome outcome, const QString &whyNotReady);
    void onPlayerState(AdvertPlayer::State state);
    void onAsleepChanged(bool asleep);
    // The kept copy when it is usable, else the server's address.
    QUrl preferredSource() const;
    void setPhase(Phase phase);
    void setStill(const QUrl &still);

    // Following the cache.
    void onOfferChanged();
    void followCopy();
    void onSourceSwitched(const QUrl &source);
    void tellCacheInUse(const QUrl &source);
    void updatePolicyInputs();

    // Carrying out the recovery policy's decisions.
    void carryOut(const RecoveryPolicy::Decision &decision);
    // The failure of the source playing was the copy prepared for the screen's: it goes at once, and
    // the kept copy plays at once. False when another source failed.
    bool dropFailedPrepared(const QString &why);
    void onTimer();
    // The policy's look at the player's frames and position.
    RecoveryPolicy::Decision lookAtPlayer();
    void restartFrom(const QUrl &source, const QString &why);
    // The kept copy to play: the one prepared for the screen when there is one, else the kept copy.
    QUrl copyUrl() const;
    // Tells the copy for the screen the size the player scales every frame to, and the screen's
    // frame rate.
    void tellCacheScreen();

    Wiring m_wiring;
    QUrl m_videoUrl;
    AdvertPlayer *m_player = nullptr;
    VideoPreparation *m_preparation = nullptr;
    MediaCache *m_cache = nullptr;
    ScreenCopy *m_screenCopy = nullptr;
    Phase m_phase = Phase::Idle;
    bool m_started = false;
    bool m_surfaceReady = false;
    bool m_loadFailureLogged = false;

    RecoveryPolicy m_policy;
    QUrl m_still;
    QTimer m_stillTimer; // the player's frames have covered the still long enough
    QTimer m_timer;      // the policy's next look, or the wait before an owed restart
    RecoveryPolicy::Decision::Next m_timerFor = RecoveryPolicy::Decision::Next::Nothing;
};
