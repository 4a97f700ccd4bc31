// Decoding, parsing and deriving a queue reply into the model, with the "quelist map11-----" text:
// n items of about 150 bytes each, with Arabic messages sent as raw UTF-8.
// Run: build/bench/bench_queue
// build/bench/bench_queue --write-replies DIR writes the replies (queue-N.json) and the trace text of
// each (queue-N.trace) for bench/bench_queue.py, which does the same work in Python on the same
// bytes; scripts/bench queue runs both and prints them side by side.
#include "controller/controller.h"
#include "controller/jsontext.h"
#include "controller/wire.h"
#include "net/httpclient.h"
#include "platform/trace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <benchmark/benchmark.h>
#include <cstring>
#include <string>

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

const QByteArray contentType = "application/json; charset=utf-8";

std::string g_lastLine;
void keepLast(const QByteArray &line)
{
    g_lastLine.assign(line.constData(), size_t(line.size()));
}
void discard(const QByteArray &) {}

// The whole load after the reply has arrived: decode, parse, fill the model (queue entries and the
// announcement views), and the trace text of the list (written to a sink that drops it).
void BM_QueueReplyIntoModel(benchmark::State &state)
{
    const int items = static_cast<int>(state.range(0));
    const QByteArray body = queueReply(items);
    const QByteArray contentType = "application/json; charset=utf-8";
    http::HttpClient http;
    Controller model(ServerLink{DisplayConfig{}, &http, nullptr});
    const trace::Sink previous = trace::setSink(&discard); // the text is made; writing it out is not measured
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

// The JSON reader alone.
void BM_QueueParse(benchmark::State &state)
{
    const std::string text = queueReply(static_cast<int>(state.range(0))).toStdString();
    for (auto _ : state) {
        nlohmann::ordered_json value = wire::parseJson(text);
        benchmark::DoNotOptimize(&value);
    }
}

// For reference, the path before simdjson and the announcement views: nlohmann's parser, a copied
// six-key record per announcement entry, the same compact writer.
void BM_QueueReplyNlohmannCopies(benchmark::State &state)
{
    const int items = static_cast<int>(state.range(0));
    const QByteArray body = queueReply(items);
    size_t entries = 0;
    for (auto _ : state) {
        nlohmann::ordered_json reply = nlohmann::ordered_json::parse(wire::decodeBody(body, contentType));
        std::vector<nlohmann::ordered_json> queue;
        std::vector<nlohmann::ordered_json> announcements;
        queue.reserve(reply.size());
        announcements.reserve(2 * reply.size());
        for (auto &element : reply) {
            nlohmann::ordered_json english = nlohmann::ordered_json::object();
            for (const char *key : {"queue_token", "cab_id", "queue_id", "msg", "voice_status"}) {
                auto found = element.find(key);
                english[key] = found != element.end() ? *found : nlohmann::ordered_json();
            }
            english["isSpeak"] = "0";
            nlohmann::ordered_json arabic = english;
            arabic["isSpeak"] = "1";
            announcements.push_back(std::move(english));
            announcements.push_back(std::move(arabic));
            queue.push_back(std::move(element));
        }
        std::string text = "[";
        for (const auto &entry : announcements) {
            if (text.size() > 1)
                text += ',';
            jsontext::appendCompactJson(text, entry);
        }
        text += ']';
        benchmark::DoNotOptimize(text.data());
        entries = announcements.size();
    }
    if (entries != size_t(2 * items))
        state.SkipWithError("not every item was taken");
}

// The "quelist map11-----" text alone, from the views of a loaded list.
void BM_QueueTraceLine(benchmark::State &state)
{
    const int items = static_cast<int>(state.range(0));
    const QByteArray body = queueReply(items);
    http::HttpClient http;
    Controller model(ServerLink{DisplayConfig{}, &http, nullptr});
    const trace::Sink previous = trace::setSink(&discard);
    model.takeQueueReply(wire::parseJson(wire::decodeBody(body, contentType)), 0);
    trace::setSink(previous);
    for (auto _ : state) {
        std::string text = jsontext::compactText(model.announcementList());
        benchmark::DoNotOptimize(text.data());
    }
}

// Writes queue-N.json and the "quelist map11-----" text the display prints for it, queue-N.trace.
int writeReplies(const QString &folder)
{
    if (!QDir().mkpath(folder))
        return 1;
    http::HttpClient http;
    for (int items : {1000, 10000, 100000}) {
        const QByteArray body = queueReply(items);
        Controller model(ServerLink{DisplayConfig{}, &http, nullptr});
        const trace::Sink previous = trace::setSink(&keepLast);
        model.takeQueueReply(wire::parseJson(wire::decodeBody(body, contentType)), 0);
        trace::setSink(previous);
        const QByteArray label = "quelist map11-----";
        const size_t at = g_lastLine.find(label.constData());
        if (at != 0)
            return 1;
        QFile reply(QStringLiteral("%1/queue-%2.json").arg(folder).arg(items));
        QFile text(QStringLiteral("%1/queue-%2.trace").arg(folder).arg(items));
        if (!reply.open(QIODevice::WriteOnly) || !text.open(QIODevice::WriteOnly))
            return 1;
        reply.write(body);
        const std::string line = g_lastLine.substr(size_t(label.size()));
        text.write(line.data(), qint64(line.size()) - 1); // without the new line
    }
    return 0;
}

} // namespace

BENCHMARK(BM_QueueReplyIntoModel)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueReplyNlohmannCopies)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueParse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueTraceLine)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--write-replies") == 0)
        return writeReplies(QString::fromLocal8Bit(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
