// The speech and highlight sequence: engine settings before every utterance, the highlight moves
// of the English and Arabic entries, the console lines, how a failure ends one sequence, and how a
// screen taken down mid-utterance ends it quietly.
#include "platform/taskstarter.h"
#include "screen/hospitalDisplay.h"
#include "support/fakespeechengine.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

QueueEntry item(const std::string &id, const std::string &voiceStatus, const std::string &msg)
{
    return QueueEntry{{"queue_token", "A" + id},
                      {"cab_id", "room 1"},
                      {"queue_id", id},
                      {"msg", msg},
                      {"voice_status", voiceStatus}};
}

// The five settings requests and the utterance, as the timeline shows them.
QStringList settingsAndSpeak(const QString &language, const QString &text, const QString &rate = "0.4")
{
    return {"engine setVolume 1.0",           "engine setPitch 0.8",
            "engine setRate " + rate,         "engine awaitSpeakCompletion true",
            "engine setLanguage " + language, "engine speak " + text};
}

// A settings reply with the given speech rate.
std::string settingsJson(const std::string &speechRate)
{
    return R"([{"token_row":"5","show_token":"1","font_size":"28","speech_rate":")" + speechRate +
           R"(","adv_volume":"0.8","BranchName":"Velmora North"}])";
}

bool eachRequestWaitedForTheOneBefore(const FakeSpeechEngine &engine)
{
    for (const auto &r : engine.requests())
        if (r.outstandingAtArrival != 0)
            return false;
    return true;
}

} // namespace

class TestSpeak : public QObject
{
    Q_OBJECT
private slots:
    void welcomeSpeaksEnglishAndTouchesNoFlag()
    {
        TestHttpServer server;
        AnnouncementFixture f(server.baseUrl());
        f.model()->setQueueForTest({item("12", "0", "Token A12")});
        f.model()->setHighlightFlagsForTest({false, true});
        SpeechTimeline timeline(f.engine());
        QSignalSpy notified(f.model(), &Controller::changed);

        startTask(f.speech.speak("Welcome to velmora", "init", 0, "0"));
        // The sequence runs without pause up to its first engine request.
        QCOMPARE(timeline.events(), (QStringList{"isspeaakkkk----0.4", "engine setVolume 1.0"}));

        QTRY_VERIFY(timeline.lines().contains("text----Welcome to velmora"));
        QCOMPARE(timeline.events(), QStringList{"isspeaakkkk----0.4"} +
                                        settingsAndSpeak("en-IN", "Welcome to velmora") +
                                        QStringList{"text----Welcome to velmora"});
        QVERIFY(eachRequestWaitedForTheOneBefore(*f.engine()));
        QCOMPARE(f.model()->highlightFlags(), (QList<bool>{false, true}));
        QCOMPARE(notified.count(), 0);
    }

    // One due queue item over two ticks: the English entry sets its flag when its utterance starts
    // on the engine; the Arabic twin sets its own after the utterance and clears the even one.
    void dueItemMovesTheHighlightAcrossBothAnnouncements()
    {
        TestHttpServer server;
        AnnouncementFixture f(server.baseUrl());
        f.model()->setFieldsForTest(5, 1, 28.0, false);
        f.model()->setQueueForTest({item("12", "5", "Token A12"), item("13", "5", "Token A13")});
        SpeechTimeline timeline(f.engine());

        const QStringList atTheTick{"isspeaakkkk----0.4", "engine setVolume 1.0", "i endi--0-"};
        f.cycle.tick();
        QCOMPARE(timeline.events(), atTheTick);
        QTRY_VERIFY(timeline.lines().contains("text----Token A12"));
        QStringList english = atTheTick + settingsAndSpeak("en-IN", "Token A12").mid(1);
        english << "selectdhh-----true" // when the utterance starts on the engine
                << "ii-------0"
                << "zdsd----[true, false, false, false]"
                << "text----Token A12";
        QCOMPARE(timeline.events(), english);
        QCOMPARE(f.model()->highlightFlags(), (QList<bool>{true, false, false, false}));

        f.cycle.tick();
        QTRY_COMPARE(timeline.lines().count("text----Token A12"), 2);
        QStringList arabic = atTheTick + settingsAndSpeak("ar-kw", "Token A12").mid(1);
        arabic << "selectdhh-----true"
               << "zdsd----[true, true, false, false]"
               << "selectdhh-----false"
               << "text----Token A12";
        QCOMPARE(timeline.events().mid(english.size()), arabic);
        QCOMPARE(f.model()->highlightFlags(), (QList<bool>{false, true, false, false}));
        QVERIFY(eachRequestWaitedForTheOneBefore(*f.engine()));
    }

