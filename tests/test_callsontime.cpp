// Every call heard on time, whatever message the server sends: the announcement cycle and the
// speech sequence of the display, speaking through the real espeak-ng engine on its silent sink
// (each utterance takes its real length), over a queue served by a real local server whose first
// item carries a huge message and whose other items are ordinary calls, all due. The period and
// the time limit are cut to 2 s and 6 s (from 7 s and 20 s), the speech rate is fast, so that a
// call still takes less than a period and a pass takes seconds.
#include "controller/controller.h"
#include "platform/trace.h"
#include "screen/announcementcycle.h"
#include "screen/speechsequence.h"
#include "shell/appwiring.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#ifndef QD_WITH_ESPEAK
class TestCallsOnTime : public QObject
{
    Q_OBJECT
private slots:
    void espeakNotBuilt() { QSKIP("this build has no espeak-ng engine"); }
};
#else

#include "platform/speech/espeakengine.h"

#include <map>
#include <memory>

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(2000);
constexpr int kMaxSpeechSeconds = 6;

QString repeated(const QString &piece, qsizetype length)
{
    QString text;
    while (text.size() < length)
        text += piece;
    return text.left(length);
}

// A queue of the message and calls to the given tokens, all due.
std::string queueReply(const QString &message, const QStringList &tokens)
{
    nlohmann::ordered_json queue = nlohmann::ordered_json::array();
    queue.push_back({{"queue_token", "M1"},
                     {"cab_id", "room 9"},
                     {"queue_id", "1"},
                     {"msg", message.toStdString()},
                     {"voice_status", "5"}});
    for (const QString &token : tokens)
        queue.push_back({{"queue_token", token.toStdString()},
                         {"cab_id", "room 2"},
                         {"queue_id", token.toStdString()},
                         {"msg", ("Token " + token + ", room 2.").toStdString()},
                         {"voice_status", "5"}});
    return queue.dump();
}

bool isCall(const QString &text)
{
    return text.startsWith(QLatin1String("Token "));
}

// One utterance the cycle asked for, from its tick to its first audio or its end.
struct Asked
{
    QString text;
    int pass = 0;    // the pass of the cycle that asked for it, from 1
    qint64 atMs = 0; // its tick
    qint64 startMs = -1;
    bool dropped = false;
    bool gaveWay = false;
};

