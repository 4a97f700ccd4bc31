#include "support/testutil.h"

#include "platform/trace.h"

#include <QDir>
#include <QMutex>
#include <QTimer>
#include <qcorotimer.h>
#include <stdexcept>

namespace {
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
    clear();
    m_previous = reinterpret_cast<void *>(trace::setSink(&captureLine));
}

TraceCapture::~TraceCapture() { trace::setSink(reinterpret_cast<trace::Sink>(m_previous)); }

QStringList TraceCapture::lines() const
{
    QMutexLocker lock(&g_linesMutex);
    return g_lines;
}

QStringList TraceCapture::linesStartingWith(const QString &label) const
{
    QStringList result;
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
    QTimer later;
    later.setSingleShot(true);
    later.start(0);
    co_await later;
    if (failOpen)
        throw std::runtime_error("preference store cannot be opened");
}

void RecordingPreferenceStore::write(const QString &key, const QString &value) { writes.emplace_back(key, value); }

namespace {
QCoro::Task<> runCatching(QCoro::Task<> task, std::shared_ptr<bool> done,
                          std::shared_ptr<std::optional<std::string>> error)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        *error = e.what();
    } catch (...) {
        *error = "unknown exception";
    }
    *done = true;
}
} // namespace

std::optional<std::string> runTask(QCoro::Task<> &&task, int timeoutMs)
{
    auto done = std::make_shared<bool>(false);
    auto error = std::make_shared<std::optional<std::string>>();
    auto wrapper = runCatching(std::move(task), done, error);
    QElapsedTimer clock;
    clock.start();
    while (!*done && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    if (!*done)
        return std::string("task did not end within the time limit");
    return *error;
}

ControllerFixture::ControllerFixture(const QString &baseUrl, int timeoutSeconds)
{
    DisplayConfig config;
    config.serverBaseUrl = baseUrl;
    config.requestTimeoutSeconds = timeoutSeconds;
    controller = std::make_unique<Controller>(ServerLink{config, &network, preferences});
}

ControllerFixture::~ControllerFixture() = default;

QString testOutputDir()
{
    QString dir = qEnvironmentVariable("QD_TEST_OUTPUT_DIR", QStringLiteral(QD_TEST_OUTPUT_DIR));
    QDir().mkpath(dir);
    return dir;
}
