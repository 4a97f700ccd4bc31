// The espeak-ng speech engine, for real: its synthesis thread, its voices and its playback. There
// is no sound card here, so the playback is the silent one that takes the audio's real duration.
#include <QTest>

#ifndef QD_WITH_ESPEAK
// Built without espeak-ng (the Windows build): nothing of it to test.
class TestEspeak : public QObject
{
    Q_OBJECT
private slots:
    // The class has the same name as the one in the other branch, so the main macro and the moc
    // include at the end of the file serve both builds. QSKIP makes the run report a skipped test
    // instead of a passed one.
    void espeakNotBuilt() { QSKIP("this build has no espeak-ng engine"); }
};
#else

#include "controller/controller.h"
#include "platform/diaglog.h"
#include "platform/speech/chime.h"
#include "platform/speech/espeakengine.h"
#include "platform/taskstarter.h"
#include "screen/speechsequence.h"
#include "shell/appwiring.h"
#include "support/testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QtEndian>
#include <cmath>
#include <memory>

namespace {

// Several tests start this sentence, wait for its start and then send further requests while it is
// being spoken. A much shorter text could end before those requests are made, and they would then
// no longer overlap with it.
const QString englishSentence = QStringLiteral("Token number A 12, please proceed to room number 3.");
const QString arabicSentence = QStringLiteral("الرقم اثنا عشر، يرجى التوجه إلى الغرفة رقم ثلاثة");

// What the engine reports about its utterances, in the order it happens.
struct Event
{
    // There is a fifth kind, "answered", which does not come from a signal: speakAndNote() adds it
    // when its speak request has returned or thrown. In that event only the utterance's text is
    // filled in.
    QString kind; // "started", "ended", "failed", "dropped"
    UtteranceRecord utterance;
    qint64 atMs = 0; // since the recorder was made
};

// The signal handlers append to this object through its own address, so a copy of a recorder would
// receive no further events. It listens to the signals of the base class QueuedSpeechEngine, so
// nothing in it depends on espeak-ng.
class Recorder
{
public:
    explicit Recorder(QueuedSpeechEngine &engine)
    {
        m_clock.start();
        // This lambda makes a handler with the kind already filled in, so that three signals of
        // the same form can share the code. The handler keeps the bare pointer, which stays valid
        // because the callers pass string literals.
        auto note = [this](const char *kind) {
            return [this, kind](const UtteranceRecord &u) {
                events.push_back({QString::fromLatin1(kind), u, m_clock.elapsed()});
            };
        };
        QObject::connect(&engine, &QueuedSpeechEngine::utteranceStarted, &engine, note("started"));
        QObject::connect(&engine, &QueuedSpeechEngine::utteranceEnded, &engine, note("ended"));
        QObject::connect(&engine, &QueuedSpeechEngine::utteranceDropped, &engine, note("dropped"));
        // This signal carries a second argument, which is not recorded. Tests that need the error
        // text read it from the answers list, where speakAndNote() puts the message of the
        // exception.
        auto failed = [this](const UtteranceRecord &u, const QString &) {
            events.push_back({QStringLiteral("failed"), u, m_clock.elapsed()});
        };
        QObject::connect(&engine, &QueuedSpeechEngine::utteranceFailed, &engine, failed);
    }
    // "started:<text>", "ended:<text>", ... in order.
    QStringList sequence() const
    {
        // Events added by speakAndNote() appear here as well, as "answered:<text>". A test that
        // expects just the engine's own events therefore has to speak through announce().
        QStringList out;
        for (const Event &e : events)
            out << e.kind + QLatin1Char(':') + e.utterance.text;
        return out;
    }
    // Returns the first match, or null if there is none. When the same text is spoken twice the
    // second event cannot be reached this way, so such tests go through the events themselves. The
    // pointer leads into the vector and may dangle as soon as another event is recorded.
    const Event *find(const QString &kind, const QString &text) const
    {
        for (const Event &e : events)
            if (e.kind == kind && e.utterance.text == text)
                return &e;
        return nullptr;
    }
    // Lets speakAndNote() stamp its events on the same clock as the signal handlers, so that all
    // times in the list can be compared.
    qint64 now() const { return m_clock.elapsed(); }
    // Public because speakAndNote() appends its own events here. With signals and answers in one
    // list, a test can check how they interleave, for example that an answer comes after the end
    // of its speech and before the next start.
    std::vector<Event> events;

private:
    QElapsedTimer m_clock;
};

// The settings step as the display's screen sends it.
QCoro::Task<> configure(EspeakEngine *engine, QString tag, double rate = 0.4)
{
    // The tag is taken by value, so the coroutine has its own copy while it is suspended between
    // the steps. The engine is a plain pointer and has to exist until the last step is answered.
    co_await engine->setVolume(1.0);
    co_await engine->setPitch(0.8);
    co_await engine->setRate(rate);
    // With this on, speak() is answered when the audio has played. The tests that measure time or
    // compare the order of answers and ends depend on it; the one that wants the early answer
    // switches it off again after this step.
    co_await engine->awaitSpeakCompletion(true);
    co_await engine->setLanguage(tag);
}

// The settings step, then the speak request.
QCoro::Task<> announce(EspeakEngine *engine, QString text, QString tag)
{
    // The settings must be in force before the request, since an utterance is spoken with the
    // settings that hold when speak() is called, not with those that hold when its turn comes.
    co_await configure(engine, tag);
    co_await engine->speak(text);
}

// speak() and a note of when its answer came.
QCoro::Task<> speakAndNote(EspeakEngine *engine, QString text, Recorder *recorder, QStringList *answers)
{
    // A QCoro task starts running when it is called, not when it is awaited, so speak() has
    // already been called when this function returns its task. The tests rely on that when they
    // change a setting straight after the call or count the waiting requests.
    try {
        co_await engine->speak(text);
        answers->append(QStringLiteral("ok:") + text);
    } catch (const std::exception &e) {
        // The form is "error:<text>:<message>", so a test can check by the beginning which request
        // failed and search the rest for the reason. Catching the exception here also keeps one
        // failed request from ending awaitAll() early.
        answers->append(QStringLiteral("error:") + text + QStringLiteral(":") + QString::fromUtf8(e.what()));
    }
    // The answer has no utterance record of its own, so one is made with the text alone. That is
    // enough for find() and sequence(), which go by kind and text; its other fields say nothing
    // about the speech.
    UtteranceRecord answered;
    answered.text = text;
    recorder->events.push_back({QStringLiteral("answered"), answered, recorder->now()});
}

QCoro::Task<> awaitAll(std::vector<QCoro::Task<>> tasks)
{
    // The tasks are already running, so waiting for them in order does not make them run one after
    // another. The vector is taken by value, which keeps the tasks alive in this coroutine until
    // the last one is done.
    for (auto &task : tasks)
        co_await std::move(task);
}

QCoro::Task<> synthesize(EspeakEngine *engine, QString text, QString tag, QString path, qint64 *samples,
                         bool chime = false)
{
    *samples = co_await engine->synthesizeToWav(text, tag, path, chime);
}

// speakCall() with the chime or without, and the record of its end.
QCoro::Task<> speakCall(EspeakEngine *engine, QString text, bool chime)
{
    CallOptions options;
    options.chime = chime;
    co_await engine->speakCall(std::move(text), std::move(options));
}

// The frequency of a tone in samples, from its zero crossings.
double toneHz(const QList<qint16> &samples, qsizetype from, qsizetype count, int sampleRate)
{
    int crossings = 0;
    for (qsizetype i = from + 1; i < from + count && i < samples.size(); ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0))
            ++crossings;
    return crossings / 2.0 / (double(count) / sampleRate);
}

