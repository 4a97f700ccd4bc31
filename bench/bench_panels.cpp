// The token list under load: a queue of 10,000 items shown in 10 rows. Measures the time from a
// model notification (a highlight flag set through setColor) to the end of the frame that shows
// it, and the making of the panels alone; reports how many row delegates exist.
#include "platform/fonts.h"
#include "screen/branchheader.h"
#include "screen/hospitalDisplay.h"
#include "screen/tokenlistpanel.h"
#include "support/appharness.h"
#include "support/fakespeechengine.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <memory>

using json = nlohmann::ordered_json;

namespace {

constexpr int kTokenRows = 10;
constexpr int kQueueItems = 10'000;

struct Bench
{
    std::unique_ptr<TestHttpServer> server;
    FakeEngineSource speech;
    std::unique_ptr<AppHarness> app;
    TokenListPanelModel *left = nullptr;
    BranchHeaderModel *right = nullptr;
    std::unique_ptr<TraceCapture> trace; // keeps the "selectdhh-----" lines off the report

    std::atomic<int> syncedRevision{0};
    std::atomic<qint64> syncedAtNs{0};
    std::atomic<qint64> swappedAtNs{0};
    std::atomic<int> swappedRevision{0};
    QElapsedTimer clock;

    bool setUp(QString *error)
    {
        server = std::make_unique<TestHttpServer>();
        server->setJson("/API/initialize.php", "not json"); // the loads after the first frame fail
        server->setJson("/API/queue_list.php", "not json");
        registerDisplayFonts();
        app = std::make_unique<AppHarness>(server->baseUrl(), speech.maker(), std::chrono::hours(1));
        if (!app->load(1280, 720)) {
            *error = QStringLiteral("the window did not come up");
            return false;
        }
        Controller *model = app->slot->read();
        if (!QTest::qWaitFor(
                [&] {
                    return server->countTo("/API/initialize.php") >= 1 &&
                           server->countTo("/API/queue_list.php") >= 1 &&
                           model->settingsLoadsInFlight() == 0 && model->queueLoadsInFlight() == 0;
                },
                20000)) {
            *error = QStringLiteral("the first loads did not end");
            return false;
        }
        left = app->window()->findChild<TokenListPanelModel *>(QStringLiteral("tokenListModel"));
        right = app->window()->findChild<BranchHeaderModel *>(QStringLiteral("branchHeaderModel"));
        if (!left || !right) {
            *error = QStringLiteral("the panels' view models are missing");
            return false;
        }
        std::vector<QueueEntry> queue;
        queue.reserve(kQueueItems);
        for (int i = 0; i < kQueueItems; ++i)
            queue.push_back(QueueEntry{{"queue_token", "T" + std::to_string(i)},
                                       {"cab_id", "r" + std::to_string(i % 40)},
                                       {"queue_id", std::to_string(i)},
                                       {"msg", "Token T" + std::to_string(i)},
                                       {"voice_status", "5"}});
        model->setSettingsListForTest({json{{"BranchName", "Main Street"}}});
        model->setFieldsForTest(kTokenRows, 1, 28.0, false);
        model->setQueueForTest(std::move(queue));
        model->notify();
        if (!QTest::qWaitFor([&] { return app->item(QStringLiteral("tokenHeader")) != nullptr; }, 10000)) {
            *error = QStringLiteral("the list did not come up");
            return false;
        }

        QQuickWindow *window = app->window();
        clock.start();
        // Both run while the scene is handed to the renderer (the UI thread waits then), so the
        // revision read here is the one the frame shows.
        QObject::connect(
            window, &QQuickWindow::afterSynchronizing, window,
            [this] {
                syncedAtNs.store(clock.nsecsElapsed());
                syncedRevision.store(left->revision());
            },
            Qt::DirectConnection);
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [this] {
                // The time first: whoever sees the new revision also sees its time.
                swappedAtNs.store(clock.nsecsElapsed());
                swappedRevision.store(syncedRevision.load());
            },
            Qt::DirectConnection);
        trace = std::make_unique<TraceCapture>();
        return true;
    }

