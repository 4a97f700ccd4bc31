#include "platform/windowsoutput.h"

#include "platform/trace.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QStandardPaths>
#include <cstdio>

#if defined(Q_OS_WIN)
#include <windows.h>

#include <io.h>
#endif

namespace windowsoutput {
namespace {

// One file at a time, shared by the console lines (UI thread) and the log (any thread).
class RotatingFile
{
public:
    void open(const QString &folder)
    {
        QMutexLocker lock(&m_mutex);
        m_folder = folder;
        QDir().mkpath(folder);
        m_file.setFileName(pathOf(0));
        (void)m_file.open(QIODevice::Append | QIODevice::WriteOnly);
    }

    void write(const QByteArray &bytes)
    {
        QMutexLocker lock(&m_mutex);
        if (!m_file.isOpen())
            return;
        if (m_file.size() + bytes.size() > maxFileBytes && m_file.size() > 0)
            turnOver();
        m_file.write(bytes);
        m_file.flush();
    }

private:
    QString pathOf(int generation) const
    {
        return m_folder + (generation == 0 ? QStringLiteral("/queue-display.log")
                                           : QStringLiteral("/queue-display.%1.log").arg(generation));
    }
    void turnOver()
    {
        m_file.close();
        QFile::remove(pathOf(keptFiles));
        for (int g = keptFiles - 1; g >= 0; --g)
            QFile::rename(pathOf(g), pathOf(g + 1));
        (void)m_file.open(QIODevice::Append | QIODevice::WriteOnly);
    }

    QMutex m_mutex;
    QString m_folder;
    QFile m_file;
};

RotatingFile &logFile()
{
    static RotatingFile file; // lives to the end of the process: the last log lines still land
    return file;
}

trace::Sink g_consoleSink = nullptr;

void traceToBoth(const QByteArray &line)
{
    logFile().write(line);
    if (g_consoleSink)
        g_consoleSink(line);
}

void writeLog(const QByteArray &line)
{
    logFile().write(line);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

// A line that comes again and again in a row (a backend looping on a failing call warns each turn:
// Qt 6.4.2's SAPI plugin on a system without voices) is written a few times, then counted, and the
// count written when another line comes.
constexpr int repeatsWritten = 3;
QMutex g_repeatMutex;
QByteArray g_lastLine;
qint64 g_repeats = 0;

void logToBoth(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QByteArray line = qFormatLogMessage(type, context, message).toUtf8();
    line += '\n';
    {
        QMutexLocker lock(&g_repeatMutex);
        if (line == g_lastLine) {
            if (++g_repeats > repeatsWritten - 1 && type != QtFatalMsg)
                return;
        } else {
            if (g_repeats > repeatsWritten - 1)
                writeLog(QByteArray::number(g_repeats - (repeatsWritten - 1)) +
                         " more of the line before: " + g_lastLine);
            g_lastLine = line;
            g_repeats = 0;
        }
    }
    writeLog(line);
    if (type == QtFatalMsg)
        std::abort();
}

#if defined(Q_OS_WIN)
// Standard output and error lead to a file, a pipe or a console already (started from a shell
// with its output redirected, or from a console program): kept. Else the console of the process
// that started the display, when it has one.
void attachConsole()
{
    const auto usable = [](DWORD which) {
        HANDLE h = GetStdHandle(which);
        return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
    };
    if (usable(STD_OUTPUT_HANDLE) && usable(STD_ERROR_HANDLE))
        return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!usable(STD_OUTPUT_HANDLE))
        (void)std::freopen("CONOUT$", "w", stdout);
    if (!usable(STD_ERROR_HANDLE))
        (void)std::freopen("CONOUT$", "w", stderr);
}
#endif

} // namespace

QString logFolder()
{
    const QString chosen = qEnvironmentVariable("QD_LOG_DIR");
    if (!chosen.isEmpty())
        return chosen;
    // %LOCALAPPDATA% (GenericDataLocation is the local, not the roaming, folder on Windows)
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/queue-display/logs");
}

void start()
{
    static bool started = false;
    if (started)
        return;
    started = true;
#if defined(Q_OS_WIN)
    attachConsole();
#endif
    logFile().open(logFolder());
    g_consoleSink = trace::setSink(&traceToBoth);
    qInstallMessageHandler(&logToBoth);
}

} // namespace windowsoutput
