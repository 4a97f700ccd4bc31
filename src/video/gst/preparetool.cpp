// queue-display-prepare: makes the copy of the advertisement prepared for the screen, in a process
// of its own that the display starts (see video/cache/preparedcopy.h).
//
//   queue-display-prepare SOURCE PART AREA_WIDTH AREA_HEIGHT MAX_FPS MAX_BYTES
//
// SOURCE is decoded with one decoder thread, scaled and converted by the same element the window
// player uses (videoconvertscale, to BGRx) to the largest size that fits the area at the video's own
// proportions but never above the video's own size (the black bands are the player's), its frame
// rate held at most to MAX_FPS, and encoded as H.264 High 4:4:4 (x264, full-range BT.709, every
// colour sample kept) in Matroska into PART. The rate is held so that the copy stays below
// MAX_BYTES; a copy that grows past it anyway is given up.
//
// Standard output gets "duration-ms N" once the length is known, so the display can set its time
// limit. Exit status 0: PART is whole; 2: wrong arguments; 3: it would not fit in MAX_BYTES; 1: any
// other failure (the last line on standard error says which).
#include "video/gst/childprocess.h"

#include <gst/gst.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Job
{
    GstElement *pipeline = nullptr;
    GstElement *convert = nullptr;
    GstElement *scaledCaps = nullptr;
    GstElement *encoder = nullptr;
    GMainLoop *loop = nullptr;
    std::string part;
    int partFd = -1;
    int areaWidth = 0;
    int areaHeight = 0;
    gint64 maxBytes = 0;
    int status = 1;
    bool linked = false;
};

int evenAtLeast2(double value)
{
    return std::max(2, int(std::lround(value / 2.0)) * 2);
}

void fail(Job &job, int status, const char *why)
{
    std::fprintf(stderr, "ERROR: %s\n", why);
    job.status = status;
    g_main_loop_quit(job.loop);
}

// Decoders get one thread: the child runs on one processor, and each frame thread costs a picture's
// worth of memory (at 2160p, hundreds of megabytes for the machine's count of processors).
void onElementAdded(GstBin *, GstBin *, GstElement *element, gpointer)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    if (!factory || !gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DECODER))
        return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
        g_object_set(element, "max-threads", 1, nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "threads"))
        g_object_set(element, "threads", 1, nullptr);
}

void onPadAdded(GstElement *, GstPad *pad, gpointer data)
{
    auto &job = *static_cast<Job *>(data);
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure *s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    const bool video = s && g_str_has_prefix(gst_structure_get_name(s), "video/");
    if (!video || job.linked) {
        // Sound and any second picture: decoded nowhere.
        GstElement *sink = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(job.pipeline), sink);
        gst_element_sync_state_with_parent(sink);
        GstPad *sinkPad = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
        if (caps)
            gst_caps_unref(caps);
        return;
    }
    int width = 0, height = 0, parN = 1, parD = 1;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    gst_structure_get_fraction(s, "pixel-aspect-ratio", &parN, &parD);
    gst_caps_unref(caps);
    if (width <= 0 || height <= 0 || parN <= 0 || parD <= 0) {
        fail(job, 1, "the video has no size");
        return;
    }
    // The picture as shown (square pixels), fitted into the area, never enlarged.
    const double shownWidth = double(width) * parN / parD;
    const double scale = std::min({double(job.areaWidth) / shownWidth, double(job.areaHeight) / height, 1.0});
    const int w = std::min(job.areaWidth, evenAtLeast2(shownWidth * scale));
    const int h = std::min(job.areaHeight, evenAtLeast2(height * scale));
    GstCaps *scaled =
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, w, "height",
                            G_TYPE_INT, h, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(job.scaledCaps, "caps", scaled, nullptr);
    gst_caps_unref(scaled);

    gint64 duration = -1;
    if (gst_pad_query_duration(pad, GST_FORMAT_TIME, &duration) && duration > 0) {
        std::printf("duration-ms %lld\n", static_cast<long long>(duration / GST_MSECOND));
        std::fflush(stdout);
    }
    if (duration > 0) {
        const double seconds = double(duration) / GST_SECOND;
        // The rate is held over the clip's length, at most 10 s (the most the encoder allows): a key
        // frame may take more than its share, as a still picture's first frame does. The buffer
        // starts 0.9 full; the whole stays below 0.95 of the limit.
        const double window = std::min(seconds, 10.0);
        const double kbps = double(job.maxBytes) * 8.0 * 0.95 / (seconds + 0.9 * window) / 1000.0;
        const guint rate = guint(std::clamp(kbps, 64.0, 2000000.0));
        g_object_set(job.encoder, "bitrate", rate, "vbv-buf-capacity", guint(window * 1000), nullptr);
    }
    GstPad *target = gst_element_get_static_pad(job.convert, "sink");
    if (gst_pad_link(pad, target) != GST_PAD_LINK_OK)
        fail(job, 1, "the picture cannot be converted");
    else
        job.linked = true;
    gst_object_unref(target);
}

