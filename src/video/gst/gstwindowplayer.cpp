#include "video/gst/gstwindowplayer.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPlatformSurfaceEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>

// GIO names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")
#include <gst/gst.h>
#include <gst/video/videooverlay.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

// Frame-level notes of the native video window (first frame, each loop and its gap); off unless
// enabled, e.g. QT_LOGGING_RULES="queue-display.video.debug=true".
Q_LOGGING_CATEGORY(lcVideoWindow, "queue-display.video.window", QtInfoMsg)

namespace {

// playbin's flags: video, audio, software volume. No subtitles, no deinterlacing or colour
// balance elements (the advertisement is progressive and shown as it is).
constexpr guint playbinFlags = 0x1 | 0x2 | 0x10;

qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void storeMax(std::atomic<qint64> &target, qint64 value)
{
    qint64 current = target.load();
    while (value > current && !target.compare_exchange_weak(current, value)) {
    }
}

struct MessageRef
{
    explicit MessageRef(GstMessage *m) : message(m) {}
    ~MessageRef() { gst_message_unref(message); }
    MessageRef(const MessageRef &) = delete;
    MessageRef &operator=(const MessageRef &) = delete;
    GstMessage *message;
};

GstElement *makeElement(const char *factory, const char *name = nullptr)
{
    return gst_element_factory_make(factory, name);
}

// What the system offers, found out once: the audio sink that works here (empty: none), and
// whether the X server has an Xv port.
struct SystemProbe
{
    std::string audioSink;
    bool xvPort = false;
};

SystemProbe probeSystem()
{
    SystemProbe probe;
    // The sound servers and devices of a Linux desktop, in order; a sink that opens has a device.
    for (const char *factory : {"pulsesink", "alsasink"}) {
        GstElement *sink = makeElement(factory);
        if (!sink)
            continue;
        gst_object_ref_sink(sink);
        const bool opens = gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
        gst_element_set_state(sink, GST_STATE_NULL);
        gst_object_unref(sink);
        if (opens) {
            probe.audioSink = factory;
            break;
        }
    }
    if (GstElement *xv = makeElement("xvimagesink")) {
        gst_object_ref_sink(xv);
        probe.xvPort = gst_element_set_state(xv, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
        gst_element_set_state(xv, GST_STATE_NULL);
        gst_object_unref(xv);
    }
    return probe;
}

// Start-up work that does not need the window: the system probe and loading the plugins a network
// MP4 goes through (the libav one alone takes tens of milliseconds). Run on a thread of its own
// while the scene loads; the first player waits for it to end.
class WarmUp
{
public:
    static WarmUp &instance()
    {
        static WarmUp warmUp;
        return warmUp;
    }
    void start()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_started)
            return;
        m_started = true;
        m_thread = std::thread([this] { run(); });
    }
    SystemProbe result()
    {
        start();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_doneChanged.wait(lock, [this] { return m_done; });
        return m_probe;
    }
    ~WarmUp()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        // The probe first: the player is built from it. The small plugins of the pipeline load next;
        // a pipeline that needs one sooner waits for it in GStreamer's registry. The decoders'
        // plugin (libav) is left to the pipeline: loading it holds the dynamic loader's lock for
        // tens of milliseconds, which the scene's own modules and the HTTP source would wait for.
        SystemProbe probe = probeSystem();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_probe = std::move(probe);
            m_done = true;
            m_doneChanged.notify_all();
        }
        for (const char *plugin : {"soup", "typefindfunctions", "isomp4", "videoconvertscale", "videofilter"})
            if (GstPlugin *loaded = gst_plugin_load_by_name(plugin))
                gst_object_unref(loaded);
        // The HTTP source loads its HTTP library when the first one is made, and its first request
        // loads GIO's proxy and TLS modules.
        if (GstElement *source = makeElement("souphttpsrc")) {
            gst_object_ref_sink(source);
            gst_object_unref(source);
        }
        g_proxy_resolver_get_default();
        g_tls_backend_get_default();
    }

    std::mutex m_mutex;
    std::condition_variable m_doneChanged;
    std::thread m_thread;
    SystemProbe m_probe;
    bool m_started = false;
    bool m_done = false;
};

