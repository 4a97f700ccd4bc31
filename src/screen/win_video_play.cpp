#include "screen/win_video_play.h"

#include "controller/controller.h"
#include "platform/diaglog.h"
#include "platform/mediabackend.h"
#include "platform/taskstarter.h"
#include "platform/trace.h"
#include "shell/modelslot.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QQuickWindow>
#include <QVideoFrame>
#include <QVideoSink>
#include <algorithm>
#include <cmath>
#include <qcorosignal.h>
#include <stdexcept>

namespace {

// The player takes volumes from 0 (silent) to 1 (full); anything outside is clamped to that range.
float playerVolume(double volume)
{
    if (std::isnan(volume))
        return 0.0f;
    return static_cast<float>(std::clamp(volume, 0.0, 1.0));
}

} // namespace

VideoPreparation::VideoPreparation(QMediaPlayer *player, QObject *parent) : QObject(parent), m_player(player)
{
    connect(player, &QMediaPlayer::mediaStatusChanged, this, &VideoPreparation::check);
    connect(player, &QMediaPlayer::durationChanged, this, &VideoPreparation::check);
    // A missing or unreachable video shows as an error; the status that follows it varies by backend.
    connect(player, &QMediaPlayer::errorOccurred, this, [this] { settle(Outcome::NotReady); });
}

void VideoPreparation::release()
{
    settle(Outcome::Released);
}

void VideoPreparation::check()
{
    if (!m_player)
        return;
    const QMediaPlayer::MediaStatus status = m_player->mediaStatus();
    if ((status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) &&
        m_player->duration() > 0)
        settle(Outcome::Ready);
    else if (status == QMediaPlayer::InvalidMedia)
        settle(Outcome::NotReady);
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
    // The backend choice, taken as early as the panel is made: the picture element made
    // beside this state (a VideoOutput) fixes the process's media backend when it is constructed,
    // before the creation step runs. On Windows the system's backend; elsewhere nothing changes.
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
    if (m_controller) {
        m_controller->setVideoOutput(output);
        attachSink();
    }
    emit videoOutputChanged();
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
    // The player, with an audio output that carries the volume.
    m_controller = new QMediaPlayer(this);
    m_audioOutput = new QAudioOutput(m_controller);
    m_controller->setAudioOutput(m_audioOutput);
    if (m_videoOutput) {
        m_controller->setVideoOutput(m_videoOutput.data());
        attachSink();
    }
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
    QMediaPlayer *player = self->m_controller;
    if (!player->isAvailable()) {
        self->setPhase(Phase::Failed);
        throw std::runtime_error("the video cannot be prepared: no media playback backend is available");
    }
    player->setSource(self->videoUrl());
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
        m_audioOutput->setVolume(playerVolume(m_volume));
        m_controller->play();
        update();
        if (QQuickWindow *w = window())
            w->update();
        m_controller->setLoops(QMediaPlayer::Infinite);
        setPhase(Phase::Playing);
    } else if (outcome == VideoPreparation::Outcome::NotReady) {
        qCWarning(lcDisplay, "%s", loadFailedEntry);
        setPhase(Phase::NotReady);
    }
}

void WinPlayVideoState::attachSink()
{
    disconnect(m_frameConnection);
    if (m_surfaceReady || !m_controller)
        return;
    QVideoSink *sink = m_controller->videoSink();
    if (!sink)
        return;
    m_frameConnection = connect(sink, &QVideoSink::videoFrameChanged, this, &WinPlayVideoState::onFrame);
}

void WinPlayVideoState::onFrame(const QVideoFrame &frame)
{
    if (m_surfaceReady || !frame.isValid())
        return;
    disconnect(m_frameConnection);
    m_surfaceReady = true;
    emit surfaceReadyChanged();
}

void WinPlayVideoState::release()
{
    if (m_preparation)
        m_preparation->release();
    if (!m_controller)
        return;
    disconnect(m_frameConnection);
    QMediaPlayer *player = m_controller;
    m_controller = nullptr;
    m_audioOutput = nullptr;
    player->stop();
    player->setVideoOutput(nullptr);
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
