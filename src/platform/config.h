#pragma once

#include <QString>
#include <QUrl>

// The display's configuration, read once at start from config.ini: beside the executable if there
// is one, else in the application's config folder. Everything else comes from the clinic server.
struct DisplayConfig
{
    QString serverBaseUrl = QStringLiteral("http://127.0.0.1:8080");
    int requestTimeoutSeconds = 30;
    QString speechEngine; // "espeak" or "qt"; empty picks the default of the operating system
    bool fullScreen = false;
    QString screen;     // the monitor to use: a name as xrandr prints it, or an index; empty: the primary
    QString sourceFile; // the file read, empty when the defaults are in use

    // Reads config.ini from the usual places and writes one diagnostic-log entry naming the outcome.
    static DisplayConfig load();
    // Reads the given INI file (a missing file gives the defaults).
    static DisplayConfig fromFile(const QString &path);
    // The folders searched, in order: the executable's folder, then the app config folder.
    static QStringList searchPaths();
};
