#pragma once

#include "platform/settingstable.h"

#include <QString>
#include <QStringList>
#include <QUrl>

// The display's configuration, read once at start from config.ini: beside the executable if there
// is one, else in the application's config folder. Everything else comes from the clinic server.
struct DisplayConfig
{
    // One field for each entry of QD_SETTINGS (platform/settingstable.h), of the entry's type, with
    // its default: serverBaseUrl, requestTimeoutSeconds, ...
#define QD_SETTING_FIELD(name, kind, def, rule, description)                                                 \
    settings::TypeOf<settings::Kind::kind>::type name =                                                      \
        settings::TypeOf<settings::Kind::kind>::type(settings::initial(def));
    QD_SETTINGS(QD_SETTING_FIELD)
#undef QD_SETTING_FIELD

    QString sourceFile; // the file read, empty when the defaults are in use

    // Every key the display reads from config.ini, as it is written there (settings::keys()). A key
    // of the file that is not in it is named in the diagnostic log at start, with the nearest known key.
    static const QStringList &knownKeys();
    // The known key nearest to key (letter case aside), or empty when none is near.
    static QString nearestKnownKey(const QString &key);

    // The value of the field of key, as config.ini writes it (a secret's too: a caller that shows it
    // hides a settings::Kind::Secret); empty for a key not in the table.
    QString valueText(QStringView key) const;

    // Reads config.ini from the usual places and writes one diagnostic-log entry naming the outcome.
    static DisplayConfig load();
    // Reads the given INI file (a missing file gives the defaults).
    static DisplayConfig fromFile(const QString &path);
    // The folders searched, in order: the executable's folder, then the app config folder.
    static QStringList searchPaths();
};