// An audio sink that needs a device when there is one; else one that needs none and keeps the
// video at its own pace (the system clock), so a missing sound card never stalls the picture.
GstElement *makeAudioSink(const SystemProbe &probe)
{
    GstElement *sink = probe.audioSink.empty() ? nullptr : makeElement(probe.audioSink.c_str());
    if (!sink) {
        sink = makeElement("fakesink");
        if (sink)
            g_object_set(sink, "sync", TRUE, nullptr);
    }
    if (sink)
        gst_object_ref_sink(sink);
    return sink;
}

// xvimagesink when the X server offers an Xv port (it scales in hardware), else ximagesink.
GstElement *makeVideoSink(const SystemProbe &probe, QString *name)
{
    GstElement *sink = probe.xvPort ? makeElement("xvimagesink") : nullptr;
    *name = QStringLiteral("xvimagesink");
    if (!sink) {
        sink = makeElement("ximagesink");
        *name = QStringLiteral("ximagesink");
    }
    if (sink)
        gst_object_ref_sink(sink);
    return sink;
}

int decoderThreads()
{
    return qBound(1, QThread::idealThreadCount(), 4);
}

GstCaps *scaledCaps(QSize size)
{
    return gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, qMax(size.width(), 16), "height",
                               G_TYPE_INT, qMax(size.height(), 16), "pixel-aspect-ratio", GST_TYPE_FRACTION,
                               1, 1, nullptr);
}

} // namespace

// The C callbacks of the pipeline; they run on GStreamer's threads.
struct GstWindowPlayerCallbacks
{
    static GstBusSyncReply onBusSync(GstBus *, GstMessage *message, gpointer data)
    {
        auto *self = static_cast<GstWindowPlayer *>(data);
        if (gst_is_video_overlay_prepare_window_handle_message(message)) {
            // The sink asks where to draw: the child window, never a top-level window of its own.
            if (const quintptr handle = self->m_windowHandle.load())
                gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(message)), handle);
        } else {
            switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_ERROR:
            case GST_MESSAGE_EOS:
            case GST_MESSAGE_ASYNC_DONE:
                self->postMessage(message);
                break;
            default:
                break;
            }
        }
        // Nothing stays queued on the bus: what matters went to the owner's thread.
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    static GstPadProbeReturn onSinkPad(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        auto *self = static_cast<GstWindowPlayer *>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            self->frameArrived();
        } else if (GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info)) {
            // A new stream at the sink after the first: the next pass of the loop begins.
            if (GST_EVENT_TYPE(event) == GST_EVENT_STREAM_START && self->m_streamStarts.fetch_add(1) > 0)
                self->m_loopPending = true;
        }
        return GST_PAD_PROBE_OK;
    }

    static void onElementSetup(GstElement *, GstElement *element, gpointer data)
    {
        GstElementFactory *factory = gst_element_get_factory(element);
        if (!factory || !gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DECODER))
            return;
        // One stream needs few decoding threads; each frame thread adds a frame of delay (at the
        // start and at every loop) and a picture's worth of memory.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
            g_object_set(element, "max-threads", decoderThreads(), nullptr);
        // A decoder of sound: the pass has a sound track.
        const gchar *klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
        if (klass && std::strstr(klass, "Audio"))
            static_cast<GstWindowPlayer *>(data)->m_soundTrack = true;
    }

    static void onAboutToFinish(GstElement *, gpointer data)
    {
        static_cast<GstWindowPlayer *>(data)->aboutToFinish();
    }
};

VideoSurfaceWindow::VideoSurfaceWindow(QWindow *parent) : QWindow(parent)
{
    setFlag(Qt::WindowTransparentForInput, true);
}

void VideoSurfaceWindow::exposeEvent(QExposeEvent *)
{
    if (isExposed() && exposed)
        exposed();
}

bool VideoSurfaceWindow::event(QEvent *event)
{
    if (event->type() == QEvent::PlatformSurface &&
        static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed &&
        aboutToBeDestroyed)
        aboutToBeDestroyed();
    return QWindow::event(event);
}

