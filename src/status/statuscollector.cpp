/*
 * Copies the display's state into a StatusSnapshot and grabs its picture, each on request. The
 * slots snapshotWanted() and pictureWanted() call collect() and grab() and hand the result out by
 * signal. collect() goes through the parts of the application context and passes over an absent
 * one, so its fields keep the snapshot's defaults; flags such as hasModel and hasSpeech tell that
 * case from real zeros. Ages and uptime run on monotonic clocks, while the times meant for reading
 * are dates.
 */
#include "status/statuscollector.h"

#include "net/httpclient.h"
#include "net/loadhealth.h"
#include "platform/diaglog.h"
#include "platform/displaysleep.h"
#include "platform/speech/queuedspeechengine.h"
#include "platform/version.h"
#include "shell/appcontext.h"
#include "shell/modelslot.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QQuickWindow>
#include <QScreen>

namespace {

// The monotonic clock the endpoint measures the age of a snapshot on.
qint64 monotonicMs()
{
    // The clock starts at the first call and is shared by the whole process, so its values mean
    // something only against each other: a snapshot stamped 5000 and looked at when the clock says
    // 7500 is 2500 ms old.
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

} // namespace

StatusCollector::StatusCollector(AppContext *app, QQuickWindow *window, QDateTime startedAt, QObject *parent)
    : QObject(parent), m_app(app), m_window(window), m_startedAt(std::move(startedAt))
{
    // A queued connection, as between two threads, can carry the snapshot pointer only as a
    // registered metatype.
    qRegisterMetaType<std::shared_ptr<const StatusSnapshot>>();
    m_uptime.start();
    // The wall clock is used once, for the time before this object existed: a start at 10:00:00
    // and a collector made at 10:00:03 give a base of 3000 ms, to which m_uptime adds. A start
    // that lies in the future counts as 0, so the uptime cannot begin negative.
    if (m_startedAt.isValid())
        m_uptimeBaseMs = std::max<qint64>(0, m_startedAt.msecsTo(QDateTime::currentDateTime()));
}

StatusCollector::~StatusCollector() = default;

StatusSnapshot StatusCollector::collect() const
{
    StatusSnapshot s;
    s.takenAtMs = monotonicMs();
    s.version = QString::fromLatin1(displayVersion());
    s.gitDescription = QString::fromLatin1(gitDescription());
    s.startedAt = m_startedAt;
    s.uptimeMs = m_uptimeBaseMs + m_uptime.elapsed();
    // Once the context is gone, the snapshot ends with the version, the start and the uptime; the
    // window's facts are left out too, even if the window still exists.
    if (!m_app) {
        s.takenAt = QDateTime::currentDateTime();
        return s;
    }
    const AppContext &app = *m_app;
    // The context's clock comes first, so that the snapshot carries the same time as the parts
    // that use that clock.
    s.takenAt = app.clock() ? app.clock()->now() : QDateTime::currentDateTime();
    s.server = app.options().status.server;

    if (const LoadHealth *health = app.health()) {
        for (LoadHealth::Load load :
             {LoadHealth::Load::Settings, LoadHealth::Load::Queue, LoadHealth::Load::Acknowledgement}) {
            const LoadHealth::State &state = health->state(load);
            // The enum value is the place in loads, whatever the order of the list above.
            StatusSnapshot::Load &out = s.loads[size_t(load)];
            out.name = QString::fromLatin1(LoadHealth::name(load));
            out.lastSuccess = state.lastSuccess;
            out.lastFailure = state.lastFailure;
            out.failingSince = state.failingSince;
            out.successes = state.successes;
            out.failures = state.failures;
            out.failuresInRow = state.failuresInRow;
            out.failuresByKind = state.failuresByKind;
            // Without a recorded failure the words, kind, address and status keep their defaults,
            // so that a kind is not reported for something that did not happen.
            if (state.lastFailure.isValid()) {
                out.lastFailureWords = state.words();
                out.lastFailureKind = QString::fromLatin1(wire::kindName(state.lastFailureFacts.kind));
                out.lastFailureUrl = QString::fromStdString(state.lastFailureFacts.url);
                out.lastFailureStatus = state.lastFailureFacts.status;
            }
        }
    }

    // The model as it stands, read without creating it.
    if (const std::optional<ModelFacts> model = app.slot() ? app.slot()->modelFacts() : std::nullopt) {
        s.hasModel = true;
        s.loading = model->loading;
        s.listLoaded = model->listLoaded;
        s.queueItems = model->queueItems;
        s.announcementEntries = model->announcementEntries;
    }
    if (const CycleStatus *cycle = app.cycleStatus()) {
        const CycleStatus::Facts &f = cycle->facts();
        s.cyclePosition = f.position;
        s.ticks = f.ticks;
        s.ticksDropped = f.ticksDropped;
        // Nanoseconds become seconds: 2500000 gives 0.0025.
        s.lastTickLatenessSeconds = double(f.lastLatenessNs) / 1e9;
        s.maxTickLatenessSeconds = double(f.maxLatenessNs) / 1e9;
        s.lastTick = f.lastTick;
        s.lastPassSeconds = f.lastPassSeconds;
        s.expectedPassSeconds = f.expectedPassSeconds;
    }

    if (const QueuedSpeechEngine *engine = app.speechEngine()) {
        s.hasSpeech = true;
        s.speechEngine = engine->engineName();
        s.speechUnavailable = engine->unavailableReason();
        for (const char *tag : {"en-IN", "ar-kw"})
            s.voices[QString::fromLatin1(tag)] = engine->voiceChoice(QString::fromLatin1(tag)).name;
        const QueuedSpeechEngine::UtteranceCounts &counts = engine->counts();
        s.utterancesSpoken = counts.spoken;
        s.utterancesSilent = counts.silent;
        s.speechAudioOutput = engine->hasAudioOutput();
        s.utterancesCut = counts.cut;
        s.utterancesGaveWay = counts.gaveWay;
        s.utterancesDropped = counts.dropped;
        s.utterancesFailed = counts.failed;
        s.utterancesWaiting = engine->pendingCount();
    }

    if (const VideoStatus *video = app.videoStatus()) {
        const VideoStatus::Facts &f = video->facts();
        s.videoOutput = f.output;
        s.videoPhase = f.phase;
        // The kind of URL decides the word: a file URL gives "copy" and its local path, any other
        // gives "stream" and the full address. Before the first source both fields keep their
        // defaults.
        if (!f.source.isEmpty()) {
            s.videoSource = f.source.isLocalFile() ? QStringLiteral("copy") : QStringLiteral("stream");
            s.videoSourceAddress = f.source.isLocalFile() ? f.source.toLocalFile() : f.source.toString();
        }
        s.videoRestarts = f.restarts;
        s.videoCopyPath = f.copyPath;
        s.videoCopyEtag = QString::fromLatin1(f.copyEtag);
        s.videoCopyLastModified = QString::fromLatin1(f.copyLastModified);
        if (!f.copyPath.isEmpty()) {
            const QFileInfo copy(f.copyPath);
            // The file is looked up at this moment, since it may have gone after the panel
            // reported it; -1 marks that case, apart from a file of 0 bytes.
            s.videoCopyBytes = copy.exists() ? copy.size() : -1;
        }
        s.videoCopies = video->copiesSeen();
        s.videoCopyBytesSeen = video->copyBytesSeen();
    }

    if (const DisplaySleep *sleep = app.sleep()) {
        s.asleep = sleep->asleep();
        s.nextSleepChange = sleep->nextChange();
    }
    s.openHours = app.options().status.openHours;

    if (const QQuickWindow *window = m_window) {
        s.hasWindow = true;
        s.windowGeometry = window->geometry();
        s.devicePixelRatio = window->devicePixelRatio();
        s.windowVisible = window->isVisible();
        // Read from the window's own state and not from the configuration, so a window that has
        // left full screen is reported as such.
        s.fullScreen = window->visibility() == QWindow::FullScreen;
        if (const QScreen *screen = window->screen()) {
            s.screenName = screen->name();
            s.screenGeometry = screen->geometry();
        }
    }

    if (const http::HttpClient *client = app.http()) {
        s.bytesDownloaded = client->bytesReceived();
        s.videoBytesDownloaded = client->fetchBytesReceived();
    }
    return s;
}

QImage StatusCollector::grab() const
{
    QQuickWindow *window = m_window;
    // A window that is not exposed has nothing on show; the null image returned here still goes
    // out through pictureReady.
    if (!window || !window->isExposed())
        return {};
    // Without a context or a video report the output is unknown, and the picture is then taken
    // from the scene.
    const bool nativeVideo =
        m_app && m_app->videoStatus() && m_app->videoStatus()->facts().output == QLatin1String("window");
    if (nativeVideo) {
        // What the X server shows in the window's place: the scene and the video's window over it.
        if (QScreen *screen = window->screen()) {
            const QImage shown = screen->grabWindow(window->winId()).toImage();
            if (!shown.isNull())
                return shown;
        }
    }
    // Renders the scene and reads it back while the UI thread waits. This is also the way out when
    // the screen gave a null picture, though a video in a native window is then not in it.
    return window->grabWindow();
}

void StatusCollector::snapshotWanted()
{
    // Receivers share one const snapshot, so passing it on copies a pointer and not the data, and
    // no receiver can change what another reads.
    emit snapshotReady(std::make_shared<const StatusSnapshot>(collect()));
}

void StatusCollector::pictureWanted()
{
    QElapsedTimer took;
    took.start();
    // The grab runs on the calling thread and holds it up for its whole length, which is what the
    // debug line measures.
    QImage picture = grab();
    qCDebug(lcStatus).noquote() << QStringLiteral("status endpoint: the screen read in %1 ms (%2x%3)")
                                       .arg(double(took.nsecsElapsed()) / 1e6, 0, 'f', 1)
                                       .arg(picture.width())
                                       .arg(picture.height());
    // Emitted for a null picture as well, logged above as 0x0, so that each request gets an
    // answer.
    emit pictureReady(std::move(picture));
}
