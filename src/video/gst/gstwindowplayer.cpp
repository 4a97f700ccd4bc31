#include "video/gst/gstwindowplayer.h"

#include "platform/memorytrim.h"
#include "video/gst/advertpipeline.h"
#include "video/gst/videosurface.h"

#include <QLoggingCategory>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>

// Notes of the native video window (first frame, each loop and its frame gap, each hand-over); off
// unless enabled, e.g. QT_LOGGING_RULES="queue-display.video.window.debug=true". Its warnings (the
// first GStreamer warning of a player) are on.
Q_LOGGING_CATEGORY(lcVideoWindow, "queue-display.video.window", QtInfoMsg)

namespace {
void addTiming(FrameTiming &sum, const FrameTiming &part)
{
    sum.frames += part.frames;
    sum.loops += part.loops;
    sum.largestLoopGapMs = std::max(sum.largestLoopGapMs, part.largestLoopGapMs);
}
} // namespace

GstWindowPlayer::GstWindowPlayer(QQuickItem *area, QObject *parent) : AdvertPlayer(parent)
{
    if (!gstvideo::canStart())
        return;
    m_probe = gstvideo::systemProbe();
    // A pipeline can be made here: the player is available, and the first lane takes it.
    auto first = std::make_unique<AdvertPipeline>(m_probe);
    if (!first->isValid())
        return;
    m_available = true;
    m_sinkName = first->sinkName();
    m_surface = new VideoSurface(area, this);
    connect(m_surface, &VideoSurface::sceneWindowChanged, this, &GstWindowPlayer::onSceneWindowChanged);
    connect(m_surface, &VideoSurface::pixelSizeChanged, this, [this](QSize size) {
        for (Lane *lane : {&m_front, &m_next})
            if (*lane)
                lane->pipeline->setPixelSize(size);
        for (Lane *lane : {&m_front, &m_next})
            if (*lane)
                openPending(lane->pipeline.get());
        if (m_sinkName == QLatin1String("ximagesink"))
            emit scaledFrameSizeChanged();
    });
    connect(m_surface, &VideoSurface::moved, this, [this] {
        for (Lane *lane : {&m_front, &m_next})
            if (*lane)
                lane->pipeline->expose();
    });
    qCDebug(lcVideoWindow).noquote() << "video: pipeline made, sink" << m_sinkName;
}

GstWindowPlayer::~GstWindowPlayer()
{
    release();
}

// ---- lanes: a pipeline and its window