bool GstWindowPlayer::canStart(QString *why)
{
    static const QString problem = [] {
        GError *error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            const QString text = QStringLiteral("GStreamer did not start: %1")
                                     .arg(QString::fromUtf8(error ? error->message : "unknown error"));
            g_clear_error(&error);
            return text;
        }
        const auto has = [](const char *factory) {
            GstElementFactory *f = gst_element_factory_find(factory);
            if (f)
                gst_object_unref(f);
            return f != nullptr;
        };
        for (const char *factory : {"playbin", "capsfilter", "fakesink"}) {
            if (!has(factory))
                return QStringLiteral("the GStreamer element %1 is missing").arg(QLatin1String(factory));
        }
        if (!has("videoconvertscale") && !(has("videoconvert") && has("videoscale")))
            return QStringLiteral(
                "the GStreamer elements videoconvertscale (or videoconvert and videoscale) are missing");
        GstElementFactory *x = gst_element_factory_find("ximagesink");
        GstElementFactory *xv = gst_element_factory_find("xvimagesink");
        const bool sink = x || xv;
        if (x)
            gst_object_unref(x);
        if (xv)
            gst_object_unref(xv);
        if (!sink)
            return QStringLiteral("no X11 video sink (ximagesink, xvimagesink: gstreamer1.0-x)");
        return QString();
    }();
    if (why)
        *why = problem;
    return problem.isEmpty();
}

void GstWindowPlayer::warmUp()
{
    if (canStart())
        WarmUp::instance().start();
}

GstWindowPlayer::GstWindowPlayer(QQuickItem *area, QObject *parent) : AdvertPlayer(parent), m_area(area)
{
    if (!canStart() || !build()) {
        shutDownPipeline();
        return;
    }
    qCDebug(lcVideoWindow).noquote() << "video: pipeline made, sink" << m_sinkName;
    if (m_area) {
        connect(m_area, &QQuickItem::windowChanged, this, &GstWindowPlayer::attachToWindow);
        for (auto signal : {&QQuickItem::xChanged, &QQuickItem::yChanged, &QQuickItem::widthChanged,
                            &QQuickItem::heightChanged, &QQuickItem::visibleChanged})
            connect(m_area, signal, this, &GstWindowPlayer::scheduleGeometryUpdate);
        attachToWindow();
    }
}

GstWindowPlayer::~GstWindowPlayer()
{
    release();
}

