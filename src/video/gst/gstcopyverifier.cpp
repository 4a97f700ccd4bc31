#include "video/gst/gstcopyverifier.h"

#include "platform/diaglog.h"
#include "platform/memorytrim.h"
#include "video/cache/copyverdicts.h"
#include "video/gst/gstcopycheck.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <gst/gst.h>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace {

const char *const kProgram = "queue-display-check";
// The checking process's own start (GStreamer's registry, the decoder's library) on top of the
// check's limit, before it is killed as hung.
constexpr std::chrono::milliseconds kStartAllowance = std::chrono::seconds(10);
// The status the checking program ends with when it could not get memory.
constexpr int kOutOfMemory = 4;

} // namespace

GstCopyVerifier::GstCopyVerifier(QObject *parent) : CopyVerifier(parent) {}

GstCopyVerifier::~GstCopyVerifier()
{
    *m_cancelled = true;
    if (m_process) {
        disconnect(m_process, nullptr, this, nullptr);
        m_process->kill();
        m_process->waitForFinished(1000);
        delete m_process;
    }
    if (m_worker.joinable())
        m_worker.join();
}

QString GstCopyVerifier::program()
{
    const QString name = QString::fromLatin1(kProgram);
    if (QCoreApplication::instance()) {
        const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(name);
        if (QFileInfo(beside).isExecutable())
            return beside;
    }
#ifdef QD_CHECK_TOOL_BUILD_PATH
    if (QFileInfo(QStringLiteral(QD_CHECK_TOOL_BUILD_PATH)).isExecutable())
        return QStringLiteral(QD_CHECK_TOOL_BUILD_PATH);
#endif
    return QStandardPaths::findExecutable(name);
}

void GstCopyVerifier::verify(const QString &path, std::chrono::milliseconds limit)
{
    m_path = path;
    m_limit = limit;
    m_attempt = 0;
    if (program().isEmpty()) {
        runHere();
        return;
    }
    startProcess();
}

void GstCopyVerifier::startProcess()
{
    m_timedOut = false;
    auto *process = new QProcess(this);
    m_process = process;
    process->setProgram(program());
    QStringList arguments{m_path, QString::number(qMax<qint64>(0, m_limit.count()))};
    if (!stillPath().isEmpty())
        arguments << stillPath();
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::SeparateChannels);
#ifdef Q_OS_LINUX
    const pid_t parent = getpid();
    // Between fork and exec: system calls only. The check ends with the display, however it ends.
    process->setChildProcessModifier([parent] {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
    });
#endif
    connect(process, &QProcess::finished, this, &GstCopyVerifier::onProcessEnded);
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || process != m_process)
            return;
        // No process to be had (fork found no memory, or the program went): checked here.
        qCWarning(lcCache).noquote() << QStringLiteral("video cache: the checking process %1 cannot be "
                                                       "started (%2); the copy is checked in the display")
                                            .arg(process->program(), process->errorString());
        m_process = nullptr;
        process->deleteLater();
        runHere();
    });
    auto *deadline = new QTimer(process);
    m_deadline = deadline;
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, process, [this, process] {
        m_timedOut = true;
        process->kill();
    });
    deadline->start(m_limit + kStartAllowance);
    process->start();
}

void GstCopyVerifier::onProcessEnded()
{
    QProcess *process = m_process;
    if (!process)
        return;
    m_process = nullptr;
    process->deleteLater(); // this runs inside its signal
    const QByteArray out = process->readAllStandardOutput();
    const QByteArray err = process->readAllStandardError().trimmed();
    const bool crashed = process->exitStatus() == QProcess::CrashExit;
    const int code = process->exitCode();
    if (m_timedOut) {
        answer(false, copyverdicts::noPictureWithin(m_limit));
        return;
    }
    if (!crashed && code == 0) {
        const QByteArray line = out.trimmed();
        if (line == "plays") {
            answer(true, {});
            return;
        }
        if (line.startsWith("fails\t")) {
            answer(false, QString::fromUtf8(line.mid(6)));
            return;
        }
    }
    // The check itself ended short. Out of memory: its own word (status 4, GLib's "failed to
    // allocate" before it aborts, the loader's "failed to map" a library), or killed outright (SIGKILL: the
    // kernel's out-of-memory killer takes this process before the display).
    const QString lastError = QString::fromUtf8(err.mid(err.lastIndexOf('\n') + 1)).simplified();
    QString why;
    if (!crashed && code == kOutOfMemory) {
        why = QStringLiteral("out of memory: the checking process could not get memory");
    } else if (err.contains("failed to allocate") || err.contains("failed to map") ||
               err.contains("Cannot allocate memory")) {
        why = QStringLiteral("out of memory: %1").arg(lastError);
#ifdef Q_OS_UNIX
    } else if (crashed && code == SIGKILL) {
        why = QStringLiteral("the checking process was killed (signal 9; most likely out of memory)");
#endif
    } else if (crashed) {
        why = QStringLiteral("the checking process crashed (signal %1)%2")
                  .arg(code)
                  .arg(lastError.isEmpty() ? QString() : QStringLiteral(": ") + lastError);
    } else {
        why = QStringLiteral("the checking process ended with status %1%2")
                  .arg(code)
                  .arg(lastError.isEmpty() ? QString() : QStringLiteral(": ") + lastError);
    }
    const bool again = m_attempt < int(std::size(retryPauses));
    qCWarning(lcCache).noquote() << QStringLiteral("video cache: the check of %1 could not be done: %2; %3")
                                        .arg(QDir::toNativeSeparators(m_path), why,
                                             again ? QStringLiteral("it is tried again in %1 s")
                                                         .arg(retryPauses[m_attempt].count() / 1000.0)
                                                   : QStringLiteral("given up for now"));
    if (again) {
        QTimer::singleShot(retryPauses[m_attempt++], this, &GstCopyVerifier::startProcess);
        return;
    }
    setUndecided();
    answer(false, copyverdicts::cannotBeChecked(why));
}

void GstCopyVerifier::runHere()
{
    GError *error = nullptr;
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, &error)) {
        const QString why = cannotBeDecoded(QStringLiteral("GStreamer does not start (%1)")
                                                .arg(QString::fromUtf8(error ? error->message : "")));
        g_clear_error(&error);
        QMetaObject::invokeMethod(
            this, [this, why] { answer(false, why); }, Qt::QueuedConnection);
        return;
    }
    std::shared_ptr<std::atomic<bool>> cancelled = m_cancelled;
    m_worker = std::thread([this, path = m_path, limit = m_limit, still = stillPath(), cancelled] {
        const auto [plays, why] = gstcopycheck::run(path, limit, still, *cancelled);
        // The decoder's pictures were freed: given back to the system.
        returnFreedMemory();
        if (*cancelled)
            return;
        // Delivered on the thread of this object; dropped if it is gone by then (it waits for
        // this thread before it goes).
        QMetaObject::invokeMethod(
            this, [this, plays = plays, why = why] { answer(plays, why); }, Qt::QueuedConnection);
    });
}

void GstCopyVerifier::answer(bool plays, const QString &why)
{
    if (m_answered)
        return;
    m_answered = true;
    emit finished(plays, why);
}
