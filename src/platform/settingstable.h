#pragma once

// Every key of config.ini, declared once: its name, its kind (which gives its C++ type and how its
// value reads), its default, its range or choices, and one line saying what it does. From this one
// table come the fields of DisplayConfig, the reader (with the log line for a value it refuses),
// the list of known keys and the hint for an unknown one, and settingsTable(), which lists the
// entries (for --help, a man page or a check of the configuration). test_config checks that
// packaging/config.ini.sample and the settings table of the docs name every key, with its default.
//
// To add a setting:
//   1. one line in QD_SETTINGS below, e.g.
//        X(speechVolume, Whole, 100, between(0, 100), "the speech's volume, in percent")
//      (kinds: Whole int, Real double, Flag bool, Choice / Text / Word / BaseUrl / Schedule /
//      Secret QString; rules: any(), atLeast(n), between(a, b), oneOf("a|b|c"));
//   2. read DisplayConfig::speechVolume where the wiring makes the option structure of its consumer
//      (shell/displayoptions.cpp, MediaCacheOptions::fromConfig, wire::limitsOf, ...);
//   3. a paragraph in packaging/config.ini.sample and a row in the docs' settings table (the test
//      says which are missing).
//
// Value rules, the same for every key of a kind: an absent key, or one with an empty value, keeps
// the default; a Whole, Real, Flag or Choice value that does not read, or is out of range, keeps
// the default with one line in the diagnostic log that names the key, the value and the default.

#include <QString>
#include <QStringList>
#include <limits>
#include <vector>

namespace settings {

enum class Kind {
    Whole,    // a whole number (int) within the rule's range
    Real,     // a number (double) within the rule's range
    Flag,     // true/false (also yes/no, 1/0; any letter case)
    Choice,   // one of the rule's words, any letter case, read in small letters
    Text,     // any text, surrounding spaces taken off
    Word,     // any text, in small letters, surrounding spaces taken off
    BaseUrl,  // an address, surrounding spaces and one trailing '/' taken off
    Schedule, // opening hours (see OpeningHours), read from the line as written; refused if not one
    Secret,   // a text read from the line as written, never written to a log
};

// The range of a number, or the words of a choice.
struct Rule
{
    double least = -std::numeric_limits<double>::infinity();
    double most = std::numeric_limits<double>::infinity();
    const char *choices = ""; // words joined by '|'
};
constexpr Rule any()
{
    return {};
}
constexpr Rule atLeast(double least)
{
    return {least, std::numeric_limits<double>::infinity(), ""};
}
constexpr Rule between(double least, double most)
{
    return {least, most, ""};
}
constexpr Rule oneOf(const char *choices)
{
    return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), choices};
}

// The C++ type of a kind's field.
template <Kind K> struct TypeOf
{
    using type = QString;
};
template <> struct TypeOf<Kind::Whole>
{
    using type = int;
};
template <> struct TypeOf<Kind::Real>
{
    using type = double;
};
template <> struct TypeOf<Kind::Flag>
{
    using type = bool;
};

inline QString initial(const char *text)
{
    return QString::fromUtf8(text);
}
constexpr int initial(int value)
{
    return value;
}
constexpr double initial(double value)
{
    return value;
}
constexpr bool initial(bool value)
{
    return value;
}

// A value as config.ini writes it.
inline QString toText(const QString &value)
{
    return value;
}
inline QString toText(int value)
{
    return QString::number(value);
}
inline QString toText(double value)
{
    return QString::number(value);
}
inline QString toText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace settings

