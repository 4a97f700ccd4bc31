// The speech engine factory, the Qt TextToSpeech engine as far as it runs here (no plugin is
// installed on this Linux machine), and the silent playback that stands in for a sound card.
#include "platform/diaglog.h"
#include "platform/speech/pcmplayer.h"
#include "platform/speech/qttexttospeechengine.h"
#include "platform/speech/speechfactory.h"
#include "support/testutil.h"
#ifdef QD_WITH_ESPEAK
#include "platform/speech/espeakengine.h"
#endif

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTextToSpeech>
#include <cmath>
#include <limits>
#include <memory>

namespace {

// Runs request and notes its outcome: "ok" or "error:<what>".
QCoro::Task<> noteOutcome(QCoro::Task<> request, QString name, QStringList *outcomes)
{
    // Awaiting a failed request rethrows its exception here, so a failure becomes an ordinary list
    // entry and the test can go on with the other requests. The name is taken by value because the
    // coroutine outlives the call; the list is only pointed to and must outlive the task.
    try {
        co_await std::move(request);
        outcomes->append(name + QStringLiteral(":ok"));
    } catch (const std::exception &e) {
        outcomes->append(name + QStringLiteral(":error:") + QString::fromUtf8(e.what()));
    }
}

QByteArray silenceOf(int samples)
{
    // Two bytes per sample, as for 16-bit mono: silenceOf(2205) gives 4410 bytes, which last 0.1 s
    // at 22050 samples a second.
    return QByteArray(samples * 2, '\0');
}

} // namespace

