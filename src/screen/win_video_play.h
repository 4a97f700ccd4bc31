#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "shell/appcontext.h"
#include "video/advertplayer.h"
#include "video/advertsession.h"

// The advertisement video panel element, placed inside WinPlayVideo.qml over the whole video area.
// Its creation step runs once, when the panel is first laid out (its component is complete and it
// has the application context): it copies the model's advVolume (`volume`), makes the player the
// configuration asks for over this area (`controller`) and hands it to the advertisement's session
// (AdvertSession: the kept copy, the recovery policy, the still), with the video's address, the
// display's HTTP client and its sleep. From then on a redraw never touches the player; the element
// shows what the session tells and reports it to the display's video status.
//
// A player drawing in the scene gets the VideoOutputs that WinPlayVideo.qml loads for it
// (outputMode "scene").
class WinPlayVideoState : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppContext *app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(QObject *videoOutput READ videoOutput WRITE setVideoOutput NOTIFY videoOutputChanged)
    Q_PROPERTY(double volume READ volume NOTIFY volumeChanged)
    Q_PROPERTY(AdvertSession::Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(bool surfaceReady READ surfaceReady NOTIFY surfaceReadyChanged)
    Q_PROPERTY(QString outputMode READ outputMode NOTIFY outputModeChanged)
    Q_PROPERTY(AdvertPlayer *player READ controller NOTIFY outputModeChanged)
    Q_PROPERTY(QUrl still READ still NOTIFY stillChanged)
    Q_PROPERTY(QUrl stillSource READ stillSource NOTIFY stillChanged)
public:
    using Phase = AdvertSession::Phase;

    explicit WinPlayVideoState(QQuickItem *parent = nullptr);
    // Releases the session and its player.
    ~WinPlayVideoState() override;

    AppContext *app() const { return m_app; }
    void setApp(AppContext *app);
    // The scene's picture element (SceneVideoOutput.qml) for the scene output; unused otherwise.
    QObject *videoOutput() const { return m_videoOutput; }
    void setVideoOutput(QObject *output);

    // The copy of advVolume taken in the creation step; 0 before it and never updated after.
    double volume() const { return m_volume; }
    // The session, made in the creation step; null before it and after the release.
    AdvertSession *session() const { return m_session; }
    // The player, made in the creation step; null before it and after the release.
    AdvertPlayer *controller() const { return m_session ? m_session->player() : nullptr; }
    Phase phase() const { return m_session ? m_session->phase() : m_phase; }
    bool surfaceReady() const { return m_session && m_session->surfaceReady(); }
    QUrl still() const { return m_session ? m_session->still() : QUrl(); }
    QUrl stillSource() const { return m_session ? m_session->stillSource() : QUrl(); }
    // "window" or "scene" once the player is made; empty before.
    QString outputMode() const { return m_outputMode; }
    // serverBaseUrl followed by "/API/add.mp4"; empty when serverBaseUrl names no server address.
    QUrl videoUrl() const;
    int restarts() const { return m_session ? m_session->restarts() : 0; }

    // The session and its player stop and free what they hold. Runs when the panel is taken down.
    void release();

signals:
    void appChanged();
    void videoOutputChanged();
    void volumeChanged();
    void phaseChanged();
    void surfaceReadyChanged();
    void outputModeChanged();
    void stillChanged();

protected:
    void componentComplete() override;

private:
    void createOnce();
    // Tells the context's video status what the session plays now.
    void reportStatus();

    QPointer<AppContext> m_app;
    QPointer<QObject> m_videoOutput;
    double m_volume = 0.0;
    AdvertSession *m_session = nullptr;
    QString m_outputMode;
    Phase m_phase = Phase::Idle; // before the session and after it
    bool m_created = false;
};
