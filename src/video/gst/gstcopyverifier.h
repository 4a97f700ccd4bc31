#pragma once

#include "video/cache/copyverifier.h"

#include <QElapsedTimer>
#include <QPointer>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

class QProcess;
class QTimer;

// The check of a file by GStreamer (video/gst/gstcopycheck.h), in a process of its own,
// queue-display-check: what decoding the first picture takes (tens of megabytes for a 720p clip)
// goes back to the system with that process, and a check that finds no memory ends that process,
// not the display. Its answer comes back on its standard output.
//
// A checking process that ran out of memory or was killed (by the kernel's out-of-memory killer,
// which takes it before the display) is started again after a pause, twice; then the answer is a
// "no" that says nothing of the file (undecided(): "cannot be checked: ..."). Each such end is one
// log line that names memory. Where the program cannot be found or started, the check runs here on
// a thread of its own, as before, and what it freed is given back to the system afterwards.
class GstCopyVerifier : public CopyVerifier
{
    Q_OBJECT
public:
    explicit GstCopyVerifier(QObject *parent = nullptr);
    // Gives a check in progress up: its process is killed, its thread waited for (milliseconds).
    ~GstCopyVerifier() override;

    void verify(const QString &path, std::chrono::milliseconds limit) override;

    // The checking program this display starts: beside its executable, else the one of the build
    // tree, else on the PATH; empty when there is none.
    static QString program();
    // The pauses before the second and the third start of a checking process that found no memory.
    static constexpr std::chrono::milliseconds retryPauses[] = {std::chrono::seconds(2),
                                                                std::chrono::seconds(10)};

private:
    void startProcess();
    void onProcessEnded();
    void runHere();
    void answer(bool plays, const QString &why);

    QString m_path;
    std::chrono::milliseconds m_limit{0};
    int m_attempt = 0;
    QPointer<QProcess> m_process;
    QPointer<QTimer> m_deadline;
    bool m_timedOut = false;
    bool m_answered = false;
    std::shared_ptr<std::atomic<bool>> m_cancelled = std::make_shared<std::atomic<bool>>(false);
    std::thread m_worker;
};
