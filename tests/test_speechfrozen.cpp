// A Qt TextToSpeech backend that never comes back from its start (as Qt 6.4.2's SAPI plugin on
// Wine's stub): the display goes on. The engine is made without holding the UI thread; past the
// start limit the calls are silent, each lasting as long as its text would spoken, with one line in
// the diagnostic log; the screen's highlight moves as with a voice. A backend that comes back late
// speaks from then on.
#define QT_STATICPLUGIN
#include "platform/diaglog.h"
#include "platform/speech/qttexttospeechengine.h"
#include "platform/taskstarter.h"
#include "support/fakespeechengine.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTextToSpeech>
#include <QTextToSpeechEngine>
#include <QTextToSpeechPlugin>
#include <QThread>
#include <QTimer>
#include <QVoice>
#include <QtPlugin>
#include <atomic>

namespace {

// How the next backend made behaves at its start.
std::atomic<bool> g_comesBack{false}; // false: never returns; true: returns once released
std::atomic<bool> g_released{false};
std::atomic<int> g_starts{0}; // backends whose start was entered
std::atomic<int> g_spoken{0}; // utterances the late backend was asked to say

// A backend that speaks each utterance for 20 ms.
class LateBackend : public QTextToSpeechEngine
{
    Q_OBJECT
public:
    explicit LateBackend(QObject *parent) : QTextToSpeechEngine(parent) {}
    QList<QLocale> availableLocales() const override { return {QLocale(QStringLiteral("en_US"))}; }
    QList<QVoice> availableVoices() const override { return {}; }
    void say(const QString &) override
    {
        ++g_spoken;
        QTimer::singleShot(1, this, [this] {
            setState(QTextToSpeech::Speaking);
            QTimer::singleShot(20, this, [this] { setState(QTextToSpeech::Ready); });
        });
    }
    void stop(QTextToSpeech::BoundaryHint) override { setState(QTextToSpeech::Ready); }
    void pause(QTextToSpeech::BoundaryHint) override {}
    void resume() override {}
    double rate() const override { return 0; }
    bool setRate(double) override { return true; }
    double pitch() const override { return 0; }
    bool setPitch(double) override { return true; }
    QLocale locale() const override { return QLocale(QStringLiteral("en_US")); }
    bool setLocale(const QLocale &) override { return true; }
    double volume() const override { return 1; }
    bool setVolume(double) override { return true; }
    QVoice voice() const override { return {}; }
    bool setVoice(const QVoice &) override { return true; }
    QTextToSpeech::State state() const override { return m_state; }
    QTextToSpeech::ErrorReason errorReason() const override { return QTextToSpeech::ErrorReason::NoError; }
    QString errorString() const override { return {}; }

private:
    void setState(QTextToSpeech::State state)
    {
        m_state = state;
        emit stateChanged(state);
    }
    QTextToSpeech::State m_state = QTextToSpeech::Ready;
};

class FrozenBackendPlugin : public QObject, public QTextToSpeechPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.qt.speech.tts.plugin/6.0" FILE "test_speechfrozen_plugin.json")
    Q_INTERFACES(QTextToSpeechPlugin)
public:
    QTextToSpeechEngine *createTextToSpeechEngine(const QVariantMap &, QObject *parent,
                                                  QString *) const override
    {
        ++g_starts;
        const bool comesBack = g_comesBack.load();
        // The start loops as a backend waiting on a system voice that never answers.
        while (!comesBack || !g_released.load())
            QThread::msleep(10);
        return new LateBackend(parent);
    }
};

const QString backendName = QStringLiteral("frozenspeech");

QueueEntry item(const std::string &id, const std::string &voiceStatus, const std::string &msg)
{
    return QueueEntry{{"queue_token", "A" + id},
                      {"cab_id", "room 1"},
                      {"queue_id", id},
                      {"msg", msg},
                      {"voice_status", voiceStatus}};
}

QCoro::Task<> speakAndNote(QtTextToSpeechEngine *engine, QString text, QStringList *answers)
{
    try {
        co_await engine->setRate(0.4);
        co_await engine->awaitSpeakCompletion(true);
        co_await engine->setLanguage(QStringLiteral("en-IN"));
        co_await engine->speak(text);
        answers->append(QStringLiteral("ok:") + text);
    } catch (const std::exception &e) {
        answers->append(QStringLiteral("error:") + text + QStringLiteral(":") + QString::fromUtf8(e.what()));
    }
}

// Start and end of each utterance, in ms since the recorder was made.
struct UtteranceTimes
{
    explicit UtteranceTimes(QtTextToSpeechEngine *engine)
    {
        clock.start();
        QObject::connect(engine, &QueuedSpeechEngine::utteranceStarted, engine,
                         [this](const UtteranceRecord &) { started.append(clock.elapsed()); });
        QObject::connect(engine, &QueuedSpeechEngine::utteranceEnded, engine,
                         [this](const UtteranceRecord &u) {
                             ended.append(clock.elapsed());
                             expectedMs.append(qint64(u.expectedSeconds * 1000));
                         });
    }
    QElapsedTimer clock;
    QList<qint64> started, ended, expectedMs;
};

} // namespace

Q_IMPORT_PLUGIN(FrozenBackendPlugin)

