#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "shell/appcontext.h"

class AdvertPlayer;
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

// The advertisement video panel's state, placed inside WinPlayVideo.qml over the whole video area.
// It owns the player (`controller`) and its copy of the model's advVolume (`volume`). The creation
// step runs once, when the panel is first laid out (its component is complete and it has the
// application context); from then on the panel only draws, and a redraw never touches the player.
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
public:
    // Stopped: playback had started and broke off (a stream error); the area shows the background.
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

    // The copy of advVolume taken in the creation step; 0 before it and never updated after.
    double volume() const { return m_volume; }
    // The player, made in the creation step; null before it and after the release.
    AdvertPlayer *controller() const { return m_controller; }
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

protected:
    void componentComplete() override;

private:
    void createOnce();
    AdvertPlayer *makePlayer();
    // Prepares the player and continues when the preparation has settled. Throws when there is
    // no playback backend at all; the starter reports that as an unhandled error.
    static QCoro::Task<> prepare(QPointer<WinPlayVideoState> self, QPointer<VideoPreparation> preparation);
    void continueWith(VideoPreparation::Outcome outcome);
    void updateSurfaceReady();
    void setPhase(Phase phase);

    QPointer<AppContext> m_app;
    QPointer<QObject> m_videoOutput;
    double m_volume = 0.0;
    AdvertPlayer *m_controller = nullptr;
    VideoPreparation *m_preparation = nullptr;
    QString m_outputMode;
    Phase m_phase = Phase::Idle;
    bool m_created = false;
    bool m_surfaceReady = false;
};
