// Time the UI thread spends in one tick of the announcement cycle over a long queue: a quiet
// entry, a due entry (the speech sequence runs up to its first engine request inside the tick), and
// the end of a pass (joining every collected id and starting the acknowledgement and the reload).
// The cycle and the speech sequence are the display's own, over the standard wiring of the model;
// the engine answers every request on the next turn of the event loop, as a real one answers.
#include "controller/controller.h"
#include "platform/speech/queuedspeechengine.h"
#include "platform/speech/speechengine.h"
#include "platform/trace.h"
#include "screen/announcementcycle.h"
#include "screen/speechsequence.h"
#include "shell/appwiring.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHostAddress>
#include <QTcpServer>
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

// A speech engine without sound: every request is answered on the next turn of the event loop.
class NextTurnEngine final : public SpeechEngine
{
public:
    QCoro::Task<> setVolume(double) override { return speech::answerOnNextTurn(); }
    QCoro::Task<> setPitch(double) override { return speech::answerOnNextTurn(); }
    QCoro::Task<> setRate(double) override { return speech::answerOnNextTurn(); }
    QCoro::Task<> awaitSpeakCompletion(bool) override { return speech::answerOnNextTurn(); }
    QCoro::Task<> setLanguage(QString) override { return speech::answerOnNextTurn(); }
    QCoro::Task<> speak(QString) override { return speech::answerOnNextTurn(); }
};

// A local address where nothing listens: the requests of a pass end fail quickly, without a server
// thread competing for the CPU.
DisplayConfig refusingServer()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    DisplayConfig config;
    config.serverBaseUrl = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
    return config;
}

// The announcement cycle over a model holding the given queue, announcing through the speech
// sequence, as the screen state wires them.
struct Cycle
{
    Cycle(int items, const char *voiceStatus)
        : wiring(refusingServer(), nullptr, {}), speech([this] { return model(); }),
          cycle([this] { return model(); },
                [this](QString text, QString kind, qint64 index, QString languageFlag) {
                    return speech.speak(std::move(text), std::move(kind), index, std::move(languageFlag));
                })
    {
        speech.setEngine(std::make_unique<NextTurnEngine>());
        model()->setFieldsForTest(5, 1, 28.0, false);
        model()->setQueueForTest(queue(items, voiceStatus));
    }
    Controller *model() { return wiring.slot->read(); }
    qint64 length() { return qint64(model()->announcementList().size()); }
    void tick() { cycle.tick(); }
    qint64 speakIndex() const { return cycle.speakIndex(); }

    AppWiring wiring;
    SpeechSequence speech;
    AnnouncementCycle cycle;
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
        if (cycle->speakIndex() >= cycle->length()) {
            state.PauseTiming();
            cycle = std::make_unique<Cycle>(int(state.range(0)), "1");
            state.ResumeTiming();
        }
        cycle->tick();
    }
}
BENCHMARK(BM_TickQuietEntry)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_TickDueEntry(benchmark::State &state)
{
    auto cycle = std::make_unique<Cycle>(int(state.range(0)), "5");
    qint64 n = 0;
    for (auto _ : state) {
        if (cycle->speakIndex() >= cycle->length()) {
            state.PauseTiming();
            cycle = std::make_unique<Cycle>(int(state.range(0)), "5");
            state.ResumeTiming();
        }
        cycle->tick();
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
        while (cycle.speakIndex() < cycle.length())
            cycle.tick();
    };
    walkToTheEnd();
    cycle.tick();
    settle();
    for (auto _ : state) {
        state.PauseTiming();
        walkToTheEnd();
        state.ResumeTiming();
        cycle.tick();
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
        cycle.model()->setQueueForTest(std::move(mixed));
        state.ResumeTiming();
        QElapsedTimer clock;
        for (qint64 i = 0; i <= cycle.length(); ++i) {
            clock.start();
            cycle.tick();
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
