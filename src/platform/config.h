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
    // How the advertisement video is drawn: "auto", "window" (a native window of its own over the
    // video area, X11 only) or "scene" (inside the Qt Quick scene). Anything else reads as "auto".
    QString videoOutput = QStringLiteral("auto");
    // How the Qt Quick scene is drawn: "auto", "gl" (OpenGL) or "software" (the software
    // adaptation). Anything else reads as "auto".
    QString sceneRenderer = QStringLiteral("auto");
    QString sourceFile; // the file read, empty when the defaults are in use

    // Reads config.ini from the usual places and writes one diagnostic-log entry naming the outcome.
    static DisplayConfig load();
    // Reads the given INI file (a missing file gives the defaults).
    static DisplayConfig fromFile(const QString &path);
    // The folders searched, in order: the executable's folder, then the app config folder.
    static QStringList searchPaths();
};