// The model and the screen's speech sequence speaking through espeak-ng, as the display wires them
// (no server: the model's list is set by the test).
struct EspeakSequence
{
    EspeakSequence()
        : wiring(testConfig(QStringLiteral("http://127.0.0.1:9")), nullptr, {}),
          speech([this] { return wiring.slot->read(); })
    {
        auto made = std::make_unique<EspeakEngine>();
        engine = made.get();
        speech.setEngine(std::move(made));
    }
    Controller *model() const { return wiring.slot->read(); }

    AppWiring wiring;
    SpeechSequence speech;
    EspeakEngine *engine = nullptr;
};

QueueEntry queueItem(const std::string &id, const std::string &msg)
{
    return QueueEntry{
        {"queue_token", "A" + id}, {"cab_id", "r1"}, {"queue_id", id}, {"msg", msg}, {"voice_status", "5"}};
}

// The zeros are what a file that cannot be read leaves behind, so such a file fails the test's
// comparison with one channel and 16 bits.
struct WavFile
{
    int sampleRate = 0;
    int channels = 0;
    int bitsPerSample = 0;
    QList<qint16> samples;
};

// Reads the plain 44-byte header at fixed offsets: channels at 22, rate at 24, bits per sample at
// 34, data size at 40. It does not search for chunks, so the sample data has to follow directly
// after a 16-byte format chunk.
WavFile readWav(const QString &path)
{
    WavFile wav;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return wav;
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 44 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return wav;
    const char *d = bytes.constData();
    wav.channels = qFromLittleEndian<quint16>(d + 22);
    wav.sampleRate = int(qFromLittleEndian<quint32>(d + 24));
    wav.bitsPerSample = qFromLittleEndian<quint16>(d + 34);
    const quint32 dataSize = qFromLittleEndian<quint32>(d + 40);
    // Both bytes of a sample must lie within the declared size and within the file. With a
    // declared size of 4 in a 48-byte file, i takes 0 and 2 and gives two samples; if the file has
    // just 47 bytes, the second fails because 44 + 2 + 1 is not below 47. An odd last byte is
    // ignored.
    for (quint32 i = 0; i + 1 < dataSize && 44 + i + 1 < quint32(bytes.size()); i += 2)
        wav.samples << qFromLittleEndian<qint16>(d + 44 + i);
    return wav;
}

double rms(const QList<qint16> &samples)
{
    // The sum is a double because two squares of the loudest 16-bit sample would already overflow
    // an int. For the samples 3 and 4 the sum is 25, the mean 12.5 and the result about 3.54. An
    // empty list gives 0 without dividing by its size.
    double sum = 0;
    for (qint16 s : samples)
        sum += double(s) * s;
    return samples.isEmpty() ? 0.0 : std::sqrt(sum / samples.size());
}

// The name has to match exactly, including case. The result points into the list that was passed
// in, so the caller must keep that list, as the test does with its local copy, and must not pass a
// temporary one.
const EspeakEngine::Voice *voiceNamed(const QList<EspeakEngine::Voice> &voices, const QString &name)
{
    for (const EspeakEngine::Voice &v : voices)
        if (v.name == name)
            return &v;
    return nullptr;
}

// The language codes a voice speaks, without the region ("en" for "en-gb").
QStringList languagesOf(const EspeakEngine::Voice *voice)
{
    // A null voice gives an empty list, so the caller's contains() check fails instead of
    // crashing. The part before the first hyphen is kept: "en-gb" gives "en", and "ar", which has
    // no hyphen, stays whole.
    QStringList out;
    if (voice)
        for (const auto &[priority, language] : voice->languages)
            out << language.section(QLatin1Char('-'), 0, 0);
    return out;
}

} // namespace

class TestEspeak : public QObject
{
    Q_OBJECT
private slots:
    // When this slot fails, Qt Test runs none of the tests after it. An engine that cannot start
    // is therefore reported once, with its reason, instead of as a series of unrelated failures.
    void initTestCase()
    {
        EspeakEngine probe;
        QVERIFY2(probe.unavailableReason().isEmpty(), qPrintable(probe.unavailableReason()));
        qInfo("espeak-ng: %d Hz, %lld voices, %s output", probe.sampleRate(), qint64(probe.voices().size()),
              probe.isSilentOutput() ? "silent" : "audio device");
    }