bool GstWindowPlayer::makeLane(Lane &lane, const QUrl &source)
{
    VideoSurfaceWindow *window = m_surface ? m_surface->makeWindow() : nullptr;
    if (!window)
        return false;
    auto pipeline = std::make_unique<AdvertPipeline>(m_probe);
    if (!pipeline->isValid()) {
        m_surface->dropWindow(window);
        return false;
    }
    AdvertPipeline *p = pipeline.get();
    p->setWindow(quintptr(window->winId()));
    p->setPixelSize(m_surface->pixelSize());
    p->setVolume(m_volume);
    // The X window is going: the sink must stop drawing into it first.
    connect(window, &VideoSurfaceWindow::aboutToBeDestroyed, p, &AdvertPipeline::halt);
    connect(window, &VideoSurfaceWindow::exposed, this, [this, window] { onWindowExposed(window); });
    connect(p, &AdvertPipeline::opened, this, [this, p] { onOpened(p); });
    connect(p, &AdvertPipeline::openFailed, this, [this, p](const QString &why) { onOpenFailed(p, why); });
    connect(p, &AdvertPipeline::broke, this, [this, p](const QString &why) { onBroke(p, why); });
    connect(p, &AdvertPipeline::frameShown, this, [this, p] { onFrameShown(p); });
    connect(p, &AdvertPipeline::passEnded, this, [this, p] { onPassEnded(p); });
    // The window covers the picture only; the bands beside it are the scene's.
    connect(p, &AdvertPipeline::pictureSizeChanged, this, [this, window](QSize shown) {
        if (m_surface)
            m_surface->setPictureSize(window, shown);
    });
    connect(p, &AdvertPipeline::looped, this, [this, p](double gapMs) {
        qCDebug(lcVideoWindow,
                "video: loop %llu, frame gap at the loop point %.1f ms (largest %.1f ms), frames %llu",
                static_cast<unsigned long long>(frameTiming().loops), gapMs, frameTiming().largestLoopGapMs,
                static_cast<unsigned long long>(frameTiming().frames));
        if (isFront(p) || isNext(p))
            emit looped();
    });
    connect(p, &AdvertPipeline::bufferingChanged, this, [this, p](bool waiting) {
        if (!isFront(p) || m_handingOver)
            return;
        if (waiting && state() == State::Playing)
            setState(State::Buffering);
        else if (!waiting && state() == State::Buffering)
            setState(State::Playing);
    });
    connect(p, &AdvertPipeline::warning, this, [this](const QString &text) {
        if (m_warned)
            return;
        m_warned = true;
        qCWarning(lcVideoWindow).noquote()
            << "video: GStreamer warning:" << text << "(further ones are not logged)";
    });
    lane.pipeline = std::move(pipeline);
    lane.window = window;
    lane.source = source;
    // The picture is scaled to the area's size in the pipeline: a size that comes while the pipeline
    // negotiates its formats can fail it ("not negotiated"). Before the area has its first size (a
    // start while the window is being laid out), the lane opens once it has, or after a second.
    if (m_surface->pixelSize().isEmpty()) {
        lane.openPending = true;
        QTimer::singleShot(1000, p, [this, p] { openPending(p); });
        return true;
    }
    p->open(source.toString(QUrl::FullyEncoded));
    return true;
}

void GstWindowPlayer::openPending(AdvertPipeline *pipeline)
{
    for (Lane *lane : {&m_front, &m_next}) {
        if (lane->pipeline.get() != pipeline || !lane->openPending)
            continue;
        lane->openPending = false;
        pipeline->open(lane->source.toString(QUrl::FullyEncoded));
    }
}

void GstWindowPlayer::dropLane(Lane &lane, bool later)
{
    if (!lane)
        return;
    // Halted first: no streaming thread draws into the window when it goes.
    lane.pipeline->halt();
    const FrameTiming part = lane.pipeline->timing();
    addTiming(m_before, part);
    if (part.loops)
        m_before.lastLoopGapMs = part.lastLoopGapMs;
    disconnect(lane.pipeline.get(), nullptr, this, nullptr);
    // Let go at once, or later where this runs inside a signal of that very pipeline. Halted, it
    // draws no more either way.
    if (later)
        lane.pipeline.release()->deleteLater();
    else
        lane.pipeline.reset();
    if (lane.window) {
        disconnect(lane.window, nullptr, this, nullptr);
        m_surface->dropWindow(lane.window);
    }
    lane.window = nullptr;
    lane.source.clear();
    lane.openPending = false;
    // A pipeline's frames are megabytes: what it freed goes back to the system once it is gone.
    QTimer::singleShot(100, [] { returnFreedMemory(); });
}

bool GstWindowPlayer::isFront(const QObject *pipeline) const
{
    return m_front && m_front.pipeline.get() == pipeline;
}

bool GstWindowPlayer::isNext(const QObject *pipeline) const
{
    return m_next && m_next.pipeline.get() == pipeline;
}

// ---- opening

void GstWindowPlayer::prepare(const QUrl &source)
{
    if (state() == State::Released)
        return;
    // Opened before: whatever plays or failed goes; the source is opened afresh.
    m_handingOver = false;
    dropLane(m_next);
    dropLane(m_front);
    setSource(source);
    if (!m_available) {
        // Reported after this returns, as every outcome of the preparation is.
        setState(State::Opening);
        QTimer::singleShot(0, this, [this] {
            if (state() == State::Opening)
                setState(State::NotOpened, QStringLiteral("GStreamer cannot play here"));
        });
        return;
    }
    if (m_surface->sceneWindow())
        startOpening();
    else
        setState(State::Waiting);
}

