#include "video/gst/preparedcopy.h"

#include "platform/safefile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <climits>

#ifdef QD_WITH_GST_VIDEO
#include <gst/gst.h>
#endif

#ifdef Q_OS_LINUX
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

const char *const kProgram = "queue-display-prepare";
// The elements the program uses.
const char *const kElements[] = {"filesrc",      "decodebin", "videoconvertscale", "videorate",
                                 "videoconvert", "x264enc",   "matroskamux",       "filesink"};
// The time the program has: to learn the clip's length, then this much plus this many times the
// length (at idle priority a copy takes about as long as the clip on a machine with other work).
constexpr qint64 kFirstLimitMs = 60 * 1000;
constexpr qint64 kLimitBaseMs = 60 * 1000;
constexpr int kLimitPerClipMs = 10;

#ifdef Q_OS_LINUX
// The processor the child is kept on: the last one this process may run on (the first ones are
// the ones the system's own work tends to take).
int lastAllowedCpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &set))
            return cpu;
    return -1;
}
#endif

} // namespace

PreparedCopyMaker::PreparedCopyMaker(QObject *parent) : QObject(parent) {}

PreparedCopyMaker::~PreparedCopyMaker()
{
    cancel();
}

QString PreparedCopyMaker::unavailableReason()
{
#ifdef QD_WITH_GST_VIDEO
    if (program().isEmpty())
        return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(kProgram));
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr))
        return QStringLiteral("GStreamer cannot be started");
    for (const char *name : kElements) {
        GstElementFactory *factory = gst_element_factory_find(name);
        if (!factory)
            return QStringLiteral("the GStreamer element %1 is not installed").arg(QString::fromLatin1(name));
        gst_object_unref(factory);
    }
    return {};
#else
    return QStringLiteral("this build has no GStreamer");
#endif
}

QString PreparedCopyMaker::program()
{
    const QString name = QString::fromLatin1(kProgram);
    const QString beside = QCoreApplication::instance()
                               ? QDir(QCoreApplication::applicationDirPath()).filePath(name)
                               : QString();
    if (!beside.isEmpty() && QFileInfo(beside).isExecutable())
        return beside;
#ifdef QD_PREPARE_TOOL_BUILD_PATH
    if (QFileInfo(QStringLiteral(QD_PREPARE_TOOL_BUILD_PATH)).isExecutable())
        return QStringLiteral(QD_PREPARE_TOOL_BUILD_PATH);
#endif
    return QStandardPaths::findExecutable(name);
}

void PreparedCopyMaker::make(const QString &source, const QString &partPath, QSize size, int fps,
                             qint64 maxBytes)
{
    cancel();
    m_partPath = partPath;
    m_maxBytes = maxBytes;
    m_timedOut = false;
    // A link planted under the partial file's name goes (the name, not what it points at); the
    // program then makes the file anew.
    safefile::remove(partPath);
    // Each argument on its own: the paths are never read by a shell.
    const QStringList arguments{source,
                                partPath,
                                QString::number(size.width()),
                                QString::number(size.height()),
                                QString::number(qMax(1, fps)),
                                QString::number(qMax<qint64>(1, maxBytes))};
    m_process = new QProcess(this);
    m_process->setProgram(program());
    m_process->setArguments(arguments);
    m_process->setStandardInputFile(QProcess::nullDevice());
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
#ifdef Q_OS_LINUX
    const int cpu = lastAllowedCpu();
    const pid_t parent = getpid();
    // Runs in the child between fork and exec: system calls only.
    m_process->setChildProcessModifier([cpu, parent] {
        // Killed with the display, however it ends; a group of its own, so that nothing it starts
        // outlives it either, and no signal meant for the display's group reaches it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        setpgid(0, 0);
        setpriority(PRIO_PROCESS, 0, 19);
        sched_param param{};
        param.sched_priority = 0;
        sched_setscheduler(0, SCHED_IDLE, &param);
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof(set), &set);
        }
        // ioprio_set(IOPRIO_WHO_PROCESS, self, class idle): the class in the top bits.
        constexpr int whoProcess = 1;
        constexpr int classIdle = 3;
        syscall(SYS_ioprio_set, whoProcess, 0, classIdle << 13);
    });
