#include "screen/win_video_play.h"

#include "controller/controller.h"
#include "platform/diaglog.h"
#include "platform/mediabackend.h"
#include "platform/taskstarter.h"
#include "platform/trace.h"
#include "screen/advertplayer.h"
#include "screen/scene_advert_player.h"
#include "screen/video_output_choice.h"
#include "shell/modelslot.h"

#ifdef QD_WITH_GST_VIDEO
#include "screen/gst_window_player.h"
#endif

#include <QGuiApplication>
#include <QQuickWindow>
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
            qCInfo(lcDisplay).noquote() << "video output: window (" + player->sinkName() + ")";
            return player;
        }
        delete player;
        qCWarning(lcDisplay) << "video output: the native window could not start; drawing in the scene";
    }
#endif
    if (configured == QLatin1String("window")) {
        QString why;
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            why = QStringLiteral("the platform is %1, not X11").arg(QGuiApplication::platformName());
        else if (!nativeVideoWindowAvailable(&why) && why.isEmpty())
            why = QStringLiteral("it did not start");
        if (!why.isEmpty())
            qCWarning(lcDisplay).noquote()
                << "video output: no native window here (" + why + "); drawing in the scene";
    }
    qCInfo(lcDisplay) << "video output: scene";
    return new SceneAdvertPlayer(this);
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
    // The player for the video's address.
    m_controller = makePlayer();
    connect(m_controller, &AdvertPlayer::surfaceReadyChanged, this, &WinPlayVideoState::updateSurfaceReady);
    connect(m_controller, &AdvertPlayer::playbackBroke, this, [this](const QString &reason) {
        // Once: the player stays stopped after it (no retry); the rest of the screen goes on.
        if (m_phase != Phase::Playing)
            return;
        qCWarning(lcDisplay).noquote() << "video playback stopped:" << reason;
        setPhase(Phase::Stopped);
    });
    m_outputMode = m_controller->outputName();
    emit outputModeChanged();
    if (auto *scene = qobject_cast<SceneAdvertPlayer *>(m_controller); scene && m_videoOutput)
        scene->setVideoOutput(m_videoOutput.data());
    // Preparation starts now; the continuation runs when it has settled.
    m_preparation = new VideoPreparation(m_controller, this);
    setPhase(Phase::Preparing);
    startTask(prepare(this, m_preparation));
}

QCoro::Task<> WinPlayVideoState::prepare(QPointer<WinPlayVideoState> self,
                                         QPointer<VideoPreparation> preparation)
{
    if (!self || !preparation || !self->m_controller)
        co_return;
    AdvertPlayer *player = self->m_controller;
    if (!player->isAvailable()) {
        self->setPhase(Phase::Failed);
        throw std::runtime_error("the video cannot be prepared: no media playback backend is available");
    }
    player->prepare(self->videoUrl());
    if (!preparation->isSettled())
        co_await qCoro(preparation.data(), &VideoPreparation::settled);
    // The panel may have been taken down meanwhile: then the preparation settled as Released.
    if (!preparation || preparation->outcome() == VideoPreparation::Outcome::Released || !self)
        co_return;
    self->continueWith(preparation->outcome());
}

void WinPlayVideoState::continueWith(VideoPreparation::Outcome outcome)
{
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
    } else if (outcome == VideoPreparation::Outcome::NotReady) {
        qCWarning(lcDisplay, "%s", loadFailedEntry);
        setPhase(Phase::NotReady);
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

void WinPlayVideoState::release()
{
    if (m_preparation)
        m_preparation->release();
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