void GstWindowPlayer::startOpening()
{
    if (!makeLane(m_front, source())) {
        setState(State::Opening);
        QTimer::singleShot(0, this, [this] {
            if (state() == State::Opening && !m_front)
                setState(State::NotOpened, QStringLiteral("no window for the video"));
        });
        return;
    }
    setState(State::Opening);
}

void GstWindowPlayer::onSceneWindowChanged()
{
    // Every window made for the old scene window goes after this: the pipelines let go first.
    const State was = state();
    const bool had = m_front || m_next;
    m_handingOver = false;
    dropLane(m_next);
    dropLane(m_front);
    const bool hasWindow = m_surface->sceneWindow() != nullptr;
    if (was == State::Waiting || was == State::Opening) {
        if (hasWindow)
            QTimer::singleShot(0, this, [this] {
                if ((state() == State::Waiting || state() == State::Opening) && !m_front)
                    startOpening();
            });
        else
            setState(State::Waiting);
    } else if (had) {
        // Nothing to draw into: stopped (a panel that still wants the video sees it stand still).
        setState(State::Idle);
    }
}

void GstWindowPlayer::onOpened(AdvertPipeline *pipeline)
{
    if (isFront(pipeline) && state() == State::Opening) {
        qCDebug(lcVideoWindow) << "video: opened";
        setState(State::Opened);
    } else if (isNext(pipeline) && m_front && !m_handingOver) {
        // The next source waits on its first frame: the pass on screen is the last of this one.
        qCDebug(lcVideoWindow).noquote() << "video: next source open" << m_next.source.toDisplayString();
        m_front.pipeline->endAfterThisPass();
    }
}

void GstWindowPlayer::onOpenFailed(AdvertPipeline *pipeline, const QString &why)
{
    if (isFront(pipeline) && state() == State::Opening) {
        dropLane(m_front, true);
        setState(State::NotOpened, why);
    } else if (isNext(pipeline)) {
        // The next source cannot be played.
        breakOff(why);
    }
}

void GstWindowPlayer::onBroke(AdvertPipeline *pipeline, const QString &why)
{
    if ((isFront(pipeline) && isPlaying()) || isNext(pipeline))
        breakOff(why);
}

void GstWindowPlayer::breakOff(const QString &why)
{
    // From a signal of one of the pipelines: they go later.
    m_handingOver = false;
    dropLane(m_next, true);
    dropLane(m_front, true);
    setState(State::Broken, why);
}

// ---- playing

void GstWindowPlayer::setVolume(double volume)
{
    m_volume = clampedVolume(volume);
    for (Lane *lane : {&m_front, &m_next})
        if (*lane)
            lane->pipeline->setVolume(m_volume);
}

double GstWindowPlayer::pipelineVolume() const
{
    return m_front ? m_front.pipeline->volume() : -1.0;
}

void GstWindowPlayer::play()
{
    if (state() != State::Opened || !m_front)
        return;
    setState(State::Starting);
    m_front.pipeline->play();
}

void GstWindowPlayer::setLooping(bool on)
{
    m_looping = on;
    if (!m_front || m_next)
        return;
    if (on)
        m_front.pipeline->keepLooping();
    else
        m_front.pipeline->endAfterThisPass();
}

void GstWindowPlayer::switchSource(const QUrl &next)
{
    if (!m_front || !isPlaying() || m_handingOver)
        return;
    if (next == source()) {
        // Back to the source playing: no switch, unless the pass on screen is already ending.
        if (m_next && !m_front.pipeline->isEnding()) {
            dropLane(m_next);
            if (m_looping)
                m_front.pipeline->keepLooping();
        }
        return;
    }
    if (m_next && m_next.source == next)
        return;
    dropLane(m_next);
    if (m_looping)
        m_front.pipeline->keepLooping();
    if (!makeLane(m_next, next))
        breakOff(QStringLiteral("no window for the next video"));
}