// name, kind, default, rule, description (one line, without a full stop). In the order of the
// sample config.
// clang-format off
#define QD_SETTINGS(X) \
    X(serverBaseUrl, BaseUrl, "http://127.0.0.1:8080", any(), "scheme and host (and port) of the clinic's web server; the display posts to /API/initialize.php, /API/queue_list.php, /API/update_list.php and plays /API/add.mp4 under it") \
    X(requestTimeoutSeconds, Whole, 30, atLeast(0), "seconds without any data after which a request is given up; 0 waits for ever") \
    X(requestDeadlineSeconds, Whole, 120, atLeast(0), "seconds a request may take in all, even while the server keeps sending bytes; 0: no limit") \
    X(maxReplyMB, Whole, 32, atLeast(0), "the largest reply body taken, in MB of 1,048,576 bytes; a larger one fails that load; 0: no limit") \
    X(speechEngine, Word, "", any(), "the speech engine: espeak (espeak-ng, built in) or qt (Qt TextToSpeech); empty: espeak on Linux, qt elsewhere") \
    X(videoCheckSeconds, Whole, 60, atLeast(1), "seconds between two checks of the kept advertisement against the server") \
    X(videoCacheMaxMB, Whole, 2048, atLeast(0), "the largest advertisement kept on disk, in MiB; a larger one is streamed as it plays; 0 keeps none") \
    X(prepareVideo, Flag, true, any(), "where the player would scale every frame on the CPU, plays a copy of the kept advertisement made once at the size the video area shows it") \
    X(fullScreen, Flag, false, any(), "opens the window full screen and hides the mouse pointer (a kiosk screen); false: a 1280 x 720 window") \
    X(videoOutput, Choice, "auto", oneOf("auto|window|scene"), "how the advertisement is drawn: window (a native window of its own over the video area, X11 only), scene (inside the Qt Quick scene) or auto") \
    X(sceneRenderer, Choice, "auto", oneOf("auto|gl|software"), "how the Qt Quick scene is drawn: gl (OpenGL), software (Qt Quick's software renderer) or auto") \
    X(screen, Text, "", any(), "the monitor to use: its name as xrandr lists it (HDMI-1) or its number (0 for the first); empty: the primary") \
    X(maxSpeechSeconds, Whole, 20, atLeast(1), "the longest an utterance is spoken, in seconds of speech at the server's rate; a longer text is cut at the last word within it") \
    X(maxTextCharacters, Whole, 4096, atLeast(1), "the longest text taken from the server for the screen or the speech (branch name, token, room, message), in characters") \
    X(statusAfterSeconds, Whole, 30, atLeast(0), "seconds the settings or the queue must have failed before the screen says what is wrong; 0: at the first failure") \
    X(keepScreenOn, Flag, true, any(), "keeps the screen saver and power saving from blanking the screen while the display is open") \
    X(openHours, Schedule, "", any(), "the opening hours, e.g. Mon-Fri 07:30-19:00; Sat 08:00-13:00; outside them the screen is off and nothing is spoken; empty: always open") \
    X(skipQuietEntries, Flag, false, any(), "a tick passes the entries that are not due up to the next due one and announces it, so that the calls of a long queue come within seconds; false: one entry a tick, due or not") \
    X(staleAfterSeconds, Whole, 120, atLeast(0), "seconds without a successful queue load after which the token list says the list may be out of date; 0: never") \
    X(staleCallsAfterSeconds, Whole, 0, atLeast(0), "seconds without a successful queue load after which the calls of the list held are no longer announced nor acknowledged; 0: announced however old") \
    X(branchId, Text, "1", any(), "the branch identifier sent as branch_id in the settings and queue posts") \
    X(welcomeText, Text, "Welcome to velmora", any(), "the words spoken in English at the start") \
    X(speechVolume, Real, 1.0, between(0, 1), "the speech's volume, from 0 (silent) to 1 (full)") \
    X(settingsRefreshMinutes, Whole, 0, atLeast(0), "minutes between two loads of the settings while the display runs, so that a change on the server reaches the screen; 0: at the start and on the header's tap only") \
    X(callChime, Flag, false, any(), "a short two-tone chime, made by the display, before the English words of every call") \
    X(statusListen, Text, "", any(), "where the read-only status endpoint listens: 127.0.0.1:PORT, a port alone, [::1]:PORT or another address of this machine; empty: no endpoint") \
    X(statusToken, Secret, "", any(), "the bearer token every request to the status endpoint must carry, or sha256: and its hex SHA-256; required unless statusListen is a loopback address") \
    X(maxTraceLineKiB, Whole, 64, atLeast(0), "the longest console (trace) line, in KiB; a longer one is written cut, ending with the count of the bytes left out (the journal splits lines longer than 48 KiB); 0: no limit") \
    X(consoleTrace, Flag, true, any(), "writes the trace lines on the console (standard output); false writes none, the diagnostic log is not touched")
// clang-format on

namespace settings {

// One entry of the table, as text: what a --help, a man page or a check of the configuration shows.
struct Entry
{
    QString name;
    Kind kind;
    QString defaultText; // the default as written in config.ini; empty when it is empty
    Rule rule;
    QStringList choices; // the words of a Choice
    QString description;

    // "whole number", "number", "true/false", "choice", "text", "address", "opening hours", "secret"
    QString typeName() const;
    // "0 or more", "0 to 100", "auto, window, scene"; empty when any value is taken.
    QString rangeText() const;
};

// Every entry, in the order of the table.
const std::vector<Entry> &table();
// The entry of name (letter case as written), or null.
const Entry *find(QStringView name);
// Every key, in the order of the table.
const QStringList &keys();

// A value of a Whole, Real, Flag or Choice entry read from its text: set when it reads and is in
// range; otherwise *problem says why ("is not a whole number", "is out of range (0 or more)").
bool readWhole(const Entry &entry, const QString &text, int *value, QString *problem);
bool readReal(const Entry &entry, const QString &text, double *value, QString *problem);
bool readFlag(const QString &text, bool *value, QString *problem);
bool readChoice(const Entry &entry, const QString &text, QString *value, QString *problem);

} // namespace settings
