#pragma once

#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <array>
#include <chrono>
#include <optional>

#include "shell/appcontext.h"

class AdvertPlayer;
class MediaCache;
class QAudioOutput;
class QMediaPlayer;

// Watches one player while it opens its media and settles once: Ready when the media is open and
// its length is known, NotReady when it could not be opened, Released when the panel goes away first.
class VideoPreparation : public QObject
{
    Q_OBJECT
public:
    enum class Outcome { Pending, Ready, NotReady, Released };
    Q_ENUM(Outcome)

    explicit VideoPreparation(AdvertPlayer *player, QObject *parent = nullptr);

    Outcome outcome() const { return m_outcome; }
    bool isSettled() const { return m_outcome != Outcome::Pending; }
    // The panel is being taken down: settles as Released so a waiting continuation ends at once.
    void release();

signals:
    void settled();

private:
    void settle(Outcome outcome);

    QPointer<AdvertPlayer> m_player;
    Outcome m_outcome = Outcome::Pending;
};

// How the panel brings a failed video back: a player that shows no new frame for `stall` while it
// should be playing, or that has neither opened the video nor failed after `open`, is started
// again, and a video that fails the same way again is started again no sooner than `retry` after
// the last such restart.
struct VideoRecoveryTimes
{
    std::chrono::milliseconds stall{std::chrono::seconds(10)};
    std::chrono::milliseconds retry{std::chrono::minutes(1)};
    std::chrono::milliseconds open{std::chrono::seconds(30)};
};

// The advertisement video panel's state, placed inside WinPlayVideo.qml over the whole video area.
// It owns the player (`controller`), its copy of the model's advVolume (`volume`) and the copy of
// the video kept on disk (a MediaCache in the user's cache folder). The creation step runs once,
// when the panel is first laid out (its component is complete and it has the application
// context); from then on a redraw never touches the player.
//
// The player plays the kept copy when there is one (at once, without the server), else the
// server's address while the copy downloads; a copy that becomes ready (the first one, or a new
// video on the server) takes over at the next loop boundary. A player that cannot open the video,
// breaks off or stalls is started again: from the copy at once, or from the server once a check
// of the cache has had an answer; each restart is one diagnostic-log line.
//
// The player draws into a native window of its own over this item (X11), or into the VideoOutput
// that WinPlayVideo.qml then loads (outputMode "scene").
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
    Q_PROPERTY(
        QObject *heldFrameOutput READ heldFrameOutput WRITE setHeldFrameOutput NOTIFY heldFrameOutputChanged)
    Q_PROPERTY(bool holdingFrame READ holdingFrame NOTIFY holdingFrameChanged)
public:
    // NotReady: the video could not be opened; Stopped: playback had started and broke off or
    // stalled. Both wait for a restart. Failed: there is no playback backend (no restart).
    enum class Phase { Idle, Preparing, Playing, NotReady, Failed, Stopped, Released };
    Q_ENUM(Phase)

    explicit WinPlayVideoState(QQuickItem *parent = nullptr);
    // Releases the player.
    ~WinPlayVideoState() override;

    AppContext *app() const { return m_app; }
    void setApp(AppContext *app);
    // The picture element (a QML VideoOutput) for the scene output; unused by the native window.
    QObject *videoOutput() const { return m_videoOutput; }
    void setVideoOutput(QObject *output);
    // A second picture element over the first (scene output): it holds the last frame of the old
    // source on screen while holdingFrame(), when a new copy takes over at the loop boundary.
    QObject *heldFrameOutput() const { return m_heldFrameOutput; }
    void setHeldFrameOutput(QObject *output);
    bool holdingFrame() const;

    // The copy of advVolume taken in the creation step; 0 before it and never updated after.
    double volume() const { return m_volume; }
    // The player, made in the creation step; null before it and after the release.
    AdvertPlayer *controller() const { return m_controller; }
    // The copy of the video on disk, made in the creation step; null before it, after the release,
    // and where there is no cache folder or no playback backend.
    MediaCache *cache() const { return m_cache; }
    // Qt Multimedia's player and its audio output when the video is drawn in the scene, else null.
    QMediaPlayer *mediaPlayer() const;
    QAudioOutput *audioOutput() const;
    Phase phase() const { return m_phase; }
    // True while the player's picture surface exists (from its first frame on): the area is black
    // around the picture.
    bool surfaceReady() const { return m_surfaceReady; }
    // "window" or "scene" once the player is made; empty before.
    QString outputMode() const { return m_outputMode; }
    // serverBaseUrl followed by "/API/add.mp4".
    QUrl videoUrl() const;
    // Times the player has been started again after a failure.
    int restarts() const { return m_restarts; }

    VideoRecoveryTimes recoveryTimes() const { return m_recoveryTimes; }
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
    void heldFrameOutputChanged();
    void holdingFrameChanged();
    // The player has been started again, from source.
    void restarted(const QUrl &source);

protected:
    void componentComplete() override;

private:
    // How a player failed; a restart after each kind is spaced by VideoRecoveryTimes::retry.
    enum class Failure { NotOpened, Broke, Stalled };

    void createOnce();
    AdvertPlayer *makePlayer();
    void makeCache();
    void startPreparation(const QUrl &source);
    // Prepares the player and continues when the preparation has settled. Throws when there is
    // no playback backend at all; the starter reports that as an unhandled error.
    static QCoro::Task<> prepare(QPointer<WinPlayVideoState> self, QPointer<VideoPreparation> preparation,
                                 QUrl source);
    void continueWith(VideoPreparation::Outcome outcome,
                      const QString &whyNotReady = QStringLiteral("it could not be opened"));
    void openTookTooLong();
    void updateSurfaceReady();
    void setPhase(Phase phase);

    // Following the cache.
    void onOfferChanged();
    void onServerAnswered();
    void followCopy();
    void onSourceSwitched(const QUrl &source);
    void tellCacheInUse(const QUrl &source);

    // Recovery.
    void onPlaybackBroke(const QString &reason);
    void watchFrames();
    void failed(Failure kind, const QString &why);
    void restartIfDue();
    void restartFrom(const QUrl &source);

    QPointer<AppContext> m_app;
    QPointer<QObject> m_videoOutput;
    QPointer<QObject> m_heldFrameOutput;
    double m_volume = 0.0;
    AdvertPlayer *m_controller = nullptr;
    VideoPreparation *m_preparation = nullptr;
    MediaCache *m_cache = nullptr;
    QString m_outputMode;
    Phase m_phase = Phase::Idle;
    bool m_created = false;
    bool m_surfaceReady = false;
    bool m_loadFailureLogged = false;

    VideoRecoveryTimes m_recoveryTimes;
    QTimer m_frameWatch;      // while playing: is the picture still moving?
    QTimer m_openWatch;       // while preparing: has the player opened the video by now?
    QElapsedTimer m_stillFor; // since the frame count last changed
    quint64 m_framesSeen = 0;
    QTimer m_retryTimer;                                  // a restart that waits for the retry time
    QElapsedTimer m_clock;                                // the panel's own time line for the restart times
    std::array<std::optional<qint64>, 3> m_lastRestartMs; // by Failure
    std::optional<Failure> m_pendingFailure;              // a restart is owed after this failure
    QString m_pendingWhy;
    bool m_serverAnswered = false; // a check had an answer since the restart fell due
    int m_restarts = 0;
};