void GstWindowPlayer::onPassEnded(AdvertPipeline *pipeline)
{
    if (!isFront(pipeline))
        return;
    if (!m_next) {
        // Not looping: the last frame stays up.
        return;
    }
    // The last frame of this pass is up: the next source plays, its window shown at its first frame.
    qCDebug(lcVideoWindow) << "video: the pass before the new source has ended";
    m_handingOver = true;
    m_next.pipeline->continueFrom(m_front.pipeline->lastFrameNs());
    m_next.pipeline->play();
}

void GstWindowPlayer::onFrameShown(AdvertPipeline *pipeline)
{
    if (isFront(pipeline) && state() == State::Starting) {
        qCDebug(lcVideoWindow) << "video: first frame";
        m_surface->setShowing(m_front.window, true);
        setState(State::Playing);
    } else if (isNext(pipeline) && m_handingOver) {
        // Shown above the window of the pass that ended, which goes once this one is up.
        m_surface->setShowing(m_next.window, true);
        if (m_next.window && m_next.window->isExposed())
            finishHandOver();
    }
}

void GstWindowPlayer::onWindowExposed(VideoSurfaceWindow *window)
{
    if (m_front && window == m_front.window)
        m_front.pipeline->expose();
    else if (m_next && window == m_next.window) {
        m_next.pipeline->expose();
        if (m_handingOver)
            finishHandOver();
    }
}

void GstWindowPlayer::finishHandOver()
{
    if (!m_handingOver || !m_next)
        return;
    m_handingOver = false;
    dropLane(m_front);
    m_front = std::move(m_next);
    m_next = Lane{};
    setSource(m_front.source);
    if (m_looping)
        m_front.pipeline->keepLooping();
    qCDebug(lcVideoWindow, "video: new source, frame gap %.1f ms", frameTiming().lastLoopGapMs);
    if (state() == State::Buffering)
        setState(State::Playing);
    emit sourceSwitched(source());
}

FrameTiming GstWindowPlayer::frameTiming() const
{
    FrameTiming t = m_before;
    for (const Lane *lane : {&m_front, &m_next}) {
        if (!*lane)
            continue;
        const FrameTiming part = lane->pipeline->timing();
        addTiming(t, part);
        if (part.loops)
            t.lastLoopGapMs = part.lastLoopGapMs;
    }
    return t;
}

qint64 GstWindowPlayer::positionMs() const
{
    return m_front && !m_handingOver ? m_front.pipeline->positionMs() : -1;
}

// ---- stopping

void GstWindowPlayer::stop()
{
    if (state() == State::Released)
        return;
    m_handingOver = false;
    dropLane(m_next);
    dropLane(m_front);
    setState(State::Idle);
}

void GstWindowPlayer::release()
{
    if (state() == State::Released)
        return;
    m_handingOver = false;
    if (m_surface) {
        disconnect(m_surface, nullptr, this, nullptr);
        dropLane(m_next);
        dropLane(m_front);
        delete m_surface;
        m_surface = nullptr;
    }
    setState(State::Released);
}

QWindow *GstWindowPlayer::videoWindow() const
{
    return m_front.window.data();
}

QRect GstWindowPlayer::videoWindowGeometry() const
{
    return m_surface ? m_surface->geometry() : QRect();
}

QRect GstWindowPlayer::pictureGeometry() const
{
    return m_surface && m_front.window ? m_surface->windowGeometry(m_front.window) : QRect();
}

QSize GstWindowPlayer::scaledSize() const
{
    return m_front && m_sinkName == QLatin1String("ximagesink") ? m_front.pipeline->scaledSize() : QSize();
}

QSize GstWindowPlayer::scaledFrameSize() const
{
    // The pipeline scales to the area's size in device pixels, before any lane exists too.
    return scalesFrames() && m_surface ? m_surface->pixelSize() : QSize();
}

bool GstWindowPlayer::scalesFrames() const
{
    return m_available && m_sinkName == QLatin1String("ximagesink");
}

GstElement *GstWindowPlayer::pipeline() const
{
    return m_front ? m_front.pipeline->element() : nullptr;
}
