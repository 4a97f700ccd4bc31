#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

// The way of one utterance's samples (16-bit mono PCM) to the sound: opened afresh at the start of
// each utterance, fed, drained, closed. Opening afresh is what brings the sound back: an output that
// went away (a sound server restarted, a TV switched off with its HDMI sound, a default device that
// changed) is looked for again at the next utterance, not given up on for the rest of the run.
//
// open(), write()..., drain() -> drained(); any time after open(): failed() when there is no output
// or it broke, and then nothing more for that utterance. close() drops the rest; no signal of that
// utterance follows it. Signals come on the owner's thread, on a later turn of its event loop.
class PcmOutput : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~PcmOutput() override = default;

    virtual void open(int sampleRate) = 0;
    virtual void write(const QByteArray &pcm) = 0;
    virtual void drain() = 0;
    virtual void close() = 0;

    // The output the system has: a sound server or device on Linux (PulseAudio or PipeWire through
    // its PulseAudio service, else ALSA's default device), Qt Multimedia's default audio output
    // elsewhere.
    static std::unique_ptr<PcmOutput> makeSystemOutput(QObject *parent = nullptr);
    // Qt Multimedia's default audio output at each open (the system's output on Windows and macOS).
    static std::unique_ptr<PcmOutput> makeQtOutput(QObject *parent = nullptr);

signals:
    // The output took the utterance; name says which one ("PulseAudio", "ALSA default", a device).
    void opened(const QString &name);
    void failed(const QString &why);
    void drained();
};
