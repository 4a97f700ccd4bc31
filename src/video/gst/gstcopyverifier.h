#pragma once

#include "video/cache/copyverifier.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

// The check of a file by GStreamer, on a thread of its own: uridecodebin on the file, each stream
// into a fakesink, paused until the video sink holds its first decoded picture (preroll), which
// becomes the still when one is asked for. What
// uridecodebin finds no element for (an HTML page: text/html) names the type of a file that is no
// video; a file with streams but no picture is named by its first stream.
class GstCopyVerifier : public CopyVerifier
{
    Q_OBJECT
public:
    explicit GstCopyVerifier(QObject *parent = nullptr);
    // Gives a check in progress up and waits for its thread (a few milliseconds).
    ~GstCopyVerifier() override;

    void verify(const QString &path, std::chrono::milliseconds limit) override;

private:
    // The check itself, on the worker thread: whether the file plays, else why not; a file that
    // plays leaves its first picture at stillPath (when one is given).
    static std::pair<bool, QString> run(const QString &path, std::chrono::milliseconds limit,
                                        const QString &stillPath, const std::atomic<bool> &cancelled);

    std::shared_ptr<std::atomic<bool>> m_cancelled = std::make_shared<std::atomic<bool>>(false);
    std::thread m_worker;
};