gboolean onBus(GstBus *, GstMessage *message, gpointer data)
{
    auto &job = *static_cast<Job *>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
        job.status = job.linked ? 0 : 1;
        if (!job.linked)
            std::fprintf(stderr, "ERROR: the file holds no picture\n");
        g_main_loop_quit(job.loop);
        break;
    case GST_MESSAGE_ERROR: {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        std::fprintf(stderr, "ERROR: %s\n", error ? error->message : "unknown error");
        g_clear_error(&error);
        job.status = 1;
        g_main_loop_quit(job.loop);
        break;
    }
    default:
        break;
    }
    return TRUE;
}

// Every second: a copy that grew past its limit is given up.
gboolean checkSize(gpointer data)
{
    auto &job = *static_cast<Job *>(data);
    struct stat st
    {
    };
    if (fstat(job.partFd, &st) == 0 && st.st_size > job.maxBytes) {
        fail(job, 3, "the copy would be larger than its limit");
        return FALSE;
    }
    return TRUE;
}

// PART opened for writing, never through a link: a link put in its place (the cache folder may be
// writable by others) makes the copy fail instead of overwriting the file it points to.
int openPart(const char *path)
{
#if defined(O_NOFOLLOW)
    constexpr int noFollow = O_NOFOLLOW;
#else
    constexpr int noFollow = 0;
#endif
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | noFollow, 0644);
}

