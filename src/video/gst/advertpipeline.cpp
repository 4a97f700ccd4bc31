#include "video/gst/advertpipeline.h"

#include "video/gst/picturefit.h"

#include <QLoggingCategory>
#include <QThread>
#include <QTimer>
#include <gst/gst.h>
#include <gst/video/videooverlay.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

// The pipeline's own notes (buffering); off unless enabled, e.g.
// QT_LOGGING_RULES="queue-display.video.pipeline.debug=true".
Q_LOGGING_CATEGORY(lcVideoPipeline, "queue-display.video.pipeline", QtInfoMsg)

namespace {

// playbin's flags: video, audio, software volume. No subtitles, no deinterlacing or colour
// balance elements (the advertisement is progressive and shown as it is).
constexpr guint playbinFlags = 0x1 | 0x2 | 0x10;

GstElement *makeElement(const char *factory, const char *name = nullptr)
{
    return gst_element_factory_make(factory, name);
}

// An audio sink that needs a device when there is one; else one that needs none and keeps the
// video at its own pace (the system clock), so a missing sound card never stalls the picture.
GstElement *makeAudioSink(const gstvideo::SystemProbe &probe)
{
    GstElement *sink = probe.audioSink.empty() ? nullptr : makeElement(probe.audioSink.c_str());
    if (!sink) {
        sink = makeElement("fakesink");
        if (sink)
            g_object_set(sink, "sync", TRUE, nullptr);
    }
    return sink;
}

// The decoder's threads for a picture of width x height: two up to 1080p, else up to four. Each
// frame thread holds pictures of its own: a 720p pipeline with four took 26 MB more than with one,
// and a first start has two pipelines open at once (the stream and the kept copy waiting for the end
// of its pass). Never one: a single-threaded decoder takes no more input while it cannot decode, so
// a file that stops decoding is seen only after the stall time (10 s) instead of within a second of
// its picture standing still while its input goes on.
int decoderThreads(int width, int height)
{
    const qint64 pixels = qint64(width) * height;
    const int wanted = pixels <= 1920 * 1088 ? 2 : 4;
    return qBound(1, QThread::idealThreadCount(), wanted);
}

// The format a CAPS event on a pad carries (its first structure); null for any other event.
const GstStructure *capsOfEvent(GstPadProbeInfo *info)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return nullptr;
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    return caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
}

// On the decoder's input, before the decoder itself sees the format: its thread count by the
// picture's size (the decoder opens with it).
GstPadProbeReturn onDecoderCaps(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    const GstStructure *s = capsOfEvent(info);
    int width = 0, height = 0;
    if (s && gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height))
        g_object_set(static_cast<GstElement *>(data), "max-threads", decoderThreads(width, height), nullptr);
    return GST_PAD_PROBE_OK;
}

GstCaps *scaledCaps(QSize size)
{
    return gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, qMax(size.width(), 16), "height",
                               G_TYPE_INT, qMax(size.height(), 16), "pixel-aspect-ratio", GST_TYPE_FRACTION,
                               1, 1, nullptr);
}

} // namespace