    void voiceForLanguageTag_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("language"); // the language the chosen voice must speak
        // The expectation is checked in both directions: a row with false fails if the engine
        // falls back to its default voice, even if that voice happens to speak the right language.
        QTest::addColumn<bool>("isDefault");
        QTest::newRow("en-IN: no Indian voice, an English one") << "en-IN"
                                                                << "en" << true;
        QTest::newRow("ar-kw: Arabic") << "ar-kw"
                                       << "ar" << false;
        // Upper case and an underscore must lead to the same voice as "ar-kw" above.
        QTest::newRow("AR_KW written otherwise") << "AR_KW"
                                                 << "ar" << false;
        QTest::newRow("en-us: the American voice") << "en-us"
                                                   << "en" << false;
        QTest::newRow("fr-CA: French") << "fr-CA"
                                       << "fr" << false;
        QTest::newRow("xx-YY: the default voice") << "xx-YY"
                                                  << "en" << true;
        QTest::newRow("empty: the default voice") << ""
                                                  << "en" << true;
    }
    void voiceForLanguageTag()
    {
        QFETCH(QString, tag);
        QFETCH(QString, language);
        QFETCH(bool, isDefault);
        EspeakEngine engine;
        const QList<EspeakEngine::Voice> voices = engine.voices();
        const QString name = engine.voiceFor(tag);
        // Looking the name up in the engine's own list proves that voiceFor() returns a voice that
        // exists, and gives access to the languages it speaks.
        const EspeakEngine::Voice *voice = voiceNamed(voices, name);
        QVERIFY2(voice, qPrintable(QStringLiteral("no voice listed as '%1'").arg(name)));
        QVERIFY2(languagesOf(voice).contains(language), qPrintable(name));
        QCOMPARE(name == engine.defaultVoiceName(), isDefault);
        if (tag == QLatin1String("en-us"))
            QCOMPARE(name, QStringLiteral("English (America)"));
        if (language == QLatin1String("ar"))
            QCOMPARE(name, QStringLiteral("Arabic"));
    }

    void speakIsAnsweredWhenItsAudioHasPlayed_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("text");
        // A prefix of the expected name, not the whole of it: "English" also accepts a regional
        // voice such as "English (America)".
        QTest::addColumn<QString>("voice");
        QTest::newRow("English") << "en-IN" << englishSentence << "English";
        QTest::newRow("Arabic") << "ar-kw" << arabicSentence << "Arabic";
    }
    void speakIsAnsweredWhenItsAudioHasPlayed()
    {
        QFETCH(QString, tag);
        QFETCH(QString, text);
        QFETCH(QString, voice);
        EspeakEngine engine;
        Recorder recorder(engine);

        // Started before the settings step, so the measured time includes it. That does no harm to
        // the check below, which sets a lower bound only; the distance between the start and end
        // events is the closer measure.
        QElapsedTimer clock;
        clock.start();
        const auto error = runTask(announce(&engine, text, tag), 60000);
        const qint64 elapsedMs = clock.elapsed();
        QVERIFY2(!error, error ? error->c_str() : "");

        // Exactly these two events and no others: a failed, dropped or repeated utterance would
        // show up here. After this check the last event is known to be the end, which is why its
        // record can be taken with back().
        QCOMPARE(recorder.sequence(), (QStringList{"started:" + text, "ended:" + text}));
        const UtteranceRecord &spoken = recorder.events.back().utterance;
        QVERIFY2(spoken.voiceName.startsWith(voice), qPrintable(spoken.voiceName));
        QCOMPARE(engine.lastVoiceName(), spoken.voiceName);
        QCOMPARE(spoken.sampleRate, engine.sampleRate());
        QVERIFY2(spoken.durationSeconds() > 0.5, qPrintable(QString::number(spoken.durationSeconds())));
        // Answered no earlier than the audio's own length (5 ms for timer rounding).
        QVERIFY2(elapsedMs >= qint64(spoken.durationSeconds() * 1000) - 5,
                 qPrintable(QStringLiteral("answered after %1 ms, audio %2 s")
                                .arg(elapsedMs)
                                .arg(spoken.durationSeconds())));
        // And the utterance itself lasted that long, from its first audio to its end.
        const Event *started = recorder.find(QStringLiteral("started"), text);
        const Event *ended = recorder.find(QStringLiteral("ended"), text);
        // Checked before the pointers are used. The 100 ms below allow for the late note of the
        // start: for an utterance of 3.2 s, the two events must lie at least 3100 ms apart.
        QVERIFY(started && ended);
        // (its clock starts with the first audio, a moment before the recorder notes the start)
        QVERIFY(ended->atMs - started->atMs >= qint64(spoken.durationSeconds() * 1000) - 100);
        qInfo(
            "%s: %lld samples (%.2f s) by %s, first audio %.1f ms after the request, answered after %lld ms",
            qPrintable(tag), spoken.samples, spoken.durationSeconds(), qPrintable(spoken.voiceName),
            double(started->utterance.startDelayNs) / 1e6, elapsedMs);
    }

    void overlappingRequestsAreSpokenInTurnEachWithItsOwnSettings()
    {
        EspeakEngine engine;
        Recorder recorder(engine);
        QStringList answers;

        // The English announcement begins...
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"))));
        // Holds the tasks while they run. The English request is made by the call itself, so it
        // takes the settings configure() has just put in force.
        std::vector<QCoro::Task<>> tasks;
        tasks.push_back(speakAndNote(&engine, englishSentence, &recorder, &answers));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.find(QStringLiteral("started"), englishSentence), 20000);
        // ...and while it is spoken the next one sends its settings, another language and rate, and speaks.
        QVERIFY(!runTask(engine.setLanguage(QStringLiteral("ar-kw"))));
        QVERIFY(!runTask(engine.setRate(0.8)));
        // Proves that both settings were changed while the English sentence was still being
        // spoken. If it had already ended, the rest of the test would show nothing about
        // overlapping requests.
        QVERIFY(engine.isSpeaking());
        tasks.push_back(speakAndNote(&engine, arabicSentence, &recorder, &answers));
        QVERIFY(!runTask(awaitAll(std::move(tasks)), 60000));

        QCOMPARE(answers, (QStringList{"ok:" + englishSentence, "ok:" + arabicSentence}));
        QStringList order;
        for (const Event &e : recorder.events)
            order << e.kind + QLatin1Char(':') + (e.utterance.text == englishSentence ? "en" : "ar");
        // The answer of the first request must come between its end and the start of the second,
        // so whoever waits for it learns of the end before the next speech begins.
        QCOMPARE(order, (QStringList{"started:en", "ended:en", "answered:en", "started:ar", "ended:ar",
                                     "answered:ar"}));

        // These references lead into the recorder's vector and hold only as long as no further
        // event is recorded. What follows writes to files and speaks nothing.
        const UtteranceRecord &english = recorder.find(QStringLiteral("ended"), englishSentence)->utterance;
        const UtteranceRecord &arabic = recorder.find(QStringLiteral("ended"), arabicSentence)->utterance;
        QCOMPARE(english.settings.languageTag, QStringLiteral("en-IN"));
        QVERIFY2(english.voiceName.startsWith(QLatin1String("English")), qPrintable(english.voiceName));
        QCOMPARE(english.settings.rate, 0.4);
        QCOMPARE(arabic.settings.languageTag, QStringLiteral("ar-kw"));
        QCOMPARE(arabic.voiceName, QStringLiteral("Arabic"));
        QCOMPARE(arabic.settings.rate, 0.8);

        // Neither was cut: each played all the samples its text gives with its own settings.
        qint64 fullEnglish = 0, fullArabic = 0;
        const QString dir = testOutputDir();
        // synthesizeToWav() is given a language but no rate, so it uses the engine's current one.
        // The rate has to be put back to 0.4 for the English text and to 0.8 for the Arabic one,
        // or the lengths could not be compared.
        QVERIFY(!runTask(engine.setLanguage(QStringLiteral("en-IN"))));
        QVERIFY(!runTask(engine.setRate(0.4)));
        QVERIFY(
            !runTask(synthesize(&engine, englishSentence, QStringLiteral("en-IN"),
                                QDir(dir).filePath(QStringLiteral("speech-overlap-en.wav")), &fullEnglish)));
        QVERIFY(!runTask(engine.setRate(0.8)));
        QVERIFY(
            !runTask(synthesize(&engine, arabicSentence, QStringLiteral("ar-kw"),
                                QDir(dir).filePath(QStringLiteral("speech-overlap-ar.wav")), &fullArabic)));
        QVERIFY(fullEnglish > 0 && fullArabic > 0);
        // (espeak-ng's output varies by a few samples with what it synthesized before)
        QVERIFY2(std::abs(english.samples - fullEnglish) <= fullEnglish / 100,
                 qPrintable(QStringLiteral("%1 of %2").arg(english.samples).arg(fullEnglish)));
        QVERIFY2(std::abs(arabic.samples - fullArabic) <= fullArabic / 100,
                 qPrintable(QStringLiteral("%1 of %2").arg(arabic.samples).arg(fullArabic)));
        // The sample count shows that nothing was left out, while this shows that the playing time
        // was not shortened either when the next request came in.
        const Event *englishEnd = recorder.find(QStringLiteral("ended"), englishSentence);
        const Event *englishStart = recorder.find(QStringLiteral("started"), englishSentence);
        QVERIFY(englishEnd->atMs - englishStart->atMs >= qint64(english.durationSeconds() * 1000) - 100);
    }

    void theRateInForceChangesTheLengthOfTheSpeech()
    {
        EspeakEngine engine;
        Recorder recorder(engine);
        QStringList answers;
        const QString text = QStringLiteral("Please proceed to room number four.");
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"), 0.2)));
        std::vector<QCoro::Task<>> tasks;
        tasks.push_back(speakAndNote(&engine, text, &recorder, &answers));
        // Changed right after the first request was made. That request must keep its 0.2, and the
        // second one, with the same text, must get 0.9.
        QVERIFY(!runTask(engine.setRate(0.9)));
        tasks.push_back(speakAndNote(&engine, text, &recorder, &answers));
        QVERIFY(!runTask(awaitAll(std::move(tasks)), 60000));
        QCOMPARE(answers, (QStringList{"ok:" + text, "ok:" + text}));
        // Both utterances have the same text, so find() would return the first one both times; the
        // loop collects them in the order spoken. The comparison at the end asks for more than one
        // and a half times the samples: if the fast one has 40,000, the slow one needs more than
        // 60,000.
        std::vector<UtteranceRecord> ended;
        for (const Event &e : recorder.events)
            if (e.kind == QLatin1String("ended"))
                ended.push_back(e.utterance);
        QCOMPARE(ended.size(), size_t(2));
        QCOMPARE(ended[0].settings.rate, 0.2);
        QCOMPARE(ended[1].settings.rate, 0.9);
        // The slow one takes clearly longer than the fast one.
        QVERIFY2(ended[0].samples > ended[1].samples * 3 / 2,
                 qPrintable(QStringLiteral("%1 vs %2 samples").arg(ended[0].samples).arg(ended[1].samples)));
    }

    void aFullLineDropsTheRequestWithAnErrorAndALogLine()
    {
        EspeakEngine engine;
        // The limit counts the requests that wait, not the one being spoken, so one utterance in
        // progress and four behind it are accepted.
        engine.setMaxPending(4);
        Recorder recorder(engine);
        DiagnosticLogCapture log;
        QStringList answers;
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"), 0.9)));
        // The first lasts a few seconds: the others are all requested while it is spoken.
        const QStringList words{englishSentence, "Two.", "Three.", "Four.", "Five.", "Six."};
        std::vector<QCoro::Task<>> tasks;
        tasks.push_back(speakAndNote(&engine, words[0], &recorder, &answers));
        // Until it has started, the first sentence would itself be waiting and take one of the
        // four places. The wait makes the count below exact.
        QTRY_VERIFY_WITH_TIMEOUT(recorder.find(QStringLiteral("started"), words[0]), 20000);
        for (int i = 1; i < words.size(); ++i)
            tasks.push_back(speakAndNote(&engine, words[i], &recorder, &answers));
        // "Two." to "Five." fill the four places and "Six." has been refused. This can be checked
        // without waiting because each request is made inside its call to speakAndNote().
        QCOMPARE(engine.pendingCount(), 4);
        QVERIFY(!runTask(awaitAll(std::move(tasks)), 60000));

        // The sixth found four waiting behind the first: it is answered at once, with an error.
        QCOMPARE(answers.size(), 6);
        // The answers are listed in the order they came, not in the order of the requests. The
        // refused sixth comes first because the sentence at the head of the line is still being
        // spoken.
        QVERIFY2(answers.first().startsWith(QLatin1String("error:Six.:")), qPrintable(answers.first()));
        QVERIFY2(answers.first().contains(QLatin1String("dropped")), qPrintable(answers.first()));
        QCOMPARE(answers.mid(1),
                 (QStringList{"ok:" + englishSentence, "ok:Two.", "ok:Three.", "ok:Four.", "ok:Five."}));
        QVERIFY(recorder.find(QStringLiteral("dropped"), QStringLiteral("Six.")));
        QVERIFY(!recorder.find(QStringLiteral("started"), QStringLiteral("Six.")));
        QStringList started;
        for (const Event &e : recorder.events)
            if (e.kind == QLatin1String("started"))
                started << e.utterance.text;
        QCOMPARE(started, words.mid(0, 5));
        const QStringList logged = log.linesContaining(QStringLiteral("dropped"));
        QCOMPARE(logged.size(), 1);
        QVERIFY2(logged.first().contains(QLatin1String("Six.")), qPrintable(logged.first()));
    }

    // A text that takes longer than the time limit is spoken up to the last word that ends within
    // it, as measured on the voice's own audio at the rate in force (so a text of short words is
    // cut after fewer characters than one of long words): the audio is that of those words, no
    // more and no less, and the cut is written to the diagnostic log once for that text.
    void aLongTextIsSpokenUpToTheLastWordWithinTheTimeLimit_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<double>("rate");
        // Adds whole pieces until the length is reached, then cuts to exactly that length. The
        // English piece has 48 characters, so 105 of them make 5040, which is cut to 5000. The
        // text may end inside a word, which does not matter because the engine stops long before
        // that.
        auto repeated = [](const QString &piece, qsizetype length) {
            QString text;
            while (text.size() < length)
                text += piece;
            return text.left(length);
        };
        const QString words =
            repeated(QStringLiteral("Please note that the clinic closes early today. "), 5000);
        QTest::newRow("5,000 characters of words") << words << "en-IN" << 0.5;
        QTest::newRow("faster: more words in the time") << words << "en-IN" << 0.9;
        QTest::newRow("one-letter words")
            << repeated(QStringLiteral("a b c d e f g h "), 5000) << "en-IN" << 0.5;
        QTest::newRow("Arabic") << repeated(arabicSentence + QLatin1Char(' '), 5000) << "ar-kw" << 0.5;
        QTest::newRow("100,000 characters")
            << repeated(QStringLiteral("Token number twelve, room three. "), 100000) << "en-IN" << 0.5;
    }
    void aLongTextIsSpokenUpToTheLastWordWithinTheTimeLimit()
    {
        QFETCH(QString, text);
        QFETCH(QString, tag);
        QFETCH(double, rate);
        constexpr double limit = 3.0;
        EspeakEngine engine;
        // The first value is the time limit for one utterance in seconds; the second is the length
        // from which a waiting message counts as long, which plays no part in this test.
        engine.setLimits({limit, 1.5});
        Recorder recorder(engine);
        DiagnosticLogCapture log;
        QStringList answers;
        QVERIFY(!runTask(configure(&engine, tag, rate)));
        QVERIFY(!runTask(speakAndNote(&engine, text, &recorder, &answers), 30000));
        // A cut text is still answered as a success, and the answer comes from the caller's own
        // full text, not from the part that was spoken.
        QCOMPARE(answers, QStringList{"ok:" + text});

        const Event *ended = nullptr;
        for (const Event &e : recorder.events)
            if (e.kind == QLatin1String("ended"))
                ended = &e;
        QVERIFY(ended);
        // This reference must not be used once the text is spoken again further down, because the
        // new events may move the vector's contents. The check below accepts more than 1.8 s and
        // at most 3.0 s, that is the limit less 1.2 s for a word that no longer fitted.
        const UtteranceRecord &spoken = ended->utterance;
        // Within the limit, and short of it by no more than a word or two.
        QVERIFY2(spoken.durationSeconds() <= limit && spoken.durationSeconds() > limit - 1.2,
                 qPrintable(QString::number(spoken.durationSeconds())));
        // The record keeps the length of the whole request beside the shortened text, so a cut can
        // be recognised from the record alone.
        QCOMPARE(spoken.requestedLength, text.size());
        QVERIFY2(text.startsWith(spoken.text) && spoken.text.size() > 5, qPrintable(spoken.text));
        QVERIFY2(text.at(spoken.text.size()).isSpace(), qPrintable(spoken.text.right(20))); // whole words
        // The expected length was measured on the voice's own audio before playing, so it must
        // agree with what was played and not merely come close as an estimate would.
        QCOMPARE(spoken.expectedSeconds, spoken.durationSeconds());

        // The audio is the one of those words: the same text spoken on its own is about as long (a
        // text that stops mid-sentence ends a little slower on its own; the cut one keeps the pause
        // after its last word), and clearly shorter than with the next word.
        const QString dir = testOutputDir();
        // Finds the end of the word after the cut by passing the spaces and then the letters. With
        // "Please note" spoken from "Please note that the", it starts at 11, moves to 12 and stops
        // at 16, so left(16) gives "Please note that".
        qsizetype nextEnd = spoken.text.size();
        while (nextEnd < text.size() && text.at(nextEnd).isSpace())
            ++nextEnd;
        while (nextEnd < text.size() && !text.at(nextEnd).isSpace())
            ++nextEnd;
        qint64 alone = 0, withNext = 0;
        QVERIFY(!runTask(synthesize(&engine, spoken.text, tag,
                                    QDir(dir).filePath(QStringLiteral("speech-cut.wav")), &alone)));
        QVERIFY(!runTask(synthesize(&engine, text.left(nextEnd), tag,
                                    QDir(dir).filePath(QStringLiteral("speech-cut-next.wav")), &withNext)));
        // If the words on their own take 40,000 samples, the cut speech must have at least 35,000
        // and at most 40,000 plus half a second. The next check needs the version with one more
        // word to be over a tenth of a second longer, so a word too few or too many would be
        // noticed.
        QVERIFY2(spoken.samples >= alone - alone / 8 && spoken.samples <= alone + engine.sampleRate() / 2,
                 qPrintable(QStringLiteral("%1 of %2").arg(spoken.samples).arg(alone)));
        QVERIFY2(withNext > spoken.samples + engine.sampleRate() / 10,
                 qPrintable(QStringLiteral("%1, with the next word %2").arg(spoken.samples).arg(withNext)));

        // The one line has to name the requested length, the spoken length and the limit, so that
        // a reader of the log can tell how much of a text was not heard.
        const QStringList cut = log.linesContaining(QStringLiteral("is cut"));
        QCOMPARE(cut.size(), 1);
        QVERIFY2(cut.first().contains(QString::number(text.size())) &&
                     cut.first().contains(QString::number(spoken.text.size())) &&
                     cut.first().contains(QLatin1String("within 3 s")),
                 qPrintable(cut.first()));
        // Spoken again: the same cut, not logged again.
        QVERIFY(!runTask(speakAndNote(&engine, text, &recorder, &answers), 30000));
        QCOMPARE(log.linesContaining(QStringLiteral("is cut")).size(), 1);
        // A text within the limit is spoken whole.
        QVERIFY(!runTask(speakAndNote(&engine, englishSentence.left(20), &recorder, &answers), 30000));
        // find() compares the recorded text, so this also requires that the 20 characters were
        // spoken in full: a shortened text would not be found under this name.
        QCOMPARE(recorder.find(QStringLiteral("ended"), englishSentence.left(20))->utterance.requestedLength,
                 20);
    }

    // A first word that is longer than the time limit is cut inside, at the limit.
    void aWordLongerThanTheTimeLimitIsCutInside()
    {
        EspeakEngine engine;
        engine.setLimits({1.0, 0.5});
        Recorder recorder(engine);
        QStringList answers;
        // A thousand letters without a space, followed by " end" in the request. The first word
        // boundary lies far beyond the limit of one second, so the engine has no whole word to
        // fall back on.
        const QString word = QStringLiteral("abcdefghij").repeated(100);
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"), 0.5)));
        QVERIFY(!runTask(speakAndNote(&engine, word + QStringLiteral(" end"), &recorder, &answers), 30000));
        QCOMPARE(answers, QStringList{"ok:" + word + " end"});
        const Event *ended = nullptr;
        for (const Event &e : recorder.events)
            if (e.kind == QLatin1String("ended"))
                ended = &e;
        QVERIFY(ended);
        // The spoken text must be a part of the first word and not empty: a word that is too long
        // may not silence the whole request.
        QVERIFY2(word.startsWith(ended->utterance.text) && !ended->utterance.text.isEmpty(),
                 qPrintable(ended->utterance.text));
        // The tolerance is much smaller than in the test above because the cut is made at the
        // limit itself and not at the end of a word: 0.99 s to 1.01 s pass.
        QVERIFY2(std::abs(ended->utterance.durationSeconds() - 1.0) < 0.01,
                 qPrintable(QString::number(ended->utterance.durationSeconds())));
    }

    // A long message (longer than 1.5 s here) that waits gives way when a later request would
    // otherwise wait behind more than the time limit (3 s here) of speech, oldest first: it is
    // answered as ended without being spoken, so that its sequence goes on, and logged. Shorter
    // utterances never give way, however long the line.
    void longMessagesGiveWayToTheSpeechAfterThem_data()
    {
        QTest::addColumn<QStringList>("requests"); // L: a long message, C: a call; all while L1 speaks
        QTest::addColumn<QStringList>("spoken");
        QTest::addColumn<QStringList>("gaveWay");
        // L2 waits behind L1 when the call arrives. The call would have to wait for the rest of L1
        // and all of L2, which is more than 3 s, so L2 gives way. L1 is already being spoken and
        // is left to finish.
        QTest::newRow("a call behind a waiting long message")
            << QStringList{"L1", "L2", "C1"} << QStringList{"L1", "C1"} << QStringList{"L2"};
        QTest::newRow("a newer long message behind an older one")
            << QStringList{"L1", "L2", "L3"} << QStringList{"L1", "L3"} << QStringList{"L2"};
        QTest::newRow("calls behind a long message all wait their turn")
            << QStringList{"L1", "C1", "C2", "C3", "C4", "C5"}
            << QStringList{"L1", "C1", "C2", "C3", "C4", "C5"} << QStringList{};
        // C1 is older than L2 but too short to give way, so the engine has to pass over it and
        // take the long message behind it.
        QTest::newRow("a call behind a call and a long message")
            << QStringList{"L1", "C1", "L2", "C2"} << QStringList{"L1", "C1", "C2"} << QStringList{"L2"};
    }
    void longMessagesGiveWayToTheSpeechAfterThem()
    {
        QFETCH(QStringList, requests);
        QFETCH(QStringList, spoken);
        QFETCH(QStringList, gaveWay);
        EspeakEngine engine;
        engine.setLimits({3.0, 1.5});
        Recorder recorder(engine);
        DiagnosticLogCapture log;
        QStringList answers;
        // Turns a name into its text: C1 becomes "Token 1.", and L1 a text of at least 2000
        // characters that the time limit then cuts. The number stands near the beginning of the
        // message so that L1 and L2 can still be told apart after the cut.
        auto textOf = [](const QString &name) {
            QString text;
            if (name.startsWith(u'C'))
                return QStringLiteral("Token %1.").arg(name.mid(1));
            while (text.size() < 2000)
                text += QStringLiteral("Message %1: the clinic closes early today. ").arg(name.mid(1));
            return text;
        };
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"), 0.5)));
        std::vector<QCoro::Task<>> tasks;
        tasks.push_back(speakAndNote(&engine, textOf(requests.first()), &recorder, &answers));
        // Looks at the first event instead of calling find(), because the recorded text of a long
        // message is the cut one and would not equal the requested text.
        QTRY_VERIFY_WITH_TIMEOUT(
            !recorder.events.empty() && recorder.events.front().kind == QLatin1String("started"), 20000);
        for (const QString &name : requests.mid(1))
            tasks.push_back(speakAndNote(&engine, textOf(name), &recorder, &answers));
        // A message that gives way is answered at once, while the first still speaks.
        for (const QString &name : gaveWay)
            QTRY_VERIFY(answers.contains("ok:" + textOf(name)));
        // The first message is still being spoken although the answers above have arrived, which
        // shows that giving way is answered at once and not when the turn would have come.
        QVERIFY(engine.isSpeaking());
        QVERIFY(!runTask(awaitAll(std::move(tasks)), 60000));

        QCOMPARE(answers.size(), requests.size());
        for (const QString &answer : answers)
            QVERIFY2(answer.startsWith(QLatin1String("ok:")), qPrintable(answer.left(80)));
        QStringList started, dropped;
        for (const Event &e : recorder.events) {
            // Finds the request whose text begins with the recorded, possibly cut, text. An empty
            // text is excluded because it would match the first request whatever it was. If
            // nothing matches, the name is empty and the comparison with the expected list fails.
            const QString name = [&] {
                for (const QString &n : requests)
                    if (textOf(n).startsWith(e.utterance.text) && !e.utterance.text.isEmpty())
                        return n;
                return QString();
            }();
            if (e.kind == QLatin1String("started"))
                started << name;
            if (e.kind == QLatin1String("dropped")) {
                // Tells this case apart from a request refused because the line is full, which is
                // reported by the same signal but answered with an error.
                QVERIFY(e.utterance.gaveWay);
                dropped << name;
            }
        }
        QCOMPARE(started, spoken);
        QCOMPARE(dropped, gaveWay);
        QCOMPARE(log.linesContaining(QStringLiteral("gives way")).size(), gaveWay.size());
    }

    void textInAScriptTheVoiceCannotReadIsSpokenByAVoiceOfThatScript()
    {
        EspeakEngine engine;
        Recorder recorder(engine);
        DiagnosticLogCapture log;
        QStringList answers;
        constexpr double rate = 0.8;
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"), rate)));
        std::vector<QCoro::Task<>> tasks;
        // The same text is requested twice so that the log can be checked for repeats. The English
        // sentence after it shows that the change of voice holds for one utterance and does not
        // stay with the engine.
        tasks.push_back(speakAndNote(&engine, arabicSentence, &recorder, &answers));
        tasks.push_back(speakAndNote(&engine, arabicSentence, &recorder, &answers));
        tasks.push_back(speakAndNote(&engine, englishSentence, &recorder, &answers));
        QVERIFY(!runTask(awaitAll(std::move(tasks)), 60000));
        // English words under the Arabic voice stay with it: it reads Latin letters.
        QVERIFY(!runTask(configure(&engine, QStringLiteral("ar-kw"), rate)));
        QVERIFY(!runTask(speakAndNote(&engine, englishSentence, &recorder, &answers), 60000));
        QCOMPARE(answers, (QStringList{"ok:" + arabicSentence, "ok:" + arabicSentence,
                                       "ok:" + englishSentence, "ok:" + englishSentence}));

        std::vector<UtteranceRecord> ended;
        for (const Event &e : recorder.events)
            if (e.kind == QLatin1String("ended"))
                ended.push_back(e.utterance);
        QCOMPARE(ended.size(), size_t(4));
        for (int i : {0, 1}) {
            // The settings in the record keep the language that was asked for, while the record's
            // own tag gives the language that was actually spoken. The two differ only where the
            // voice was changed because of the script.
            QCOMPARE(ended[i].settings.languageTag, QStringLiteral("en-IN"));
            QCOMPARE(ended[i].languageTag, QStringLiteral("ar"));
            QCOMPARE(ended[i].voiceName, QStringLiteral("Arabic"));
        }
        QCOMPARE(ended[2].languageTag, QStringLiteral("en-IN"));
        QVERIFY2(ended[2].voiceName.startsWith(QLatin1String("English")), qPrintable(ended[2].voiceName));
        QCOMPARE(ended[3].languageTag, QStringLiteral("ar-kw"));
        QCOMPARE(ended[3].voiceName, QStringLiteral("Arabic"));

        // One log line for the pair of voices, not one for each utterance.
        const QStringList switched = log.linesContaining(QStringLiteral("cannot read"));
        QCOMPARE(switched.size(), 1);
        QVERIFY2(switched.first().contains(QLatin1String("Arabic script")) &&
                     switched.first().contains(QLatin1String("English")) &&
                     switched.first().contains(QLatin1String("by the voice Arabic")),
                 qPrintable(switched.first()));

        // The audio is the Arabic voice's for that text, far shorter than the English voice spelling it.
        qint64 byArabic = 0, byEnglish = 0;
        const QString dir = testOutputDir();
        QVERIFY(!runTask(synthesize(&engine, arabicSentence, QStringLiteral("ar-kw"),
                                    QDir(dir).filePath(QStringLiteral("speech-script-ar.wav")), &byArabic)));
        // A tag given to synthesizeToWav() is followed as it stands, so here the English voice
        // does read the Arabic text. The rate is still 0.8 from the last settings step, which
        // makes the three lengths comparable.
        QVERIFY(!runTask(synthesize(&engine, arabicSentence, QStringLiteral("en-IN"),
                                    QDir(dir).filePath(QStringLiteral("speech-script-en.wav")), &byEnglish)));
        // (within a few sound buffers: espeak-ng's output varies a little with what it spoke before)
        QVERIFY2(std::abs(ended[0].samples - byArabic) <= byArabic / 20,
                 qPrintable(QStringLiteral("%1 of %2").arg(ended[0].samples).arg(byArabic)));
        // A wide margin, so that small changes in the voices do not upset the test: with 50,000
        // samples by the Arabic voice, the English one must need more than 150,000.
        QVERIFY2(byEnglish > 3 * byArabic,
                 qPrintable(QStringLiteral("%1 vs %2").arg(byEnglish).arg(byArabic)));
        qInfo("Arabic text, rate %.1f: %.2f s by the Arabic voice, %.2f s by the English voice", rate,
              double(byArabic) / engine.sampleRate(), double(byEnglish) / engine.sampleRate());
    }

    void withoutWaitingSpeakIsAnsweredAtOnceButLater()
    {
        EspeakEngine engine;
        Recorder recorder(engine);
        QStringList answers;
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"))));
        // Has to come after configure(), which switches the waiting on.
        QVERIFY(!runTask(engine.awaitSpeakCompletion(false)));
        auto task = speakAndNote(&engine, englishSentence, &recorder, &answers);
        QVERIFY(answers.isEmpty()); // not answered inside the call
        QTRY_COMPARE_WITH_TIMEOUT(answers, QStringList{"ok:" + englishSentence}, 20000);
        // The answer has arrived and the end has not, so the request was answered during the
        // speech or before it. The task is complete by now, but the utterance goes on in the
        // engine.
        QVERIFY(!recorder.find(QStringLiteral("ended"), englishSentence)); // answered before the speech ended
        // The utterance is still spoken in full.
        QTRY_VERIFY_WITH_TIMEOUT(recorder.find(QStringLiteral("ended"), englishSentence), 30000);
        QVERIFY(recorder.find(QStringLiteral("ended"), englishSentence)->utterance.durationSeconds() > 0.5);
    }

    void settersAnswerLaterNotInsideTheCall()
    {
        EspeakEngine engine;
        QStringList answered;
        // The reference to the list is kept in the lambda object, not in the running coroutine, so
        // the lambda has to outlive its tasks. It is therefore a named local and not a temporary.
        // The request and the name are passed by value and belong to the coroutine.
        auto set = [&answered](QCoro::Task<> request, QString name) -> QCoro::Task<> {
            co_await std::move(request);
            answered << name;
        };
        std::vector<QCoro::Task<>> tasks;
        // The setter runs while the argument is being evaluated, so the value is stored before the
        // wrapper begins to wait. The checks below look at both sides of this: the settings are
        // already new although no answer has come.
        tasks.push_back(set(engine.setVolume(0.5), QStringLiteral("volume")));
        tasks.push_back(set(engine.setPitch(1.2), QStringLiteral("pitch")));
        tasks.push_back(set(engine.setRate(0.6), QStringLiteral("rate")));
        tasks.push_back(set(engine.awaitSpeakCompletion(false), QStringLiteral("wait")));
        tasks.push_back(set(engine.setLanguage(QStringLiteral("ar-kw")), QStringLiteral("language")));
        QVERIFY(answered.isEmpty());
        // Stored at the request.
        QCOMPARE(engine.settings().volume, 0.5);
        QCOMPARE(engine.settings().pitch, 1.2);
        QCOMPARE(engine.settings().rate, 0.6);
        QCOMPARE(engine.settings().waitForCompletion, false);
        QCOMPARE(engine.settings().languageTag, QStringLiteral("ar-kw"));
        QVERIFY(!runTask(awaitAll(std::move(tasks))));
        // The answers must also come in the order of the requests, so that a caller who sends
        // several settings can match them up.
        QCOMPARE(answered, (QStringList{"volume", "pitch", "rate", "wait", "language"}));
    }

    void anEngineShutDownWhileSpeakingAnswersWithAnError()
    {
        // Held by a pointer so that the test can destroy it in the middle of the speech, while the
        // recorder, the answers and the two tasks still exist.
        auto engine = std::make_unique<EspeakEngine>();
        Recorder recorder(*engine);
        QStringList answers;
        QVERIFY(!runTask(configure(engine.get(), QStringLiteral("en-IN"))));
        // The two requests cover both situations at shutdown: the English one is being spoken when
        // the engine goes, the Arabic one is still waiting. Neither may be left without an answer.
        auto first = speakAndNote(engine.get(), englishSentence, &recorder, &answers);
        auto second = speakAndNote(engine.get(), arabicSentence, &recorder, &answers);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.find(QStringLiteral("started"), englishSentence), 20000);
        engine.reset();
        // The answers may arrive through the event loop after the engine is gone, so the test
        // waits for them. speakAndNote() does not use the engine after its speak request has been
        // answered, just the recorder and the list.
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 10000);
        for (const QString &answer : answers)
            QVERIFY2(answer.startsWith(QLatin1String("error:")) &&
                         answer.contains(QLatin1String("shut down")),
                     qPrintable(answer));
    }

    // The highlight of a call turns on when its utterance starts on the engine: a call asked for
    // while a long message is being read waits its turn, and its row stays white until its own
    // audio begins.
    void callHighlightTurnsOnWhenItsUtteranceStarts()
    {
        EspeakSequence f;
        QString message;
        while (message.size() < 150)
            message += QStringLiteral("The clinic closes early today. ");
        f.model()->setQueueForTest({queueItem("12", "Token A12"), queueItem("13", message.toStdString())});
        Recorder recorder(*f.engine);
        // The moments the call's flag (index 0) turns on, in the recorder's time.
        std::vector<qint64> flagOn;
        QObject::connect(f.model(), &Controller::changed, f.model(), [&] {
            const QList<bool> &flags = f.model()->highlightFlags();
            if (!flags.isEmpty() && flags[0] && flagOn.empty())
                flagOn.push_back(recorder.now());
        });
        TraceCapture capture;
        startTask(f.speech.speak(message, QStringLiteral("speak"), 2, QStringLiteral("0")));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.find(QStringLiteral("started"), message), 20000);
        const qint64 asked = recorder.now();
        startTask(
            f.speech.speak(QStringLiteral("Token A12"), QStringLiteral("speak"), 0, QStringLiteral("0")));
        QTRY_VERIFY_WITH_TIMEOUT(capture.lines().contains("text----Token A12"), 60000);

        const Event *longEnded = recorder.find(QStringLiteral("ended"), message);
        const Event *callStarted = recorder.find(QStringLiteral("started"), QStringLiteral("Token A12"));
        const Event *callEnded = recorder.find(QStringLiteral("ended"), QStringLiteral("Token A12"));
        QVERIFY(longEnded && callStarted && callEnded);
        QCOMPARE(flagOn.size(), size_t(1));
        QVERIFY2(
            longEnded->atMs <= flagOn[0] && callStarted->atMs <= flagOn[0] && flagOn[0] <= callEnded->atMs,
            qPrintable(QStringLiteral("long message ended at %1 ms, call started at %2 ms, flag on at %3 ms")
                           .arg(longEnded->atMs)
                           .arg(callStarted->atMs)
                           .arg(flagOn[0])));
        qInfo("call asked for at %lld ms, behind a message ending at %lld ms; its audio started at %lld ms, "
              "its row lit at %lld ms (%lld ms after the start)",
              asked, longEnded->atMs, callStarted->atMs, flagOn[0], flagOn[0] - callStarted->atMs);
        QCOMPARE(f.model()->highlightFlags(), (QList<bool>{true, false, true, false}));
    }

    // A long message that gives way is never spoken: its flag is set when it is answered, before
    // the lines after its utterance, as it would have been at its start.
    void longMessageThatGivesWayKeepsTheOrderOfFlags()
    {
        EspeakSequence f;
        f.engine->setLimits({3.0, 1.5});
        QString first, second;
        while (first.size() < 400)
            first += QStringLiteral("Message one: the clinic closes early today. ");
        while (second.size() < 400)
            second += QStringLiteral("Message two: the pharmacy is on the first floor. ");
        f.model()->setQueueForTest({queueItem("12", "Token A12"), queueItem("13", first.toStdString()),
                                    queueItem("14", second.toStdString())});
        Recorder recorder(*f.engine);
        TraceCapture capture;
        startTask(f.speech.speak(first, QStringLiteral("speak"), 2, QStringLiteral("0")));
        QTRY_VERIFY_WITH_TIMEOUT(
            !recorder.events.empty() && recorder.events.front().kind == QLatin1String("started"), 20000);
        startTask(f.speech.speak(second, QStringLiteral("speak"), 4, QStringLiteral("0")));
        // Its settings answered and its speak request in the line before the call comes.
        QTRY_COMPARE(f.engine->pendingCount(), 1);
        startTask(
            f.speech.speak(QStringLiteral("Token A12"), QStringLiteral("speak"), 0, QStringLiteral("0")));
        QTRY_VERIFY_WITH_TIMEOUT(capture.lines().contains("text----Token A12"), 60000);
        QCOMPARE(f.engine->counts().gaveWay, qint64(1));
        // The message that gave way: its flag, then the lines after its utterance.
        const QStringList lines = capture.lines();
        const qsizetype gaveWayLine = lines.indexOf("ii-------4");
        QVERIFY(gaveWayLine > 0);
        QCOMPARE(lines[gaveWayLine - 1], QStringLiteral("selectdhh-----true"));
        QCOMPARE(lines.count("selectdhh-----true"), 3);
        QCOMPARE(f.model()->highlightFlags(), (QList<bool>{true, false, true, false, true, false}));
    }

    // The call chime comes first in the call's utterance, on the same audio: its two tones and its
    // silence, exactly as made, then the words; the utterance is longer by the chime, and counted so
    // on the speech line.
    void callChimeLeadsTheUtterance()
    {
        EspeakEngine engine;
        QVERIFY(!runTask(configure(&engine, QStringLiteral("en-IN"))));
        Recorder recorder(engine);
        const QString text = QStringLiteral("Token A12, room 3.");
        QVERIFY(!runTask(speakCall(&engine, text, false), 60000));
        QVERIFY(!runTask(speakCall(&engine, text, true), 60000));
        std::vector<UtteranceRecord> ended;
        for (const Event &e : recorder.events)
            if (e.kind == QLatin1String("ended"))
                ended.push_back(e.utterance);
        QCOMPARE(ended.size(), size_t(2));
        const int rate = engine.sampleRate();
        const qint64 chimeSamples = chime::samplesOf(chime::kFirstSeconds, rate) +
                                    chime::samplesOf(chime::kSecondSeconds, rate) +
                                    chime::samplesOf(chime::kGapSeconds, rate);
        QCOMPARE(ended[0].chimeSamples, qint64(0));
        QCOMPARE(ended[1].chimeSamples, chimeSamples);
        // The words' audio of two syntheses of one text may differ by a few samples.
        QVERIFY2(std::abs(ended[1].samples - ended[0].samples - chimeSamples) < rate / 100,
                 qPrintable(QStringLiteral("%1 samples more").arg(ended[1].samples - ended[0].samples)));
        QVERIFY(std::abs(ended[1].durationSeconds() - ended[0].durationSeconds() - chime::seconds()) < 0.01);
        // Played for its length: from its first audio (the chime) to its end.
        const double spoken = ended[1].secondsSpoken();
        QVERIFY2(spoken >= ended[1].durationSeconds() - 0.1, qPrintable(QString::number(spoken)));
        qInfo("utterance without the chime %.3f s, with it %.3f s (chime %.3f s, %lld samples at %d Hz), "
              "played for %.3f s",
              ended[0].durationSeconds(), ended[1].durationSeconds(), chime::seconds(), chimeSamples, rate,
              spoken);

        // The samples: the chime as made, its tones at their pitch, silence, then speech.
        const QString path = QDir(testOutputDir()).filePath(QStringLiteral("speech-with-chime.wav"));
        qint64 samples = 0;
        QVERIFY(!runTask(synthesize(&engine, text, QStringLiteral("en-IN"), path, &samples, true)));
        const WavFile wav = readWav(path);
        QCOMPARE(qint64(wav.samples.size()), samples);
        const QByteArray made = chime::pcm(rate, engine.settings().volume);
        const auto *chimePcm = reinterpret_cast<const qint16 *>(made.constData());
        for (qint64 i = 0; i < chimeSamples; ++i)
            if (wav.samples[i] != chimePcm[i])
                QFAIL(qPrintable(QStringLiteral("sample %1 differs from the chime's").arg(i)));
        const qint64 first = chime::samplesOf(chime::kFirstSeconds, rate);
        const qint64 second = chime::samplesOf(chime::kSecondSeconds, rate);
        const double firstHz = toneHz(wav.samples, 0, first, rate);
        const double secondHz = toneHz(wav.samples, first, second, rate);
        QVERIFY2(std::abs(firstHz - chime::kFirstHz) < 15, qPrintable(QString::number(firstHz)));
        QVERIFY2(std::abs(secondHz - chime::kSecondHz) < 15, qPrintable(QString::number(secondHz)));
        QCOMPARE(rms(wav.samples.mid(first + second, chimeSamples - first - second)), 0.0);
        QVERIFY(rms(wav.samples.mid(chimeSamples)) > 300.0); // the words
        qInfo("chime tones measured at %.1f Hz and %.1f Hz", firstHz, secondHz);
    }

    void synthesizedSpeechCanBeWrittenToAWavFile_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("text");
        QTest::newRow("English") << "en-IN" << englishSentence;
        QTest::newRow("Arabic") << "ar-kw" << arabicSentence;
    }
    void synthesizedSpeechCanBeWrittenToAWavFile()
    {
        QFETCH(QString, tag);
        QFETCH(QString, text);
        EspeakEngine engine;
        QVERIFY(!runTask(configure(&engine, tag)));
        const QString path = QDir(testOutputDir()).filePath(QStringLiteral("speech-%1.wav").arg(tag));
        // Removes the file of an earlier run, so that a synthesis that writes nothing cannot pass
        // by way of an old result.
        QFile::remove(path);
        qint64 samples = 0;
        QVERIFY(!runTask(synthesize(&engine, text, tag, path, &samples)));
        QVERIFY(!engine.isSpeaking()); // not played, not in the line

        const WavFile wav = readWav(path);
        QCOMPARE(wav.channels, 1);
        QCOMPARE(wav.bitsPerSample, 16);
        QCOMPARE(wav.sampleRate, engine.sampleRate());
        // The count the engine returns must be the number of samples in the file. A wrong size in
        // the header or an incomplete file would show up here.
        QCOMPARE(qint64(wav.samples.size()), samples);
        QVERIFY(double(samples) / wav.sampleRate > 0.5);
        // Silence gives 0 and the largest possible value is about 32,768, so the bound rules out
        // an empty or nearly silent file without requiring a certain loudness.
        QVERIFY2(rms(wav.samples) > 300.0,
                 qPrintable(QString::number(rms(wav.samples)))); // speech, not silence

        // An independent reader of the file, since readWav() knows only the one header layout. The
        // test does not require sox: without it, it ends early and still passes.
        const QString sox = QStandardPaths::findExecutable(QStringLiteral("sox"));
        if (sox.isEmpty()) {
            qInfo("sox not installed: the WAV file at %s is checked by its header only", qPrintable(path));
            return;
        }
        QProcess info;
        // These options make sox print the duration in seconds and nothing else, so the output can
        // be converted directly. It must agree with the sample count to within a millisecond.
        info.start(sox, {QStringLiteral("--i"), QStringLiteral("-D"), path});
        QVERIFY(info.waitForFinished(20000));
        QCOMPARE(info.exitCode(), 0);
        const double soxSeconds = QString::fromUtf8(info.readAllStandardOutput()).trimmed().toDouble();
        QVERIFY2(std::abs(soxSeconds - double(samples) / wav.sampleRate) < 0.001,
                 qPrintable(QString::number(soxSeconds)));
    }
};

#endif // QD_WITH_ESPEAK

// Runs the tests with an event loop but without a GUI, so no display is needed. It stands after
// the #endif because both versions of the class use it. The moc include below is needed because
// the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestEspeak)
#include "test_espeak.moc"