GstElement *make(const char *factory)
{
    GstElement *e = gst_element_factory_make(factory, nullptr);
    if (!e)
        std::fprintf(stderr, "ERROR: the GStreamer element %s is not installed\n", factory);
    return e;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s SOURCE PART AREA_WIDTH AREA_HEIGHT MAX_FPS MAX_BYTES\n", argv[0]);
        return 2;
    }
    gstvideo::offerToTheOutOfMemoryKiller();
    gst_init(nullptr, nullptr);
    Job job;
    job.part = argv[2];
    job.areaWidth = std::atoi(argv[3]);
    job.areaHeight = std::atoi(argv[4]);
    const int fps = std::max(1, std::atoi(argv[5]));
    job.maxBytes = std::atoll(argv[6]);
    if (job.areaWidth < 2 || job.areaHeight < 2 || job.maxBytes <= 0) {
        std::fprintf(stderr, "ERROR: wrong size or limit\n");
        return 2;
    }

    GstElement *source = make("filesrc");
    GstElement *decode = make("decodebin");
    job.convert = make("videoconvertscale");
    GstElement *rate = make("videorate");
    job.scaledCaps = make("capsfilter");
    GstElement *toYuv = make("videoconvert");
    GstElement *yuvCaps = make("capsfilter");
    job.encoder = make("x264enc");
    GstElement *mux = make("matroskamux");
    GstElement *sink = make("fdsink");
    if (!source || !decode || !job.convert || !rate || !job.scaledCaps || !toYuv || !yuvCaps ||
        !job.encoder || !mux || !sink)
        return 1;
    job.pipeline = gst_pipeline_new("prepare");
    job.partFd = openPart(argv[2]);
    if (job.partFd < 0) {
        std::fprintf(stderr, "ERROR: %s cannot be written: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    g_object_set(source, "location", argv[1], nullptr);
    g_object_set(sink, "fd", job.partFd, nullptr);
    // Frames are only ever dropped to the screen's rate, never repeated: a file cut short ends at its
    // last good frame (repeated up to its stated length, the copy would stand still for the rest of
    // every pass).
    g_object_set(rate, "max-rate", fps, "drop-only", TRUE, nullptr);
    // Every colour sample of the picture the player would draw (4:4:4), full range: the player's
    // conversion back to BGRx gives its own colours to within a level or two.
    GstCaps *yuv = gst_caps_from_string("video/x-raw,format=Y444,colorimetry=1:3:5:1");
    g_object_set(yuvCaps, "caps", yuv, nullptr);
    gst_caps_unref(yuv);
    // A constant quality (CRF 16) held below the rate set once the length is known; no CABAC, no
    // deblocking filter (tune fastdecode): a loop decodes at a fraction of the cost of scaling the
    // original; no psychovisual shaping and a finer quantiser for the colour planes: the small
    // saturated text keeps its colour. One encoding thread, as the child has one processor; no
    // B-frames and no look-ahead: the encoder holds a few pictures instead of some forty (at 1080p
    // 4:4:4, a peak of 200 MB instead of 460 MB resident), and a B-frame costs the player more to
    // decode. The price: a still picture takes more bytes (no macroblock tree).
    gst_util_set_object_arg(G_OBJECT(job.encoder), "pass", "qual");
    gst_util_set_object_arg(G_OBJECT(job.encoder), "speed-preset", "veryfast");
    gst_util_set_object_arg(G_OBJECT(job.encoder), "tune", "fastdecode");
    g_object_set(job.encoder, "quantizer", 16, "threads", 1, "option-string",
                 "psy=0:chroma-qp-offset=-6:bframes=0:rc-lookahead=0:mbtree=0", nullptr);
    gst_bin_add_many(GST_BIN(job.pipeline), source, decode, job.convert, rate, job.scaledCaps, toYuv, yuvCaps,
                     job.encoder, mux, sink, nullptr);
    if (!gst_element_link(source, decode) ||
        !gst_element_link_many(job.convert, rate, job.scaledCaps, toYuv, yuvCaps, job.encoder, mux, sink,
                               nullptr)) {
        std::fprintf(stderr, "ERROR: the pipeline cannot be made\n");
        return 1;
    }
    g_signal_connect(decode, "pad-added", G_CALLBACK(onPadAdded), &job);
    g_signal_connect(job.pipeline, "deep-element-added", G_CALLBACK(onElementAdded), &job);

    job.loop = g_main_loop_new(nullptr, FALSE);
    GstBus *bus = gst_element_get_bus(job.pipeline);
    gst_bus_add_watch(bus, onBus, &job);
    gst_object_unref(bus);
    g_timeout_add_seconds(1, checkSize, &job);
    if (gst_element_set_state(job.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::fprintf(stderr, "ERROR: the pipeline did not start\n");
        return 1;
    }
    g_main_loop_run(job.loop);
    gst_element_set_state(job.pipeline, GST_STATE_NULL);
    gst_object_unref(job.pipeline);
    g_main_loop_unref(job.loop);
    struct stat st
    {
    };
    if (job.status == 0 && (fstat(job.partFd, &st) != 0 || st.st_size > job.maxBytes)) {
        std::fprintf(stderr, "ERROR: the copy would be larger than its limit\n");
        job.status = 3;
    }
    ::close(job.partFd);
    if (job.status != 0)
        std::remove(argv[2]);
    return job.status;
}