// The cycle and the speech sequence wired as the screen state wires them, the engine made by the
// application context (so with its limits: the configured time, the announcement period), the
// ticks driven every period. Each pass's end is noted; the queue the server sends can change.
struct CallsFixture
{
    CallsFixture()
        : wiring(configWithLimit(server.baseUrl()), std::make_shared<RecordingPreferenceStore>(),
                 [] { return std::make_unique<EspeakEngine>(PcmPlayer::Output::Silent); }),
          speech([this] { return wiring.slot->read(); }),
          cycle([this] { return wiring.slot->read(); },
                [this](QString text, QString kind, qint64 index, QString flag) {
                    asked.push_back({text, passes + 1, clock.elapsed()});
                    return speech.speak(std::move(text), std::move(kind), index, std::move(flag));
                })
    {
        server.setJson("/API/update_list.php", R"({"status":"ok"})");
        wiring.context->setAnnouncementPeriod(kPeriod);
        auto made = wiring.context->makeSpeechEngine(kPeriod);
        engine = dynamic_cast<EspeakEngine *>(made.get());
        speech.setEngine(std::move(made));
        model()->setFieldsForTest(5, 1, 28.0, false);
        model()->setSpeechRateForTest(0.9);
        clock.start();
        auto find = [this](const UtteranceRecord &u) -> Asked * {
            // The request nearest to the moment the engine took it (a few ms after its tick).
            const qint64 requestedAt = clock.elapsed() - u.requested.elapsed();
            Asked *best = nullptr;
            for (Asked &a : asked)
                if (a.startMs < 0 && !a.dropped && u.text.size() > 0 && a.text.startsWith(u.text) &&
                    (!best || std::abs(a.atMs - requestedAt) < std::abs(best->atMs - requestedAt)))
                    best = &a;
            return best;
        };
        QObject::connect(engine, &QueuedSpeechEngine::utteranceStarted, engine,
                         [this, find](const UtteranceRecord &u) {
                             if (Asked *a = find(u))
                                 a->startMs = clock.elapsed();
                         });
        QObject::connect(engine, &QueuedSpeechEngine::utteranceDropped, engine,
                         [find](const UtteranceRecord &u) {
                             if (Asked *a = find(u)) {
                                 a->dropped = true;
                                 a->gaveWay = u.gaveWay;
                             }
                         });
        QObject::connect(
            engine, &QueuedSpeechEngine::utteranceEnded, engine,
            [this](const UtteranceRecord &u) { longest = std::max(longest, u.durationSeconds()); });
        ticks.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticks, &QTimer::timeout, [this] {
            const bool endsPass =
                model()->isListLoaded() && cycle.speakIndex() >= qint64(model()->announcementList().size());
            if (endsPass) {
                ++passes;
                passEndMs.push_back(clock.elapsed());
                if (onPassEnd)
                    onPassEnd(passes);
            }
            cycle.tick();
        });
    }

    static DisplayConfig configWithLimit(const QString &baseUrl)
    {
        DisplayConfig config = testConfig(baseUrl);
        config.maxSpeechSeconds = kMaxSpeechSeconds;
        return config;
    }
    Controller *model() const { return wiring.slot->read(); }

    // Loads the queue, then ticks until the cycle has ended `count` passes and the speech they
    // asked for has started or been dropped.
    bool run(const std::string &reply, int count)
    {
        server.setJson("/API/queue_list.php", reply);
        if (runTask(model()->getQueueList(0)) || !model()->isListLoaded())
            return false;
        ticks.start(kPeriod);
        const int limitMs = (count + 1) * 20 * int(kPeriod.count()) + 30000;
        QTest::qWaitFor([&] { return passes >= count; }, limitMs);
        ticks.stop();
        QTest::qWaitFor(
            [&] {
                for (const Asked &a : asked)
                    if (a.startMs < 0 && !a.dropped)
                        return false;
                return true;
            },
            3 * kMaxSpeechSeconds * 1000);
        return passes >= count;
    }

    TestHttpServer server;
    AppWiring wiring;
    SpeechSequence speech;
    AnnouncementCycle cycle;
    EspeakEngine *engine = nullptr;
    QTimer ticks;
    QElapsedTimer clock;
    std::vector<Asked> asked;
    std::vector<qint64> passEndMs;
    int passes = 0;
    double longest = 0;
    std::function<void(int)> onPassEnd;
};

// Every call the cycle asked for started, none was dropped, each before the end of the pass that
// asked for it and no later than the time limit after its tick.
void checkCalls(const CallsFixture &f, int fromPass = 1)
{
    int calls = 0;
    for (const Asked &a : f.asked) {
        if (!isCall(a.text) || a.pass < fromPass)
            continue;
        ++calls;
        const QString what =
            QStringLiteral("%1 of pass %2, asked at %3 ms").arg(a.text).arg(a.pass).arg(a.atMs);
        QVERIFY2(!a.dropped, qPrintable(what + QStringLiteral(": dropped")));
        QVERIFY2(a.startMs >= 0, qPrintable(what + QStringLiteral(": never started")));
        QVERIFY2(a.pass <= int(f.passEndMs.size()) && a.startMs < f.passEndMs[size_t(a.pass - 1)],
                 qPrintable(what + QStringLiteral(": started at %1 ms, after its pass").arg(a.startMs)));
        QVERIFY2(a.startMs - a.atMs <= kMaxSpeechSeconds * 1000 + 500,
                 qPrintable(what + QStringLiteral(": started %1 ms after its tick").arg(a.startMs - a.atMs)));
    }
    QVERIFY(calls > 0);
}