bool GstWindowPlayer::build()
{
    m_playbin = makeElement("playbin", "advert");
    if (!m_playbin)
        return false;
    gst_object_ref_sink(m_playbin);

    const SystemProbe probe = WarmUp::instance().result();
    m_videoSink = makeVideoSink(probe, &m_sinkName);
    if (!m_videoSink)
        return false;
    // Events of the window are Qt's; the sink redraws when told (after a resize) and at each frame.
    g_object_set(m_videoSink, "force-aspect-ratio", TRUE, "handle-events", FALSE, nullptr);

    GstElement *bin = gst_bin_new("advert-video");
    GstElement *first = nullptr;
    if (m_sinkName == QLatin1String("xvimagesink")) {
        // The X server scales; only the format may need converting.
        GstElement *convert = makeElement("videoconvert");
        if (!convert) {
            gst_object_unref(bin);
            return false;
        }
        gst_bin_add_many(GST_BIN(bin), convert, m_videoSink, nullptr);
        gst_element_link(convert, m_videoSink);
        first = convert;
    } else {
        // Converted and scaled in one pass to the area's size, black borders keeping the proportions.
        GstElement *convert = makeElement("videoconvertscale");
        GstElement *scale = nullptr;
        const bool separate = !convert; // older GStreamer: convert, then scale
        if (separate) {
            convert = makeElement("videoconvert");
            scale = makeElement("videoscale");
        }
        m_capsFilter = makeElement("capsfilter");
        if (!convert || (separate && !scale) || !m_capsFilter) {
            gst_object_unref(bin);
            return false;
        }
        GstElement *scaler = scale ? scale : convert;
        g_object_set(scaler, "add-borders", TRUE, nullptr);
        GstCaps *caps = scaledCaps(QSize(16, 16));
        g_object_set(m_capsFilter, "caps", caps, nullptr);
        gst_caps_unref(caps);
        gst_bin_add_many(GST_BIN(bin), convert, m_capsFilter, m_videoSink, nullptr);
        bool linked = true;
        if (scale) {
            gst_bin_add(GST_BIN(bin), scale);
            linked = gst_element_link_many(convert, scale, m_capsFilter, m_videoSink, nullptr);
        } else {
            linked = gst_element_link_many(convert, m_capsFilter, m_videoSink, nullptr);
        }
        if (!linked) {
            gst_object_unref(bin);
            return false;
        }
        first = convert;
    }
    GstPad *target = gst_element_get_static_pad(first, "sink");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", target));
    gst_object_unref(target);

    GstPad *sinkPad = gst_element_get_static_pad(m_videoSink, "sink");
    gst_pad_add_probe(sinkPad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      &GstWindowPlayerCallbacks::onSinkPad, this, nullptr);
    gst_object_unref(sinkPad);

    GstElement *audio = makeAudioSink(probe);
    g_object_set(m_playbin, "flags", playbinFlags, "video-sink", bin, "volume", 0.0, nullptr);
    if (audio) {
        g_object_set(m_playbin, "audio-sink", audio, nullptr);
        gst_object_unref(audio);
    }
    g_signal_connect(m_playbin, "element-setup", G_CALLBACK(&GstWindowPlayerCallbacks::onElementSetup), this);
    g_signal_connect(m_playbin, "about-to-finish", G_CALLBACK(&GstWindowPlayerCallbacks::onAboutToFinish),
                     this);
    GstBus *bus = gst_element_get_bus(m_playbin);
    gst_bus_set_sync_handler(bus, &GstWindowPlayerCallbacks::onBusSync, this, nullptr);
    gst_object_unref(bus);
    return true;
}

void GstWindowPlayer::attachToWindow()
{
    QQuickWindow *scene = m_area ? m_area->window() : nullptr;
    if (scene == m_sceneWindow || m_stage == Stage::Released)
        return;
    for (const auto &c : std::as_const(m_windowConnections))
        disconnect(c);
    m_windowConnections.clear();
    if (m_window) {
        // A window of its own belongs to one scene window; the video cannot move to another.
        shutDownPipeline();
        delete m_window;
        m_playing = false;
        if (m_stage != Stage::Idle)
            m_stage = Stage::Stopped;
    }
    m_sceneWindow = scene;
    if (!scene || !m_playbin)
        return;

    m_window = new VideoSurfaceWindow(scene);
    m_window->aboutToBeDestroyed = [this] {
        // The X window is going: the sink must stop drawing into it first.
        if (m_playbin && m_stage != Stage::Released) {
            shutDownPipeline();
            m_playing = false;
            m_stage = Stage::Stopped;
        }
    };
    m_window->exposed = [this] {
        // Mapped or uncovered: the sink draws its last frame again at once, not at the next one.
        if (m_videoSink && m_playbin)
            gst_video_overlay_expose(GST_VIDEO_OVERLAY(m_videoSink));
    };
    updateGeometry();
    m_windowHandle = quintptr(m_window->winId());
    // Anything that moves the area makes the scene render again; each render checks the place.
    m_windowConnections
        << connect(scene, &QQuickWindow::afterAnimating, this, &GstWindowPlayer::updateGeometry)
        << connect(scene, &QWindow::widthChanged, this, &GstWindowPlayer::scheduleGeometryUpdate)
        << connect(scene, &QWindow::heightChanged, this, &GstWindowPlayer::scheduleGeometryUpdate)
        << connect(scene, &QWindow::screenChanged, this, &GstWindowPlayer::scheduleGeometryUpdate);
    if (m_stage == Stage::WaitingForWindow)
        startPreparing();
}

void GstWindowPlayer::scheduleGeometryUpdate()
{
    // Layout settles after the signal that started it: look once the bindings have run.
    if (m_geometryPending)
        return;
    m_geometryPending = true;
    QTimer::singleShot(0, this, [this] {
        m_geometryPending = false;
        updateGeometry();
    });
}