    // English at an odd index clears the even one after the utterance; at an even index > 0 nothing
    // is cleared.
    void englishEntryClearsTheEvenFlagOnlyAtAnOddIndex_data()
    {
        QTest::addColumn<qint64>("index");
        QTest::addColumn<QList<bool>>("flagsAfter");
        QTest::newRow("even index 2") << qint64(2) << QList<bool>{true, true, true, false};
        QTest::newRow("odd index 3") << qint64(3) << QList<bool>{true, true, false, true};
    }

    void englishEntryClearsTheEvenFlagOnlyAtAnOddIndex()
    {
        QFETCH(qint64, index);
        QFETCH(QList<bool>, flagsAfter);
        TestHttpServer server;
        AnnouncementFixture f(server.baseUrl());
        f.model()->setQueueForTest({item("12", "5", "Token A12"), item("13", "5", "Token A13")});
        f.model()->setHighlightFlagsForTest({true, true, true, false});
        TraceCapture capture;
        startTask(f.speech.speak("Token A13", "speak", index, "0"));
        QTRY_VERIFY(capture.lines().contains("text----Token A13"));
        QCOMPARE(f.model()->highlightFlags(), flagsAfter);
        QCOMPARE(capture.linesStartingWith("ii-------"), QStringList{"ii-------" + QString::number(index)});
    }

