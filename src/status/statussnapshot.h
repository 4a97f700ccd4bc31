#pragma once

#include "net/failurefacts.h"

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QRect>
#include <QSize>
#include <QString>
#include <array>
#include <map>
#include <memory>

// The display's facts at one moment, copied on the UI thread from the parts that hold them, so that
// the status endpoint's own thread can answer from them without touching those parts. Plain values
// only: a snapshot is made, handed over whole and never changed after.
struct StatusSnapshot
{
    QDateTime takenAt;    // wall clock
    qint64 takenAtMs = 0; // on the monotonic clock of the process (QElapsedTimer's)

    QString version;        // "0.1.0"
    QString gitDescription; // "81e3d92", may be empty
    QDateTime startedAt;
    qint64 uptimeMs = -1; // since the start, on the monotonic clock, when the snapshot was taken
    QString server;       // serverBaseUrl

    // The three loads, in the order settings, queue, acknowledgement.
    struct Load
    {
        QString name; // "settings", "queue", "acknowledgement"
        QDateTime lastSuccess;
        QDateTime lastFailure;
        QDateTime failingSince; // invalid while the last load succeeded
        QString lastFailureWords;
        QString lastFailureKind; // kindName() of the last failure
        QString lastFailureUrl;
        long lastFailureStatus = 0; // its HTTP status, 0 when no reply came
        qint64 successes = 0;
        qint64 failures = 0;
        int failuresInRow = 0;
        std::array<qint64, wire::FailureFacts::kKinds> failuresByKind{};
    };
    std::array<Load, 3> loads;

    // The model and the walk through it.
    bool hasModel = false;
    bool loading = true;     // the settings have not loaded yet
    bool listLoaded = false; // a queue has loaded
    qint64 queueItems = 0;
    qint64 announcementEntries = 0;
    qint64 cyclePosition = 0;
    qint64 ticks = 0;
    qint64 ticksDropped = 0;
    double lastTickLatenessSeconds = 0.0;
    double maxTickLatenessSeconds = 0.0;
    QDateTime lastTick;
    double lastPassSeconds = 0.0;     // the last pass over the list; 0 before the first has ended
    double expectedPassSeconds = 0.0; // the current pass, as expected at the timer's period

    // Speech.
    bool hasSpeech = false;
    QString speechEngine;              // "espeak-ng", "Qt TextToSpeech (sapi)"
    QString speechUnavailable;         // why every request fails; empty while it works
    std::map<QString, QString> voices; // language tag -> the voice that speaks it
    qint64 utterancesSpoken = 0;
    qint64 utterancesSilent = 0;
    bool speechAudioOutput = false; // an audio output took the last utterance (or is there)
    qint64 utterancesCut = 0;
    qint64 utterancesGaveWay = 0;
    qint64 utterancesDropped = 0;
    qint64 utterancesFailed = 0;
    int utterancesWaiting = 0;

    // The advertisement video.
    QString videoOutput; // "window", "scene"; empty before the player is made
    QString videoPhase;  // "preparing", "playing", "stopped", "asleep", ...
    QString videoSource; // "copy", "stream"; empty before the first source
    QString videoSourceAddress;
    int videoRestarts = 0;
    QString videoCopyPath; // empty when there is no copy
    qint64 videoCopyBytes = -1;
    QString videoCopyEtag;         // as the server sent it; empty when it sent none
    QString videoCopyLastModified; // the same
    qint64 videoCopies = 0;        // complete copies taken up since the start
    qint64 videoCopyBytesSeen = 0;

    // Opening hours.
    bool asleep = false;
    QString openHours; // as configured; empty: always open
    QDateTime nextSleepChange;

    // The window and its screen.
    bool hasWindow = false;
    QRect windowGeometry; // logical pixels
    double devicePixelRatio = 1.0;
    bool windowVisible = false;
    bool fullScreen = false;
    QString screenName;
    QRect screenGeometry;

    qint64 bytesDownloaded = 0;      // the replies of the clinic server, as they came on the wire
    qint64 videoBytesDownloaded = 0; // what the video cache's checks and downloads received
};

Q_DECLARE_METATYPE(std::shared_ptr<const StatusSnapshot>)

// What the endpoint itself knows at the moment it answers, beside a snapshot.
struct StatusServerFacts
{
    QDateTime now;
    qint64 snapshotAgeMs = 0;
    qint64 residentBytes = -1;     // -1 when the system does not say
    std::map<int, qint64> answers; // requests answered, by HTTP status
    qint64 connectionsRefused = 0; // connections closed at once or cut off by the limits
};

// The resident memory of this process in bytes (Linux: /proc/self/statm; Windows: the working
// set); -1 where it cannot be read.
qint64 residentMemoryBytes();

// GET /status: the facts as one JSON object.
QByteArray statusJson(const StatusSnapshot &snapshot, const StatusServerFacts &server);
// GET /metrics: the facts in the Prometheus text exposition format 0.0.4.
QByteArray metricsText(const StatusSnapshot &snapshot, const StatusServerFacts &server);
