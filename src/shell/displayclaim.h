#pragma once

#include "platform/processlock.h"

#include <QString>
#include <memory>

// One display per screen: a lock for this configuration on this screen of this desktop session,
// held while the display runs. A second start of the same configuration on the same screen finds
// it taken and ends before it touches anything of the first (its cache folder, its status
// endpoint, its calls). Two displays on two screens of one machine each name their `screen`, so
// their locks differ. The lock lives in the user's runtime folder (a lock left by a crash is taken
// over, see ProcessLock).
class DisplayClaim
{
public:
    // configPath: the config.ini in use (empty for the defaults); session: the desktop session
    // (platform and X display); screen: the name of the screen the window goes to.
    DisplayClaim(const QString &configPath, const QString &session, const QString &screen,
                 const QString &folder);
    ~DisplayClaim();

    // For this process: the configuration file read (DisplayConfig::sourceFile), the session of
    // the running QGuiApplication, the screen the configuration's `screen` names, in the user's
    // runtime folder.
    static std::unique_ptr<DisplayClaim> forThisDisplay(const QString &configPath, const QString &screenKey);

    // Takes the lock; false, with the one line to say in *message, when another display holds it.
    // A lock that cannot be made at all is no sign of another display: true, with a warning.
    bool take(QString *message);
    QString lockPath() const { return m_lock.path(); }
    QString screen() const { return m_screen; }

private:
    QString m_configPath;
    QString m_screen;
    ProcessLock m_lock;
};