    void otherLanguageFlagSpeaksNothing_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::newRow("2") << "2";
        QTest::newRow("empty") << "";
        QTest::newRow("0 with a space") << "0 ";
    }

    void otherLanguageFlagSpeaksNothing()
    {
        QFETCH(QString, flag);
        TestHttpServer server;
        AnnouncementFixture f(server.baseUrl());
        f.model()->setQueueForTest({item("12", "5", "Token A12")});
        QSignalSpy notified(f.model(), &Controller::changed);
        SpeechTimeline timeline(f.engine());
        startTask(f.speech.speak("Token A12", "speak", 1, flag));
        QTRY_VERIFY(timeline.lines().contains("text----Token A12"));
        QCOMPARE(timeline.events(), (QStringList{"isspeaakkkk----0.4", "text----Token A12"}));
        QVERIFY(f.engine()->requests().isEmpty());
        QCOMPARE(f.model()->highlightFlags(), (QList<bool>{false, false}));
        QCOMPARE(notified.count(), 0);
    }

    // A request answered with an error ends the sequence at that step; the error is reported as an
    // unhandled error and no later step runs.
    void failedRequestEndsItsSequence_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("failing");
        for (const char *flag : {"0", "1"})
            for (const char *name :
                 {"setVolume", "setPitch", "setRate", "awaitSpeakCompletion", "setLanguage", "speak"})
                QTest::addRow("%s fails, flag %s", name, flag) << QString(flag) << QString(name);
    }

    void failedRequestEndsItsSequence()
    {
        QFETCH(QString, flag);
        QFETCH(QString, failing);
        TestHttpServer server;
        AnnouncementFixture f(server.baseUrl());
        f.model()->setQueueForTest({item("12", "5", "Token A12")});
        f.engine()->failRequest(failing);
        SpeechTimeline timeline(f.engine());

        startTask(f.speech.speak("Token A12", "speak", 1, flag));
        QTRY_VERIFY(!timeline.capture().linesStartingWith("Unhandled error: ").isEmpty());

        // The whole sequence, cut right after the failing request.
        QStringList expected{"isspeaakkkk----0.4"};
        // A speak request that fails never starts its utterance, so no flag is set.
        const QStringList requests = settingsAndSpeak(flag == "0" ? "en-IN" : "ar-kw", "Token A12");
        for (const QString &step : requests) {
            expected << step;
            if (step.startsWith("engine " + failing + " "))
                break;
        }
        expected << "Unhandled error: speech engine: " + failing + " request 1 failed";
        QCOMPARE(timeline.events(), expected);
        QCOMPARE(f.model()->highlightFlags(), (QList<bool>{false, false}));
    }

    void failedSequenceLeavesTheOthersGoing()
    {
        TestHttpServer server;
        AnnouncementFixture f(server.baseUrl());
        f.model()->setQueueForTest({item("12", "5", "Token A12"), item("13", "5", "Token A13")});
        f.engine()->failRequest("speak", 1);
        TraceCapture capture;
        startTask(f.speech.speak("Token A12", "speak", 1, "1"));
        startTask(f.speech.speak("Token A13", "speak", 2, "0"));
        QTRY_VERIFY(capture.lines().contains("text----Token A13"));
        QCOMPARE(capture.linesStartingWith("Unhandled error: "),
                 QStringList{"Unhandled error: speech engine: speak request 1 failed"});
        QVERIFY(!capture.lines().contains("text----Token A12"));
        QCOMPARE(f.model()->highlightFlags(), (QList<bool>{false, false, true, false}));
    }

    // A queue load that lands during the utterance leaves a flag list too short for the index; the
    // setColor after the utterance ends the sequence.
    void queueLoadDuringTheUtteranceEndsTheSequence_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QStringList>("linesAfterTheUtterance");
        QTest::newRow("Arabic") << "1" << QStringList{};
        QTest::newRow("English") << "0" << QStringList{"ii-------3", "zdsd----[false, false]"};
    }

    void queueLoadDuringTheUtteranceEndsTheSequence()
    {
        QFETCH(QString, flag);
        QFETCH(QStringList, linesAfterTheUtterance);
        TestHttpServer server;
        server.setJson(
            "/API/queue_list.php",
            R"([{"queue_token":"B1","cab_id":"r2","queue_id":"31","msg":"Token B1","voice_status":"1"}])");
        AnnouncementFixture f(server.baseUrl());
        f.model()->setQueueForTest({item("12", "5", "Token A12"), item("13", "5", "Token A13")});
        f.engine()->hold("speak");
        startTask(f.speech.speak("Token A13", "speak", 3, flag));
        QTRY_COMPARE(f.engine()->heldCount(), 1);

        QCOMPARE(runTask(f.model()->getQueueList(0)), std::nullopt); // over the real wire
        QCOMPARE(f.model()->announcementList().size(), size_t(2));
        TraceCapture capture;
        f.engine()->releaseHeld();
        QTRY_VERIFY(!capture.linesStartingWith("Unhandled error: ").isEmpty());
        const QString outOfRange = flag == "1" ? "setColor: index 3 is outside the 2 highlight flags"
                                               : "setColor: index 2 is outside the 2 highlight flags";
        QCOMPARE(capture.lines(), linesAfterTheUtterance + QStringList{"Unhandled error: " + outOfRange});
        QCOMPARE(f.model()->highlightFlags(), (QList<bool>{false, false}));
    }

    // The rate is read from the model when its request is reached: a settings load that lands
    // between the pitch and the rate requests sets the rate of this very utterance.
    void settingsLoadBetweenPitchAndRateSetsThisUtterance()
    {
        TestHttpServer server;
        server.setJson("/API/initialize.php", settingsJson("0.7"));
        AnnouncementFixture f(server.baseUrl());
        f.engine()->hold("setPitch");
        TraceCapture capture;
        startTask(f.speech.speak("Welcome to velmora", "init", 0, "0"));
        QTRY_COMPARE(f.engine()->heldCount(), 1);
        QCOMPARE(runTask(f.model()->getSettings()), std::nullopt); // over the real wire
        QCOMPARE(f.model()->speechRate(), 0.7);
        f.engine()->releaseHeld();
        QTRY_VERIFY(capture.lines().contains("text----Welcome to velmora"));
        QCOMPARE(f.engine()->valuesOf("setRate"), QStringList{"0.7"});
        QCOMPARE(capture.lines().first(), "isspeaakkkk----0.4"); // read at the start
        // The next utterance reads the new rate at its start too.
        capture.clear();
        startTask(f.speech.speak("Welcome to velmora", "init", 0, "0"));
        QTRY_VERIFY(capture.lines().contains("text----Welcome to velmora"));
        QCOMPARE(capture.lines().first(), "isspeaakkkk----0.7");
        QCOMPARE(f.engine()->valuesOf("setRate"), (QStringList{"0.7", "0.7"}));
    }

    // Sequences are not put in line: a second one sends its settings and speaks while the first
    // utterance is still going; each goes on when its own speak request is answered.
    void overlappingSequencesEachGoOnWhenTheirUtteranceEnds()
    {
        TestHttpServer server;
        AnnouncementFixture f(server.baseUrl());
        f.model()->setQueueForTest({item("12", "5", "Token A12")});
        f.engine()->hold("speak");
        TraceCapture capture;
        startTask(f.speech.speak("Token A12", "speak", 0, "0"));
        startTask(f.speech.speak("Token A12", "speak", 1, "1"));
        QTRY_COMPARE(f.engine()->heldCount(), 2);
        QCOMPARE(f.engine()->valuesOf("setLanguage"), (QStringList{"en-IN", "ar-kw"}));
        QCOMPARE(capture.linesStartingWith("text----"), QStringList{});
        f.engine()->releaseHeld();
        QTRY_COMPARE(capture.linesStartingWith("text----").size(), 2);
        QCOMPARE(f.model()->highlightFlags(), (QList<bool>{false, true}));
    }

    // The screen taken down while its engine speaks: when the utterance ends, the sequence ends
    // there, quietly; no step after the utterance runs (no line, no flag moved, no error).
    void screenTakenDownMidUtteranceEndsTheSequenceQuietly_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::newRow("English") << "0";
        QTest::newRow("Arabic") << "1";
    }

    void screenTakenDownMidUtteranceEndsTheSequenceQuietly()
    {
        QFETCH(QString, flag);
        TestHttpServer server;
        ScreenStateFixture f(server.baseUrl());
        f.engine()->utteranceTime = std::chrono::milliseconds(300);
        f.model()->setQueueForTest({item("12", "5", "Token A12"), item("13", "5", "Token A13")});
        f.model()->setHighlightFlagsForTest({true, false, false, false});
        TraceCapture capture;
        // Taken down as soon as the utterance has started (on the next turn of the event loop).
        f.engine()->onRequest = [&f](const FakeSpeechEngine::Request &r) {
            if (r.name == u"speak")
                QTimer::singleShot(0, [&f] { f.state.reset(); });
        };
        QCoro::Task<> sequence = f.state->_speak("Token A13", "speak", 3, flag);
        QCOMPARE(runTask(std::move(sequence)), std::nullopt); // ended, with no error
        QVERIFY(!f.state);
        const QStringList before{"isspeaakkkk----0.4"};
        QCOMPARE(capture.lines(), flag == "0" ? before + QStringList{"selectdhh-----true"} : before);
        QCOMPARE(f.model()->highlightFlags(), (QList<bool>{true, false, false, flag == "0"}));
    }

    // With the call chime on, the English call's speak request asks for it; the welcome and the
    // Arabic twin never do, and with it off no request does.
    void callChimeIsAskedForTheEnglishCallOnly_data()
    {
        QTest::addColumn<bool>("chimeOn");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<bool>("chime");
        QTest::newRow("on, English call") << true << "speak"
                                          << "0" << true;
        QTest::newRow("on, Arabic call") << true << "speak"
                                         << "1" << false;
        QTest::newRow("on, welcome") << true << "init"
                                     << "0" << false;
        QTest::newRow("off, English call") << false << "speak"
                                           << "0" << false;
    }

    void callChimeIsAskedForTheEnglishCallOnly()
    {
        QFETCH(bool, chimeOn);
        QFETCH(QString, kind);
        QFETCH(QString, flag);
        QFETCH(bool, chime);
        TestHttpServer server;
        AnnouncementFixture f(server.baseUrl());
        f.model()->setQueueForTest({item("12", "5", "Token A12")});
        f.speech.setOptions(AnnouncementVoice{0.7, chimeOn});
        TraceCapture capture;
        startTask(f.speech.speak("Token A12", kind, 0, flag));
        QTRY_VERIFY(capture.lines().contains("text----Token A12"));
        QCOMPARE(f.engine()->valuesOf("setVolume"), QStringList{"0.7"});
        QList<bool> chimes;
        for (const FakeSpeechEngine::Request &r : f.engine()->requests())
            if (r.name == u"speak")
                chimes << r.chime;
        QCOMPARE(chimes, QList<bool>{chime});
    }

    void withoutAnEngineTheSequenceFailsAndTheCycleGoesOn()
    {
        TestHttpServer server;
        ScreenStateFixture f(server.baseUrl(), /*withEngine=*/false);
        QVERIFY(!f.state->tts());
        f.model()->setFieldsForTest(5, 1, 28.0, false);
        f.model()->setQueueForTest({item("12", "5", "Token A12")});
        TraceCapture capture;
        f.state->tick();
        QCOMPARE(capture.lines(),
                 (QStringList{"isspeaakkkk----0.4",
                              "Unhandled error: _speak: the screen has no speech engine", "i endi--0-"}));
        QCOMPARE(f.state->spokenIds(), QStringList{"12"});
        QCOMPARE(f.state->speakIndex(), 1);
    }
};

QTEST_MAIN(TestSpeak)
#include "test_speak.moc"
