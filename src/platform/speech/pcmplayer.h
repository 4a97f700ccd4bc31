#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>

class PcmOutput;

// Plays one utterance at a time of 16-bit mono PCM through the system's audio output
// (PcmOutput), fed as the samples arrive. The output is opened afresh for every utterance, so a
// sound server started after the display, restarted, or a default device that changed is found at
// the next utterance. Without an output (none, an unsupported format, or one that breaks while it
// plays) the utterance plays silently: it takes its real duration, samples / rate, so its end
// comes when the sound would have ended, and it counts as silent (utteranceSilent()).
//
// begin(), append()..., finish() -> drained(), once, on a later turn of the event loop.
class PcmPlayer : public QObject
{
    Q_OBJECT
public:
    enum class Output {
        Automatic, // the system's audio output, looked for at every utterance; silent while there is none
        Silent,
    };

    PcmPlayer(int sampleRate, Output output, QObject *parent = nullptr);
    // A player on the given output (a test's, or Qt Multimedia's).
    PcmPlayer(int sampleRate, std::unique_ptr<PcmOutput> output, QObject *parent = nullptr);
    ~PcmPlayer() override;

    // True when it plays silently for good (Output::Silent), or the last utterance found no output.
    bool isSilent() const { return !m_output || !m_outputWorks; }
    // Whether the current (else the last) utterance was played, wholly or in part, without sound.
    bool utteranceSilent() const { return m_utteranceSilent; }
    // The output the last utterance played through; empty when it found none.
    QString outputName() const { return m_outputName; }
    int sampleRate() const { return m_sampleRate; }

    // A new utterance; drops whatever is left of the previous one.
    void begin();
    // More samples of the utterance (native-endian 16-bit mono).
    void append(const QByteArray &pcm);
    // No more samples come for this utterance; drained() follows when they have been played.
    void finish();
    // Drops the rest of the utterance; no drained() follows.
    void abort();
    qint64 samples() const { return m_samples; }

signals:
    void drained();
    // The output was found again after it was missing, or lost (available false).
    void outputAvailabilityChanged(bool available);

private:
    void onOpened(const QString &name);
    void onFailed(const QString &why);
    void onOutputDrained();
    void armSilentEnd();
    void armWatchdog();
    void done();

    const int m_sampleRate;
    std::unique_ptr<PcmOutput> m_output; // none: silent for good
    bool m_outputWorks = true;           // as the last utterance found it
    bool m_outputKnown = false;          // an utterance has opened or missed it once
    QString m_outputName;
    bool m_playing = false;         // the current utterance goes to the output (not silent)
    bool m_utteranceSilent = false; // the current utterance lost its sound, or never had one
    qint64 m_samples = 0;           // samples of the current utterance so far
    bool m_active = false;          // between begin() and drained()/abort()
    bool m_finished = false;        // finish() called
    QElapsedTimer m_clock;          // silent playback: when the utterance's sound started
    QTimer m_endTimer;              // silent playback end, or the watchdog on the output's end
};