// The C callbacks of the pipeline; they run on GStreamer's threads.
struct AdvertPipelineCallbacks
{
    static GstBusSyncReply onBusSync(GstBus *, GstMessage *message, gpointer data)
    {
        auto *self = static_cast<AdvertPipeline *>(data);
        if (gst_is_video_overlay_prepare_window_handle_message(message)) {
            // The sink asks where to draw: the child window, never a top-level window of its own.
            if (const quintptr handle = self->m_window.load())
                gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(message)), handle);
        } else {
            switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_ERROR:
            case GST_MESSAGE_WARNING:
            case GST_MESSAGE_EOS:
            case GST_MESSAGE_ASYNC_DONE:
            case GST_MESSAGE_SEGMENT_DONE:
            case GST_MESSAGE_BUFFERING:
            case GST_MESSAGE_CLOCK_LOST:
                self->post(message);
                break;
            default:
                break;
            }
        }
        // Nothing stays queued on the bus: what matters went to the owner's thread.
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    static GstPadProbeReturn onSinkPad(GstPad *pad, GstPadProbeInfo *info, gpointer data)
    {
        auto *self = static_cast<AdvertPipeline *>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
            return self->onBuffer(pad, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP
                                                                        : GST_PAD_PROBE_OK;
        if (GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info))
            self->onEvent(int(GST_EVENT_TYPE(event)));
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn onDemuxerPad(GstPad *pad, GstPadProbeInfo *info, gpointer data)
    {
        auto *self = static_cast<AdvertPipeline *>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
            self->onDemuxerBuffer(pad, GST_PAD_PROBE_INFO_BUFFER(info));
        else if (GST_PAD_PROBE_INFO_EVENT(info))
            self->onDemuxerEvent(pad, &GST_PAD_PROBE_INFO_DATA(info));
        return GST_PAD_PROBE_OK;
    }

    static void onDemuxerPadAdded(GstElement *, GstPad *pad, gpointer data)
    {
        if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC)
            gst_pad_add_probe(pad,
                              GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER |
                                              GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                              GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                              &onDemuxerPad, data, nullptr);
    }

    static void onElementSetup(GstElement *, GstElement *element, gpointer data)
    {
        GstElementFactory *factory = gst_element_get_factory(element);
        if (factory && gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DEMUXER)) {
            // What the demuxer sends says where each pass of the loop ends.
            g_signal_connect(element, "pad-added", G_CALLBACK(&onDemuxerPadAdded), data);
            return;
        }
        if (!factory || !gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DECODER))
            return;
        // One stream needs few decoding threads; each frame thread adds a frame of delay (at the
        // start and at every loop) and a picture's worth of memory.
        const gchar *klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads")) {
            g_object_set(element, "max-threads", decoderThreads(1920, 1080), nullptr);
            if (klass && std::strstr(klass, "Video"))
                if (GstPad *pad = gst_element_get_static_pad(element, "sink")) {
                    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &onDecoderCaps, element,
                                      nullptr);
                    gst_object_unref(pad);
                }
        }
        // What goes into the picture's decoder says how far the video has gone, frames or not.
        if (klass && std::strstr(klass, "Video"))
            if (GstPad *pad = gst_element_get_static_pad(element, "sink")) {
                gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &AdvertPipelineCallbacks::onDecoderInput,
                                  data, nullptr);
                gst_object_unref(pad);
            }
    }

    // On the scaling element's input: the video's size, before the element picks its output.
    static GstPadProbeReturn onPictureCaps(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        const GstStructure *s = capsOfEvent(info);
        int width = 0, height = 0, parN = 1, parD = 1;
        if (s && gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height)) {
            if (!gst_structure_get_fraction(s, "pixel-aspect-ratio", &parN, &parD))
                parN = parD = 1;
            static_cast<AdvertPipeline *>(data)->onPictureCaps(width, height, parN, parD);
        }
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn onDecoderInput(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (buffer && GST_BUFFER_PTS_IS_VALID(buffer))
            static_cast<AdvertPipeline *>(data)->m_inputMs = qint64(GST_BUFFER_PTS(buffer) / GST_MSECOND);
        return GST_PAD_PROBE_OK;
    }
};

AdvertPipeline::AdvertPipeline(const gstvideo::SystemProbe &probe, QObject *parent) : QObject(parent)
{
    if (!build(probe)) {
        if (m_playbin)
            gst_object_unref(m_playbin);
        m_playbin = nullptr;
        m_videoSink = nullptr;
        m_capsFilter = nullptr;
    }
}

AdvertPipeline::~AdvertPipeline()
{
    if (!m_playbin)
        return;
    // NULL joins every streaming thread; after it no callback of the pipeline runs.
    halt();
    GstBus *bus = gst_element_get_bus(m_playbin);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
    g_signal_handlers_disconnect_by_data(m_playbin, this);
    gst_object_unref(m_playbin);
}

