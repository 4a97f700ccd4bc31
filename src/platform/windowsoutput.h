#pragma once

#include <QString>

// Where the console lines and the diagnostic log go on Windows, where a GUI program has no console:
// to a log file under the user's local application data folder,
// %LOCALAPPDATA%\queue-display\logs\queue-display.log, kept to maxFileBytes and turned over into
// queue-display.1.log ... queue-display.<keptFiles>.log (the oldest dropped), and as well to the
// console the display was started from, when there is one (or to its standard output and error
// when they lead to a file or a pipe). Each line of the file is the console line or the log line as
// it stands, nothing added. Called first thing in main; nothing elsewhere.
namespace windowsoutput {

constexpr qint64 maxFileBytes = 5 * 1024 * 1024;
constexpr int keptFiles = 3;

// The log folder; QD_LOG_DIR, when set, names another one.
QString logFolder();
// Starts the file and the console output (once; later calls do nothing).
void start();

} // namespace windowsoutput
