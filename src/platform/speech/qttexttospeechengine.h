#pragma once

#include "platform/speech/queuedspeechengine.h"

#include <QLocale>
#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

class QTextToSpeech;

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

    VoiceChoice voiceChoice(const QString &languageTag) const override;
    bool hasAudioOutput() const override;
    QString engineName() const override
    {
        return QStringLiteral("Qt TextToSpeech (%1)")
            .arg(backendName().isEmpty() ? QStringLiteral("none") : backendName());
    }

protected:
    void beginUtterance(UtteranceRecord &utterance) override;

private:
    // The backend's locale for languageTag, else the one it started with.
    QLocale targetLocale(const QString &languageTag) const;
    void onStateChanged();
    void endCurrent(const QString &error);

    std::shared_ptr<QTextToSpeech> m_tts;
    QLocale m_defaultLocale;
    QMetaObject::Connection m_stateConnection;
    QTimer m_watchdog;
    QTimer m_timeLimit;
    int m_watchdogBaseMs = defaultWatchdogBaseMs;
    bool m_sawSpeaking = false;
    bool m_speaking = false;
};
