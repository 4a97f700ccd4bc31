#pragma once

#include "platform/speech/speechengine.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <deque>
#include <memory>
#include <string>

// The settings in force when a speak request is made; the utterance keeps them while it waits.
struct SpeechSettings
{
    double volume = 1.0; // 0..1
    double pitch = 1.0;  // factor, 1.0 normal
    double rate = 0.5;   // 0..1, 0.5 normal
    bool waitForCompletion = true;
    QString languageTag; // e.g. "en-IN", "ar-kw"; empty: the backend's default voice
};

// One utterance, from its speak request to its end.
struct UtteranceRecord
{
    quint64 id = 0;
    QString text;                  // what is spoken: the text of the request, cut when it was too long
    qsizetype requestedLength = 0; // the length of the request's text
    SpeechSettings settings;
    // The language it is spoken in: settings.languageTag, or the language of the text's own script
    // when the voice of that tag cannot read it (Arabic text under an English voice).
    QString languageTag;
    QString voiceName;        // the voice the backend chose for languageTag
    qint64 samples = 0;       // audio samples produced (backends that synthesize themselves)
    int sampleRate = 0;       // samples per second, 0 when unknown
    qint64 startDelayNs = -1; // from the speak request to the first audio of the utterance
    QElapsedTimer requested;  // started at the speak request
    // How long it is spoken: estimated from the voice's speaking rate while it waits, the length
    // of its audio once the backend knows it.
    double expectedSeconds = 0.0;
    bool chime = false;          // asked for a chime before the words
    qint64 chimeSamples = 0;     // samples of the chime at the start of its audio (0: none played)
    bool gaveWay = false;        // a long message that gave way to later utterances, never spoken
    bool stoppedAtLimit = false; // still being spoken at the time limit, and stopped there
    bool silent = false;         // played, wholly or in part, while no audio output took it

    // The length of the audio, from the sample count (0 when unknown).
    double durationSeconds() const { return sampleRate > 0 ? double(samples) / sampleRate : 0.0; }
    // Since its first audio (0 before it).
    double secondsSpoken() const
    {
        return startDelayNs < 0 ? 0.0 : double(requested.nsecsElapsed() - startDelayNs) / 1e9;
    }
};

// The answer to one request: finished once, on the event loop, carrying an error text or none.
class SpeechCompletion : public QObject
{
    Q_OBJECT
public:
    bool isDone() const { return m_done; }
    const std::string &error() const { return m_error; }
    // Records the outcome and emits finished() on the next turn of the event loop.
    void finishLater(std::string error = {});

signals:
    void finished();

private:
    bool m_done = false;
    bool m_finishing = false;
    std::string m_error;
};

namespace speech {
// Answers on the next turn of the event loop; throws reason if it is not empty.
QCoro::Task<> answerOnNextTurn(QString reason = {});
// Waits until completion has finished (holding it alive meanwhile) and throws its error, if any.
QCoro::Task<> awaitCompletion(std::shared_ptr<SpeechCompletion> completion);
} // namespace speech

// The part shared by the display's speech backends: the setters store their value and answer on
// the next turn of the event loop; speak requests wait in a line, each with a copy of the settings
// in force when it was made, and are spoken one after the other, none cut off.
// A backend implements voiceChoice() and beginUtterance() and calls markUtteranceStarted() /
// finishUtterance().
//
// What is spoken of a request: at most limits().maxUtteranceSeconds of speech at the rate in force,
// up to the last word that ends within that time (one diagnostic-log line for each text and voice).
// A backend that measures its own audio (cutsByAudio()) finds that word on the audio and calls
// cutCurrentText(); for the others the cut follows from the speaking rate the voice has shown on the
// utterances before (a cautious estimate until there is one). When most of its letters are in a
// script the voice for the language tag cannot read, it is spoken in the language of that script
// instead, if the backend has a voice for it (one diagnostic-log line for each pair of voices).
//
// The line: an utterance expected to last longer than limits().longUtteranceSeconds is a long
// message. When a new request would wait behind more than limits().maxUtteranceSeconds of speech,
// the waiting long messages give way to it, oldest first, until it would not or none is left:
// each is answered as ended, without being spoken (one diagnostic-log line each), so that the
// sequence that asked for it goes on. Shorter utterances never give way: the display's cycle asks
// for at most one a period, so they never pile up. A request beyond maxPending() waiting ones is
// dropped with an error, unless a waiting long message gives way to it.
class QueuedSpeechEngine : public QObject, public SpeechEngine
{
    Q_OBJECT
public:
    static constexpr int defaultMaxPending = 8;

    explicit QueuedSpeechEngine(QObject *parent = nullptr);
    ~QueuedSpeechEngine() override;

    QCoro::Task<> setVolume(double volume) override;
    QCoro::Task<> setPitch(double pitch) override;
    QCoro::Task<> setRate(double rate) override;
    QCoro::Task<> awaitSpeakCompletion(bool on) override;
    QCoro::Task<> setLanguage(QString languageTag) override;
    QCoro::Task<> speak(QString text) override;
    QCoro::Task<> speakCall(QString text, CallOptions options) override;
    void setLimits(const SpeechLimits &limits) override { m_limits = limits; }

