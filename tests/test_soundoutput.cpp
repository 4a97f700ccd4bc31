// The speech's sound when the audio output goes away and comes back: a real PulseAudio sound
// server of the test's own (a null sink whose monitor is recorded) started, killed and started
// again under the real espeak-ng engine, and one started only after the engine. An utterance
// played while there is no output is counted as silent, not spoken; the next one opens the output
// again.
#include <QTest>

#ifndef QD_WITH_ESPEAK
class TestSoundOutput : public QObject
{
    Q_OBJECT
private slots:
    void espeakNotBuilt() { QSKIP("this build has no espeak-ng engine"); }
};
#else

#include "platform/speech/espeakengine.h"
#include "platform/speech/pcmoutput.h"
#include "support/soundserver.h"
#include "support/testutil.h"

#include <QSignalSpy>
#include <cmath>

namespace {

const QString sentence = QStringLiteral("Token number A 12, please proceed to room number 3.");

QCoro::Task<> announce(EspeakEngine *engine, QString text)
{
    co_await engine->setVolume(1.0);
    co_await engine->setPitch(0.8);
    co_await engine->setRate(0.5);
    co_await engine->awaitSpeakCompletion(true);
    co_await engine->setLanguage(QStringLiteral("en-IN"));
    co_await engine->speak(text);
}

// What one utterance came to: the counts after it and the sound the server played meanwhile.
struct Heard
{
    qint64 spoken = 0;
    qint64 silent = 0;
    double rms = 0;      // of what the null sink played while it was spoken (0 with no server)
    qint64 recorded = 0; // samples recorded
    bool output = false; // the engine's word on its output afterwards
};

Heard speakOnce(EspeakEngine &engine, SoundServer &server)
{
    const bool recording = server.isRunning();
    if (recording) {
        server.startRecording();
        QTest::qWait(200); // the recorder's stream is up before the speech starts
    }
    const auto error = runTask(announce(&engine, sentence), 60000);
    if (error)
        qWarning("speak failed: %s", error->c_str());
    Heard heard;
    if (recording)
        heard.rms = server.stopRecording(&heard.recorded);
    heard.spoken = engine.counts().spoken;
    heard.silent = engine.counts().silent;
    heard.output = engine.hasAudioOutput();
    return heard;
}

// A 440 Hz tone, 16-bit mono.
QByteArray tone(int sampleRate, int milliseconds)
{
    QByteArray pcm;
    const int count = sampleRate * milliseconds / 1000;
    pcm.resize(count * 2);
    auto *samples = reinterpret_cast<qint16 *>(pcm.data());
    for (int i = 0; i < count; ++i)
        samples[i] = qint16(8000 * std::sin(2 * M_PI * 440 * i / sampleRate));
    return pcm;
}

} // namespace

class TestSoundOutput : public QObject
{
    Q_OBJECT

    std::unique_ptr<SoundServer> m_server;

private slots:
    void init()
    {
        if (!SoundServer::available())
            QSKIP("needs pulseaudio and pulseaudio-utils (scripts/setup installs them)");
        m_server = std::make_unique<SoundServer>();
        // The display connects to this server only (and, through ALSA's PulseAudio plugin, to it too).
        qputenv("PULSE_SERVER", m_server->address().toLocal8Bit());
    }
    void cleanup()
    {
        m_server.reset();
        qunsetenv("PULSE_SERVER");
    }

