#include "video/gst/preparedcopy.h"

#include "platform/safefile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#ifdef QD_WITH_GST_VIDEO
#include <gst/gst.h>
#endif

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

const char *const kProgram = "gst-launch-1.0";
// The elements of the pipeline below.
#ifdef Q_OS_LINUX
// The child writes to the partial file opened here (fdsink), never to a path it would open itself
// and follow a link at.
const char *const kSink = "fdsink";
#else
const char *const kSink = "filesink";
#endif
const char *const kElements[] = {"filesrc",      "decodebin", "videoconvertscale", "videorate",
                                 "videoconvert", "jpegenc",   "matroskamux",       kSink};
// Motion JPEG at this quality keeps fine text: SSIM above 0.99 against the original scaled by the
// player's own pipeline, for a 1080p clip of small text over motion (bench/prepared-copy.sh); 90
// decodes only 5 % faster.
constexpr int kJpegQuality = 95;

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
    if (QStandardPaths::findExecutable(QString::fromLatin1(kProgram)).isEmpty())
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

void PreparedCopyMaker::make(const QString &source, const QString &partPath, QSize size, int fps)
{
    cancel();
    m_partPath = partPath;
    safefile::remove(partPath);
#ifdef Q_OS_LINUX
    QString error;
    m_partFd = safefile::openDescriptorForWriting(partPath, false, &error);
    if (m_partFd < 0) {
        const QString why = QStringLiteral("cannot write %1 (%2)").arg(partPath, error);
        QMetaObject::invokeMethod(
            this, [this, why] { emit finished(false, why); }, Qt::QueuedConnection);
        return;
    }
    const int partFd = m_partFd;
    const QStringList sink{QStringLiteral("fdsink"), QStringLiteral("fd=%1").arg(partFd)};
#else
    const QStringList sink{QStringLiteral("filesink"), QStringLiteral("location=") + partPath};
#endif
    // Each word of the pipeline is an argument of its own: the paths are never read by a shell.
    QStringList arguments{
        QStringLiteral("-q"),
        QStringLiteral("filesrc"),
        QStringLiteral("location=") + source,
        QStringLiteral("!"),
        QStringLiteral("decodebin"),
        QStringLiteral("!"),
        QStringLiteral("videoconvertscale"),
        QStringLiteral("add-borders=true"),
        QStringLiteral("!"),
        QStringLiteral("videorate"),
        QStringLiteral("max-rate=%1").arg(qMax(1, fps)),
        QStringLiteral("!"),
        // Scaled and converted in one pass to the picture the window player draws (the same element,
        // the same format), whatever colour matrix the video has or is taken to have by its size.
        QStringLiteral("video/x-raw,format=BGRx,width=%1,height=%2,pixel-aspect-ratio=1/1")
            .arg(size.width())
            .arg(size.height()),
        QStringLiteral("!"),
        QStringLiteral("videoconvert"),
        QStringLiteral("!"),
        // JPEG pictures are full-range BT.601 (JFIF): converted to that, so the decoder's colours are
        // the ones drawn from the kept copy.
        QStringLiteral("video/x-raw,format=I420,colorimetry=1:4:0:0"),
        QStringLiteral("!"),
        QStringLiteral("jpegenc"),
        QStringLiteral("quality=%1").arg(kJpegQuality),
        QStringLiteral("!"),
        QStringLiteral("matroskamux"),
        QStringLiteral("!"),
    };
    arguments += sink;
    m_process = new QProcess(this);
    m_process->setProgram(QStandardPaths::findExecutable(QString::fromLatin1(kProgram)));
    m_process->setArguments(arguments);
    m_process->setStandardInputFile(QProcess::nullDevice());
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
#ifdef Q_OS_LINUX
    const int cpu = lastAllowedCpu();
    // Runs in the child between fork and exec: system calls only.
    m_process->setChildProcessModifier([cpu, partFd] {
        // The partial file goes on into gst-launch-1.0 (it was opened close-on-exec).
        fcntl(partFd, F_SETFD, 0);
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
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            onProcessFinished();
    });
    m_startedMs = QDateTime::currentMSecsSinceEpoch();
    m_process->start();
}

void PreparedCopyMaker::cancel()
{
    if (!m_process)
        return;
    QProcess *process = m_process;
    m_process = nullptr;
    disconnect(process, nullptr, this, nullptr);
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(2000);
    }
    process->deleteLater();
    closePart();
    safefile::remove(m_partPath);
}

void PreparedCopyMaker::closePart()
{
#ifdef Q_OS_LINUX
    if (m_partFd >= 0)
        ::close(m_partFd);
#endif
    m_partFd = -1;
}

void PreparedCopyMaker::onProcessFinished()
{
    if (!m_process)
        return;
    QProcess *process = m_process;
    m_process = nullptr;
    disconnect(process, nullptr, this, nullptr);
    process->deleteLater(); // this runs inside its signal
    m_lastMakeMs = QDateTime::currentMSecsSinceEpoch() - m_startedMs;
    closePart();
    const bool ok = process->error() != QProcess::FailedToStart &&
                    process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0 &&
                    QFileInfo(m_partPath).size() > 0;
    if (ok) {
        emit finished(true, {});
        return;
    }
    QString why;
    if (process->error() == QProcess::FailedToStart)
        why = process->errorString();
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
    safefile::remove(m_partPath);
    emit finished(false, why);
}
