#include "screen/win_video_play.h"

#include "controller/controller.h"
#include "net/endpoint.h"
#include "platform/trace.h"
#include "shell/modelslot.h"
#include "video/cache/mediacache.h"
#include "video/mediabackend.h"
#include "video/playerfactory.h"

#include <QMetaEnum>
#include <QQuickWindow>
#include <QScreen>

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
    if (AdvertPlayer *player = controller())
        player->setSceneOutput(output);
    emit videoOutputChanged();
}

QUrl WinPlayVideoState::videoUrl() const
{
    if (m_session)
        return m_session->videoUrl();
    if (!m_app)
        return {};
    try {
        return wire::endpoint(m_app->options().video.serverBaseUrl, wire::videoPath);
    } catch (const wire::Failure &) {
        return {};
    }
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

    AdvertSession::Wiring wiring;
    // A base that is not an http address names no video: the same console line as the loads'.
    try {
        wiring.video = wire::endpoint(m_app->options().video.serverBaseUrl, wire::videoPath);
    } catch (const wire::Failure &failure) {
        trace::line(u"", failure.what());
    }
    wiring.cacheFolder = MediaCache::defaultFolder();
    wiring.cacheOptions = m_app->options().video.cache;
    wiring.http = m_app->http();
    wiring.sleep = m_app->sleep();
    wiring.volume = m_volume;
    wiring.refreshRate = [this] {
        QQuickWindow *w = window();
        QScreen *screen = w ? w->screen() : nullptr;
        return screen ? screen->refreshRate() : 0.0;
    };
    // The backend was selected when the panel was made (see the constructor). The player; the
    // session plays the kept copy when there is one, else the video's address.
    AdvertPlayer *player = makeAdvertPlayer(m_app->options().video.output, this, this);
    m_session = new AdvertSession(player, std::move(wiring), this);
    connect(m_session, &AdvertSession::phaseChanged, this, &WinPlayVideoState::phaseChanged);
    connect(m_session, &AdvertSession::surfaceReadyChanged, this, &WinPlayVideoState::surfaceReadyChanged);
    connect(m_session, &AdvertSession::stillChanged, this, &WinPlayVideoState::stillChanged);
    connect(m_session, &AdvertSession::statusChanged, this, &WinPlayVideoState::reportStatus);
    connect(m_session, &AdvertSession::redrawWanted, this, [this] {
        update();
        if (QQuickWindow *w = window())
            w->update();
    });
    m_outputMode = player->outputName();
    emit outputModeChanged();
    if (m_videoOutput)
        player->setSceneOutput(m_videoOutput.data());
    m_session->start();
}

void WinPlayVideoState::release()
{
    if (!m_session)
        return;
    AdvertSession *session = m_session;
    m_session = nullptr;
    disconnect(session, nullptr, this, nullptr);
    session->release();
    delete session;
    m_phase = Phase::Released; // no signal: this may run inside the destructor
}

void WinPlayVideoState::reportStatus()
{
    VideoStatus *status = m_app ? m_app->videoStatus() : nullptr;
    if (!status || !m_session)
        return;
    MediaCache *cache = m_session->cache();
    VideoStatus::Facts facts{
        m_outputMode, QString::fromLatin1(QMetaEnum::fromType<Phase>().valueToKey(int(phase()))).toLower(),
        controller() ? controller()->source() : QUrl(), restarts(), cache ? cache->copyPath() : QString()};
    if (!facts.copyPath.isEmpty()) {
        const Validators validators = cache->copyValidators();
        facts.copyEtag = validators.etag;
        facts.copyLastModified = validators.lastModified;
    }
    status->report(facts);
}
