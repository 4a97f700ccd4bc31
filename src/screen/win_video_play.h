#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "shell/appcontext.h"
#include "video/advertplayer.h"
#include "video/recoverypolicy.h"

class MediaCache;

// Watches one player while it opens its media and settles once: Ready when the media is open and
// its length is known, NotReady when it could not be opened, Released when the panel goes away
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

// The advertisement video panel's state, placed inside WinPlayVideo.qml over the whole video area.
// It owns the player (`controller`), its copy of the model's advVolume (`volume`) and the copy of
// the video kept on disk (a MediaCache in the user's cache folder). The creation step runs once,
// when the panel is first laid out (its component is complete and it has the application
// context); from then on a redraw never touches the player.
//
// The player plays the kept copy when there is one (at once, without the server), else the
// server's address while the copy downloads; a copy that becomes ready (the first one, or a new
// video on the server) takes over at the next loop boundary. What to do when the player fails is
// the recovery policy's decision; the panel carries it out, and each restart is one diagnostic-log
// line.
//
// The panel knows the player only by its interface; the factory makes the kind the configuration
// asks for. A player drawing in the scene gets the VideoOutputs that WinPlayVideo.qml loads for it
// (outputMode "scene").
class WinPlayVideoState : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppContext *app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(QObject *videoOutput READ videoOutput WRITE setVideoOutput NOTIFY videoOutputChanged)
    Q_PROPERTY(double volume READ volume NOTIFY volumeChanged)
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(bool surfaceReady READ surfaceReady NOTIFY surfaceReadyChanged)
    Q_PROPERTY(QString outputMode READ outputMode NOTIFY outputModeChanged)
    Q_PROPERTY(AdvertPlayer *player READ controller NOTIFY outputModeChanged)
    Q_PROPERTY(QUrl still READ still NOTIFY stillChanged)
    Q_PROPERTY(QUrl stillSource READ stillSource NOTIFY stillChanged)
public:
    // NotReady: the video could not be opened; Stopped: playback had started and broke off or
    // stalled. Both wait for a restart. Failed: there is no playback backend (no restart). Asleep:
    // the display is outside its opening hours; nothing is decoded until it wakes.
    enum class Phase { Idle, Preparing, Playing, NotReady, Failed, Stopped, Released, Asleep };
    Q_ENUM(Phase)

    explicit WinPlayVideoState(QQuickItem *parent = nullptr);
    // Releases the player.
    ~WinPlayVideoState() override;

    AppContext *app() const { return m_app; }
    void setApp(AppContext *app);
    // The scene's picture element (SceneVideoOutput.qml) for the scene output; unused otherwise.
    QObject *videoOutput() const { return m_videoOutput; }
    void setVideoOutput(QObject *output);

    // The copy of advVolume taken in the creation step; 0 before it and never updated after.
    double volume() const { return m_volume; }
    // The player, made in the creation step; null before it and after the release.
    AdvertPlayer *controller() const { return m_controller; }
    // The copy of the video on disk, made in the creation step; null before it, after the release,
    // and where there is no cache folder or no playback backend.
    MediaCache *cache() const { return m_cache; }
    Phase phase() const { return m_phase; }
    // True while the player's picture surface exists (from its first frame on): the area is black
    // around the picture.
    bool surfaceReady() const { return m_surfaceReady; }
    // The still of the kept copy (its first picture) while the player opens it: set in the creation
    // step, so the window's first frame shows the advertisement, and cleared once the player's own
    // frames have been on screen for stillOverlapMs (they cover it meanwhile), or at once when the
    // player does not get there. Empty without a copy, without a still, or asleep.
    QUrl still() const { return m_still; }
    // Where the scene loads it from (the picture read early in the start, when it is this one).
    QUrl stillSource() const;
    static constexpr int stillOverlapMs = 500;
    // "window" or "scene" once the player is made; empty before.
    QString outputMode() const { return m_outputMode; }
    // serverBaseUrl followed by "/API/add.mp4".
    QUrl videoUrl() const;
    // Times the player has been started again after a failure.
    int restarts() const { return m_policy.restarts(); }

    VideoRecoveryTimes recoveryTimes() const { return m_policy.times(); }
    void setRecoveryTimes(VideoRecoveryTimes times);

    // The player stops and frees what it holds. Runs when the panel is taken down.
    void release();

    static constexpr const char *loadFailedEntry = "video file load failed";

signals:
    void appChanged();
    void videoOutputChanged();
    void volumeChanged();
    void phaseChanged();
    void surfaceReadyChanged();
    void outputModeChanged();
    void stillChanged();
    // The player has been started again, from source.
    void restarted(const QUrl &source);

protected:
    void componentComplete() override;

private:
    void createOnce();
    void makeCache();
    void startPreparation(const QUrl &source);
    // Prepares the player and continues when the preparation has settled. Throws when there is
    // no playback backend at all; the starter reports that as an unhandled error.
    static QCoro::Task<> prepare(QPointer<WinPlayVideoState> self, QPointer<VideoPreparation> preparation,
                                 QUrl source);
    void continueWith(VideoPreparation::Outcome outcome, const QString &whyNotReady);
    void onPlayerState(AdvertPlayer::State state);
    void onAsleepChanged(bool asleep);
    // The kept copy when it is usable, else the server's address.
    QUrl preferredSource() const;
    void setPhase(Phase phase);
    void setStill(const QUrl &still);
    // Tells the context's video status what the panel plays now.
    void reportStatus();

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
    // Tells the cache the size the player scales every frame to, and the screen's frame rate.
    void tellCacheScreen();

    QPointer<AppContext> m_app;
    QPointer<QObject> m_videoOutput;
    double m_volume = 0.0;
    AdvertPlayer *m_controller = nullptr;
    VideoPreparation *m_preparation = nullptr;
    MediaCache *m_cache = nullptr;
    QString m_outputMode;
    Phase m_phase = Phase::Idle;
    bool m_created = false;
    bool m_surfaceReady = false;
    bool m_loadFailureLogged = false;

    RecoveryPolicy m_policy;
    QUrl m_still;
    QTimer m_stillTimer; // the player's frames have covered the still long enough
    QTimer m_timer;      // the policy's next look, or the wait before an owed restart
    RecoveryPolicy::Decision::Next m_timerFor = RecoveryPolicy::Decision::Next::Nothing;
};