// Each test builds its own engine or player, so no state passes from one to the next. The engine
// tests check which class the factory makes, how requests fail without a backend, and the static
// functions that turn settings into Qt's locales and units. The player tests measure time against
// a clock and need a running event loop, since the drained signal arrives only after the calls
// have returned.
class TestSpeechEngines : public QObject
{
    Q_OBJECT
private slots:
    void factoryPicksTheConfiguredEngine_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("expected"); // "espeak" or "qt"
        QTest::addColumn<bool>("logged");      // an entry about an unknown name
        // Taken from the code under test, so the two fallback rows hold in builds with and without
        // espeak. Which name it has to be is checked in defaultIsEspeakOnLinux.
        const QString fallback = defaultSpeechEngineName();
        QTest::newRow("espeak") << "espeak"
                                << "espeak" << false;
        QTest::newRow("qt") << "qt"
                            << "qt" << false;
        QTest::newRow("empty: the default") << "" << fallback << false;
        QTest::newRow("unknown: the default, logged") << "festival" << fallback << true;
    }
    void factoryPicksTheConfiguredEngine()
    {
        QFETCH(QString, configured);
        QFETCH(QString, expected);
        QFETCH(bool, logged);
        // The capture has to exist before the factory runs, or the entry about an unknown name
        // would be missed.
        DiagnosticLogCapture log;
        DisplayConfig config;
        config.speechEngine = configured;
        std::unique_ptr<SpeechEngine> engine = makeSpeechEngine(config);
        QVERIFY(engine);
        // Stays empty if the engine is of neither class, and the comparison below then fails.
        QString made;
#ifdef QD_WITH_ESPEAK
        if (dynamic_cast<EspeakEngine *>(engine.get()))
            made = QStringLiteral("espeak");
#else
        // Only the expectation is changed: asking for espeak in such a build must still give a
        // working choice of engine, and without the entry about an unknown name.
        if (expected == QLatin1String("espeak"))
            expected = QStringLiteral("qt"); // not built: the Qt engine stands in
#endif
        if (dynamic_cast<QtTextToSpeechEngine *>(engine.get()))
            made = QStringLiteral("qt");
        QCOMPARE(made, expected);
        QCOMPARE(log.linesContaining(QStringLiteral("unknown speechEngine")).size(), logged ? 1 : 0);
        if (logged)
            QVERIFY(log.linesContaining(QStringLiteral("festival")).size() == 1);
    }

    void defaultIsEspeakOnLinux()
    {
#if defined(Q_OS_LINUX) && defined(QD_WITH_ESPEAK)
        // Both conditions count: Linux without espeak built in, or another platform with it, has
        // to answer "qt".
        QCOMPARE(defaultSpeechEngineName(), QStringLiteral("espeak"));
#else
        QCOMPARE(defaultSpeechEngineName(), QStringLiteral("qt"));
#endif
    }

    void qtEngineWithoutABackendFailsEveryRequestClearly()
    {
        if (!QTextToSpeech::availableEngines().isEmpty())
            QSKIP("a Qt TextToSpeech plugin is installed here; this covers the machine without one");
        // Set up before the engine, because the entry is expected from its construction: the count
        // of one is checked before any request is made.
        DiagnosticLogCapture log;
        QtTextToSpeechEngine engine;
        QVERIFY(engine.backendName().isEmpty());
        QVERIFY(engine.unavailableReason().contains(QLatin1String("no Qt TextToSpeech engine")));
        QCOMPARE(log.linesContaining(QStringLiteral("no Qt TextToSpeech engine")).size(), 1);

        // Every noteOutcome coroutine writes through a pointer to this list, so it is declared
        // before the tasks and destroyed after them.
        QStringList outcomes;
        std::vector<QCoro::Task<>> tasks;
        // A QCoro task starts running when it is called, so each request is already under way when
        // the next one is made. None is awaited here; the event loop inside QTRY_COMPARE lets them
        // finish.
        tasks.push_back(noteOutcome(engine.setVolume(1.0), QStringLiteral("volume"), &outcomes));
        tasks.push_back(noteOutcome(engine.setPitch(0.8), QStringLiteral("pitch"), &outcomes));
        tasks.push_back(noteOutcome(engine.setRate(0.4), QStringLiteral("rate"), &outcomes));
        tasks.push_back(noteOutcome(engine.awaitSpeakCompletion(true), QStringLiteral("wait"), &outcomes));
        tasks.push_back(
            noteOutcome(engine.setLanguage(QStringLiteral("ar-kw")), QStringLiteral("language"), &outcomes));
        tasks.push_back(noteOutcome(engine.speak(QStringLiteral("Welcome to velmora")),
                                    QStringLiteral("speak"), &outcomes));
        QVERIFY(outcomes.isEmpty()); // answered later, not inside the calls
        QTRY_COMPARE(outcomes.size(), 6);
        const QStringList names{"volume", "pitch", "rate", "wait", "language", "speak"};
        // Outcomes are compared by position, so the failures must also arrive in the order of the
        // requests. Each one has to carry the reason, not just the first.
        for (int i = 0; i < names.size(); ++i) {
            QVERIFY2(outcomes[i].startsWith(names[i] + QStringLiteral(":error:")), qPrintable(outcomes[i]));
            QVERIFY2(outcomes[i].contains(QLatin1String("no Qt TextToSpeech engine")),
                     qPrintable(outcomes[i]));
        }
        QVERIFY(!engine.isSpeaking());
    }

    void qtEngineNamedButMissingFailsClearly()
    {
        if (!QTextToSpeech::availableEngines().isEmpty())
            QSKIP("a Qt TextToSpeech plugin is installed here");
        // Asking for a backend by name must end in the same reason as asking for none, not in an
        // engine that looks usable.
        QtTextToSpeechEngine engine(QStringLiteral("sapi"));
        QVERIFY2(engine.unavailableReason().contains(QLatin1String("no Qt TextToSpeech engine")),
                 qPrintable(engine.unavailableReason()));
    }

    void qtVoiceChoice_data()
    {
        QTest::addColumn<QList<QLocale>>("available");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("chosen"); // locale name, empty: the default voice
        // The order matters: en_US and en_GB stand before en_IN, and ar_SA before ar_KW, so a
        // search that took the first locale of the right language would fail the exact rows.
        const QList<QLocale> many{QLocale(QStringLiteral("en_US")), QLocale(QStringLiteral("en_GB")),
                                  QLocale(QStringLiteral("en_IN")), QLocale(QStringLiteral("ar_SA")),
                                  QLocale(QStringLiteral("ar_KW")), QLocale(QStringLiteral("fr_FR"))};
        // One locale for each language and neither with the wanted region, which forces the step
        // from an exact match to the same language: en-IN gives en_US.
        const QList<QLocale> few{QLocale(QStringLiteral("en_US")), QLocale(QStringLiteral("ar_SA"))};
        QTest::newRow("en-IN exact") << many << "en-IN"
                                     << "en_IN";
        QTest::newRow("ar-kw exact, lower-case region") << many << "ar-kw"
                                                        << "ar_KW";
        QTest::newRow("AR_KW exact") << many << "AR_KW"
                                     << "ar_KW";
        QTest::newRow("en-IN: same language") << few << "en-IN"
                                              << "en_US";
        QTest::newRow("ar-kw: same language") << few << "ar-kw"
                                              << "ar_SA";
        QTest::newRow("fr-FR: none of it, the default") << few << "fr-FR"
                                                        << "";
        QTest::newRow("xx-YY: the default") << many << "xx-YY"
                                            << "";
        QTest::newRow("empty: the default") << many << ""
                                            << "";
        QTest::newRow("no locales at all") << QList<QLocale>{} << "en-IN"
                                           << "";
    }
    void qtVoiceChoice()
    {
        QFETCH(QList<QLocale>, available);
        QFETCH(QString, tag);
        QFETCH(QString, chosen);
        const std::optional<QLocale> locale = QtTextToSpeechEngine::chooseLocale(available, tag);
        // No choice is turned into an empty string so that one column can hold both results. A
        // real QLocale never has an empty name; even the C locale is called "C".
        QCOMPARE(locale ? locale->name() : QString(), chosen);
        if (locale)
            QVERIFY(available.contains(*locale)); // never a locale the backend lacks
    }

    void qtUnitsAreCentredAndClamped_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sapi") << "sapi";
        QTest::newRow("winrt") << "winrt";
        QTest::newRow("darwin") << "darwin";
    }
    // Settings use 0.5 as the normal rate and 1.0 as the normal pitch, while Qt puts normal at 0.0
    // in a range from -1.0 to 1.0. Each backend has to keep the centre, the limits and the order
    // of rates, whatever its curve between them.
    void qtUnitsAreCentredAndClamped()
    {
        QFETCH(QString, backend);
        // QCOMPARE's tolerance is relative and vanishes at zero, so the centre must map to exactly
        // 0.0.
        QCOMPARE(QtTextToSpeechEngine::qtRate(0.5, backend), 0.0);
        QCOMPARE(QtTextToSpeechEngine::qtPitch(1.0), 0.0);
        QVERIFY(QtTextToSpeechEngine::qtPitch(0.8) < 0.0); // a little lower
        // Below the lowest allowed result, so the first rate passes the order check and is judged
        // by its range alone.
        double previous = -2.0;
        // The rates rise, with -3.0 and 7.0 outside the normal span to test the clamping. Equal
        // neighbours are allowed, because -3.0 and 0.0 may both end at the lower limit.
        for (double rate : {-3.0, 0.0, 0.2, 0.4, 0.5, 0.6, 0.8, 1.0, 7.0}) {
            const double q = QtTextToSpeechEngine::qtRate(rate, backend);
            QVERIFY2(q >= -1.0 && q <= 1.0, qPrintable(QString::number(q)));
            QVERIFY2(q >= previous,
                     qPrintable(QStringLiteral("rate %1 gives %2 below %3").arg(rate).arg(q).arg(previous)));
            previous = q;
        }
        QVERIFY(QtTextToSpeechEngine::qtRate(0.4, backend) < 0.0); // slower than normal
        // NaN compares false with everything, so it can slip through a plain clamp. It has to
        // become the neutral value instead: centre for rate and pitch, full for volume.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        QCOMPARE(QtTextToSpeechEngine::qtRate(nan, backend), 0.0);
        QCOMPARE(QtTextToSpeechEngine::qtPitch(nan), 0.0);
        QCOMPARE(QtTextToSpeechEngine::qtVolume(nan), 1.0);
        QCOMPARE(QtTextToSpeechEngine::qtVolume(3.0), 1.0);
        QCOMPARE(QtTextToSpeechEngine::qtVolume(-1.0), 0.0);
    }

    void qtWatchdogAllowsMoreThanTheSpeechTakes()
    {
        const QString text = QStringLiteral("Token number A 12, please proceed to room number 3.");
        // Slow speech (0.4) of this sentence lasts about 4 s with espeak-ng; the watchdog waits longer,
        // and longer still for slower speech and longer texts.
        QVERIFY(QtTextToSpeechEngine::watchdogMs(text, 0.4) > 8000);
        // These comparisons are strict, so an upper limit on the watchdog that both sides reached
        // would fail here.
        QVERIFY(QtTextToSpeechEngine::watchdogMs(text, 0.1) > QtTextToSpeechEngine::watchdogMs(text, 0.4));
        QVERIFY(QtTextToSpeechEngine::watchdogMs(text + text, 0.4) >
                QtTextToSpeechEngine::watchdogMs(text, 0.4));
    }

    void silentPlaybackTakesTheRealDuration_data()
    {
        QTest::addColumn<int>("chunks");
        QTest::addColumn<int>("samplesPerChunk");
        // 12 x 1103 = 13236 samples, or 600 ms at 22050 a second after integer division. The last
        // row has no samples at all and must still end with the signal.
        QTest::newRow("0.6 s in 12 chunks") << 12 << 1103;
        QTest::newRow("0.5 s at once") << 1 << 11025;
        QTest::newRow("nothing") << 0 << 0;
    }
    void silentPlaybackTakesTheRealDuration()
    {
        QFETCH(int, chunks);
        QFETCH(int, samplesPerChunk);
        PcmPlayer player(22050, PcmPlayer::Output::Silent);
        QVERIFY(player.isSilent());
        QSignalSpy drained(&player, &PcmPlayer::drained);
        QElapsedTimer clock;
        // Started before begin(), so the measured time covers the whole playback. Only a lower
        // bound is checked, since a busy machine may add any delay.
        clock.start();
        player.begin();
        for (int i = 0; i < chunks; ++i)
            player.append(silenceOf(samplesPerChunk));
        player.finish();
        QCOMPARE(drained.size(), 0); // never inside the call
        QVERIFY(drained.wait(10000));
        const qint64 elapsedMs = clock.elapsed();
        const qint64 durationMs = qint64(chunks) * samplesPerChunk * 1000 / 22050;
        QCOMPARE(player.samples(), qint64(chunks) * samplesPerChunk);
        QVERIFY2(elapsedMs >= durationMs,
                 qPrintable(QStringLiteral("%1 ms for %2 ms").arg(elapsedMs).arg(durationMs)));
        // Time for a wrongly repeated signal to arrive, as each utterance may report its end only
        // once.
        QTest::qWait(50);
        QCOMPARE(drained.size(), 1);
    }

    void silentPlaybackAbortedEndsWithoutDrained()
    {
        PcmPlayer player(22050, PcmPlayer::Output::Silent);
        QSignalSpy drained(&player, &PcmPlayer::drained);
        player.begin();
        player.append(silenceOf(2205)); // 0.1 s
        player.finish();
        player.abort();
        // Three times the length of the aborted sound, so an end that was still scheduled would
        // show up by now.
        QTest::qWait(300);
        QCOMPARE(drained.size(), 0);
        // The next utterance plays on as usual.
        player.begin();
        player.append(silenceOf(2205));
        player.finish();
        QVERIFY(drained.wait(5000));
        // Exactly one signal over both utterances: the aborted one must not be reported late,
        // during the second.
        QCOMPARE(drained.size(), 1);
    }

    void automaticOutputWithoutADeviceIsSilent()
    {
        PcmPlayer player(22050, PcmPlayer::Output::Automatic);
        // Logged because the test passes either way; the output tells which path this machine
        // really took.
        qInfo("audio output here: %s", player.isSilent() ? "none (silent playback)" : "a device");
        QSignalSpy drained(&player, &PcmPlayer::drained);
        QElapsedTimer clock;
        clock.start();
        player.begin();
        player.append(silenceOf(4410)); // 0.2 s
        player.finish();
        QVERIFY(drained.wait(10000));
        // 4410 samples at 22050 a second are 200 ms, the least that either kind of output may
        // take.
        QVERIFY(clock.elapsed() >= 200);
    }
};

QTEST_GUILESS_MAIN(TestSpeechEngines)
#include "test_speechengines.moc"