void GstWindowPlayer::updateGeometry()
{
    if (!m_area || !m_window)
        return;
    const QRectF r = m_area->mapRectToScene(QRectF(0, 0, m_area->width(), m_area->height()));
    const QRect g(QPoint(qRound(r.left()), qRound(r.top())),
                  QPoint(qRound(r.right()) - 1, qRound(r.bottom()) - 1));
    bool changed = false;
    if (g != m_geometry) {
        m_geometry = g;
        m_window->setGeometry(g.isEmpty() ? QRect(g.topLeft(), QSize(1, 1)) : g);
        changed = true;
    }
    // The picture is scaled to the window's size in device pixels: it changes with the size and
    // with the screen's pixel ratio.
    const QSize device = (QSizeF(g.size()) * m_window->devicePixelRatio()).toSize();
    if (m_capsFilter && device != m_scaledSize && !device.isEmpty()) {
        m_scaledSize = device;
        GstCaps *caps = scaledCaps(device);
        g_object_set(m_capsFilter, "caps", caps, nullptr);
        gst_caps_unref(caps);
        changed = true;
    }
    if (changed && m_videoSink && m_playbin)
        gst_video_overlay_expose(GST_VIDEO_OVERLAY(m_videoSink));
    showWindowIfDue();
}

void GstWindowPlayer::showWindowIfDue()
{
    if (!m_window)
        return;
    const bool due = m_surfaceReady && m_area && m_area->isVisible() && !m_geometry.isEmpty();
    if (due && !m_window->isVisible())
        m_window->show();
    else if (!due && m_window->isVisible())
        m_window->hide();
}

void GstWindowPlayer::prepare(const QUrl &source)
{
    if (m_stage == Stage::Released)
        return;
    if (m_stage != Stage::Idle) {
        // Opened before: whatever plays or failed goes; the source is opened afresh.
        haltPipeline();
        dropSurface();
        m_ready = false;
        m_playing = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_uriMutex);
        m_uri = source.toString(QUrl::FullyEncoded).toStdString();
        m_nextUri.clear();
    }
    m_soundTrack = false;
    m_passSource = source;
    if (!m_playbin) {
        // Reported after this returns, as every outcome of the preparation is.
        m_stage = Stage::Preparing;
        const quint64 run = m_run.load();
        QTimer::singleShot(0, this, [this, run] {
            if (run == m_run.load())
                settle(false);
        });
        return;
    }
    m_stage = Stage::WaitingForWindow;
    if (m_window)
        startPreparing();
}