bool AdvertPipeline::build(const gstvideo::SystemProbe &probe)
{
    m_playbin = makeElement("playbin", "advert");
    if (!m_playbin)
        return false;
    gst_object_ref_sink(m_playbin);

    m_videoSink = probe.xvPort ? makeElement("xvimagesink") : nullptr;
    m_sinkName = QStringLiteral("xvimagesink");
    if (!m_videoSink) {
        m_videoSink = makeElement("ximagesink");
        m_sinkName = QStringLiteral("ximagesink");
    }
    if (!m_videoSink)
        return false;
    // Events of the window are Qt's; the sink redraws when told (after a resize) and at each frame.
    // The frame a pipeline waits on is drawn too, into its own window, which is not on screen yet:
    // a pipeline made ready in advance draws nothing over the one still playing, and its window,
    // once shown, has that first frame to draw again. (Drawn only once playback started, the first
    // frame of the next source was lost at most hand-overs: the sink draws the frame it waited on
    // without it passing its input again, before the window that is shown for it is up.)
    g_object_set(m_videoSink, "force-aspect-ratio", TRUE, "handle-events", FALSE, "show-preroll-frame", TRUE,
                 nullptr);

    GstElement *bin = gst_bin_new("advert-video");
    GstElement *first = nullptr;
    if (m_sinkName == QLatin1String("xvimagesink")) {
        // The X server scales; only the format may need converting.
        GstElement *convert = makeElement("videoconvert");
        if (!convert) {
            gst_object_unref(m_videoSink);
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
            for (GstElement *e : {convert, scale, m_capsFilter, m_videoSink})
                if (e)
                    gst_object_unref(e);
            gst_object_unref(bin);
            return false;
        }
        // Scaled to the picture's own rectangle (applyScaledSize()): no bands to draw. A picture
        // that has that size already (a copy prepared for the area) is only converted.
        g_object_set(scale ? scale : convert, "add-borders", FALSE, nullptr);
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
    gst_pad_add_probe(target, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &AdvertPipelineCallbacks::onPictureCaps,
                      this, nullptr);
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", target));
    gst_object_unref(target);

    GstPad *sinkPad = gst_element_get_static_pad(m_videoSink, "sink");
    gst_pad_add_probe(sinkPad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                      GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      &AdvertPipelineCallbacks::onSinkPad, this, nullptr);
    gst_object_unref(sinkPad);

    g_object_set(m_playbin, "flags", playbinFlags, "video-sink", bin, "volume", 0.0, nullptr);
    if (GstElement *audio = makeAudioSink(probe))
        g_object_set(m_playbin, "audio-sink", audio, nullptr);
    g_signal_connect(m_playbin, "element-setup", G_CALLBACK(&AdvertPipelineCallbacks::onElementSetup), this);
    GstBus *bus = gst_element_get_bus(m_playbin);
    gst_bus_set_sync_handler(bus, &AdvertPipelineCallbacks::onBusSync, this, nullptr);
    gst_object_unref(bus);
    return true;
}

void AdvertPipeline::setWindow(quintptr handle)
{
    m_window = handle;
}

void AdvertPipeline::setPixelSize(QSize size)
{
    if (size == m_pixelSize || size.isEmpty())
        return;
    m_pixelSize = size;
    {
        std::lock_guard<std::mutex> lock(m_sizeLock);
        m_areaSize = size;
    }
    applyScaledSize();
}

QSize AdvertPipeline::scaledSize() const
{
    std::lock_guard<std::mutex> lock(m_sizeLock);
    return m_scaledSize;
}

void AdvertPipeline::onPictureCaps(int width, int height, int parN, int parD)
{
    const QSize shown(qMax(1, int(qRound64(double(width) * parN / qMax(1, parD)))), height);
    {
        std::lock_guard<std::mutex> lock(m_sizeLock);
        if (shown == m_shownSize)
            return;
        m_shownSize = shown;
    }
    // Set here, before the scaling element picks its output for this format; the window follows
    // on the owner's thread, before the first frame is told.
    applyScaledSize();
    const quint64 run = m_run.load();
    QMetaObject::invokeMethod(
        this,
        [this, shown, run] {
            if (run == m_run.load())
                emit pictureSizeChanged(shown);
        },
        Qt::QueuedConnection);
}

void AdvertPipeline::applyScaledSize()
{
    if (!m_capsFilter)
        return;
    // Held while the caps are set: the owner's thread and a streaming thread may both set them,
    // and the later size must be the one that stays. (Setting them sends only an upstream event,
    // which meets none of this pipeline's probes.)
    std::lock_guard<std::mutex> lock(m_sizeLock);
    if (m_areaSize.isEmpty())
        return;
    const QSize scaled = gstvideo::fittedSize(m_shownSize, m_areaSize);
    if (scaled == m_scaledSize)
        return;
    m_scaledSize = scaled;
    GstCaps *caps = scaledCaps(scaled);
    g_object_set(m_capsFilter, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

void AdvertPipeline::expose()
{
    if (m_videoSink && m_playbin)
        gst_video_overlay_expose(GST_VIDEO_OVERLAY(m_videoSink));
}

// ---- opening

void AdvertPipeline::open(const QString &uri)
{
    if (!m_playbin)
        return;
    halt();
    m_step = Step::Prerolling;
    m_durationNs = -1;
    // A file is looped by segment seeks. A stream is not: its demuxer reads ahead of the screen by
    // whole passes, and its seeks in mid-stream stall it. A stream loops at its end (one flushing
    // seek per loop).
    m_segments = uri.startsWith(QLatin1String("file:"));
    m_endAfterPass = false;
    m_buffering = false;
    m_full = false;
    m_refilling = false;
    m_segmentDonePending = false;
    g_object_set(m_playbin, "uri", uri.toUtf8().constData(), nullptr);
    if (gst_element_set_state(m_playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        // Reported after this returns, as every outcome of the opening is.
        const quint64 run = m_run.load();
        QMetaObject::invokeMethod(
            this,
            [this, run] {
                if (run == m_run.load() && m_step == Step::Prerolling)
                    fail(QStringLiteral("the pipeline did not start"));
            },
            Qt::QueuedConnection);
    }
}

void AdvertPipeline::onAsyncDone()
{
    if (m_step == Step::Prerolling) {
        gint64 duration = -1;
        if (!gst_element_query_duration(m_playbin, GST_FORMAT_TIME, &duration) || duration <= 0) {
            fail(QStringLiteral("the video has no length"));
            return;
        }
        m_durationNs = duration;
        // The first pass as a segment: its end is told (SEGMENT_DONE) instead of the end of the
        // stream, and the next pass is queued there. One that cannot seek loops at its end instead.
        m_step = Step::Arming;
        if (m_segments)
            m_segments = gst_element_seek(m_playbin, 1.0, GST_FORMAT_TIME,
                                          GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SEGMENT),
                                          GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, -1);
        if (m_segments)
            return; // prerolled again: a second ASYNC_DONE
    }
    if (m_step == Step::Arming) {
        m_step = Step::Opened;
        emit opened();
    }
}

void AdvertPipeline::fail(const QString &why)
{
    const bool opening = m_step == Step::Prerolling || m_step == Step::Arming;
    halt();
    m_step = Step::Failed;
    if (opening)
        emit openFailed(why);
    else
        emit broke(why);
}

// ---- playing

void AdvertPipeline::play()
{
    if (m_step != Step::Opened)
        return;
    m_step = Step::Playing;
    m_firstFramePending = true;
    gst_element_set_state(m_playbin, GST_STATE_PLAYING);
    if (std::exchange(m_segmentDonePending, false))
        onSegmentDone();
}

void AdvertPipeline::seekFromStart(bool flush)
{
    const GstSeekFlags flags =
        flush ? GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT) : GST_SEEK_FLAG_SEGMENT;
    gst_element_seek(m_playbin, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, -1);
}

void AdvertPipeline::onSegmentDone()
{
    // The demuxer has sent all of the pass: whatever a stream's queues say, nothing more is owed
    // before the pass has been played.
    if (m_buffering)
        onBuffering(100);
    if (m_step == Step::Arming || m_step == Step::Opened) {
        // A short clip is sent whole while it waits to play: its next pass is queued once it plays.
        m_segmentDonePending = true;
        return;
    }
    // The next pass, queued behind the frames still on their way: no gap at the loop point. (A last
    // pass ends at the sink, at its last frame, whether the next one is queued or not.)
    if (m_step == Step::Playing && !m_endAfterPass.load()) {
        m_refilling = true;
        seekFromStart(false);
    }
}

void AdvertPipeline::endAfterThisPass()
{
    m_endAfterPass = true;
}

void AdvertPipeline::onLastFrame(qint64 shownForNs)
{
    if (m_step != Step::Playing)
        return;
    m_step = Step::Ending;
    // The last frame is on its way to the screen: the pass has ended once it has been up its time.
    const int ms = int(std::clamp<qint64>(shownForNs / 1000000, 0, 1000));
    QTimer::singleShot(ms, Qt::PreciseTimer, this, [this, run = m_run.load()] {
        if (run != m_run.load() || m_step != Step::Ending)
            return;
        m_step = Step::Ended;
        emit passEnded();
    });
}

void AdvertPipeline::keepLooping()
{
    if (!isEnding())
        m_endAfterPass = false;
}

void AdvertPipeline::continueFrom(qint64 frameNs)
{
    m_meter.continueFrom(frameNs);
}

void AdvertPipeline::onBuffering(int percent)
{
    qCDebug(lcVideoPipeline, "video: buffering %d %%", percent);
    // As gst-play does: a stream that runs short of data waits, paused, until it has enough again,
    // then goes on. Running short is a drop from full while it plays; a stream still filling at its
    // start plays as its frames come (its first frame is there), and the refill after a loop's seek
    // is no shortage (the frames of the pass before are still on their way).
    const bool full = percent >= 100;
    const bool wasFull = std::exchange(m_full, full);
    if (full)
        m_refilling = false;
    const bool playing = m_step == Step::Playing || m_step == Step::Ending;
    if (m_buffering) {
        if (full) {
            m_buffering = false;
            if (playing)
                gst_element_set_state(m_playbin, GST_STATE_PLAYING);
            emit bufferingChanged(false);
        }
        return;
    }
    if (!full && wasFull && playing && !m_refilling) {
        m_buffering = true;
        gst_element_set_state(m_playbin, GST_STATE_PAUSED);
        emit bufferingChanged(true);
    }
}

void AdvertPipeline::setVolume(double volume)
{
    if (m_playbin)
        g_object_set(m_playbin, "volume", AdvertPlayer::clampedVolume(volume), nullptr);
}

double AdvertPipeline::volume() const
{
    gdouble volume = -1;
    if (m_playbin)
        g_object_get(m_playbin, "volume", &volume, nullptr);
    return volume;
}

void AdvertPipeline::halt()
{
    if (m_playbin)
        gst_element_set_state(m_playbin, GST_STATE_NULL);
    // No streaming thread runs now: whatever the run before still has queued is dropped.
    ++m_run;
    if (m_step != Step::Failed)
        m_step = Step::Idle;
    m_firstFramePending = false;
    m_passOver = false;
    m_inputMs = -1;
    m_bufferSeen = false;
    m_loopPending = false;
    m_loopAfterFlush = false;
    m_lastEndClock = -1;
    m_lastDurationNs = 0;
    m_demuxerPads.clear();
    m_passDemuxerBase = -1;
    m_passShiftNs = 0;
    m_passEndNs = -1;
    m_meter.restart();
}

qint64 AdvertPipeline::positionMs() const
{
    return m_inputMs.load();
}

FrameTiming AdvertPipeline::timing() const
{
    return m_meter.timing();
}
