// The Qt TextToSpeech engine against a stand-in backend: no Qt TextToSpeech plugin can speak on
// this Linux machine (speech-dispatcher hangs without sound), so a small backend built into this
// test plays the part of SAPI/WinRT. Like them it answers later on the event loop, cuts the current
// utterance when say() comes while speaking, and rejects locales it lacks. Also: what the screen's
// speech sequence hands this engine of a long text, and what it writes on the console.
#define QT_STATICPLUGIN
#include "platform/diaglog.h"
#include "platform/speech/qttexttospeechengine.h"
#include "platform/speech/speechtext.h"
#include "platform/taskstarter.h"
#include "screen/hospitalDisplay.h"
#include "shell/appwiring.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTextToSpeech>
#include <QTextToSpeechEngine>
#include <QTextToSpeechPlugin>
#include <QTimer>
#include <QVoice>
#include <QtPlugin>
#include <memory>

namespace {

// What the stand-in backend was asked to do, and how it should behave.
struct BackendLog
{
    // One entry for each say() call, holding a copy of the text and of the settings at that
    // moment, so a setRate() or setLocale() that comes later does not alter what a test compares.
    // Entries stand in the order in which the backend got them.
    struct Said
    {
        QString text;
        QLocale locale;
        QString voice;
        double rate = 0, pitch = 0, volume = 0;
    };
    std::vector<Said> said;
    int created = 0;         // backends made by QTextToSpeech
    int cutOff = 0;          // say() while speaking: a real backend would cut the current utterance
    int rejectedLocales = 0; // setLocale() with a locale it does not have
    // With this set the backend reports Speaking but does not start its end timer, so the
    // utterance does not end by itself and the engine has to give it up.
    bool neverReportEnd = false;
    // Holds for one say() only: that call takes the flag and clears it, so the utterance after it
    // is spoken normally.
    bool failNextSay = false;
    // The first entry is the locale a new backend starts with. Neither en_IN nor ar_KW is listed,
    // so the tags en-IN and ar-kw used by the tests can only be matched by their language.
    QList<QLocale> locales{QLocale(QStringLiteral("en_US")), QLocale(QStringLiteral("en_GB")),
                           QLocale(QStringLiteral("ar_SA"))};
};
// Global because Qt makes the backend through the plugin, which leaves a test without a pointer to
// it.
BackendLog g_backend;

// say() itself changes no state. A millisecond later the state becomes Speaking or Error, and
// Speaking turns to Ready when m_end fires or stop() is called. The engine under test therefore
// has to follow stateChanged instead of taking the return of say() as the end.
class StandInBackend : public QTextToSpeechEngine
{
    Q_OBJECT
public:
    explicit StandInBackend(QObject *parent) : QTextToSpeechEngine(parent)
    {
        ++g_backend.created;
        // With the usual list this is en_US, which is what the test of an unknown language expects
        // to fall back to. value(0) gives a default locale for an empty list instead of failing.
        m_locale = g_backend.locales.value(0);
        m_voice = voicesOf(m_locale).value(0);
        m_end.setSingleShot(true);
        connect(&m_end, &QTimer::timeout, this, [this] { setState(QTextToSpeech::Ready); });
    }

    QList<QLocale> availableLocales() const override { return g_backend.locales; }
    QList<QVoice> availableVoices() const override { return voicesOf(m_locale); }

