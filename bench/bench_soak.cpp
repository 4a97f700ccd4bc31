// Soak: the whole display (model slot, QML screen and panels, announcement cycle, espeak-ng speech
// engine with its silent sink, the wire) against a local HTTP server, with the announcement period
// cut from 7 s to 10 ms, for 1,000 passes over the queue. Resident memory (VmRSS) is read after
// the first pass and after the last; the run fails when it has grown beyond noise.
//
// Run: build-release/bench/bench_soak (QT_QPA_PLATFORM=offscreen is set when unset);
// QD_SOAK_PASSES=N runs N passes instead, to see whether a growth scales with the passes.
// The video address answers 404, so no media pipeline runs: what is soaked is the display's own
// code, Qt Quick's rebuilds of the panels, and the speech engine.
#include "platform/speech/speechengine.h"
#include "platform/speech/speechfactory.h"
#include "platform/trace.h"
#include "screen/hospitalDisplay.h"
#include "support/appharness.h"
#include "support/httpserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTest>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>

namespace {

// A due item every so many passes: each due item is spoken twice (English, Arabic) at its real
// length by the silent sink, so speaking on every 50 ms pass would pile up utterances for ever.
constexpr int kDueEvery = 50;
// Noise: the allocator and Qt's caches settle over the first passes. A leak of one kilobyte per
// pass would show as a megabyte over 1,000 passes, and as three over 3,000.
constexpr long kNoiseKiB = 2048;

std::atomic<long> g_passes{0};
std::atomic<long> g_utterances{0};
std::atomic<long> g_unhandled{0};

void countLines(const QByteArray &line)
{
    if (line.startsWith("str-----"))
        ++g_passes;
    else if (line.startsWith("text----"))
        ++g_utterances;
    else if (line.startsWith("Unhandled error"))
        ++g_unhandled;
}

long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

std::string queueReply(int pass)
{
    const bool due = pass % kDueEvery == 0;
    return std::string(
               R"([{"queue_token":"A1","cab_id":"r1","queue_id":"11","msg":"A one","voice_status":")") +
           (due ? "5" : "1") +
           R"("},{"queue_token":"A2","cab_id":"r2","queue_id":"12","msg":"الرقم","voice_status":"2"}])";
}

// Runs the event loop until the pass counter reaches passes (or timeoutMs passes).
bool runUntilPass(long passes, TestHttpServer &server, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (g_passes.load() < passes && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        server.clearRequests(); // the server's record of requests is not the display's memory
    }
    return g_passes.load() >= passes;
}

void BM_SoakPasses(benchmark::State &state)
{
    const long passes = state.range(0);
    for (auto _ : state) {
        TestHttpServer server;
        server.setJson("/API/initialize.php",
                       R"([{"token_row":"5","show_token":"1","font_size":"28","speech_rate":"1.0",)"
                       R"("adv_volume":"0.8","BranchName":"Soak Clinic"}])");
        std::vector<TestHttpServer::Reply> queue;
        for (long pass = 0; pass <= passes + 10; ++pass) {
            TestHttpServer::Reply reply;
            reply.body = queueReply(static_cast<int>(pass));
            queue.push_back(std::move(reply));
        }
        server.setReplySequence("/API/queue_list.php", std::move(queue));
        server.setJson("/API/update_list.php", R"({"status":"ok"})");

        g_passes = 0;
        g_utterances = 0;
        g_unhandled = 0;
        const trace::Sink previous = trace::setSink(&countLines);
        auto fail = [&](const char *why) {
            trace::setSink(previous);
            state.SkipWithError(why);
        };
        DisplayConfig speech;
        speech.speechEngine = QStringLiteral("espeak");
        AppHarness app(
            server.baseUrl(), [speech] { return makeSpeechEngine(speech); }, std::chrono::milliseconds(10));
        if (!app.load())
            return fail("the display did not load");

        QElapsedTimer clock;
        clock.start();
        if (!runUntilPass(1, server, 60000))
            return fail("no pass ended within 60 s");
        const long afterFirst = residentKiB();
        const qint64 firstMs = clock.elapsed();
        if (!runUntilPass(10, server, 60000))
            return fail("ten passes did not end within 60 s");
        const long afterTenth = residentKiB();
        // The course of resident memory, every tenth of the run.
        std::string course;
        for (long step = 1; step <= 10; ++step) {
            if (!runUntilPass(passes * step / 10, server, 600000))
                return fail("the passes did not end within 10 minutes");
            course += " " + std::to_string(residentKiB());
        }
        const long afterLast = residentKiB();
        const double seconds = static_cast<double>(clock.elapsed() - firstMs) / 1000.0;
        trace::setSink(previous);

        state.counters["passes"] = static_cast<double>(g_passes.load());
        state.counters["utterances"] = static_cast<double>(g_utterances.load());
        state.counters["rss_first_KiB"] = static_cast<double>(afterFirst);
        state.counters["rss_10th_KiB"] = static_cast<double>(afterTenth);
        state.counters["rss_last_KiB"] = static_cast<double>(afterLast);
        state.counters["growth_KiB"] = static_cast<double>(afterLast - afterFirst);
        state.counters["ms_per_pass"] = 1000.0 * seconds / static_cast<double>(passes - 1);
        std::fprintf(
            stderr,
            "soak: %ld passes, %ld utterances, VmRSS %ld KiB after the first pass, %ld after the 10th, "
            "%ld after the last (%+ld KiB); every tenth of the run:%s\n",
            g_passes.load(), g_utterances.load(), afterFirst, afterTenth, afterLast, afterLast - afterFirst,
            course.c_str());

        // Each due pass speaks twice; the engine may still be speaking the last ones at the end.
        const long dueUtterances = 2 * (passes / kDueEvery);
        if (g_unhandled.load() > 0)
            state.SkipWithError("unhandled errors during the soak");
        else if (g_utterances.load() < dueUtterances / 2)
            state.SkipWithError("the speech engine finished too few utterances");
        else if (afterLast - afterFirst > kNoiseKiB)
            state.SkipWithError("resident memory grew beyond noise over the passes");
    }
}

const long kPasses = qEnvironmentVariableIntValue("QD_SOAK_PASSES") > 0
                         ? qEnvironmentVariableIntValue("QD_SOAK_PASSES")
                         : 1000;

} // namespace

BENCHMARK(BM_SoakPasses)->Arg(kPasses)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "gstreamer");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