int g_unhandled = 0;
// The console lines of sequences that ended with an error.
void countUnhandled(const QByteArray &line)
{
    if (line.startsWith("Unhandled error"))
        ++g_unhandled;
}

} // namespace

class TestCallsOnTime : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        g_unhandled = 0;
        m_previousSink = trace::setSink(&countUnhandled);
    }
    void cleanup() { trace::setSink(m_previousSink); }

    void everyCallStartsWithinItsPass_data()
    {
        QTest::addColumn<QString>("message");
        const QString notice = QStringLiteral("Please note that the clinic closes early today, thank you. ");
        QTest::newRow("5,000 characters") << repeated(notice, 5000);
        QTest::newRow("100,000 characters") << repeated(notice, 100000);
        QTest::newRow("many short words")
            << repeated(QStringLiteral("a b c d e f g h i j k l m n o p "), 5000);
        QTest::newRow("Arabic") << repeated(
            QStringLiteral("يرجى العلم أن العيادة تغلق مبكرا اليوم، شكرا لكم. "), 5000);
    }
    void everyCallStartsWithinItsPass()
    {
        QFETCH(QString, message);
        CallsFixture f;
        QVERIFY(f.engine);
        QCOMPARE(f.engine->limits().maxUtteranceSeconds, double(kMaxSpeechSeconds));
        QCOMPARE(f.engine->limits().longUtteranceSeconds, 2.0);
        QVERIFY(f.run(queueReply(message, {"A2", "A3"}), 2));

        checkCalls(f);
        if (QTest::currentTestFailed())
            return;
        // The message: each of its utterances spoken within the limit, or given way to the calls,
        // answered as ended, so that every sequence ran to its end.
        int messages = 0, spoken = 0;
        for (const Asked &a : f.asked) {
            if (isCall(a.text))
                continue;
            ++messages;
            QVERIFY(!a.dropped || a.gaveWay);
            spoken += a.startMs >= 0;
        }
        QCOMPARE(messages, 4); // English and Arabic, two passes
        QVERIFY(spoken >= 2);  // its English at least, which finds no line ahead
        QVERIFY2(f.longest <= kMaxSpeechSeconds, qPrintable(QString::number(f.longest)));
        QCOMPARE(g_unhandled, 0);
    }

    // While the server is down the stale list walks on and asks for its calls again; the calls of
    // the list that comes once it answers again start within their own pass all the same.
    void theCallsOfANewListAfterAnOutageStartWithinTheirPass()
    {
        CallsFixture f;
        const QString notice = QStringLiteral("Please note that the clinic closes early today, thank you. ");
        f.onPassEnd = [&f, notice](int pass) {
            TestHttpServer::Reply down;
            down.status = 503;
            down.contentType = "text/html";
            down.body = "<html>down</html>";
            if (pass == 1)
                f.server.setReply("/API/queue_list.php", down); // the reload of pass 1 fails
            else if (pass == 2)
                f.server.setJson("/API/queue_list.php", queueReply(repeated(notice, 5000), {"B4", "B5"}));
        };
        QVERIFY(f.run(queueReply(repeated(notice, 5000), {"A2", "A3"}), 3));
        checkCalls(f);
        // The second pass walked the stale list; the third the new one.
        QStringList second, third;
        for (const Asked &a : f.asked) {
            if (isCall(a.text) && a.pass == 2)
                second << a.text.left(8);
            if (isCall(a.text) && a.pass == 3)
                third << a.text.left(8);
        }
        QCOMPARE(second, (QStringList{"Token A2", "Token A2", "Token A3", "Token A3"}));
        QCOMPARE(third, (QStringList{"Token B4", "Token B4", "Token B5", "Token B5"}));
        QCOMPARE(g_unhandled, 0);
    }

private:
    trace::Sink m_previousSink = nullptr;
};

#endif // QD_WITH_ESPEAK

QTEST_GUILESS_MAIN(TestCallsOnTime)
#include "test_callsontime.moc"
