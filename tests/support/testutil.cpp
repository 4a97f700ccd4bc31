/*
 * Gives tests ways to watch and drive the application: captures of trace and log lines, a runner
 * for coroutines, a wired controller, and lookups of windows and child processes. Both captures
 * install a plain function that appends to a list shared by the whole process under a mutex, and
 * put the earlier receiver back when they are destroyed. A capture therefore starts by emptying
 * its list. runTask() joins coroutines to ordinary test code by spinning a local event loop.
 */
#include "support/testutil.h"

#include "platform/diaglog.h"
#include "platform/trace.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <qcorotimer.h>
#include <stdexcept>

namespace {
// Held for each access to g_lines here. It is not recursive, so code holding it must not call
// lines() or clear().
QMutex g_linesMutex;
QStringList g_lines;

void captureLine(const QByteArray &bytes)
{
    QMutexLocker lock(&g_linesMutex);
    QString text = QString::fromUtf8(bytes);
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    g_lines << text;
}
} // namespace

TraceCapture::TraceCapture()
{
    // Emptied before the sink is installed, so no line that arrives afterwards is lost.
    clear();
    m_previous = reinterpret_cast<void *>(trace::setSink(&captureLine));
}

TraceCapture::~TraceCapture()
{
    // Captures that overlap must end in reverse order, since each puts back the sink it found.
    trace::setSink(reinterpret_cast<trace::Sink>(m_previous));
}

QStringList TraceCapture::lines() const
{
    QMutexLocker lock(&g_linesMutex);
    return g_lines;
}

QStringList TraceCapture::linesStartingWith(const QString &label) const
{
    QStringList result;
    // Works on the copy lines() returns, so the mutex is free while filtering.
    for (const QString &line : lines())
        if (line.startsWith(label))
            result << line;
    return result;
}

void TraceCapture::clear()
{
    QMutexLocker lock(&g_linesMutex);
    g_lines.clear();
}

QCoro::Task<> RecordingPreferenceStore::open()
{
    ++opens;
    // Even a zero sleep suspends, so the opening ends in a later turn of the event loop, and so
    // does a failure. The attempt is counted before that, whether or not it succeeds.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (failOpen)
        throw std::runtime_error("preference store cannot be opened");
}

void RecordingPreferenceStore::write(const QString &key, const QString &value)
{
    writes.emplace_back(key, value);
}

namespace {
// Shared by runTask() and the coroutine, so it lasts as long as either needs it, even when the
// task outlives the time limit.
struct TaskState
{
    bool done = false;
    std::optional<std::string> error;
    QPointer<QEventLoop> loop;
};

// Takes the task by value to keep it alive in its own frame. Exceptions become text here, so the
// wrapper reaches the done flag and the quit call whether the task returns or throws.
QCoro::Task<> runCatching(QCoro::Task<> task, std::shared_ptr<TaskState> state)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        state->error = e.what();
    } catch (...) {
        state->error = "unknown exception";
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}
} // namespace

std::optional<std::string> runTask(QCoro::Task<> &&task, int timeoutMs)
{
    auto state = std::make_shared<TaskState>();
    auto wrapper = runCatching(std::move(task), state);
    // A QCoro task runs at once up to its first suspension and may be done already. Its quit call
    // would then have found no loop, and exec() would sit out the whole time limit.
    if (!state->done) {
        // Sleeps in the event loop until the task ends or the time is up.
        QEventLoop loop;
        state->loop = &loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        timeout.start(timeoutMs);
        loop.exec();
        // A task that ends after the time limit must find no loop to quit.
        state->loop = nullptr;
    }
    // A timeout is reported as text like an exception, so an empty result means the task ended
    // normally.
    if (!state->done)
        return std::string("task did not end within the time limit");
    return state->error;
}

DisplayConfig testConfig(const QString &baseUrl)
{
    DisplayConfig config;
    config.serverBaseUrl = baseUrl;
    config.requestTimeoutSeconds = 10;
    return config;
}

