#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

// Restart on upgrade. A package manager replaces the display's executable while it runs (dpkg
// writes the new file beside it and renames it over the old one); the process goes on running the
// old program until it is started again.
//
// ExecutableWatch looks at the executable's path every interval. When the file there is another
// one (its device, inode, length or modification time changed) and has stayed the same for one
// whole interval (so a file still being written is never asked), it runs it with --version, off
// the UI thread's time: when the version it prints differs from the running display's, replaced()
// is emitted, once. The same version again (a reinstall) is taken as the running one; a file that
// does not answer is asked again only when it changes again.
class ExecutableWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultInterval{5000};

    ExecutableWatch(QString path, QString runningVersion,
                    std::chrono::milliseconds interval = defaultInterval, QObject *parent = nullptr);
    ~ExecutableWatch() override;

    // The file this process was started from, as the system names it (the link /proc/self/exe
    // points to, on Linux); empty where it cannot be known.
    static QString runningExecutable();

    QString path() const { return m_path; }

signals:
    // The file at path() is a complete program of another version: its first --version line.
    void replaced(const QString &newVersion);

private:
    struct Identity
    {
        bool exists = false;
        qint64 device = 0, inode = 0, size = 0, modifiedNs = 0;
        bool operator==(const Identity &) const = default;
    };
    static Identity identityOf(const QString &path);
    void look();
    void ask(const Identity &identity);

    QString m_path;
    QString m_runningVersion;
    QTimer m_timer;
    Identity m_running;  // the file taken as the running program
    Identity m_lastSeen; // the file seen at the last look
    Identity m_refused;  // a file that did not answer --version
    std::unique_ptr<QProcess> m_asking;
    bool m_reported = false;
};

// Restarts the display for a new version at a quiet moment: once the watch has reported one, it
// looks at every poll whether isQuiet() holds (no utterance spoken or waiting, no call about to be
// spoken); when it has held at every poll for the settling time, it writes one diagnostic-log line
// and emits restartNow(). The owner ends the event loop and starts the new program in this
// process's place.
class UpgradeRestart : public QObject
{
    Q_OBJECT
public:
    UpgradeRestart(ExecutableWatch *watch, std::function<bool()> isQuiet,
                   std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100),
                   std::chrono::milliseconds settle = std::chrono::milliseconds(300),
                   QObject *parent = nullptr);
    ~UpgradeRestart() override;

    bool isPending() const { return !m_newVersion.isEmpty(); }
    QString newVersion() const { return m_newVersion; }

signals:
    void restartNow(const QString &newVersion);

private:
    void check();

    std::function<bool()> m_isQuiet;
    std::chrono::milliseconds m_settle;
    QTimer m_poll;
    QElapsedTimer m_quietFor; // invalid while it is not quiet
    QString m_newVersion;
    QString m_path;
};
