// AdvertPipeline: what its bus tells the owner's thread, and the frames as the streaming thread
// hands them to the sink (the pipeline's making and its requests are in advertpipeline.cpp).
#include "video/gst/advertpipeline.h"

#include <QThread>
#include <gst/gst.h>

#include <algorithm>
#include <memory>

namespace {

struct MessageRef
{
    explicit MessageRef(GstMessage *m) : message(m) {}
    ~MessageRef() { gst_message_unref(message); }
    MessageRef(const MessageRef &) = delete;
    MessageRef &operator=(const MessageRef &) = delete;
    GstMessage *message;
};

QString errorText(GstMessage *message, bool warning)
{
    GError *error = nullptr;
    gchar *debug = nullptr;
    if (warning)
        gst_message_parse_warning(message, &error, &debug);
    else
        gst_message_parse_error(message, &error, &debug);
    const QString text = QString::fromUtf8(error ? error->message : "unknown error");
    g_clear_error(&error);
    g_free(debug);
    return text;
}

} // namespace

// ---- the bus, on the owner's thread

void AdvertPipeline::post(GstMessage *message)
{
    auto held = std::make_shared<MessageRef>(gst_message_ref(message));
    const quint64 run = m_run.load();
    QMetaObject::invokeMethod(
        this, [this, held, run] { handle(held->message, run); }, Qt::QueuedConnection);
}

void AdvertPipeline::handle(GstMessage *message, quint64 run)
{
    // A message of an earlier run (halted or opened again since) has nothing to say.
    if (!m_playbin || run != m_run.load())
        return;
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ASYNC_DONE:
        if (GST_MESSAGE_SRC(message) == GST_OBJECT(m_playbin))
            onAsyncDone();
        break;
    case GST_MESSAGE_ERROR:
        if (m_step != Step::Idle && m_step != Step::Failed && m_step != Step::Ended)
            fail(errorText(message, false));
        break;
    case GST_MESSAGE_WARNING:
        if (!m_warned) {
            m_warned = true;
            emit warning(errorText(message, true));
        }
        break;
    case GST_MESSAGE_SEGMENT_DONE:
        onSegmentDone();
        break;
    case GST_MESSAGE_EOS:
        // A source that cannot be played as segments: back to its start at its end (unless its last
        // pass has ended at the sink).
        if (m_step == Step::Playing && !m_segments && !m_endAfterPass.load()) {
            m_loopAfterFlush = true;
            seekFromStart(true);
        }
        break;
    case GST_MESSAGE_BUFFERING: {
        gint percent = 100;
        gst_message_parse_buffering(message, &percent);
        onBuffering(percent);
        break;
    }
    case GST_MESSAGE_CLOCK_LOST:
        // The clock went away (an audio device did): pausing and playing again selects a new one.
        if (m_step == Step::Playing || m_step == Step::Ending) {
            gst_element_set_state(m_playbin, GST_STATE_PAUSED);
            if (!m_buffering)
                gst_element_set_state(m_playbin, GST_STATE_PLAYING);
        }
        break;
    default:
        break;
    }
}

// ---- the frames, on the streaming thread

bool AdvertPipeline::onBuffer(GstPad *pad, GstBuffer *buffer)
{
    // The last pass has had its last frame: nothing after it is drawn, the frame stays up.
    if (m_passOver.load())
        return true;
    const qint64 gap =
        m_meter.frame(m_loopPending.exchange(false),
                      GST_BUFFER_DURATION_IS_VALID(buffer) ? qint64(GST_BUFFER_DURATION(buffer)) : 0);
    m_bufferSeen = true;
    const quint64 run = m_run.load();
    if (gap >= 0) {
        QMetaObject::invokeMethod(
            this,
            [this, gap, run] {
                if (run == m_run.load())
                    emit looped(gap / 1e6);
            },
            Qt::QueuedConnection);
    }
    if (m_firstFramePending.exchange(false))
        QMetaObject::invokeMethod(
            this,
            [this, run] {
                if (run == m_run.load())
                    emit frameShown();
            },
            Qt::QueuedConnection);
    m_lastDurationNs = GST_BUFFER_DURATION_IS_VALID(buffer) ? qint64(GST_BUFFER_DURATION(buffer)) : 0;
    m_lastEndClock = -1;
    if (GST_BUFFER_PTS_IS_VALID(buffer))
        if (GstEvent *event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
            const GstSegment *segment = nullptr;
            gst_event_parse_segment(event, &segment);
            const GstClockTime duration =
                GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
            const guint64 running =
                gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer) + duration);
            if (running != GST_CLOCK_TIME_NONE)
                m_lastEndClock = qint64(running + gst_element_get_base_time(m_videoSink));
            gst_event_unref(event);
        }
    if (m_endAfterPass.load()) {
        const qint64 shownFor = lastFrameTime(pad, buffer);
        if (shownFor >= 0)
            onLastFrameReached(shownFor);
    }
    return false;
}

void AdvertPipeline::onLastFrameReached(qint64 shownForNs)
{
    if (m_passOver.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this, shownForNs, run = m_run.load()] {
            if (run == m_run.load())
                onLastFrame(shownForNs);
        },
        Qt::QueuedConnection);
}