    void say(const QString &text) override
    {
        // The overlap is counted and not prevented: the text is still recorded below. Tests
        // compare the count with 0 to show that the engine waits for the end of one utterance
        // before it sends the next.
        if (m_state == QTextToSpeech::Speaking)
            ++g_backend.cutOff;
        g_backend.said.push_back({text, m_locale, m_voice.name(), m_rate, m_pitch, m_volume});
        // The flag is taken here and captured by value, so the failure belongs to this call even
        // if another say() comes before the timer fires. Giving this as the timer's context drops
        // the callback if the backend is destroyed first.
        const bool fail = std::exchange(g_backend.failNextSay, false);
        QTimer::singleShot(1, this, [this, fail, length = text.size()] {
            if (fail) {
                m_error = QStringLiteral("the synthesizer refused the text");
                setState(QTextToSpeech::Error);
                return;
            }
            setState(QTextToSpeech::Speaking);
            // An utterance lasts 20 ms plus 5 ms a character: 40 characters take 220 ms, and 400
            // take 2,020 ms. The longer the text, the closer the rate comes to 200 characters a
            // second, on which the test of the measured rate relies.
            if (!g_backend.neverReportEnd)
                m_end.start(20 + 5 * int(length));
        });
    }
    void stop(QTextToSpeech::BoundaryHint) override
    {
        // A timer left running would report Ready in the middle of the next utterance, which would
        // then look finished too early.
        m_end.stop();
        setState(QTextToSpeech::Ready);
    }
    void pause(QTextToSpeech::BoundaryHint) override {}
    void resume() override {}
    double rate() const override { return m_rate; }
    bool setRate(double rate) override
    {
        m_rate = rate;
        return true;
    }
    double pitch() const override { return m_pitch; }
    bool setPitch(double pitch) override
    {
        m_pitch = pitch;
        return true;
    }
    QLocale locale() const override { return m_locale; }
    bool setLocale(const QLocale &locale) override
    {
        // The comparison is exact: ar_KW is refused although ar_SA is there. The engine has to
        // pick from availableLocales() before it calls this, and the tests check that by expecting
        // no rejections.
        if (!g_backend.locales.contains(locale)) {
            ++g_backend.rejectedLocales;
            return false;
        }
        m_locale = locale;
        // A new locale brings its own voice with it, so a voice of the old locale does not stay
        // behind when only the locale is set.
        m_voice = voicesOf(locale).value(0);
        return true;
    }
    double volume() const override { return m_volume; }
    bool setVolume(double volume) override
    {
        m_volume = volume;
        return true;
    }
    QVoice voice() const override { return m_voice; }
    bool setVoice(const QVoice &voice) override
    {
        m_voice = voice;
        return true;
    }
    QTextToSpeech::State state() const override { return m_state; }
    QTextToSpeech::ErrorReason errorReason() const override
    {
        return m_state == QTextToSpeech::Error ? QTextToSpeech::ErrorReason::Input
                                               : QTextToSpeech::ErrorReason::NoError;
    }
    QString errorString() const override { return m_error; }

private:
    static QList<QVoice> voicesOf(const QLocale &locale)
    {
        // One voice for each locale, named after it, so the name recorded by say() shows which
        // locale the voice came from: "voice of ar_SA" for ar_SA.
        return {createVoice(QStringLiteral("voice of ") + locale.name(), locale, QVoice::Female,
                            QVoice::Adult, {})};
    }
    void setState(QTextToSpeech::State state)
    {
        // Only Ready clears the text. The failing path in say() sets m_error before it comes here,
        // so a slot connected to stateChanged can read errorString() at once.
        if (state == QTextToSpeech::Ready)
            m_error.clear();
        // Stored before the signal, since a slot may ask for state() while the signal is being
        // delivered.
        m_state = state;
        emit stateChanged(state);
    }

    QTextToSpeech::State m_state = QTextToSpeech::Ready;
    QLocale m_locale;
    QVoice m_voice;
    double m_rate = 0, m_pitch = 0, m_volume = 1;
    QString m_error;
    QTimer m_end;
};

// Qt finds this class through its metadata and asks it for the backend when a QTextToSpeech is
// made with the plugin's name. backendName below has to be that name.
class StandInBackendPlugin : public QObject, public QTextToSpeechPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.qt.speech.tts.plugin/6.0" FILE "test_speechqt_plugin.json")
    Q_INTERFACES(QTextToSpeechPlugin)
public:
    QTextToSpeechEngine *createTextToSpeechEngine(const QVariantMap &, QObject *parent,
                                                  QString *) const override
    {
        return new StandInBackend(parent);
    }
};

const QString backendName = QStringLiteral("testspeech");

