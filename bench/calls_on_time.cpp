// Calls heard on time: the announcement cycle and the speech sequence of the display, speaking
// through the espeak-ng engine on its silent sink (each utterance takes its real length), at the
// real announcement period, over a queue loaded from a local HTTP server whose first item carries a
// message of the given kind and whose other items are ordinary calls, all of them due. Every
// utterance is followed from the cycle's request to its first audio, or to the engine dropping it.
//
//   calls_on_time KIND [--seconds N] [--items N] [--period-ms N] [--rate R]
//     KIND: ordinary | 5000 | 100000 | shortwords | arabic   (the message of the first item)
//     --seconds: how long the cycle runs (default 200); --items: queue items (default 2: the long
//     message and one call); --period-ms: the announcement period (default 7000); --rate: the
//     server's speech rate (default 0.5).
//
// Prints one line: the kind; calls asked for, started, dropped, still waiting at the end; the worst
// delay of a call from its tick to its first audio (a call still waiting counts with its wait so
// far); the utterances of the long message asked for, started and dropped, and the longest of them
// that was spoken. bench/calls-on-time.sh runs it for every kind, for two builds side by side.
#include "controller/controller.h"
#include "platform/speech/espeakengine.h"
#include "platform/trace.h"
#include "screen/announcementcycle.h"
#include "screen/speechsequence.h"
#include "shell/appwiring.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>