#endif
    connect(m_process, &QProcess::finished, this, &PreparedCopyMaker::onProcessFinished);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &PreparedCopyMaker::onOutput);
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            onProcessFinished();
    });
    m_startedMs = QDateTime::currentMSecsSinceEpoch();
    m_process->start();
    if (!m_limit) {
        m_limit = new QTimer(this);
        m_limit->setSingleShot(true);
        connect(m_limit, &QTimer::timeout, this, &PreparedCopyMaker::onTimeLimit);
    }
    m_limitMs = kFirstLimitMs;
    m_limit->start(int(m_limitMs));
}

void PreparedCopyMaker::onOutput()
{
    if (!m_process)
        return;
    while (m_process->canReadLine()) {
        const QByteArray line = m_process->readLine().trimmed();
        if (!line.startsWith("duration-ms "))
            continue;
        bool ok = false;
        const qint64 ms = line.mid(12).toLongLong(&ok);
        if (ok && ms > 0 && m_limit) {
            // From the start: the time it has is scaled to the clip's length.
            m_limitMs = kLimitBaseMs + kLimitPerClipMs * std::min<qint64>(ms, 24 * 3600 * 1000);
            const qint64 left = m_limitMs - (QDateTime::currentMSecsSinceEpoch() - m_startedMs);
            m_limit->start(int(std::clamp<qint64>(left, 0, INT_MAX)));
        }
    }
}

void PreparedCopyMaker::onTimeLimit()
{
    if (!m_process)
        return;
    // Stopped, starved or stuck: the whole group goes, and the partial file with it.
    m_timedOut = true;
#ifdef Q_OS_LINUX
    if (const qint64 pid = m_process->processId(); pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
#endif
    m_process->kill();
}

void PreparedCopyMaker::cancel()
{
    if (!m_process)
        return;
    QProcess *process = m_process;
    m_process = nullptr;
    if (m_limit)
        m_limit->stop();
    disconnect(process, nullptr, this, nullptr);
    if (process->state() != QProcess::NotRunning) {
#ifdef Q_OS_LINUX
        if (const qint64 pid = process->processId(); pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
#endif
        process->kill();
        process->waitForFinished(2000);
    }
    process->deleteLater();
    QFile::remove(m_partPath);
}

void PreparedCopyMaker::onProcessFinished()
{
    if (!m_process)
        return;
    QProcess *process = m_process;
    m_process = nullptr;
    disconnect(process, nullptr, this, nullptr);
    process->deleteLater(); // this runs inside its signal
    if (m_limit)
        m_limit->stop();
    m_lastMakeMs = QDateTime::currentMSecsSinceEpoch() - m_startedMs;
#ifdef Q_OS_LINUX
    m_lastKilled = !m_timedOut && process->error() != QProcess::FailedToStart &&
                   process->exitStatus() == QProcess::CrashExit && process->exitCode() == SIGKILL;
#else
    m_lastKilled = false;
#endif
    const bool ok = !m_timedOut && process->error() != QProcess::FailedToStart &&
                    process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0 &&
                    QFileInfo(m_partPath).size() > 0 && QFileInfo(m_partPath).size() <= m_maxBytes;
    if (ok) {
        emit finished(true, {});
        return;
    }
    QString why;
    const bool tooLarge =
        !m_timedOut && process->exitStatus() == QProcess::NormalExit &&
        (process->exitCode() == 3 || (process->exitCode() == 0 && QFileInfo(m_partPath).size() > m_maxBytes));
    if (process->error() == QProcess::FailedToStart)
        why = process->errorString();
    else if (m_timedOut)
        why = QStringLiteral("%1 took longer than %2 s")
                  .arg(QString::fromLatin1(kProgram))
                  .arg(m_limitMs / 1000);
    else if (tooLarge)
        why = QStringLiteral("it would be larger than %1 bytes").arg(m_maxBytes);
    else if (process->exitStatus() == QProcess::CrashExit)
        why = QStringLiteral("%1 was killed (signal %2%3)")
                  .arg(QString::fromLatin1(kProgram))
                  .arg(process->exitCode())
                  .arg(m_lastKilled ? QStringLiteral("; most likely out of memory") : QString());
    else {
        // The last line GStreamer wrote says what went wrong.
        const QList<QByteArray> lines = process->readAllStandardError().trimmed().split('\n');
        why = QStringLiteral("%1 ended with status %2")
                  .arg(QString::fromLatin1(kProgram))
                  .arg(process->exitCode());
        for (auto it = lines.crbegin(); it != lines.crend(); ++it)
            if (it->startsWith("ERROR")) {
                why += QStringLiteral(": ") + QString::fromUtf8(it->left(300)).trimmed();
                break;
            }
    }
    QFile::remove(m_partPath);
    emit finished(false, why, tooLarge);
}
