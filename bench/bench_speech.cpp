// The delay from a speak request to the first audio of its utterance with the espeak-ng engine:
// the hop to the synthesis thread, voice and settings, the first sound buffer, and its way back
// to the player on the UI thread. Each iteration uses a fresh engine (the process's espeak-ng
// stays set up), so no iteration waits for the speech of the one before.
#include <QCoreApplication>
#include <benchmark/benchmark.h>

#ifdef QD_WITH_ESPEAK
#include "platform/speech/espeakengine.h"

#include <QEventLoop>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace {

const QString tenWords = QStringLiteral("Token number A 12, please proceed to room number three.");

// Speaks text on a fresh engine with the display's settings; the nanoseconds from the request
// to the first audio handed to the player, or -1 when none came within the time limit.
double requestToFirstAudioNs(const QString &text, const QString &tag)
{
    EspeakEngine engine(PcmPlayer::Output::Silent);
    // The settings as the display's screen sends them before each utterance; stored at once.
    std::vector<QCoro::Task<>> requests;
    requests.push_back(engine.setVolume(1.0));
    requests.push_back(engine.setPitch(0.8));
    requests.push_back(engine.setRate(0.4));
    requests.push_back(engine.awaitSpeakCompletion(true));
    requests.push_back(engine.setLanguage(tag));

    qint64 delayNs = -1;
    QEventLoop loop;
    QObject::connect(&engine, &QueuedSpeechEngine::utteranceStarted, &loop, [&](const UtteranceRecord &u) {
        delayNs = u.startDelayNs;
        loop.quit();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(10000);
    QCoro::Task<> speaking = engine.speak(text); // ends with an error when the engine goes below
    loop.exec();
    return double(delayNs);
}

void BM_EspeakRequestToFirstAudio(benchmark::State &state, QString tag)
{
    {
        EspeakEngine warmUp(PcmPlayer::Output::Silent);
    } // espeak-ng's one-time set-up is not measured
    const auto keep = std::make_unique<EspeakEngine>(PcmPlayer::Output::Silent); // keeps the synthesis thread
    double worst = 0;
    for (auto _ : state) {
        const double ns = requestToFirstAudioNs(tenWords, tag);
        if (ns < 0) {
            state.SkipWithError("no audio within 10 s");
            break;
        }
        worst = std::max(worst, ns);
        state.SetIterationTime(ns / 1e9);
    }
    state.counters["worst_ms"] = worst / 1e6;
}

} // namespace

BENCHMARK_CAPTURE(BM_EspeakRequestToFirstAudio, english, QStringLiteral("en-IN"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);
BENCHMARK_CAPTURE(BM_EspeakRequestToFirstAudio, arabic, QStringLiteral("ar-kw"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

#endif // QD_WITH_ESPEAK

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
