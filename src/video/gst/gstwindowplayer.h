#pragma once

#include "video/advertplayer.h"

#include <QPointer>
#include <QRect>
#include <QWindow>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QQuickItem;
class QQuickWindow;
typedef struct _GstElement GstElement;
typedef struct _GstMessage GstMessage;

// A native child window over the video area, into which the video sink draws. It has no contents
// of its own and takes no input. Tells its owner before its X window goes away, so the sink
// stops drawing into it first.
class VideoSurfaceWindow final : public QWindow
{
    Q_OBJECT
public:
    explicit VideoSurfaceWindow(QWindow *parent);
    std::function<void()> aboutToBeDestroyed;
    // The window has been mapped or uncovered: its picture must be drawn again.
    std::function<void()> exposed;

protected:
    void exposeEvent(QExposeEvent *event) override;
    bool event(QEvent *event) override;
};

// Frame timing seen at the video sink: the count feeds a stall watch, the gaps the loop measurement.
struct FrameTiming
{
    quint64 frames = 0;
    quint64 loops = 0;           // passes started after the first one
    double largestLoopGapMs = 0; // the largest gap between the last frame of a pass and the next pass's first
    double lastLoopGapMs = 0;
};

// GStreamer's playbin drawing, through GstVideoOverlay, into a native child window of the scene's
// window placed exactly over an item (the video area) and following it. The picture is scaled in the
// pipeline to the area at the video's own proportions, centred, with a black surround (or by the X
// server where it offers an Xv port). Bus messages are handled on the thread that owns the player;
// the pipeline goes to NULL, joining every streaming thread, before the player or its window goes.
class GstWindowPlayer final : public AdvertPlayer
{
    Q_OBJECT
public:
    // Whether GStreamer starts and has the elements this player needs. The answer is kept.
    static bool canStart(QString *why = nullptr);
    // Starts, on a thread of its own, the start-up work the first player needs (loading plugins,
    // finding the audio and video sinks that work here), so it overlaps the loading of the scene.
    static void warmUp();

    // Follows area, which must be (or later be) in a QQuickWindow on the X11 platform.
    explicit GstWindowPlayer(QQuickItem *area, QObject *parent = nullptr);
    ~GstWindowPlayer() override;

    QString outputName() const override { return QStringLiteral("window"); }
    bool isAvailable() const override { return m_playbin != nullptr; }
    void prepare(const QUrl &source) override;
    bool isReady() const override { return m_ready; }
    void setVolume(double volume) override;
    void play() override;
    void setLooping(bool on) override;
    void switchSource(const QUrl &source) override;
    QUrl source() const override;
    quint64 framesShown() const override { return m_frames.load(); }
    bool surfaceReady() const override { return m_surfaceReady; }
    bool isPlaying() const override { return m_playing; }
    void stop() override;
    void release() override;

    // "xvimagesink" or "ximagesink".
    QString sinkName() const { return m_sinkName; }
    // The player's volume as the pipeline holds it.
    double pipelineVolume() const;
    // The native window and its place in the scene window's coordinates (logical pixels).
    QWindow *videoWindow() const { return m_window; }
    QRect videoWindowGeometry() const { return m_geometry; }
    // The size the pipeline scales the picture to (device pixels); empty when the sink scales.
    QSize scaledSize() const { return m_scaledSize; }
    FrameTiming frameTiming() const;
    // The pipeline; null once it has been taken down (released, or its window went away).
    GstElement *pipeline() const { return m_playbin; }

private:
    enum class Stage { Idle, WaitingForWindow, Preparing, Prepared, Playing, Stopped, Released };

    bool build();
    void attachToWindow();
    void scheduleGeometryUpdate();
    void updateGeometry();
    void startPreparing();
    void handleMessage(GstMessage *message, quint64 run);
    void settle(bool ready);
    void breakOff(const QString &reason);
    // The pipeline to NULL (no streaming thread runs after it) and a new run: whatever the old
    // one still has queued for this thread is dropped.
    void haltPipeline();
    void dropSurface();
    void shutDownPipeline();
    void onFirstFrame(quint64 run);
    void onLoop(double gapMs, bool switched, quint64 run);
    void showWindowIfDue();

    // Streaming-thread side.
    void frameArrived();
    void aboutToFinish();
    void postMessage(GstMessage *message);

    QPointer<QQuickItem> m_area;
    QPointer<QQuickWindow> m_sceneWindow;
    QPointer<VideoSurfaceWindow> m_window;
    QList<QMetaObject::Connection> m_windowConnections;
    GstElement *m_playbin = nullptr;
    GstElement *m_videoSink = nullptr;
    GstElement *m_capsFilter = nullptr;
    QString m_sinkName;
    QRect m_geometry;
    QSize m_scaledSize;
    Stage m_stage = Stage::Idle;
    bool m_ready = false;
    bool m_playing = false;
    bool m_surfaceReady = false;
    bool m_geometryPending = false;

    std::atomic<bool> m_looping{false};
    std::atomic<bool> m_soundTrack{false}; // the source has a sound track: looped at its end, not gaplessly
    // Counts the runs of the pipeline (each preparation); messages and notes carry theirs.
    std::atomic<quint64> m_run{0};
    std::atomic<bool> m_firstFramePending{false};
    // The next pass plays a source given to switchSource().
    std::atomic<bool> m_switchPending{false};
    std::atomic<quintptr> m_windowHandle{0};
    std::atomic<quint64> m_frames{0};
    std::atomic<quint64> m_streamStarts{0};
    std::atomic<quint64> m_loops{0};
    std::atomic<bool> m_loopPending{false};
    std::atomic<qint64> m_lastFrameNs{0};
    std::atomic<qint64> m_largestLoopGapNs{0};
    std::atomic<qint64> m_lastLoopGapNs{0};
    mutable std::mutex m_uriMutex;
    std::string m_uri;         // the source of the pass playing or queued next
    std::string m_nextUri;     // given to switchSource(), not yet queued
    std::string m_switchedUri; // the source of the pass that begins with the next loop
    QUrl m_passSource;         // the source of the pass on screen (owner's thread)

    friend struct GstWindowPlayerCallbacks;
};