    // Started with sound; the server killed, as a TV switched off takes its output; started again.
    void theSoundComesBackWhenTheServerIsStartedAgain()
    {
        QString why;
        QVERIFY2(m_server->start(&why), qPrintable(why));
        DiagnosticLogCapture log;
        EspeakEngine engine;

        const Heard first = speakOnce(engine, *m_server);
        QCOMPARE(first.spoken, 1);
        QCOMPARE(first.silent, 0);
        QVERIFY(first.output);
        QVERIFY2(first.rms > 300,
                 qPrintable(QStringLiteral("rms %1 over %2 samples").arg(first.rms).arg(first.recorded)));

        m_server->kill();
        const Heard gone = speakOnce(engine, *m_server);
        QCOMPARE(gone.spoken, 1);
        QCOMPARE(gone.silent, 1); // nobody heard it
        QVERIFY(!gone.output);
        const Heard stillGone = speakOnce(engine, *m_server);
        QCOMPARE(stillGone.silent, 2);

        QVERIFY2(m_server->start(&why), qPrintable(why));
        const Heard back = speakOnce(engine, *m_server);
        QCOMPARE(back.spoken, 2);
        QCOMPARE(back.silent, 2);
        QVERIFY(back.output);
        QVERIFY2(back.rms > 300,
                 qPrintable(QStringLiteral("rms %1 over %2 samples").arg(back.rms).arg(back.recorded)));

        // One line when the output went, one when it came back; none for the second silent call.
        QCOMPARE(log.linesContaining(QStringLiteral("speech plays silently")).size(), 1);
        QCOMPARE(log.linesContaining(QStringLiteral("the output is back")).size(), 1);
        qInfo("rms %.0f before, %.0f after the restart", first.rms, back.rms);
    }

    // No sound server when the display starts; one started later is used from the next utterance.
    void aServerStartedAfterTheDisplayIsUsed()
    {
        EspeakEngine engine;
        const Heard before = speakOnce(engine, *m_server);
        QCOMPARE(before.spoken, 0);
        QCOMPARE(before.silent, 1);
        QVERIFY(!before.output);

        QString why;
        QVERIFY2(m_server->start(&why), qPrintable(why));
        const Heard after = speakOnce(engine, *m_server);
        QCOMPARE(after.spoken, 1);
        QCOMPARE(after.silent, 1);
        QVERIFY(after.output);
        QVERIFY2(after.rms > 300, qPrintable(QStringLiteral("rms %1").arg(after.rms)));
    }

    // The server killed in the middle of an utterance: the rest of it is silent, it still ends no
    // earlier than its sound would have, and it counts as silent.
    void anOutputLostWhilePlayingEndsTheUtteranceSilently()
    {
        QString why;
        QVERIFY2(m_server->start(&why), qPrintable(why));
        PcmPlayer player(22050, PcmPlayer::Output::Automatic);
        QSignalSpy drained(&player, &PcmPlayer::drained);
        QSignalSpy availability(&player, &PcmPlayer::outputAvailabilityChanged);
        QElapsedTimer clock;
        clock.start();
        player.begin();
        player.append(tone(22050, 3000));
        player.finish();
        QTest::qWait(800);
        QVERIFY(!player.utteranceSilent());
        m_server->kill();
        QVERIFY(drained.wait(10000));
        QVERIFY(player.utteranceSilent());
        QCOMPARE(availability.size(), 1);
        QCOMPARE(availability.first().first().toBool(), false);
        QVERIFY2(clock.elapsed() >= 3000, qPrintable(QString::number(clock.elapsed())));

        // Started again: the next utterance is heard.
        QVERIFY2(m_server->start(&why), qPrintable(why));
        m_server->startRecording();
        QTest::qWait(200);
        player.begin();
        player.append(tone(22050, 1000));
        player.finish();
        QVERIFY(drained.wait(10000));
        const double rms = m_server->stopRecording();
        QVERIFY(!player.utteranceSilent());
        QVERIFY2(rms > 300, qPrintable(QString::number(rms)));
        QCOMPARE(availability.size(), 2);
    }

    // Qt Multimedia's output (the one Windows uses): a new sink on the default output of the
    // moment at each utterance. Here it reaches the test's server when Qt's own connection to
    // PulseAudio is up; what matters is that an utterance ends either way, played or failed.
    void qtMultimediaOutputOpensAtEachUtterance()
    {
        QString why;
        QVERIFY2(m_server->start(&why), qPrintable(why));
        PcmPlayer player(22050, PcmOutput::makeQtOutput());
        QSignalSpy drained(&player, &PcmPlayer::drained);
        for (int round = 0; round < 2; ++round) {
            QElapsedTimer clock;
            clock.start();
            player.begin();
            player.append(tone(22050, 300));
            player.finish();
            QVERIFY(drained.wait(10000));
            QVERIFY2(clock.elapsed() >= 290, qPrintable(QString::number(clock.elapsed())));
        }
        QCOMPARE(drained.size(), 2);
    }
};

#endif

QTEST_GUILESS_MAIN(TestSoundOutput)
#include "test_soundoutput.moc"
