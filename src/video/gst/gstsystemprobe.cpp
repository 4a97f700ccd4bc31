#include "video/gst/gstsystemprobe.h"

// GIO names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")
#include <gst/gst.h>

#include "platform/earlystart.h"
#include "platform/outofmemory.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace gstvideo {

namespace {

bool hasFactory(const char *name)
{
    GstElementFactory *factory = gst_element_factory_find(name);
    if (factory)
        gst_object_unref(factory);
    return factory != nullptr;
}

// An element opens (goes to READY) here: a sink that has its device or display.
bool opens(const char *factory)
{
    GstElement *element = gst_element_factory_make(factory, nullptr);
    if (!element)
        return false;
    gst_object_ref_sink(element);
    const bool ok = gst_element_set_state(element, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
    return ok;
}

SystemProbe probeSystem()
{
    SystemProbe probe;
    // The sound servers and devices of a Linux desktop, in order; a sink that opens has a device.
    for (const char *factory : {"pulsesink", "alsasink"}) {
        if (opens(factory)) {
            probe.audioSink = factory;
            break;
        }
    }
    probe.xvPort = opens("xvimagesink");
    return probe;
}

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
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_started)
                return;
            m_started = true;
            try {
                m_thread = std::thread([this] { run(); });
                return;
            } catch (const std::system_error &error) {
                reportThreadNotMade("GStreamer's start-up", error);
            }
        }
        run(); // no thread to be had: here and now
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
        if (GstElement *source = gst_element_factory_make("souphttpsrc", nullptr)) {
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

// Every element added to any bin of the process passes here; an HTTP source is told not to follow
// redirects before it has made a request.
gboolean onElementAdded(GSignalInvocationHint *, guint count, const GValue *values, gpointer)
{
    if (count >= 3) {
        auto *element = static_cast<GstElement *>(g_value_get_object(&values[2]));
        if (element && g_object_class_find_property(G_OBJECT_GET_CLASS(element), "automatic-redirect"))
            g_object_set(element, "automatic-redirect", FALSE, nullptr);
    }
    return TRUE; // stays installed
}

EarlyStart &earlyStart()
{
    static EarlyStart early;
    return early;
}

} // namespace

bool canStart(QString *why)
{
    // The answer of startEarly()'s thread, when it is on its way: waited for here, and the thread
    // let go.
    earlyStart().finish();
    static const QString problem = [] {
        GError *error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            const QString text = QStringLiteral("GStreamer did not start: %1")
                                     .arg(QString::fromUtf8(error ? error->message : "unknown error"));
            g_clear_error(&error);
            return text;
        }
        for (const char *factory : {"playbin", "capsfilter", "fakesink"}) {
            if (!hasFactory(factory))
                return QStringLiteral("the GStreamer element %1 is missing").arg(QLatin1String(factory));
        }
        if (!hasFactory("videoconvertscale") && !(hasFactory("videoconvert") && hasFactory("videoscale")))
            return QStringLiteral(
                "the GStreamer elements videoconvertscale (or videoconvert and videoscale) are missing");
        if (!hasFactory("ximagesink") && !hasFactory("xvimagesink"))
            return QStringLiteral("no X11 video sink (ximagesink, xvimagesink: gstreamer1.0-x)");
        return QString();
    }();
    if (why)
        *why = problem;
    return problem.isEmpty();
}

namespace {
// GLib's and GStreamer's own words that memory or a thread could not be had ("failed to allocate"
// before GLib aborts, a plugin that "failed to map segment") get the display's line naming memory.
void onGLibLog(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
    noteIfMemory(message);
    g_log_default_handler(domain, level, message, data);
}
} // namespace

void startEarly()
{
    static std::once_flag logged;
    std::call_once(logged, [] {
        const GLogLevelFlags levels =
            GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL |
                           G_LOG_FLAG_RECURSION);
        for (const char *domain : {"GLib", "GLib-GObject", "GLib-GIO", "GStreamer"})
            g_log_set_handler(domain, levels, &onGLibLog, nullptr);
    });
    earlyStart().start([] { canStart(); });
}

void warmUp()
{
    if (canStart())
        WarmUp::instance().start();
}

SystemProbe systemProbe()
{
    return WarmUp::instance().result();
}

void refuseRedirects()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr))
            return;
        // deep-element-added(bin, sub_bin, element) reaches the hook for every bin of the process.
        const guint signal = g_signal_lookup("deep-element-added", GST_TYPE_BIN);
        if (signal != 0)
            g_signal_add_emission_hook(signal, 0, &onElementAdded, nullptr, nullptr);
    });
}

} // namespace gstvideo
