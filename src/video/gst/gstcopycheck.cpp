/*
 * Decides whether a file can be shown by decoding it just far enough to hold one picture. run()
 * sets a uridecodebin pipeline to PAUSED and waits on its bus, while the callbacks, which may run
 * on streaming threads, give each decoded stream a sink and note what they found in Probe. Its
 * judge step then turns those notes, and an error if one came, into the verdict; a picture held by
 * the video sink settles it. The still is taken from that same sink, so it must be written before
 * the pipeline goes to NULL.
 */
#include "video/gst/gstcopycheck.h"

#include "video/cache/copyverdicts.h"

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <algorithm>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <mutex>

namespace {

// What uridecodebin makes of the file, written from GStreamer's streaming threads.
struct Probe
{
    // Set before the signals are connected and left alone after, so the callbacks read it without
    // the lock.
    GstElement *pipeline = nullptr;
    // Guards the two fields below, which the callbacks write while run() may be reading them.
    std::mutex mutex;
    GstElement *videoSink = nullptr; // the sink of the first picture stream (owned by the pipeline)
    QString unknownType;             // the first stream no element was found for
};

// The name of the first structure, without its fields: "video/x-h264, width=1280" gives
// "video/x-h264". Null, empty and ANY caps have no structure to ask, so they give an empty string.
QString typeOf(const GstCaps *caps)
{
    if (!caps || gst_caps_is_empty(caps) || gst_caps_is_any(caps))
        return {};
    return QString::fromUtf8(gst_structure_get_name(gst_caps_get_structure(caps, 0)));
}

// Each decoded stream goes into a fakesink; only the first picture stream's holds the pause until it
// has its first buffer (the others let the pipeline pause without one).
void onPadAdded(GstElement *, GstPad *pad, gpointer data)
{
    auto *probe = static_cast<Probe *>(data);
    // A pad may have no caps set yet; what it could carry is asked for then.
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const bool picture = typeOf(caps).startsWith(QLatin1String("video/x-raw"));
    if (caps)
        gst_caps_unref(caps);
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    if (!sink)
        return;
    bool theVideo = false;
    {
        // Test and claim happen under one lock, so two streams appearing at once cannot both
        // become the video.
        std::lock_guard lock(probe->mutex);
        if (picture && !probe->videoSink) {
            probe->videoSink = sink;
            theVideo = true;
        }
    }
    g_object_set(sink, "sync", FALSE, nullptr);
    if (!theVideo)
        g_object_set(sink, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(probe->pipeline), sink);
    // The pipeline is already on its way to PAUSED, but a new element starts in NULL, where its
    // pad refuses data. It is brought up before the link lets buffers through.
    gst_element_sync_state_with_parent(sink);
    GstPad *sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

// Decoders get one thread: the check needs the first picture only, and each frame thread of a
// decoder sized by the machine's processors holds pictures of its own (a 720p clip on 15 processors:
// about 60 MB more than with one thread).
void onElementAdded(GstBin *, GstBin *, GstElement *element, gpointer)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    if (!factory || !gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DECODER))
        return;
    // Decoders name this setting differently, and setting a property an element lacks makes GLib
    // log a warning, so each name is looked up first.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
        g_object_set(element, "max-threads", 1, nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "threads"))
        g_object_set(element, "threads", 1, nullptr);
}

// Counts only when no picture stream turned up: a clip with an unknown sound track beside a
// decodable picture is not refused for it.
void onUnknownType(GstElement *, GstPad *, GstCaps *caps, gpointer data)
{
    auto *probe = static_cast<Probe *>(data);
    std::lock_guard lock(probe->mutex);
    if (probe->unknownType.isEmpty())
        probe->unknownType = typeOf(caps);
}

// The first picture held by the video sink, as RGB: the still of the file.
QImage firstPicture(GstElement *videoSink)
{
    GstSample *sample = nullptr;
    g_object_get(videoSink, "last-sample", &sample, nullptr);
    if (!sample)
        return {};
    // RGBx has the byte order of QImage::Format_RGBX8888 below; the two must change together. The
    // 1/1 ratio has pictures with oblong pixels rescaled to square ones.
    GstCaps *rgb = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBx", "pixel-aspect-ratio",
                                       GST_TYPE_FRACTION, 1, 1, nullptr);
    GError *error = nullptr;
    // This wait of up to five seconds is separate from run()'s limit and can add to it.
    GstSample *converted = gst_video_convert_sample(sample, rgb, 5 * GST_SECOND, &error);
    gst_caps_unref(rgb);
    gst_sample_unref(sample);
    g_clear_error(&error);
    if (!converted)
        return {};
    QImage picture;
    GstVideoInfo info;
    GstBuffer *buffer = gst_sample_get_buffer(converted);
    GstMapInfo map;
    if (buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(converted)) &&
        gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        // Rows may be padded, so size is reckoned by stride: 1280x720 at 5120 bytes a row needs
        // 3,686,400 bytes. A shorter buffer leaves the picture null. The QImage only borrows the
        // mapped memory, hence the deep copy before the unmap.
        if (qsizetype(stride) * GST_VIDEO_INFO_HEIGHT(&info) <= qsizetype(map.size))
            picture = QImage(map.data, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), stride,
                             QImage::Format_RGBX8888)
                          .copy();
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(converted);
    return picture;
}

} // namespace