ControllerFixture::ControllerFixture(const QString &baseUrl, int timeoutSeconds)
{
    DisplayConfig config;
    config.serverBaseUrl = baseUrl;
    config.requestTimeoutSeconds = timeoutSeconds;
    // The controller gets a pointer to http, which is declared before it and so is destroyed after
    // it.
    controller = std::make_unique<Controller>(ServerLink{config, &http, preferences});
}

ControllerFixture::ControllerFixture(const DisplayConfig &config)
{
    controller = std::make_unique<Controller>(ServerLink{config, &http, preferences});
}

ControllerFixture::~ControllerFixture() = default;

namespace {
QMutex g_logMutex;
QStringList g_logLines;
QtMessageHandler g_previousLogHandler = nullptr;

void captureLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Every area's category ("queue-display.video", ".cache", ...); debug notes are not entries.
    const QByteArrayView category(context.category ? context.category : "");
    // A warning in "queue-display.video" is kept, one in "default" is not. Both go on to the
    // earlier handler, once the lock is released.
    if (type != QtDebugMsg && category.startsWith("queue-display.")) {
        QMutexLocker lock(&g_logMutex);
        g_logLines << message;
    }
    if (g_previousLogHandler)
        g_previousLogHandler(type, context, message);
}
} // namespace

DiagnosticLogCapture::DiagnosticLogCapture()
{
    {
        QMutexLocker lock(&g_logMutex);
        g_logLines.clear();
    }
    m_previous = qInstallMessageHandler(&captureLog);
    g_previousLogHandler = m_previous;
}

DiagnosticLogCapture::~DiagnosticLogCapture()
{
    qInstallMessageHandler(m_previous);
}

QStringList DiagnosticLogCapture::lines() const
{
    QMutexLocker lock(&g_logMutex);
    return g_logLines;
}

int DiagnosticLogCapture::countStartingWith(const QString &prefix) const
{
    int count = 0;
    for (const QString &line : lines())
        count += line.startsWith(prefix) ? 1 : 0;
    return count;
}

QString testOutputDir()
{
    // The environment variable, when set, wins over the folder compiled in.
    QString dir = qEnvironmentVariable("QD_TEST_OUTPUT_DIR", QStringLiteral(QD_TEST_OUTPUT_DIR));
    QDir().mkpath(dir);
    return dir;
}

QRect findDisplayWindow(const QString &xscreen, const QProcessEnvironment &env)
{
    QProcess info;
    info.setProcessEnvironment(env);
    info.start(QStringLiteral("xwininfo"),
               {QStringLiteral("-display"), xscreen, QStringLiteral("-root"), QStringLiteral("-tree")});
    if (!info.waitForFinished(10000))
        return {};
    // Takes the size and the last pair of offsets, the position on the root window. "1280x720+0+0
    // +100+50" becomes x 100, y 50, width 1280, height 720; the first pair, relative to the
    // parent, is skipped.
    static const QRegularExpression line(QStringLiteral(
        R"(\("queue-display" "queue-display"\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+))"));
    QRect best;
    auto it = line.globalMatch(QString::fromLocal8Bit(info.readAllStandardOutput()));
    while (it.hasNext()) {
        const auto m = it.next();
        const QRect rect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(),
                         m.captured(2).toInt());
        if (rect.width() * rect.height() > best.width() * best.height())
            best = rect;
    }
    return best.width() >= 320 ? best : QRect();
}

QList<int> childrenNamed(const QByteArray &name)
{
    QList<int> found;
    // The kernel lists children by the thread that started them, so each thread of this process is
    // searched.
    const QStringList tasks =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile children(QStringLiteral("/proc/self/task/%1/children").arg(task));
        // A thread may have ended since the listing; it is passed over.
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &pid : children.readAll().split(' ')) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid.trimmed())));
            // The list ends with a space: "12 34 " splits into "12", "34" and an empty piece,
            // which is skipped. The name in comm ends with a newline, hence the trimming.
            if (!pid.trimmed().isEmpty() && comm.open(QIODevice::ReadOnly) &&
                comm.readAll().trimmed() == name)
                found << pid.trimmed().toInt();
        }
    }
    return found;
}