// The settings step as the display's screen sends it.
QCoro::Task<> configure(QtTextToSpeechEngine *engine, QString tag, double rate = 0.4)
{
    // Each step is awaited before the next, so all the settings are in force when the task ends.
    // The tag is taken by value because a coroutine can outlive the caller's temporary: the copy
    // lives in the coroutine's own frame.
    co_await engine->setVolume(1.0);
    co_await engine->setPitch(0.8);
    co_await engine->setRate(rate);
    co_await engine->awaitSpeakCompletion(true);
    co_await engine->setLanguage(tag);
}

// Turns the outcome of one request into an entry of the list. Entries are added as requests
// finish, so their order is the order of completion and not of asking. The engine and the list are
// held by pointer and must outlive the task.
QCoro::Task<> speakAndNote(QtTextToSpeechEngine *engine, QString text, QStringList *answers)
{
    try {
        co_await engine->speak(text);
        answers->append(QStringLiteral("ok:") + text);
    } catch (const std::exception &e) {
        answers->append(QStringLiteral("error:") + text + QStringLiteral(":") + QString::fromUtf8(e.what()));
    }
}

// A 5,000-character announcement of whole words.
QString longAnnouncement()
{
    QString text;
    for (int i = 0; text.size() < 5000; ++i)
        text += QStringLiteral("Token number A%1, please proceed to room %2. ").arg(i).arg(i % 9);
    // The loop ends after 114 sentences with 5,020 characters. The cut takes off the last 20, "
    // proceed to room 5. ", so the text ends with the whole word "please". Changing the sentence
    // can move this end into the middle of a word.
    return text.left(5000);
}

// Mixes Arabic words with Latin letters and digits, as a real announcement would. The engine must
// still see it as a text that an English voice cannot read.
const QString arabicMessage = QStringLiteral("الرقم A12، يرجى التوجه إلى الغرفة ROOM 3");

} // namespace

// Registers the plugin that is linked into this program, so Qt finds it without a library file on
// disk. QT_STATICPLUGIN has to be defined before the Qt headers for the plugin to be built in this
// form.
Q_IMPORT_PLUGIN(StandInBackendPlugin)

