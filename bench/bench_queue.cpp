// Decoding, parsing and deriving a queue reply into the model: n items of about 200 bytes each,
// with Arabic messages sent as raw UTF-8. Run: build/bench/bench_queue
#include "controller/controller.h"
#include "controller/httpclient.h"
#include "controller/wire.h"
#include "platform/trace.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace {

QByteArray queueReply(int items)
{
    QByteArray body = "[";
    for (int i = 0; i < items; ++i) {
        if (i)
            body += ',';
        body += QStringLiteral(R"({"queue_token":"A%1","cab_id":"room %2","queue_id":"%3",)"
                               R"("msg":"الرقم A%1 يرجى التوجه إلى الغرفة %2","voice_status":"%4"})")
                    .arg(i)
                    .arg(i % 40)
                    .arg(100000 + i)
                    .arg(i % 7)
                    .toUtf8();
    }
    body += ']';
    return body;
}

void discard(const QByteArray &) {}

void BM_QueueReplyIntoModel(benchmark::State &state)
{
    const int items = static_cast<int>(state.range(0));
    const QByteArray body = queueReply(items);
    const QByteArray contentType = "application/json; charset=utf-8";
    http::HttpClient http;
    Controller model(ServerLink{DisplayConfig{}, &http, nullptr});
    const trace::Sink previous = trace::setSink(&discard); // the 2 MB trace line is not what is measured
    for (auto _ : state) {
        model.takeQueueReply(wire::parseJson(wire::decodeBody(body, contentType)), 0);
        benchmark::DoNotOptimize(model.announcementList().data());
    }
    trace::setSink(previous);
    if (model.announcementList().size() != size_t(2 * items))
        state.SkipWithError("the model did not take every item");
    state.SetBytesProcessed(int64_t(state.iterations()) * body.size());
    state.counters["reply_MB"] = double(body.size()) / 1e6;
}

void BM_QueueTraceLine(benchmark::State &state)
{
    // The "quelist map11-----" line alone, written to a discarding sink.
    const int items = static_cast<int>(state.range(0));
    const QByteArray body = queueReply(items);
    http::HttpClient http;
    Controller model(ServerLink{DisplayConfig{}, &http, nullptr});
    const trace::Sink previous = trace::setSink(&discard);
    model.takeQueueReply(wire::parseJson(wire::decodeBody(body, "application/json; charset=utf-8")), 0);
    for (auto _ : state) {
        std::string text = "[";
        for (const auto &entry : model.announcementList())
            text += entry.dump();
        benchmark::DoNotOptimize(text.data());
    }
    trace::setSink(previous);
}

} // namespace

BENCHMARK(BM_QueueReplyIntoModel)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueTraceLine)->Arg(10000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
