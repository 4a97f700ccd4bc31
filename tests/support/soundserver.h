#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A PulseAudio sound server of a test's own: a null sink (it plays in real time into nothing)
// whose monitor can be recorded, on a socket in a private folder, with no login session, no
// cookie and no autospawn. start() and kill() may be called again and again: the same address
// each time, as a sound server that is restarted keeps its address.
class SoundServer
{
public:
    SoundServer();
    ~SoundServer();

    static bool available(); // pulseaudio, parec and pactl are installed
    // The server's address for PULSE_SERVER ("unix:/.../native").
    QString address() const;
    bool start(QString *why = nullptr);
    void kill(); // SIGKILL, as a crash or a switched-off output is: nothing said to the clients
    bool isRunning() const { return m_server.state() == QProcess::Running; }

    // Records what the null sink plays, until stopRecording(); answers the RMS of the samples
    // recorded (16-bit mono at 22050 Hz) and how many there were.
    void startRecording();
    double stopRecording(qint64 *samples = nullptr);

private:
    QProcessEnvironment environment() const;

    QTemporaryDir m_dir;
    QProcess m_server;
    QProcess m_recorder;
};
