// Time the UI thread spends in one tick of the announcement cycle over a long queue: a quiet
// entry, a due entry (the speech sequence runs up to its first engine request inside the tick), and
// the end of a pass (joining every collected id and starting the acknowledgement and the reload).
#include "platform/trace.h"
#include "screen/hospitalDisplay.h"
#include "support/fakespeechengine.h"
#include "support/httpserver.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

void discardLine(const QByteArray &) {}

std::vector<QueueEntry> queue(int items, const char *voiceStatus)
{
    std::vector<QueueEntry> list;
    list.reserve(items);
    for (int i = 0; i < items; ++i) {
        const std::string id = std::to_string(100000 + i);
        list.push_back(QueueEntry{
            {"queue_token", "A" + std::to_string(i)},
            {"cab_id", "room " + std::to_string(i % 12)},
            {"queue_id", id},
            {"msg", "Token A" + std::to_string(i) + ", please go to room " + std::to_string(i % 12)},
            {"voice_status", voiceStatus}});
    }
    return list;
}

// A screen state over a model holding the given queue; the server address refuses connections, so
// the requests of a pass end fail quickly without a server thread competing for the CPU.
struct Cycle
{
    Cycle(int items, const char *voiceStatus) : screen(unusedLocalBaseUrl())
    {
        screen.model()->setFieldsForTest(5, 1, 28.0, false);
        screen.model()->setQueueForTest(queue(items, voiceStatus));
    }
    qint64 length() const { return qint64(screen.model()->announcementList().size()); }
    ScreenStateFixture screen;
};

void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

void BM_TickQuietEntry(benchmark::State &state)
{
    auto cycle = std::make_unique<Cycle>(int(state.range(0)), "1");
    for (auto _ : state) {
        if (cycle->screen.state->speakIndex() >= cycle->length()) {
            state.PauseTiming();
            cycle = std::make_unique<Cycle>(int(state.range(0)), "1");
            state.ResumeTiming();
        }
        cycle->screen.state->tick();
    }
}
BENCHMARK(BM_TickQuietEntry)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_TickDueEntry(benchmark::State &state)
{
    auto cycle = std::make_unique<Cycle>(int(state.range(0)), "5");
    qint64 n = 0;
    for (auto _ : state) {
        if (cycle->screen.state->speakIndex() >= cycle->length()) {
            state.PauseTiming();
            cycle = std::make_unique<Cycle>(int(state.range(0)), "5");
            state.ResumeTiming();
        }
        cycle->screen.state->tick();
        if (++n % 64 == 0) { // let the engine answer, as the event loop would between ticks
            state.PauseTiming();
            settle();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_TickDueEntry)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_TickEndOfPass(benchmark::State &state)
{
    // One display for all passes, as in a running application: the network client is warm after
    // the first pass, and the reload (refused) leaves the list as it was.
    Cycle cycle(int(state.range(0)), "1");
    auto walkToTheEnd = [&cycle] {
        while (cycle.screen.state->speakIndex() < cycle.length())
            cycle.screen.state->tick();
    };
    walkToTheEnd();
    cycle.screen.state->tick();
    settle();
    for (auto _ : state) {
        state.PauseTiming();
        walkToTheEnd();
        state.ResumeTiming();
        cycle.screen.state->tick();
        state.PauseTiming();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TickEndOfPass)->Arg(10000)->Unit(benchmark::kMicrosecond)->Iterations(20);

// Whole passes with a mix of due and quiet items: the longest single tick, as the UI thread sees it.
void BM_LongestTickOverAPass(benchmark::State &state)
{
    double longestUs = 0, totalUs = 0;
    qint64 ticks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Cycle cycle(int(state.range(0)), "1");
        std::vector<QueueEntry> mixed = queue(int(state.range(0)), "1");
        for (size_t i = 0; i < mixed.size(); i += 7)
            mixed[i]["voice_status"] = "10";
        cycle.screen.model()->setQueueForTest(std::move(mixed));
        state.ResumeTiming();
        QElapsedTimer clock;
        for (qint64 i = 0; i <= cycle.length(); ++i) {
            clock.start();
            cycle.screen.state->tick();
            const double us = clock.nsecsElapsed() / 1000.0;
            longestUs = std::max(longestUs, us);
            totalUs += us;
            ++ticks;
            if (i % 64 == 0)
                settle();
        }
        settle();
    }
    state.counters["longest_tick_us"] = longestUs;
    state.counters["mean_tick_us"] = totalUs / double(std::max<qint64>(ticks, 1));
    state.counters["ticks"] = double(ticks);
}
BENCHMARK(BM_LongestTickOverAPass)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    trace::setSink(&discardLine); // the console's own cost is left out
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
