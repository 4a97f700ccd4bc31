// The status endpoint's work per request: the copy of the facts on the UI thread (the only part of
// a /status or /metrics request that the display's own thread does, at most once a second), their
// JSON and Prometheus forms on the endpoint's thread, and the PNG of a 1280x720 screen picture,
// also made there.
#include "net/loadhealth.h"
#include "platform/preferences.h"
#include "shell/appwiring.h"
#include "status/statuscollector.h"
#include "status/statussnapshot.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

class NoPreferences final : public PreferenceStore
{
public:
    QCoro::Task<> open() override { co_return; }
    void write(const QString &, const QString &) override {}
};

// The wiring of a display whose queue load has failed, so that the facts carry words.
struct Facts
{
    Facts() : wiring(DisplayConfig(), std::make_shared<NoPreferences>(), nullptr)
    {
        wire::FailureFacts failure;
        failure.kind = wire::FailureFacts::Kind::Refused;
        failure.url = "http://127.0.0.1:8080/API/queue_list.php";
        failure.words = "connection refused";
        wiring.health.succeeded(LoadHealth::Load::Settings);
        wiring.health.failed(LoadHealth::Load::Queue, failure, QDateTime::currentDateTime());
    }
    AppWiring wiring;
};

Facts &facts()
{
    static Facts f;
    return f;
}

void BM_CollectOnTheUiThread(benchmark::State &state)
{
    StatusCollector collector(facts().wiring.context.get(), nullptr, QDateTime::currentDateTime());
    for (auto _ : state)
        benchmark::DoNotOptimize(collector.collect());
}
BENCHMARK(BM_CollectOnTheUiThread);

void BM_StatusJson(benchmark::State &state)
{
    StatusCollector collector(facts().wiring.context.get(), nullptr, QDateTime::currentDateTime());
    const StatusSnapshot snapshot = collector.collect();
    StatusServerFacts server;
    server.now = QDateTime::currentDateTime();
    server.answers = {{200, 100}, {401, 3}};
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray json = statusJson(snapshot, server);
        bytes = json.size();
        benchmark::DoNotOptimize(json.constData());
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_StatusJson);

void BM_MetricsText(benchmark::State &state)
{
    StatusCollector collector(facts().wiring.context.get(), nullptr, QDateTime::currentDateTime());
    const StatusSnapshot snapshot = collector.collect();
    StatusServerFacts server;
    server.now = QDateTime::currentDateTime();
    server.residentBytes = residentMemoryBytes();
    server.answers = {{200, 100}, {401, 3}};
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray text = metricsText(snapshot, server);
        bytes = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_MetricsText);

void BM_ScreenshotPng(benchmark::State &state)
{
    // A picture like the screen's: flat panels and text on the left, a gradient (the video) on the right.
    QImage picture(1280, 720, QImage::Format_RGB32);
    picture.fill(QColor(0x25, 0x25, 0x25));
    QPainter painter(&picture);
    painter.fillRect(0, 94, 448, 626, Qt::white);
    QLinearGradient gradient(448, 0, 1280, 720);
    gradient.setColorAt(0, QColor(0xE0, 0xB8, 0x40));
    gradient.setColorAt(1, QColor(0x1A, 0x6B, 0xF0));
    painter.fillRect(448, 112, 832, 468, gradient);
    painter.setPen(QColor(0x21, 0x96, 0xF3));
    for (int row = 0; row < 5; ++row)
        painter.drawText(10, 150 + row * 125, QStringLiteral("A1%1      R%1").arg(row));
    painter.end();
    qint64 bytes = 0;
    for (auto _ : state) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        writer.setQuality(80); // as the endpoint writes it
        writer.write(picture);
        bytes = png.size();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ScreenshotPng)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