namespace gstcopycheck {

// Returns true with an empty text, or false with the reason. Running out of time and being
// cancelled both return the preset "no picture within" verdict.
std::pair<bool, QString> run(const QString &path, std::chrono::milliseconds limit, const QString &stillPath,
                             const std::atomic<bool> &cancelled)
{
    GError *error = nullptr;
    gchar *uri = gst_filename_to_uri(QFile::encodeName(path).constData(), &error);
    if (!uri) {
        const QString why =
            copyverdicts::cannotBeDecoded(QString::fromUtf8(error ? error->message : "no file address"));
        g_clear_error(&error);
        return {false, why};
    }
    Probe probe;
    probe.pipeline = gst_pipeline_new(nullptr);
    GstElement *decode = gst_element_factory_make("uridecodebin", nullptr);
    if (!decode) {
        g_free(uri);
        gst_object_unref(probe.pipeline);
        return {false, copyverdicts::cannotBeDecoded(QStringLiteral("GStreamer has no uridecodebin"))};
    }
    g_object_set(decode, "uri", uri, nullptr);
    g_free(uri);
    gst_bin_add(GST_BIN(probe.pipeline), decode);
    // Connected before the state change, so no stream is missed. The handlers point at the local
    // probe, which must outlive the streaming threads.
    g_signal_connect(decode, "pad-added", G_CALLBACK(onPadAdded), &probe);
    g_signal_connect(decode, "unknown-type", G_CALLBACK(onUnknownType), &probe);
    // The decoders sit in bins nested inside uridecodebin; this signal reports those too, where a
    // plain "element-added" would not.
    g_signal_connect(probe.pipeline, "deep-element-added", G_CALLBACK(onElementAdded), nullptr);

    // What the streams found say, once the pipeline has paused (or ended, or failed).
    auto judge = [&probe](const GError *failure, bool ended) -> std::pair<bool, QString> {
        std::lock_guard lock(probe.mutex);
        if (probe.videoSink) {
            // A held picture outweighs an error: a file whose sound track fails after the first
            // picture still plays.
            GstSample *sample = nullptr;
            g_object_get(probe.videoSink, "last-sample", &sample, nullptr);
            if (sample) {
                gst_sample_unref(sample);
                return {true, {}};
            }
            if (failure)
                return {false, copyverdicts::cannotBeDecoded(QString::fromUtf8(failure->message))};
            // Paused without a picture: the stream ended first.
            Q_UNUSED(ended);
            return {false, copyverdicts::cannotBeDecoded(QStringLiteral("it ends before its first picture"))};
        }
        // Asked before the error, because it can name the type that had no decoder.
        if (!probe.unknownType.isEmpty())
            return {false, copyverdicts::notAVideo(probe.unknownType)};
        if (failure && g_error_matches(failure, GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND))
            return {false, copyverdicts::notAVideo({})};
        if (failure && g_error_matches(failure, GST_STREAM_ERROR, GST_STREAM_ERROR_WRONG_TYPE))
            return {false,
                    QStringLiteral("not a video: ") + QString::fromUtf8(failure->message)}; // plain text

        if (failure)
            return {false, copyverdicts::cannotBeDecoded(QString::fromUtf8(failure->message))};
        // Paused without error or picture stream, as with a file of sound only.
        return {false, QStringLiteral("not a video: no picture in it")};
    };

    std::pair<bool, QString> verdict{false, copyverdicts::noPictureWithin(limit)};
    GstBus *bus = gst_element_get_bus(probe.pipeline);
    const GstStateChangeReturn change = gst_element_set_state(probe.pipeline, GST_STATE_PAUSED);
    bool decided = false;
    // These results promise no later ASYNC_DONE, so the verdict is made now. ASYNC goes on to the
    // loop, and so does FAILURE, whose error message is read from the bus there.
    if (change == GST_STATE_CHANGE_SUCCESS || change == GST_STATE_CHANGE_NO_PREROLL) {
        verdict = judge(nullptr, false);
        decided = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!decided && !cancelled) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break; // no picture within the limit
        // Short waits let a cancel be noticed within about 50 ms; with 20 ms left, the wait is 20
        // ms.
        const auto wait = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50));
        GstMessage *message = gst_bus_timed_pop_filtered(
            bus, GstClockTime(wait.count()),
            GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_EOS));
        if (!message)
            continue;
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ASYNC_DONE:
            // Only the pipeline's own message means that all the sinks it waits for are ready.
            if (GST_MESSAGE_SRC(message) == GST_OBJECT(probe.pipeline)) {
                verdict = judge(nullptr, false);
                decided = true;
            }
            break;
        case GST_MESSAGE_EOS:
            verdict = judge(nullptr, true);
            decided = true;
            break;
        case GST_MESSAGE_ERROR: {
            GError *failure = nullptr;
            gst_message_parse_error(message, &failure, nullptr);
            verdict = judge(failure, false);
            g_clear_error(&failure);
            decided = true;
            break;
        }
        default:
            break;
        }
        gst_message_unref(message);
    }
    // A picture that cannot be converted reaches writeStill() as a null image; the verdict stays
    // true.
    if (verdict.first && !stillPath.isEmpty() && !cancelled) {
        std::lock_guard lock(probe.mutex);
        copyverdicts::writeStill(firstPicture(probe.videoSink), stillPath);
    }
    // Stops the streaming threads, which use probe, before it goes out of scope; an element must
    // also be in NULL before its last reference is dropped.
    gst_element_set_state(probe.pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(probe.pipeline);
    return verdict;
}

} // namespace gstcopycheck
