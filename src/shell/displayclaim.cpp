/*
 * Stops a second display with the same configuration from starting on the same screen, by means of
 * a lock file. forThisDisplay works out the configuration path, the window system session, the
 * screen name and the folder, and the constructor turns the first three into the file's name. take
 * then tries the lock, and its result tells the caller whether to go on starting.
 */
#include "shell/displayclaim.h"

#include "platform/diaglog.h"
#include "shell/myapp.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>

namespace {

QString lockName(const QString &configPath, const QString &session, const QString &screen)
{
    // The line breaks keep the parts apart: without them "a" then "bc" would give the same key as
    // "ab" then "c". Sixteen hex digits keep 64 bits of the hash.
    const QByteArray key = (configPath + QLatin1Char('\n') + session + QLatin1Char('\n') + screen).toUtf8();
    return QStringLiteral("queue-display-%1.lock")
        .arg(QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex().left(16)));
}

QString sessionName()
{
    QString session = QGuiApplication::platformName();
    if (session == QLatin1String("xcb")) {
        // ":0" and ":0.0" are one X display.
        QString display = qEnvironmentVariable("DISPLAY");
        // ":1.0" becomes ":1", while ":0.1" stays as it is.
        if (display.endsWith(QLatin1String(".0")))
            display.chop(2);
        session += QLatin1Char(' ') + display;
    } else if (session == QLatin1String("wayland")) {
        session += QLatin1Char(' ') + qEnvironmentVariable("WAYLAND_DISPLAY");
    }
    return session;
}

} // namespace

DisplayClaim::DisplayClaim(const QString &configPath, const QString &session, const QString &screen,
                           const QString &folder)
    : m_configPath(configPath), m_screen(screen),
      m_lock(QDir(folder).filePath(lockName(configPath, session, screen)))
{
}

DisplayClaim::~DisplayClaim() = default;

std::unique_ptr<DisplayClaim> DisplayClaim::forThisDisplay(const QString &configPath,
                                                           const QString &screenKey)
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    QStringList names;
    for (QScreen *screen : screens)
        names << screen->name();
    const int primary = int(screens.indexOf(QGuiApplication::primaryScreen()));
    const int index = MyApp::chooseScreenIndex(names, primary, screenKey, nullptr);
    // An index outside the list leaves the name empty, which take shows as "(none)".
    const QString screen = index >= 0 && index < names.size() ? names[index] : QString();
    // The user's runtime folder (a memory file system, emptied at boot); without one, the user's
    // cache folder (Qt's RuntimeLocation would warn and make one in /tmp).
#ifdef Q_OS_WIN
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
#else
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                 QStringLiteral("/queue-display");
#endif
    // Relative paths and symbolic links to one file resolve to one path, and so to one lock.
    const QString config = configPath.isEmpty() ? QString() : QFileInfo(configPath).canonicalFilePath();
    return std::make_unique<DisplayClaim>(config, sessionName(), screen, folder);
}

bool DisplayClaim::take(QString *message)
{
    // The lock file needs its folder, and the one under the cache may not exist yet.
    QDir().mkpath(QFileInfo(m_lock.path()).absolutePath());
    if (m_lock.tryLock())
        return true;
    // Only LockFailedError means that another holder has the lock. After other errors the start
    // goes on, and message stays untouched.
    if (m_lock.error() != QLockFile::LockFailedError) {
        qCWarning(lcConfig).noquote()
            << "the lock" << m_lock.path()
            << "cannot be made: a second display on this screen would not be stopped";
        return true;
    }
    *message = QStringLiteral("queue-display: a display of %1 already runs on screen %2 (process %3); this "
                              "start ends, the one running goes on")
                   .arg(m_configPath.isEmpty() ? QStringLiteral("the default configuration") : m_configPath,
                        m_screen.isEmpty() ? QStringLiteral("(none)") : m_screen)
                   .arg(m_lock.holder());
    return false;
}