qint64 AdvertPipeline::untilLastFrameEnds() const
{
    const qint64 end = m_lastEndClock.load();
    GstClock *clock = end >= 0 ? gst_element_get_clock(m_videoSink) : nullptr;
    if (!clock)
        return 0;
    // Half a frame early, as at a last frame told by its time.
    const qint64 left = end - m_lastDurationNs.load() / 2 - qint64(gst_clock_get_time(clock));
    gst_object_unref(clock);
    return std::max<qint64>(left, 0);
}

// For the last frame of a pass, the nanoseconds from now until the next pass is due; else -1.
qint64 AdvertPipeline::lastFrameTime(GstPad *pad, GstBuffer *buffer) const
{
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(pts))
        return -1;
    const GstClockTime duration =
        GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : GST_SECOND / 30;
    GstEvent *event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!event)
        return -1;
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(event, &segment);
    const guint64 end = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, pts + duration);
    qint64 shownFor = -1;
    if (end != GST_CLOCK_TIME_NONE && qint64(end + duration / 2) >= m_durationNs.load()) {
        shownFor = 0;
        const guint64 running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts + duration);
        if (GstClock *clock = gst_element_get_clock(m_videoSink)) {
            const GstClockTime nowClock = gst_clock_get_time(clock);
            // Half a frame early: the next pipeline takes a few milliseconds to draw its first frame,
            // and until it has, this frame stays up.
            const GstClockTime endClock = running + gst_element_get_base_time(m_videoSink) - duration / 2;
            if (running != GST_CLOCK_TIME_NONE && endClock > nowClock)
                shownFor = qint64(endClock - nowClock);
            gst_object_unref(clock);
        }
    }
    gst_event_unref(event);
    return shownFor;
}

void AdvertPipeline::onEvent(int type)
{
    if ((type == GST_EVENT_SEGMENT_DONE || type == GST_EVENT_EOS) && m_endAfterPass.load() &&
        m_bufferSeen.load()) {
        // The pass has sent its last frame, which is up now: a file cut short ends before its stated
        // length, where no frame is told last by its time.
        onLastFrameReached(untilLastFrameEnds());
    } else if (type == GST_EVENT_FLUSH_STOP) {
        m_bufferSeen = false;
        m_loopPending = m_loopAfterFlush.exchange(false);
    } else if (type == GST_EVENT_SEGMENT) {
        // A segment after frames of the one before: the next pass begins.
        if (m_bufferSeen.exchange(false))
            m_loopPending = true;
    }
}

// ---- the passes of a segment loop, on the demuxer's thread

void AdvertPipeline::onDemuxerBuffer(GstPad *pad, GstBuffer *buffer)
{
    if (!GST_BUFFER_PTS_IS_VALID(buffer))
        return;
    for (const DemuxerPad &p : m_demuxerPads) {
        if (p.pad != pad)
            continue;
        const qint64 end = qint64(GST_BUFFER_PTS(buffer)) +
                           (GST_BUFFER_DURATION_IS_VALID(buffer) ? qint64(GST_BUFFER_DURATION(buffer)) : 0);
        m_passEndNs = std::max(m_passEndNs, end - p.start - p.offset + p.base);
        return;
    }
}

void AdvertPipeline::onDemuxerEvent(GstPad *pad, void **data)
{
    GstEvent *event = static_cast<GstEvent *>(*data);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
        // Running time starts again at 0.
        m_demuxerPads.clear();
        m_passDemuxerBase = -1;
        m_passShiftNs = 0;
        m_passEndNs = -1;
        return;
    }
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT)
        return;
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(event, &segment);
    if (segment->format != GST_FORMAT_TIME || segment->rate != 1.0)
        return;
    const qint64 base = qint64(segment->base);
    if (m_passDemuxerBase >= 0 && base > m_passDemuxerBase) {
        // The next pass of a segment loop. The demuxer begins it at the start of the last frame of
        // the pass before (where its position stood), which replaces that frame as soon as it is
        // up: it begins where the last frame or sound of the pass before ends instead.
        if (m_passEndNs > base + m_passShiftNs)
            m_passShiftNs = m_passEndNs - base;
        m_passEndNs = -1;
    }
    if (m_passDemuxerBase < 0 || base > m_passDemuxerBase)
        m_passDemuxerBase = base;
    GstSegment placed;
    gst_segment_copy_into(segment, &placed);
    if (base == m_passDemuxerBase && m_passShiftNs > 0) {
        placed.base = guint64(base + m_passShiftNs);
        GstEvent *replaced = gst_event_new_segment(&placed);
        gst_event_set_seqnum(replaced, gst_event_get_seqnum(event));
        gst_event_unref(event);
        *data = replaced;
    }
    const DemuxerPad entry{pad, qint64(placed.start), qint64(placed.base), qint64(placed.offset)};
    auto it = std::find_if(m_demuxerPads.begin(), m_demuxerPads.end(),
                           [pad](const DemuxerPad &p) { return p.pad == pad; });
    if (it == m_demuxerPads.end())
        m_demuxerPads.push_back(entry);
    else
        *it = entry;
}
