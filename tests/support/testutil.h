#pragma once

#include "controller/controller.h"
#include "net/httpclient.h"
#include "platform/preferences.h"

#include <QByteArray>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcessEnvironment>
#include <QRect>
#include <QStringList>
#include <QTest>
#include <memory>
#include <optional>
#include <string>

// Captures the console trace lines while it lives.
class TraceCapture
{
public:
    TraceCapture();
    ~TraceCapture();
    QStringList lines() const;
    // The lines that start with label.
    QStringList linesStartingWith(const QString &label) const;
    void clear();

private:
    void *m_previous;
};

// A preference store that records what is written; it can be told to fail at open().
class RecordingPreferenceStore final : public PreferenceStore
{
public:
    QCoro::Task<> open() override;
    void write(const QString &key, const QString &value) override;

    bool failOpen = false;
    int opens = 0;
    std::vector<std::pair<QString, QString>> writes;
};

// Runs the event loop until task has ended (or timeoutMs has passed). Returns the text of the
// exception the task ended with, if any. QCoro::waitFor hangs on a throwing task, so this wraps it.
std::optional<std::string> runTask(QCoro::Task<> &&task, int timeoutMs = 10000);

// The configuration the fixtures of the whole shell start from: the given server, and 10 s without
// data before a request is given up.
DisplayConfig testConfig(const QString &baseUrl);

// A model wired to the given server, with its own HTTP client.
struct ControllerFixture
{
    explicit ControllerFixture(const QString &baseUrl, int timeoutSeconds = 30);
    // With every setting of config (its server, timeouts and reply limits).
    explicit ControllerFixture(const DisplayConfig &config);
    ~ControllerFixture();
    http::HttpClient http;
    std::shared_ptr<RecordingPreferenceStore> preferences = std::make_shared<RecordingPreferenceStore>();
    std::unique_ptr<Controller> controller;
};

// Entries of the diagnostic log (the queue-display.* logging categories) written while it lives; they
// are passed on to the handler that was there before.
class DiagnosticLogCapture
{
public:
    DiagnosticLogCapture();
    ~DiagnosticLogCapture();
    QStringList lines() const;
    QStringList linesContaining(const QString &part) const { return lines().filter(part); }
    // How many lines begin with prefix.
    int countStartingWith(const QString &prefix) const;

private:
    QtMessageHandler m_previous = nullptr;
};

// The built display's window (its X class "queue-display") on the X screen named by xscreen (":N" or
// ":N.S"), in root coordinates, as xwininfo run in env sees it: the largest such window at least 320
// pixels wide, or an empty rectangle while there is none.
QRect findDisplayWindow(const QString &xscreen, const QProcessEnvironment &env);

// The folder where tests leave screenshots and other output for a person to look at.
QString testOutputDir();

// The child processes of this process whose name (as the kernel keeps it: at most 15 characters)
// is name; none where there is no /proc.
QList<int> childrenNamed(const QByteArray &name);
