#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// The display's configuration, read once at start from config.ini: beside the executable if there
// is one, else in the application's config folder. Everything else comes from the clinic server.
struct DisplayConfig
{
    QString serverBaseUrl = QStringLiteral("http://127.0.0.1:8080");
    int requestTimeoutSeconds = 30;
    // Seconds for a whole request, even while bytes keep trickling in; 0: no limit.
    int requestDeadlineSeconds = 120;
    // The largest reply body taken, in MB of 1,048,576 bytes; 0: no limit.
    int maxReplyMB = 32;
    QString speechEngine; // "espeak" or "qt"; empty picks the default of the operating system
    bool fullScreen = false;
    // How the advertisement video is drawn: "auto", "window" (a native window of its own over the
    // video area, X11 only) or "scene" (inside the Qt Quick scene). Anything else reads as "auto".
    QString videoOutput = QStringLiteral("auto");
    // How the Qt Quick scene is drawn: "auto", "gl" (OpenGL) or "software" (the software
    // adaptation). Anything else reads as "auto".
    QString sceneRenderer = QStringLiteral("auto");
    QString screen;     // the monitor to use: a name as xrandr prints it, or an index; empty: the primary
    QString sourceFile; // the file read, empty when the defaults are in use
    // Seconds between two checks of the kept advertisement against the server.
    int videoCheckSeconds = 60;
    // The largest advertisement kept on disk, in MiB; a larger one is streamed, never kept.
    int videoCacheMaxMB = 2048;
    // Makes a copy of the kept advertisement at the size the video area shows it, where the player
    // would scale every frame on the CPU; false plays the kept copy scaled at every frame.
    bool prepareVideo = true;
    // The longest an utterance is spoken, in seconds of speech at the rate in force; a longer text
    // is cut at the last word that ends within it.
    int maxSpeechSeconds = 20;
    // The longest text taken from the server for the screen or the speech (branch name, token,
    // room, message), in characters; a longer one is cut when the reply is read.
    int maxTextCharacters = 4096;
    // Seconds the settings or the queue must have failed before the screen says what is wrong.
    int statusAfterSeconds = 30;
    // Keeps the X screen saver and DPMS (on Windows the display's idle time-out) from blanking the
    // screen while the display is open.
    bool keepScreenOn = true;
    // The opening hours ("Mon-Fri 07:30-19:00; Sat 08:00-13:00", see OpeningHours); empty: always
    // open. A value that is not a schedule is refused at start (one log line) and reads as empty.
    QString openHours;
    // Where the read-only status endpoint (/status, /metrics, /screenshot.png) listens: "127.0.0.1:9464",
    // a port alone (on 127.0.0.1), "[::1]:9464", or another address of this machine; empty: no endpoint.
    QString statusListen;
    // The bearer token every request to the status endpoint must carry, as the token itself or as
    // "sha256:" and the hex SHA-256 of it; required when statusListen is not a loopback address. A
    // secret: never written to a log or shown.
    QString statusToken;
    // The longest console (trace) line, in KiB: a longer one is written cut, with the count of the
    // bytes left out (journald splits lines longer than 48 KiB); 0: no limit.
    int maxTraceLineKiB = 64;
    // false writes no trace lines on the console; the diagnostic log is not touched.
    bool consoleTrace = true;

    // Every key the display reads from config.ini, as it is written there. A key of the file that is
    // not in it is named in the diagnostic log at start, with the nearest known key.
    static const QStringList &knownKeys();
    // The known key nearest to key (letter case aside), or empty when none is near.
    static QString nearestKnownKey(const QString &key);

    // Reads config.ini from the usual places and writes one diagnostic-log entry naming the outcome.
    static DisplayConfig load();
    // Reads the given INI file (a missing file gives the defaults).
    static DisplayConfig fromFile(const QString &path);
    // The folders searched, in order: the executable's folder, then the app config folder.
    static QStringList searchPaths();
};