class TestSpeechQt : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this before each test function. The tests compare absolute counts, and one of
    // them replaces the list of locales, so both have to start afresh.
    void init() { g_backend = BackendLog{}; }

    void theStandInBackendIsFound() { QVERIFY(QTextToSpeech::availableEngines().contains(backendName)); }

    void overlappingRequestsAreSpokenInTurnEachWithItsOwnVoice()
    {
        QtTextToSpeechEngine engine(backendName);
        QVERIFY2(engine.unavailableReason().isEmpty(), qPrintable(engine.unavailableReason()));
        QCOMPARE(engine.backendName(), backendName);
        QStringList answers;
        const QString english = QStringLiteral("Token number A 12, please proceed to room number 3.");
        const QString arabic = QStringLiteral("Token number A 12, please proceed to room number 3 (ar).");

        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"))));
        // A QCoro task starts running when it is called, so the request is made here. The task is
        // kept and not awaited, because the second request has to come while this one is still
        // being spoken.
        auto first = speakAndNote(&engine, english, &answers);
        QTRY_COMPARE(g_backend.said.size(), size_t(1)); // being spoken
        // Changes language and rate in the middle of the first utterance. The first must keep
        // en-IN and 0.4, and only the request made after this line may get the new values.
        QVERIFY(!runTask(configure(&engine, QStringLiteral("ar-kw"), 0.8)));
        auto second = speakAndNote(&engine, arabic, &answers);
        QVERIFY(engine.isSpeaking());
        QTRY_COMPARE(answers.size(), 2);

        QCOMPARE(answers, (QStringList{"ok:" + english, "ok:" + arabic}));
        QCOMPARE(g_backend.cutOff, 0); // the second say() came only after the first had ended
        QCOMPARE(g_backend.said.size(), size_t(2));
        const BackendLog::Said &en = g_backend.said[0];
        const BackendLog::Said &ar = g_backend.said[1];
        QCOMPARE(en.text, english);
        QCOMPARE(en.locale.language(), QLocale::English); // no en_IN: the same language
        QCOMPARE(ar.text, arabic);
        QCOMPARE(ar.locale, QLocale(QStringLiteral("ar_SA"))); // no ar_KW: the same language
        QCOMPARE(ar.voice, QStringLiteral("voice of ar_SA"));
        // Each with the settings in force at its own request, in the backend's units.
        QCOMPARE(en.rate, QtTextToSpeechEngine::qtRate(0.4, backendName));
        QCOMPARE(ar.rate, QtTextToSpeechEngine::qtRate(0.8, backendName));
        // Qt's rate runs from -1 to 1 with 0 as normal speed, so 0.4 has to come out slower than
        // normal and 0.8 faster.
        QVERIFY(en.rate < 0.0 && ar.rate > 0.0);
        QCOMPARE(en.pitch, QtTextToSpeechEngine::qtPitch(0.8));
        QCOMPARE(en.volume, 1.0);
        QCOMPARE(g_backend.rejectedLocales, 0);
    }

    void anUnknownLanguageIsSpokenWithTheDefaultVoiceNeverAMissingLocale()
    {
        QtTextToSpeechEngine engine(backendName);
        DiagnosticLogCapture log;
        QStringList answers;
        // Moves the backend away from its starting locale first. Without this step the last
        // utterance would be in en_US even if the engine did nothing about the unknown tag.
        QVERIFY(!runTask(configure(&engine, QStringLiteral("ar-kw"))));
        QVERIFY(!runTask(speakAndNote(&engine, QStringLiteral("one"), &answers)));
        QVERIFY(!runTask(configure(&engine, QStringLiteral("xx-YY"))));
        QVERIFY(!runTask(speakAndNote(&engine, QStringLiteral("two"), &answers)));
        QCOMPARE(answers, (QStringList{"ok:one", "ok:two"}));
        QCOMPARE(g_backend.said.size(), size_t(2));
        QCOMPARE(g_backend.said[0].locale, QLocale(QStringLiteral("ar_SA")));
        QCOMPARE(g_backend.said[1].locale, QLocale(QStringLiteral("en_US"))); // the one it started with
        QCOMPARE(g_backend.rejectedLocales, 0);
        QCOMPARE(log.linesContaining(QStringLiteral("xx-YY")).size(), 1);
    }

    void anEndNeverReportedIsAssumedAfterTheWatchdog()
    {
        QtTextToSpeechEngine engine(backendName);
        // Shortens the wait for an end that does not come, so that two such waits fit easily into
        // the test's time.
        engine.setWatchdogBaseMs(200);
        DiagnosticLogCapture log;
        QStringList answers;
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"))));
        g_backend.neverReportEnd = true;
        auto first = speakAndNote(&engine, QStringLiteral("Token A 1."), &answers);
        auto second = speakAndNote(&engine, QStringLiteral("Token A 2."), &answers);
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 20000);
        // Both answers are "ok": a missing end counts as an end and not as a failure, and the
        // request waiting behind it still gets its turn.
        QCOMPARE(answers, (QStringList{"ok:Token A 1.", "ok:Token A 2."}));
        QCOMPARE(g_backend.said.size(), size_t(2));
        QCOMPARE(log.linesContaining(QStringLiteral("did not report the end")).size(), 2);
    }

    void aBackendErrorFailsThatUtteranceOnly()
    {
        QtTextToSpeechEngine engine(backendName);
        QStringList answers;
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"))));
        g_backend.failNextSay = true;
        auto first = speakAndNote(&engine, QStringLiteral("bad"), &answers);
        auto second = speakAndNote(&engine, QStringLiteral("good"), &answers);
        QTRY_COMPARE(answers.size(), 2);
        // The word "refused" comes from the backend's errorString(), so the caller is given the
        // synthesizer's own reason.
        QVERIFY2(answers[0].startsWith(QLatin1String("error:bad:")) &&
                     answers[0].contains(QLatin1String("refused")),
                 qPrintable(answers[0]));
        QCOMPARE(answers[1], QStringLiteral("ok:good"));
    }

    void aFullLineDropsTheRequestWithAnError()
    {
        QtTextToSpeechEngine engine(backendName);
        engine.setMaxPending(4);
        DiagnosticLogCapture log;
        QStringList answers;
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"))));
        std::vector<QCoro::Task<>> tasks;
        tasks.push_back(speakAndNote(
            &engine, QStringLiteral("a long first announcement, spoken while the others come in"), &answers));
        // The first request has to be with the backend before the others come, so that it no
        // longer takes one of the four waiting places. Then "two" to "five" fill the places and
        // "six" finds none.
        QTRY_COMPARE(g_backend.said.size(), size_t(1));
        for (const char *word : {"two", "three", "four", "five", "six"})
            tasks.push_back(speakAndNote(&engine, QString::fromLatin1(word), &answers));
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 6, 20000);
        // The request made last is answered first: it is turned away at once while the others
        // still wait. One spoken and four waiting give the five say() calls checked below.
        QVERIFY2(answers[0].startsWith(QLatin1String("error:six:")) &&
                     answers[0].contains(QLatin1String("dropped")),
                 qPrintable(answers[0]));
        QCOMPARE(g_backend.said.size(), size_t(5));
        QCOMPARE(g_backend.cutOff, 0);
        QCOMPARE(log.linesContaining(QStringLiteral("dropped")).size(), 1);
    }

    void textInAScriptTheVoiceCannotReadIsSpokenByAVoiceOfThatScript()
    {
        QtTextToSpeechEngine engine(backendName);
        DiagnosticLogCapture log;
        QStringList answers;
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"))));
        QVERIFY(!runTask(speakAndNote(&engine, arabicMessage, &answers)));
        // English again with no new configure(): the change to the Arabic voice holds for the one
        // utterance and leaves the chosen language as it was.
        QVERIFY(!runTask(speakAndNote(&engine, QStringLiteral("Token number A12."), &answers)));
        QVERIFY(!runTask(speakAndNote(&engine, arabicMessage, &answers)));
        QVERIFY(!runTask(configure(&engine, QStringLiteral("ar-kw"))));
        QVERIFY(!runTask(speakAndNote(&engine, QStringLiteral("Token number A13."), &answers)));
        QCOMPARE(answers.size(), 4);
        QCOMPARE(g_backend.said.size(), size_t(4));
        QCOMPARE(g_backend.said[0].locale, QLocale(QStringLiteral("ar_SA")));
        QCOMPARE(g_backend.said[0].voice, QStringLiteral("voice of ar_SA"));
        QCOMPARE(g_backend.said[0].text, arabicMessage);
        QCOMPARE(g_backend.said[1].locale.language(), QLocale::English);
        QCOMPARE(g_backend.said[2].locale, QLocale(QStringLiteral("ar_SA")));
        QCOMPARE(g_backend.said[3].locale, QLocale(QStringLiteral("ar_SA"))); // Latin letters: read by it
        QCOMPARE(g_backend.rejectedLocales, 0);
        const QStringList switched = log.linesContaining(QStringLiteral("cannot read"));
        // Two utterances changed the voice but only one line was logged, so a repeated
        // announcement does not fill the log.
        QCOMPARE(switched.size(), 1);
        QVERIFY2(switched.first().contains(QLatin1String("Arabic script")) &&
                     switched.first().contains(QLatin1String("ar_SA")),
                 qPrintable(switched.first()));
    }

    void withoutAVoiceOfTheScriptTheChosenVoiceSpeaksIt()
    {
        // Replaced before the engine is made, so that the backend's starting locale and the list
        // the engine sees agree.
        g_backend.locales = {QLocale(QStringLiteral("en_US")), QLocale(QStringLiteral("en_GB"))};
        QtTextToSpeechEngine engine(backendName);
        DiagnosticLogCapture log;
        QStringList answers;
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"))));
        QVERIFY(!runTask(speakAndNote(&engine, arabicMessage, &answers)));
        QVERIFY(!runTask(speakAndNote(&engine, arabicMessage, &answers)));
        QCOMPARE(answers, (QStringList{"ok:" + arabicMessage, "ok:" + arabicMessage}));
        QCOMPARE(g_backend.said.size(), size_t(2));
        for (const BackendLog::Said &said : g_backend.said)
            QCOMPARE(said.locale.language(), QLocale::English);
        QCOMPARE(g_backend.rejectedLocales, 0);
        QCOMPARE(log.linesContaining(QStringLiteral("no voice of its own")).size(), 1);
    }

    // The backend has no audio to measure before it speaks: a long text is cut at a word boundary
    // to what the voice says in the time limit at its speaking rate (the estimate before any
    // utterance), and the console shows the text whole.
    void aLongTextIsSpokenCutButWrittenWholeOnTheConsole()
    {
        AppWiring wiring(DisplayConfig{}, std::make_shared<RecordingPreferenceStore>(),
                         [] { return std::make_unique<QtTextToSpeechEngine>(backendName); });
        HospitalScreenState screen;
        screen.setApp(wiring.context.get());
        auto *engine = dynamic_cast<QtTextToSpeechEngine *>(screen.tts());
        QVERIFY(engine);
        // The bounds below are written with a plain 20, so this check fails first if the default
        // limit is changed.
        QCOMPARE(engine->limits().maxUtteranceSeconds, 20.0);
        DiagnosticLogCapture log;
        TraceCapture console;

        const QString text = longAnnouncement();
        // Read before anything is spoken, while it is still the estimate. Read afterwards, it
        // could be the measured rate, which is not what decided this cut.
        const double perSecond = engine->charactersPerSecond(QStringLiteral("en-IN"), 0.4);
        startTask(screen._speak(text, QStringLiteral("init"), 0, QStringLiteral("0")));
        QTRY_VERIFY_WITH_TIMEOUT(console.lines().contains(QStringLiteral("text----") + text), 30000);

        // One utterance, of the whole words that fit in 20 s at that rate.
        QCOMPARE(g_backend.said.size(), size_t(1));
        const QString spoken = g_backend.said[0].text;
        // The cut may lose fewer than 20 characters to reach a word boundary. At 10 characters a
        // second, for example, the limit would be 200 and a length from 181 to 200 would pass.
        QVERIFY2(spoken.size() <= 20 * perSecond && spoken.size() > 20 * perSecond - 20,
                 qPrintable(QStringLiteral("%1 for %2 a second").arg(spoken.size()).arg(perSecond)));
        QVERIFY(text.startsWith(spoken));
        QVERIFY(text.at(spoken.size()).isSpace());
        const QStringList cut = log.linesContaining(QStringLiteral("is cut"));
        QCOMPARE(cut.size(), 1);
        QVERIFY2(cut.first().contains(QLatin1String("5000")) &&
                     cut.first().contains(QLatin1String("within 20 s")),
                 qPrintable(cut.first()));
        QCOMPARE(console.linesStartingWith(QStringLiteral("text----")).size(), 1);
    }

    // The speaking rate a voice has shown on its utterances sets the cut of the next ones: this
    // backend speaks 200 characters a second (far faster than its first estimate), so the second
    // cut is longer, up to the most any voice could say in the time.
    void theCutFollowsTheSpeakingRateTheVoiceHasShown()
    {
        QtTextToSpeechEngine engine(backendName);
        DiagnosticLogCapture log;
        QStringList answers;
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"))));
        const QString text = longAnnouncement();
        const double estimate = engine.charactersPerSecond(QStringLiteral("en-IN"), 0.4);
        QVERIFY(!runTask(speakAndNote(&engine, text, &answers), 30000));
        // Has to be read between the two utterances: the first has given the engine a rate to go
        // by, and this value decides the second cut.
        const double measured = engine.charactersPerSecond(QStringLiteral("en-IN"), 0.4);
        QVERIFY(!runTask(speakAndNote(&engine, text, &answers), 30000));
        QCOMPARE(answers, (QStringList{"ok:" + text, "ok:" + text}));
        QCOMPARE(g_backend.said.size(), size_t(2));
        const qsizetype first = g_backend.said[0].text.size(), second = g_backend.said[1].text.size();
        QVERIFY2(first <= 20 * estimate && second <= 20 * measured && second > 20 * measured - 30,
                 qPrintable(QStringLiteral("%1, %2; %3, %4 a second")
                                .arg(first)
                                .arg(second)
                                .arg(estimate)
                                .arg(measured)));
        // The backend's pace is above the highest rate the engine accepts, so the measured value
        // stops exactly at that ceiling.
        QCOMPARE(measured, speechtext::fastestCharactersPerSecond);
        QVERIFY(second > 3 * first);
        // Another rate of the same voice is not measured yet.
        QCOMPARE(engine.charactersPerSecond(QStringLiteral("en-IN"), 0.9),
                 engine.charactersPerSecond(QStringLiteral("xx"), 0.9));
        QCOMPARE(log.linesContaining(QStringLiteral("is cut")).size(), 2);
    }

    // An utterance the backend still speaks well past the time limit is stopped there, answered as
    // ended, and the next one follows.
    void anUtteranceStillSpokenPastTheTimeLimitIsStopped()
    {
        QtTextToSpeechEngine engine(backendName);
        // A full minute, so that the watchdog cannot be what ends these utterances and only the
        // time limit is tested.
        engine.setWatchdogBaseMs(60000);
        engine.setLimits({1.0, 7.0});
        DiagnosticLogCapture log;
        QStringList answers;
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"))));
        g_backend.neverReportEnd = true;
        QElapsedTimer clock;
        clock.start();
        auto first = speakAndNote(&engine, QStringLiteral("Token A 1."), &answers);
        auto second = speakAndNote(&engine, QStringLiteral("Token A 2."), &answers);
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 30000);
        QCOMPARE(answers, (QStringList{"ok:Token A 1.", "ok:Token A 2."}));
        // Each after the second of the limit and the backend's grace of three, not the minute of the
        // watchdog.
        QVERIFY2(clock.elapsed() >= 2 * (1000 + QtTextToSpeechEngine::limitGraceMs) - 50 &&
                     clock.elapsed() < 20000,
                 qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(g_backend.said.size(), size_t(2));
        QCOMPARE(log.linesContaining(QStringLiteral("is stopped")).size(), 2);
        QCOMPARE(log.linesContaining(QStringLiteral("did not report the end")).size(), 0);
    }

    void enginesShareTheOneTextToSpeechOfTheProcess()
    {
        QtTextToSpeechEngine first(backendName);
        QtTextToSpeechEngine second(backendName);
        // Retried because the object is made on another thread and may not exist when the
        // constructors return. init() has set the count to 0, so 1 means that both engines led to
        // a single backend.
        QTRY_COMPARE(g_backend.created, 1); // made on the backend's own thread
        QStringList answers;
        QVERIFY(!runTask(configure(&first, QStringLiteral("ar-kw"))));
        QVERIFY(!runTask(speakAndNote(&first, QStringLiteral("from the first"), &answers)));
        QVERIFY(!runTask(configure(&second, QStringLiteral("en-IN"))));
        QVERIFY(!runTask(speakAndNote(&second, QStringLiteral("from the second"), &answers)));
        QCOMPARE(answers, (QStringList{"ok:from the first", "ok:from the second"}));
        QCOMPARE(g_backend.said.size(), size_t(2));
        // The two engines share the backend but not their settings: each utterance has the
        // language configured on the engine that asked for it.
        QCOMPARE(g_backend.said[0].locale, QLocale(QStringLiteral("ar_SA")));
        QCOMPARE(g_backend.said[1].locale.language(), QLocale::English);
        QCOMPARE(g_backend.created, 1);
    }
};

// The moc file is included below because classes with Q_OBJECT are declared in this source file
// and not in a header.
QTEST_MAIN(TestSpeechQt)
#include "test_speechqt.moc"