class TestSpeechFrozen : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        g_comesBack = false;
        g_released = false;
    }

    // The engine comes back at once although its backend does not; the UI thread's timers run.
    void theEngineIsMadeWithoutHoldingTheUiThread()
    {
        const int startsBefore = g_starts.load();
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start(10);
        QtTextToSpeechEngine engine(backendName);
        QTRY_VERIFY(g_starts.load() > startsBefore); // the backend's start was entered...
        const int ticksThen = ticks;
        QTRY_VERIFY(ticks >= ticksThen + 5); // ... and the UI thread goes on meanwhile
        QVERIFY(!engine.isReady());
        QVERIFY(!engine.isSilent());
        QCOMPARE(engine.backendName(), backendName);
    }

    // Past the start limit: one log line, then every call silent with the length of its text.
    void pastTheStartLimitTheCallsGoOnSilentlyWithOneLogLine()
    {
        DiagnosticLogCapture log;
        QtTextToSpeechEngine engine(backendName);
        engine.setStartLimitMs(300);
        UtteranceTimes times(&engine);
        QStringList answers;
        startTask(speakAndNote(&engine, QStringLiteral("Token A12, please proceed to room 3"), &answers));
        startTask(speakAndNote(&engine, QStringLiteral("Token A13, please proceed to room 4"), &answers));
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 15000);
        QCOMPARE(answers, (QStringList{"ok:Token A12, please proceed to room 3",
                                       "ok:Token A13, please proceed to room 4"}));
        QVERIFY(engine.isSilent());
        QVERIFY(!engine.isReady());
        const QStringList lines = log.linesContaining(QStringLiteral("did not start within"));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(backendName) && lines.first().contains(QLatin1String("silently")),
                 qPrintable(lines.first()));
        // The first waited for the limit; each lasted its text's time, one after the other.
        QCOMPARE(times.started.size(), 2);
        QCOMPARE(times.ended.size(), 2);
        QVERIFY2(times.started[0] >= 250, qPrintable(QString::number(times.started[0])));
        for (int i = 0; i < 2; ++i) {
            QVERIFY(times.expectedMs[i] > 500);
            QVERIFY2(times.ended[i] - times.started[i] >= times.expectedMs[i] - 20,
                     qPrintable(QStringLiteral("%1 ms for %2 expected")
                                    .arg(times.ended[i] - times.started[i])
                                    .arg(times.expectedMs[i])));
        }
        QVERIFY(times.started[1] >= times.ended[0]);
        QCOMPARE(engine.counts().failed, 0);
    }

    // The screen's sequence with the engine given up: the highlight moves as with a voice.
    void theHighlightMovesAsWithAVoice()
    {
        TestHttpServer server;
        AnnouncementFixture f(server.baseUrl());
        auto engine = std::make_unique<QtTextToSpeechEngine>(backendName);
        engine->setStartLimitMs(200);
        QtTextToSpeechEngine *tts = engine.get();
        f.speech.setEngine(std::move(engine));
        UtteranceTimes times(tts);
        TraceCapture console;
        f.model()->setFieldsForTest(5, 1, 28.0, false);
        f.model()->setQueueForTest({item("12", "5", "Token A12"), item("13", "5", "Token A13")});

        f.cycle.tick();
        QTRY_VERIFY_WITH_TIMEOUT(console.lines().contains("text----Token A12"), 15000);
        QCOMPARE(f.model()->highlightFlags(), (QList<bool>{true, false, false, false}));
        f.cycle.tick();
        QTRY_COMPARE_WITH_TIMEOUT(console.lines().count("text----Token A12"), 2, 15000);
        QCOMPARE(f.model()->highlightFlags(), (QList<bool>{false, true, false, false}));
        QCOMPARE(times.ended.size(), 2);
        for (int i = 0; i < 2; ++i)
            QVERIFY(times.ended[i] - times.started[i] >= times.expectedMs[i] - 20);
        QVERIFY(tts->isSilent());
    }

    // A backend that comes back after the limit speaks the calls from then on.
    void aBackendThatComesBackLateSpeaksFromThenOn()
    {
        g_comesBack = true;
        DiagnosticLogCapture log;
        QtTextToSpeechEngine engine(backendName);
        engine.setStartLimitMs(200);
        QStringList answers;
        startTask(speakAndNote(&engine, QStringLiteral("Token A1"), &answers));
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 15000);
        QVERIFY(engine.isSilent());
        const int spokenBefore = g_spoken.load();
        g_released = true;
        QTRY_VERIFY_WITH_TIMEOUT(engine.isReady(), 15000);
        QVERIFY(!engine.isSilent());
        startTask(speakAndNote(&engine, QStringLiteral("Token A2"), &answers));
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 15000);
        QCOMPARE(answers, (QStringList{"ok:Token A1", "ok:Token A2"}));
        QCOMPARE(g_spoken.load(), spokenBefore + 1);
        QCOMPARE(log.linesContaining(QStringLiteral("did not start within")).size(), 1);
        QCOMPARE(log.linesContaining(QStringLiteral("started after")).size(), 1);
    }
};

QTEST_MAIN(TestSpeechFrozen)
#include "test_speechfrozen.moc"