void GstWindowPlayer::startPreparing()
{
    m_stage = Stage::Preparing;
    std::string uri;
    {
        std::lock_guard<std::mutex> lock(m_uriMutex);
        uri = m_uri;
    }
    m_firstFramePending = true;
    g_object_set(m_playbin, "uri", uri.c_str(), nullptr);
    if (gst_element_set_state(m_playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        const quint64 run = m_run.load();
        QTimer::singleShot(0, this, [this, run] {
            if (m_stage == Stage::Preparing && run == m_run.load())
                settle(false);
        });
    }
}

void GstWindowPlayer::haltPipeline()
{
    if (m_playbin)
        gst_element_set_state(m_playbin, GST_STATE_NULL);
    // No streaming thread runs now: the per-run counts start again for the next run.
    ++m_run;
    m_firstFramePending = false;
    m_switchPending = false;
    m_loopPending = false;
    m_streamStarts = 0;
    m_lastFrameNs = 0;
}

void GstWindowPlayer::dropSurface()
{
    if (!m_surfaceReady)
        return;
    m_surfaceReady = false;
    showWindowIfDue();
    emit surfaceReadyChanged();
}

void GstWindowPlayer::stop()
{
    if (m_stage == Stage::Idle || m_stage == Stage::Released)
        return;
    haltPipeline();
    m_stage = Stage::Stopped;
    m_playing = false;
    m_ready = false;
    dropSurface();
}

void GstWindowPlayer::postMessage(GstMessage *message)
{
    auto held = std::make_shared<MessageRef>(gst_message_ref(message));
    const quint64 run = m_run.load();
    QMetaObject::invokeMethod(
        this, [this, held, run] { handleMessage(held->message, run); }, Qt::QueuedConnection);
}

void GstWindowPlayer::handleMessage(GstMessage *message, quint64 run)
{
    // A message of an earlier run (stopped or prepared again since) has nothing to say.
    if (!m_playbin || run != m_run.load())
        return;
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ASYNC_DONE:
        if (m_stage == Stage::Preparing && GST_MESSAGE_SRC(message) == GST_OBJECT(m_playbin)) {
            gint64 duration = -1;
            const bool known =
                gst_element_query_duration(m_playbin, GST_FORMAT_TIME, &duration) && duration > 0;
            qCDebug(lcVideoWindow) << "video: opened, length" << (known ? duration / 1000000 : -1) << "ms";
            settle(known);
        }
        break;
    case GST_MESSAGE_ERROR: {
        GError *error = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        const QString text = QString::fromUtf8(error ? error->message : "unknown error");
        g_clear_error(&error);
        g_free(debug);
        if (m_stage == Stage::Preparing)
            settle(false);
        else if (m_stage == Stage::Prepared || m_stage == Stage::Playing)
            breakOff(text);
        break;
    }
    case GST_MESSAGE_EOS:
        // The next pass was not queued in time: back to the start of the same stream.
        if (m_stage == Stage::Playing && m_looping) {
            std::string next;
            {
                std::lock_guard<std::mutex> lock(m_uriMutex);
                next.swap(m_nextUri);
                if (!next.empty())
                    m_uri = next;
            }
            m_loopPending = true;
            if (!next.empty()) {
                {
                    std::lock_guard<std::mutex> lock(m_uriMutex);
                    m_switchedUri = next;
                }
                m_switchPending = true;
                m_soundTrack = false; // told again by the new source's decoders
                gst_element_set_state(m_playbin, GST_STATE_READY);
                g_object_set(m_playbin, "uri", next.c_str(), nullptr);
                gst_element_set_state(m_playbin, GST_STATE_PLAYING);
            } else {
                gst_element_seek_simple(m_playbin, GST_FORMAT_TIME,
                                        GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
            }
        }
        break;
    default:
        break;
    }
}

void GstWindowPlayer::settle(bool ready)
{
    if (m_stage != Stage::Preparing)
        return;
    m_ready = ready;
    if (ready) {
        m_stage = Stage::Prepared;
    } else {
        // Nothing plays: the pipeline stops and the area keeps the panel background.
        haltPipeline();
        m_stage = Stage::Stopped;
        dropSurface();
    }
    emit prepared(ready);
}

void GstWindowPlayer::breakOff(const QString &reason)
{
    m_stage = Stage::Stopped;
    m_playing = false;
    m_ready = false;
    haltPipeline();
    dropSurface();
    emit playbackBroke(reason);
}

void GstWindowPlayer::setVolume(double volume)
{
    if (m_playbin)
        g_object_set(m_playbin, "volume", clampedVolume(volume), nullptr);
}

double GstWindowPlayer::pipelineVolume() const
{
    gdouble volume = -1;
    if (m_playbin)
        g_object_get(m_playbin, "volume", &volume, nullptr);
    return volume;
}

void GstWindowPlayer::play()
{
    if (m_stage != Stage::Prepared || !m_playbin)
        return;

    m_stage = Stage::Playing;
    m_playing = true;
    gst_element_set_state(m_playbin, GST_STATE_PLAYING);
}

void GstWindowPlayer::setLooping(bool on)
{
    m_looping = on;
}

void GstWindowPlayer::switchSource(const QUrl &source)
{
    std::lock_guard<std::mutex> lock(m_uriMutex);
    const std::string uri = source.toString(QUrl::FullyEncoded).toStdString();
    m_nextUri = uri == m_uri ? std::string() : uri;
}

QUrl GstWindowPlayer::source() const
{
    return m_passSource;
}

FrameTiming GstWindowPlayer::frameTiming() const
{
    FrameTiming t;
    t.frames = m_frames.load();
    t.loops = m_loops.load();
    t.largestLoopGapMs = m_largestLoopGapNs.load() / 1e6;
    t.lastLoopGapMs = m_lastLoopGapNs.load() / 1e6;
    return t;
}

void GstWindowPlayer::frameArrived()
{
    const qint64 now = steadyNs();
    const qint64 previous = m_lastFrameNs.exchange(now);
    ++m_frames;
    const quint64 run = m_run.load();
    if (m_loopPending.exchange(false) && previous > 0) {
        const qint64 gap = now - previous;
        m_lastLoopGapNs = gap;
        storeMax(m_largestLoopGapNs, gap);
        ++m_loops;
        const bool switched = m_switchPending.exchange(false);
        QMetaObject::invokeMethod(
            this, [this, gap, switched, run] { onLoop(gap / 1e6, switched, run); }, Qt::QueuedConnection);
    }
    if (m_firstFramePending.exchange(false))
        QMetaObject::invokeMethod(
            this, [this, run] { onFirstFrame(run); }, Qt::QueuedConnection);
}

void GstWindowPlayer::aboutToFinish()
{
    // The pass's data has all been read: queue the next pass (the documented gapless way). Not for
    // a pass with a sound track: playbin's switch then hangs at the end of the pass (with an audio
    // device or without), so such a pass ends, and the end of the stream starts the next one.
    if (!m_looping || m_soundTrack)
        return;
    std::string uri;
    {
        std::lock_guard<std::mutex> lock(m_uriMutex);
        if (!m_nextUri.empty()) {
            m_uri = m_nextUri;
            m_switchedUri = m_uri;
            m_nextUri.clear();
            m_switchPending = true;
        }
        uri = m_uri;
    }
    g_object_set(m_playbin, "uri", uri.c_str(), nullptr);
}

void GstWindowPlayer::onFirstFrame(quint64 run)
{
    if (run != m_run.load() || m_surfaceReady || !m_playbin || m_stage == Stage::Stopped ||
        m_stage == Stage::Released)
        return;
    qCDebug(lcVideoWindow) << "video: first frame";
    m_surfaceReady = true;
    showWindowIfDue();
    emit surfaceReadyChanged();
}

void GstWindowPlayer::onLoop(double gapMs, bool switched, quint64 run)
{
    qCDebug(lcVideoWindow, "video: loop %llu, frame gap at the loop point %.1f ms (largest %.1f ms), frames %llu%s",
            static_cast<unsigned long long>(m_loops.load()), gapMs, m_largestLoopGapNs.load() / 1e6,
            static_cast<unsigned long long>(m_frames.load()), switched ? ", new source" : "");
    if (!switched || run != m_run.load())
        return;
    {
        std::lock_guard<std::mutex> lock(m_uriMutex);
        m_passSource = QUrl(QString::fromStdString(m_switchedUri));
    }
    emit sourceSwitched(m_passSource);
}

void GstWindowPlayer::shutDownPipeline()
{
    if (!m_playbin) {
        if (m_videoSink) {
            gst_object_unref(m_videoSink);
            m_videoSink = nullptr;
        }
        return;
    }
    // NULL joins every streaming thread; after it no callback of the pipeline runs.
    gst_element_set_state(m_playbin, GST_STATE_NULL);
    GstBus *bus = gst_element_get_bus(m_playbin);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
    g_signal_handlers_disconnect_by_data(m_playbin, this);
    if (m_videoSink)
        gst_object_unref(m_videoSink);
    m_videoSink = nullptr;
    m_capsFilter = nullptr;
    gst_object_unref(m_playbin);
    m_playbin = nullptr;
    m_windowHandle = 0;
}

void GstWindowPlayer::release()
{
    if (m_stage == Stage::Released)
        return;
    m_stage = Stage::Released;
    m_playing = false;
    for (const auto &c : std::as_const(m_windowConnections))
        disconnect(c);
    m_windowConnections.clear();
    shutDownPipeline();
    if (m_window) {
        m_window->aboutToBeDestroyed = nullptr;
        m_window->exposed = nullptr;
        delete m_window;
    }
    m_surfaceReady = false;
}