namespace {

std::atomic<int> g_unhandled{0};

void countUnhandled(const QByteArray &line)
{
    if (line.startsWith("Unhandled error"))
        ++g_unhandled;
}

// Repeats piece until the text has length characters.
QString repeated(const QString &piece, qsizetype length)
{
    QString text;
    text.reserve(length + piece.size());
    while (text.size() < length)
        text += piece;
    text.truncate(length);
    return text;
}

QString messageOf(const QString &kind)
{
    const QString notice =
        QStringLiteral("Please note that the clinic closes early today, thank you for waiting. ");
    if (kind == QLatin1String("ordinary"))
        return QStringLiteral("Please note that the clinic closes early today.");
    if (kind == QLatin1String("5000"))
        return repeated(notice, 5000);
    if (kind == QLatin1String("100000"))
        return repeated(notice, 100000);
    if (kind == QLatin1String("shortwords"))
        return repeated(QStringLiteral("a b c d e f g h i j k l m n o p "), 5000);
    if (kind == QLatin1String("arabic"))
        return repeated(QStringLiteral("يرجى العلم أن العيادة تغلق مبكرا اليوم، شكرا لانتظاركم. "), 5000);
    return {};
}

bool isCall(const QString &text)
{
    return text.startsWith(QLatin1String("Token A"));
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString kind;
    int seconds = 200, items = 2,
        periodMs =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(AnnouncementCycle::kPeriod).count());
    double rate = 0.5;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const QString next = i + 1 < args.size() ? args[i + 1] : QString();
        if (a == QLatin1String("--seconds"))
            seconds = next.toInt(), ++i;
        else if (a == QLatin1String("--items"))
            items = std::max(1, next.toInt()), ++i;
        else if (a == QLatin1String("--period-ms"))
            periodMs = std::max(100, next.toInt()), ++i;
        else if (a == QLatin1String("--rate"))
            rate = next.toDouble(), ++i;
        else
            kind = a;
    }
    const QString message = messageOf(kind);
    if (message.isEmpty()) {
        std::fprintf(stderr, "usage: calls_on_time ordinary|5000|100000|shortwords|arabic [--seconds N] "
                             "[--items N] [--period-ms N] [--rate R]\n");
        return 2;
    }
    trace::setSink(&countUnhandled);

    nlohmann::ordered_json queue = nlohmann::ordered_json::array();
    for (int i = 0; i < items; ++i) {
        const std::string n = std::to_string(i + 1);
        queue.push_back({{"queue_token", "A" + n},
                         {"cab_id", "room " + n},
                         {"queue_id", n},
                         {"msg", i == 0 ? message.toStdString() : "Token A" + n + ", please go to room " + n},
                         {"voice_status", "5"}});
    }
    TestHttpServer server;
    server.setJson("/API/queue_list.php", queue.dump());
    server.setJson("/API/update_list.php", R"({"status":"ok"})");

    AppWiring wiring(testConfig(server.baseUrl()), std::make_shared<RecordingPreferenceStore>(), {});
    Controller *model = wiring.slot->read();
    model->setFieldsForTest(5, 1, 28.0, false);
    model->setSpeechRateForTest(rate);
    SpeechSequence speech([&wiring] { return wiring.slot->read(); });
    auto made = std::make_unique<EspeakEngine>(PcmPlayer::Output::Silent);
    EspeakEngine *engine = made.get();
    if (!engine->unavailableReason().isEmpty()) {
        std::fprintf(stderr, "calls_on_time: %s\n", qPrintable(engine->unavailableReason()));
        return 1;
    }
    speech.setEngine(std::move(made));

    QElapsedTimer clock;
    clock.start();
    // The ticks of the requests not yet started or dropped: one line per call, one for the message.
    std::map<QString, std::deque<qint64>> waiting;
    auto keyOf = [](const QString &text) { return isCall(text) ? text : QStringLiteral("message"); };
    struct Counts
    {
        int asked = 0, started = 0, dropped = 0;
    } calls, longMessage;
    double worstCallDelay = 0, longestSpoken = 0;
    // Takes the request of an utterance out of its line: the one asked for nearest to the moment
    // the engine took it (its record's clock started at the speak request, a few milliseconds after
    // the tick, behind the settings requests).
    auto take = [&](const UtteranceRecord &u) {
        std::deque<qint64> &line = waiting[keyOf(u.text)];
        const qint64 requestedAt = clock.elapsed() - u.requested.elapsed();
        auto nearest = std::min_element(line.begin(), line.end(), [requestedAt](qint64 a, qint64 b) {
            return std::abs(a - requestedAt) < std::abs(b - requestedAt);
        });
        if (nearest != line.end())
            line.erase(nearest);
    };
    QObject::connect(engine, &QueuedSpeechEngine::utteranceStarted, engine, [&](const UtteranceRecord &u) {
        take(u);
        Counts &c = isCall(u.text) ? calls : longMessage;
        ++c.started;
        // From the tick: the settings requests before the speak request take a few milliseconds.
        if (isCall(u.text))
            worstCallDelay = std::max(worstCallDelay, double(u.startDelayNs) / 1e9);
    });
    QObject::connect(engine, &QueuedSpeechEngine::utteranceEnded, engine, [&](const UtteranceRecord &u) {
        if (!isCall(u.text))
            longestSpoken = std::max(longestSpoken, u.durationSeconds());
    });
    QObject::connect(engine, &QueuedSpeechEngine::utteranceDropped, engine, [&](const UtteranceRecord &u) {
        take(u);
        ++(isCall(u.text) ? calls : longMessage).dropped;
    });

    AnnouncementCycle cycle([&wiring] { return wiring.slot->read(); },
                            [&](QString text, QString kindOf, qint64 index, QString flag) {
                                ++(isCall(text) ? calls : longMessage).asked;
                                waiting[keyOf(text)].push_back(clock.elapsed());
                                return speech.speak(std::move(text), std::move(kindOf), index,
                                                    std::move(flag));
                            });

    if (auto error = runTask(model->getQueueList(0), 30000); error || !model->isListLoaded()) {
        std::fprintf(stderr, "calls_on_time: the queue did not load%s%s\n", error ? ": " : "",
                     error ? error->c_str() : "");
        return 1;
    }
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks, &QTimer::timeout, [&cycle] { cycle.tick(); });
    ticks.start(periodMs);
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    QCoreApplication::exec();
    ticks.stop();

    const qint64 end = clock.elapsed();
    int callsWaiting = 0;
    for (const auto &[key, line] : waiting) {
        if (key == QLatin1String("message"))
            continue;
        callsWaiting += int(line.size());
        for (const qint64 at : line)
            worstCallDelay = std::max(worstCallDelay, double(end - at) / 1000.0);
    }
    std::printf("%-10s calls asked %3d started %3d dropped %3d waiting %2d  worst delay %6.1f s   "
                "message asked %3d started %3d dropped %3d longest spoken %6.1f s\n",
                qPrintable(kind), calls.asked, calls.started, calls.dropped, callsWaiting, worstCallDelay,
                longMessage.asked, longMessage.started, longMessage.dropped, longestSpoken);
    std::fflush(stdout);
    return 0;
}
