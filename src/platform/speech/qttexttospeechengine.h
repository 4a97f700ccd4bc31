#pragma once

#include "platform/speech/queuedspeechengine.h"
#include "platform/speech/texttospeechthread.h"

#include <QLocale>
#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

// The speech engine on Windows and macOS: Qt TextToSpeech. The process has one QTextToSpeech,
// shared by every engine of this kind alive; utterances are spoken one after the other (say()
// while speaking would cut the current one off). The voice is picked from the backend's own
// locales: exactly the tag's language and region, else the same language, else the default
// voice. The end of an utterance is watched: a backend that never reports it is treated as
// done after a maximum that grows with the text, with an entry in the diagnostic log. The backend
// gives no audio to measure before it speaks: a text is cut to what the voice's speaking rate, as
// measured on its utterances before, says in the time limit, and an utterance still being spoken
// past that time (and a few seconds for the backend's start) is stopped there.
//
// Units: volume 0..1 as is; pitch factor (1.0 normal) -> -1..1 around 0; rate 0..1 (0.5 normal)
// -> -1..1 around 0 through the speed it should give, per backend. Values are clamped.
//
// The backend is made, and its voices listed, on a thread of its own (TextToSpeechThread): making
// the engine never holds the UI thread. A speak request made before the backend is ready waits for
// it (and takes the settings in force when it is ready). A backend not ready within the start limit
// is left behind with one line in the diagnostic log: from then on every utterance is silent, with
// the duration its text would have when spoken, so that the calls keep their highlight and timing;
// a backend that comes back later after all speaks from then on.
class QtTextToSpeechEngine final : public QueuedSpeechEngine
{
    Q_OBJECT
public:
    // engineName: a Qt TextToSpeech plugin ("sapi", "winrt", "darwin", ...); empty: Qt's default.
    explicit QtTextToSpeechEngine(const QString &engineName = {}, QObject *parent = nullptr);
    ~QtTextToSpeechEngine() override;

    // The Qt TextToSpeech plugin in use; empty when there is none.
    QString backendName() const;

    // The locale to speak languageTag with, from the backend's locales; nothing: the default voice.
    static std::optional<QLocale> chooseLocale(const QList<QLocale> &available, const QString &languageTag);
    static double qtVolume(double volume);
    static double qtPitch(double pitch);
    static double qtRate(double rate, const QString &backend);
    // How long an utterance may take before its end is assumed: baseMs plus a time per character
    // well above that of slow speech.
    static constexpr int defaultWatchdogBaseMs = 5000;
    static int watchdogMs(const QString &text, double rate, int baseMs = defaultWatchdogBaseMs);
    void setWatchdogBaseMs(int ms) { m_watchdogBaseMs = ms; }
    // How long past the time limit an utterance may go on before it is stopped.
    static constexpr int limitGraceMs = 3000;
    // How long the backend may take to start before the speech goes on silently.
    static constexpr int defaultStartLimitMs = 10000;
    // A new limit, counted from the engine's construction.
    void setStartLimitMs(int ms);
    // Whether the backend is ready (made and its voices listed), or was given up (silent speech).
    bool isReady() const { return m_facts.has_value(); }
    bool isSilent() const { return m_silent; }

    QCoro::Task<> speak(QString text) override;

    VoiceChoice voiceChoice(const QString &languageTag) const override;
    bool hasAudioOutput() const override;
    // "Qt TextToSpeech (sapi)"; "Qt TextToSpeech (default, not started: silent)" once given up.
    QString engineName() const override
    {
        const QString backend = !backendName().isEmpty() ? backendName()
                                : m_thread               ? QStringLiteral("default")
                                                         : QStringLiteral("none");
        return m_silent ? QStringLiteral("Qt TextToSpeech (%1, not started: silent)").arg(backend)
                        : QStringLiteral("Qt TextToSpeech (%1)").arg(backend);
    }

signals:
    // The backend is ready, failed, or was given up at the start limit.
    void settled();

protected:
    void beginUtterance(UtteranceRecord &utterance) override;

private:
    // The backend's locale for languageTag, else the one it started with.
    QLocale targetLocale(const QString &languageTag) const;
    void onMade(const TextToSpeechFacts &facts);
    void onStartLimit();
    void onStateChanged(int state, const QString &error);
    void onVoiceChosen(quint64 id, const QString &voiceName);
    void endCurrent(const QString &error);
    bool isSettled() const { return m_facts.has_value() || m_silent || !unavailableReason().isEmpty(); }

    QString m_requestedEngine;
    std::shared_ptr<TextToSpeechThread> m_thread;
    std::optional<TextToSpeechFacts> m_facts;
    QLocale m_defaultLocale;
    QElapsedTimer m_sinceMade;
    QTimer m_startLimit;
    QTimer m_silentEnd;
    bool m_silent = false;
    QTimer m_watchdog;
    QTimer m_timeLimit;
    int m_watchdogBaseMs = defaultWatchdogBaseMs;
    bool m_sawSpeaking = false;
    bool m_speaking = false;
};