    const SpeechSettings &settings() const { return m_settings; }
    const SpeechLimits &limits() const { return m_limits; }
    // Utterances waiting behind the one being spoken.
    int pendingCount() const { return int(m_queue.size()); }
    // The speech ahead of a request made now: the rest of the utterance being spoken and every
    // waiting one, in seconds as expected.
    double secondsAhead() const;
    // Characters a second the voice of languageTag speaks at rate, as measured on its utterances so
    // far; the backend's estimate before the first.
    double charactersPerSecond(const QString &languageTag, double rate) const;
    bool isSpeaking() const { return m_current != nullptr; }
    int maxPending() const { return m_maxPending; }
    void setMaxPending(int count) { m_maxPending = count < 0 ? 0 : count; }
    // Empty while the backend works; otherwise why every request fails.
    QString unavailableReason() const { return m_unavailable; }
    // Whether the speech reaches an audio output: the last utterance found one (or, before the
    // first, none has been missed yet).
    virtual bool hasAudioOutput() const { return true; }
    // The backend, as a person would name it: "espeak-ng", "Qt TextToSpeech (sapi)".
    virtual QString engineName() const = 0;

    // What became of the speak requests so far.
    struct UtteranceCounts
    {
        qint64 spoken = 0; // spoken to their end (or to the time limit) through an audio output
        qint64 silent = 0; // played to their end while there was no audio output: nobody heard them
        qint64 cut = 0; // of those spoken or silent, the ones cut short (a text too long for the time limit)
        qint64 gaveWay = 0; // long messages that gave way to later speech, never spoken
        qint64 dropped = 0; // dropped from a full line
        qint64 failed = 0;  // the backend failed them
    };
    const UtteranceCounts &counts() const { return m_counts; }

    // The voice the backend speaks languageTag with.
    struct VoiceChoice
    {
        QString name;     // as the backend names it, e.g. "English (Great Britain)"
        QString language; // the language the voice speaks, e.g. "en-gb", "ar"; empty when unknown
    };
    virtual VoiceChoice voiceChoice(const QString &languageTag) const = 0;
    // The language to speak text in when the settings ask for languageTag: languageTag itself, or
    // the language of the text's script when the voice of languageTag cannot read it and the
    // backend has a voice that can.
    QString languageForText(const QString &text, const QString &languageTag);

signals:
    void utteranceStarted(const UtteranceRecord &utterance);
    void utteranceEnded(const UtteranceRecord &utterance);
    void utteranceFailed(const UtteranceRecord &utterance, const QString &error);
    // Never spoken: dropped from a full line (answered with an error), or a long message that gave
    // way (gaveWay, answered as ended).
    void utteranceDropped(const UtteranceRecord &utterance);

protected:
    // How long the chime a backend plays before a call's words lasts; 0 for a backend that plays none.
    virtual double chimeSeconds() const { return 0.0; }
    // Whether the backend cuts each utterance itself, on its own audio, at the time limit.
    virtual bool cutsByAudio() const { return false; }
    // The backend's estimate of the characters a second a voice speaks at rate, before it has
    // spoken any utterance (display units, 0.5 normal).
    virtual double estimatedCharactersPerSecond(double rate) const;
    // The backend found that only the first `characters` characters (code points) of the current
    // utterance's text fit in the time limit: the record's text becomes them.
    void cutCurrentText(qsizetype characters);
    // Writes the diagnostic-log line of a cut text, once for each text and voice.
    void reportCut(const UtteranceRecord &utterance);
    // Starts speaking utterance (the engine's current one). The backend answers later, exactly once,
    // with finishUtterance(); it calls markUtteranceStarted() when the first audio goes out.
    virtual void beginUtterance(UtteranceRecord &utterance) = 0;
    UtteranceRecord *currentUtterance() const;
    void markUtteranceStarted();
    void finishUtterance(const QString &error = {});
    // From now on every request fails with reason.
    void setUnavailable(const QString &reason);
    // Fails the current and the waiting utterances (the backend is going away). Derived classes
    // call it in their destructor, before their own parts are gone.
    void abandonAll(const QString &reason);

private:
    struct Pending
    {
        std::shared_ptr<UtteranceRecord> record;
        std::shared_ptr<SpeechCompletion> completion;
        std::function<void()> started; // the caller's word when its sound starts
    };
    void scheduleNext();
    void startNext();
    // Makes the waiting long messages give way, oldest first, while the speech ahead of a new
    // request is more than the limit (or while the line holds maxPending() or more, when full is set).
    void makeRoom(bool full);
    void giveWay(Pending &pending, double ahead);
    void measureRate(const UtteranceRecord &utterance);
    static QString rateKey(const QString &languageTag, double rate);

    SpeechSettings m_settings;
    SpeechLimits m_limits;
    QHash<QString, double> m_measuredRates; // "language@rate" -> characters a second
    QSet<size_t> m_reportedCuts;            // texts and voices whose cut is in the diagnostic log
    QString m_unavailable;
    UtteranceCounts m_counts;
    int m_maxPending = defaultMaxPending;
    quint64 m_nextId = 0;
    QSet<QString> m_reportedVoicePairs; // "from voice -> to voice" pairs already in the diagnostic log
    std::deque<Pending> m_queue;
    std::unique_ptr<Pending> m_current;
    bool m_currentStarted = false;
    bool m_nextScheduled = false;
    bool m_reportedNoChime = false;
};