    // The row delegates that exist, and the visible (even) ones.
    std::pair<int, int> delegates() const
    {
        int all = 0, even = 0;
        for (QQuickItem *item : allItems(app->window()->contentItem()))
            if (item->objectName() == QLatin1String("tokenRow") && item->isVisible()) {
                ++all;
                even += item->property("index").toInt() % 2 == 0;
            }
        return {all, even};
    }

    // Whether the row at position index is drawn blue.
    bool rowIsBlue(int index) const
    {
        for (QQuickItem *item : allItems(app->window()->contentItem()))
            if (item->objectName() == QLatin1String("tokenRow") && item->property("index").toInt() == index)
                for (QQuickItem *child : allItems(item))
                    if (child->objectName() == QLatin1String("tokenRowBox"))
                        return child->property("color").value<QColor>() == QColor::fromRgba(0xFF2196F3);
        return false;
    }
};

Bench *bench = nullptr;

// From setColor (which notifies) to the end of the first frame that shows the new panels.
void BM_NotifyToFrame(benchmark::State &state)
{
    Controller *model = bench->app->slot->read();
    const qint64 rowsMadeBefore = bench->left->rows()->rowsMade();
    std::vector<qint64> times, toSync;
    times.reserve(size_t(state.max_iterations));
    toSync.reserve(size_t(state.max_iterations));
    int step = 0;
    for (auto _ : state) {
        const int position = 2 * (step % kTokenRows);
        const bool on = (step / kTokenRows) % 2 == 0;
        ++step;
        const int target = bench->left->revision() + 1;
        const qint64 startNs = bench->clock.nsecsElapsed();
        model->setColor(position, on);
        while (bench->swappedRevision.load() < target)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        const qint64 ns = bench->swappedAtNs.load() - startNs;
        times.push_back(ns);
        // The scene handed to the renderer: what is left after it is drawing and the swap.
        toSync.push_back(bench->syncedAtNs.load() - startNs);
        state.SetIterationTime(double(ns) / 1e9);
        if (bench->rowIsBlue(position) != on) {
            state.SkipWithError("the frame does not show the flag that was set");
            break;
        }
    }
    const auto [all, even] = bench->delegates();
    state.counters["delegates"] = all;
    state.counters["visible_rows"] = even;
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        state.counters["median_ms"] = double(times[times.size() / 2]) / 1e6;
        state.counters["p95_ms"] = double(times[times.size() * 95 / 100]) / 1e6;
        state.counters["worst_ms"] = double(times.back()) / 1e6;
        std::sort(toSync.begin(), toSync.end());
        state.counters["to_sync_median_ms"] = double(toSync[toSync.size() / 2]) / 1e6;
        state.counters["over_16ms"] =
            double(std::count_if(times.begin(), times.end(), [](qint64 ns) { return ns > 16'000'000; }));
    }
    state.counters["rows_made_per_notify"] = double(bench->left->rows()->rowsMade() - rowsMadeBefore) /
                                             double(std::max<qint64>(1, state.iterations()));
}
BENCHMARK(BM_NotifyToFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// From a notification to the end of both panels' making (no frame).
void BM_NotifyToRebuild(benchmark::State &state)
{
    Controller *model = bench->app->slot->read();
    for (auto _ : state) {
        const int left = bench->left->revision();
        const int right = bench->right->revision();
        model->notify();
        while (bench->left->revision() == left || bench->right->revision() == right)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
}
BENCHMARK(BM_NotifyToRebuild)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    Bench instance;
    QString error;
    if (!instance.setUp(&error)) {
        fprintf(stderr, "bench_panels: %s\n", qPrintable(error));
        return 1;
    }
    bench = &instance;
    const auto [all, even] = instance.delegates();
    fprintf(stderr,
            "bench_panels: platform %s, %d queue items, %d rows: %d row delegates exist (%d visible rows)\n",
            qPrintable(QGuiApplication::platformName()), kQueueItems, kTokenRows, all, even);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench = nullptr;
    return 0;
}
