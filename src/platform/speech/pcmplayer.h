#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QAudioSink;
class QIODevice;

// Plays one utterance at a time of 16-bit mono PCM through Qt Multimedia's audio sink, fed as
// the samples arrive (push mode). Without an audio output (none listed, an unsupported format, or
// the sink stopping with an error) it plays silently: it takes the utterance's real duration,
// samples / rate, so its end comes when the sound would have ended.
//
// begin(), append()..., finish() -> drained(), once, on a later turn of the event loop.
class PcmPlayer : public QObject
{
    Q_OBJECT
public:
    enum class Output {
        Automatic, // the default audio output when there is one, else silent
        Silent,
    };

    PcmPlayer(int sampleRate, Output output, QObject *parent = nullptr);
    ~PcmPlayer() override;

    bool isSilent() const { return m_silent; }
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

private:
    void openSink();
    void goSilent(const QString &why);
    void feed();
    void onSinkState();
    void armSilentEnd();
    void armWatchdog();
    void done();

    const int m_sampleRate;
    bool m_silent = false;
    QAudioSink *m_sink = nullptr;
    QPointer<QIODevice> m_io;
    QByteArray m_buffer;     // samples not yet handed to the sink
    qint64 m_samples = 0;    // samples of the current utterance so far
    bool m_active = false;   // between begin() and drained()/abort()
    bool m_finished = false; // finish() called
    QElapsedTimer m_clock;   // silent playback: when the utterance's sound started
    QTimer m_feedTimer;
    QTimer m_endTimer; // silent playback end, or the watchdog on the sink's end
};
