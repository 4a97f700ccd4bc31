// queue-display-check: the check of a copy of the advertisement (see video/gst/gstcopycheck.h), in a
// process of its own that the display starts (GstCopyVerifier), so that what the decoding takes goes
// back to the system with the process, and a check that finds no memory ends the check, not the
// display.
//
//   queue-display-check FILE LIMIT_MS [STILL]
//
// Standard output gets one line: "plays", or "fails" and a tab and why not. Exit status 0 with that
// line; 2: wrong arguments; 4: no memory could be had (standard error says so; GLib's own allocator
// ends the process with "failed to allocate" on standard error instead). The process offers
// itself first to the kernel's out-of-memory killer (oom_score_adj 1000), before the display.
#include "video/cache/copyverdicts.h"
#include "video/gst/childprocess.h"
#include "video/gst/gstcopycheck.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gst/gst.h>
#include <new>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr int kOutOfMemory = 4;

[[noreturn]] void outOfMemory()
{
    // Nothing is allocated here.
    static const char line[] = "queue-display-check: out of memory\n";
#if defined(__linux__)
    if (::write(2, line, sizeof(line) - 1) < 0) {
    }
    _exit(kOutOfMemory);
#else
    std::fputs(line, stderr);
    std::_Exit(kOutOfMemory);
#endif
}

// Set when GLib or GStreamer said that memory could not be had: a plugin's library that could not
// be mapped leaves a file looking like no video at all ("not a video: video/x-h264").
bool g_memoryWasShort = false;

void onLog(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
    if (message &&
        (std::strstr(message, "failed to map segment") || std::strstr(message, "Cannot allocate memory") ||
         std::strstr(message, "failed to allocate")))
        g_memoryWasShort = true;
    g_log_default_handler(domain, level, message, data);
}

} // namespace

int main(int argc, char *argv[])
{
    std::set_new_handler([] { outOfMemory(); });
    gstvideo::offerToTheOutOfMemoryKiller();
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: queue-display-check FILE LIMIT_MS [STILL]\n");
        return 2;
    }
    bool ok = false;
    const qlonglong limitMs = QByteArray(argv[2]).toLongLong(&ok);
    if (!ok || limitMs < 0) {
        std::fprintf(stderr, "queue-display-check: LIMIT_MS is a number of milliseconds\n");
        return 2;
    }
    // The still is written with Qt's image plugins, found through the application's library paths.
    QCoreApplication application(argc, argv);
    const QString path = QString::fromLocal8Bit(argv[1]);
    const QString still = argc == 4 ? QString::fromLocal8Bit(argv[3]) : QString();

    g_log_set_default_handler(&onLog, nullptr);
    std::pair<bool, QString> verdict;
    GError *error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        verdict = {false,
                   copyverdicts::cannotBeDecoded(QStringLiteral("GStreamer does not start (%1)")
                                                     .arg(QString::fromUtf8(error ? error->message : "")))};
        g_clear_error(&error);
    } else {
        const std::atomic<bool> cancelled{false};
        verdict = gstcopycheck::run(path, std::chrono::milliseconds(limitMs), still, cancelled);
    }
    if (!verdict.first && g_memoryWasShort) {
        std::fprintf(stderr, "queue-display-check: out of memory (a library or a buffer could not be had)\n");
        return kOutOfMemory;
    }
    const QByteArray line =
        verdict.first ? QByteArray("plays") : "fails\t" + verdict.second.simplified().toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}
