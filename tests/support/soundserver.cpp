/*
 * Runs a PulseAudio server and its recorder as child processes whose environment points into one
 * temporary folder, so they stay apart from the user's own sound setup. start() ends any server
 * still running, launches a new one and polls it with pactl; a recording is started once that has
 * succeeded. stopRecording() ends the recorder, then reduces its raw bytes to one loudness figure.
 * Client programs reach the server through address(), which stays the same across restarts.
 */
#include "support/soundserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>
#include <QtEndian>
#include <cmath>
#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

SoundServer::SoundServer()
{
    QDir(m_dir.path()).mkpath(QStringLiteral("runtime"));
    // A runtime directory is expected to be open to its owner alone, so group and other access is
    // taken away.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir(m_dir.path()).mkpath(QStringLiteral("home"));
#ifdef Q_OS_LINUX
    // A test that crashes takes its sound server with it.
    for (QProcess *process : {&m_server, &m_recorder})
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
}

SoundServer::~SoundServer()
{
    // The recorder goes before the server it is connected to.
    if (m_recorder.state() == QProcess::Running) {
        m_recorder.kill();
        m_recorder.waitForFinished(5000);
    }
    kill();
}

bool SoundServer::available()
{
    for (const char *tool : {"pulseaudio", "parec", "pactl"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return false;
    return true;
}

QString SoundServer::address() const
{
    // Must name the same file as the socket= argument in start(), or clients would look in the
    // wrong place.
    return QStringLiteral("unix:") + m_dir.filePath(QStringLiteral("runtime/native"));
}

QProcessEnvironment SoundServer::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_dir.filePath(QStringLiteral("runtime/pulse")));
    env.insert(QStringLiteral("PULSE_SERVER"), address());
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
}

bool SoundServer::start(QString *why)
{
    kill();
    // SIGKILL leaves a server no chance to remove its socket file, so a leftover is cleared before
    // the next one binds the same path.
    QFile::remove(m_dir.filePath(QStringLiteral("runtime/native")));
    m_server.setProcessEnvironment(environment());
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    const QString socket = m_dir.filePath(QStringLiteral("runtime/native"));
    // -n skips the default startup script, so just the two modules given with -L are loaded.
    // Staying in the foreground keeps the server as this QProcess's own child, which kill() relies
    // on, and the negative idle time keeps it up without clients.
    m_server.start(
        QStringLiteral("pulseaudio"),
        {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
         QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"), QStringLiteral("-L"),
         QStringLiteral("module-null-sink sink_name=test rate=22050 channels=1"), QStringLiteral("-L"),
         QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket});
    if (!m_server.waitForStarted(10000)) {
        if (why)
            *why = m_server.errorString();
        return false;
    }
    // Ready once pactl gets an answer.
    QElapsedTimer clock;
    clock.start();
    // The limit is checked between tries, and one pactl call may take 5 s: a try begun at 14.9 s
    // can last until 19.9 s.
    while (clock.elapsed() < 15000 && m_server.state() == QProcess::Running) {
        QProcess info;
        info.setProcessEnvironment(environment());
        info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
        if (info.waitForFinished(5000) && info.exitStatus() == QProcess::NormalExit && info.exitCode() == 0)
            return true;
        QThread::msleep(50);
    }
    // Channels are merged, so the text includes what the server wrote to standard error.
    if (why)
        *why = QStringLiteral("the sound server did not answer: ") + QString::fromUtf8(m_server.readAll());
    return false;
}

void SoundServer::kill()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    m_server.kill();
    m_server.waitForFinished(5000);
}

void SoundServer::startRecording()
{
    m_recorder.setProcessEnvironment(environment());
    // Messages from parec must not mix with the sample bytes on standard output.
    m_recorder.setProcessChannelMode(QProcess::SeparateChannels);
    m_recorder.start(QStringLiteral("parec"),
                     {QStringLiteral("-d"), QStringLiteral("test.monitor"), QStringLiteral("--raw"),
                      QStringLiteral("--format=s16le"), QStringLiteral("--rate=22050"),
                      QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
    m_recorder.waitForStarted(5000);
}

double SoundServer::stopRecording(qint64 *samples)
{
    m_recorder.terminate();
    m_recorder.waitForFinished(5000);
    // Read after the process has ended, so the samples flushed at its exit are included.
    const QByteArray bytes = m_recorder.readAllStandardOutput();
    double sum = 0;
    // Two bytes make a sample and an odd last byte is dropped: 5 bytes give 2 samples.
    const qint64 count = bytes.size() / 2;
    for (qint64 i = 0; i < count; ++i) {
        const double s = qFromLittleEndian<qint16>(bytes.constData() + 2 * i);
        sum += s * s;
    }
    if (samples)
        *samples = count;
    // Samples 3 and -4 give sqrt(25 / 2), about 3.54, on the 16-bit scale. No samples give 0,
    // without a division by zero.
    return count > 0 ? std::sqrt(sum / double(count)) : 0.0;
}
