#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <utility>

// The check of a file by GStreamer, done where it is called (GStreamer started): uridecodebin on
// the file, each stream into a fakesink, paused until the video sink holds its first decoded
// picture (preroll), which becomes the still when one is asked for; decoders with one thread. What
// uridecodebin finds no element for (an HTML page: text/html) names the type of a file that is no
// video; a file with streams but no picture is named by its first stream. Used by the checking
// process (queue-display-check) and, where that cannot be started, by GstCopyVerifier itself.
namespace gstcopycheck {

// Whether the file plays, else why not (the reasons of copyverdicts); a file that plays leaves its
// first picture at stillPath (when one is given). cancelled is looked at while it waits.
std::pair<bool, QString> run(const QString &path, std::chrono::milliseconds limit, const QString &stillPath,
                             const std::atomic<bool> &cancelled);

} // namespace gstcopycheck
