#pragma once

#include "video/advertplayer.h"
#include "video/framemeter.h"
#include "video/gst/gstsystemprobe.h"

#include <QObject>
#include <QSize>
#include <QString>
#include <atomic>
#include <mutex>
#include <vector>

typedef struct _GstBuffer GstBuffer;
typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstMessage GstMessage;

// One GStreamer playbin drawing, through GstVideoOverlay, into one native window. The picture is
// scaled in the pipeline to the largest size that fits the given area at the video's own
// proportions, and nothing else is drawn: the window is that picture's rectangle, the bands beside
// it are the owner's (pictureSizeChanged() tells the picture's proportions once they are known).
// Where the X server offers an Xv port, it scales instead.
//
// It loops a source with segment seeks: the pass is played as a segment, and at its end the next
// one is queued behind the data still on its way to the sinks, so a clip loops without a gap,
// with a sound track or without. The bus is handled as a player should: a stream that runs short
// of data is paused until it has enough again (buffering), a lost clock is replaced, the first
// warning is told.
//
// Bus messages and frame notes are handled on the thread that made it; the pipeline goes to NULL,
// joining every streaming thread, before it is let go.
class AdvertPipeline final : public QObject
{
    Q_OBJECT
public:
    explicit AdvertPipeline(const gstvideo::SystemProbe &probe, QObject *parent = nullptr);
    ~AdvertPipeline() override;

    bool isValid() const { return m_playbin != nullptr; }
    // "xvimagesink" or "ximagesink".
    QString sinkName() const { return m_sinkName; }
    GstElement *element() const { return m_playbin; }

    // The window the sink draws into; set before open().
    void setWindow(quintptr handle);
    // The area's size (device pixels): the picture is scaled to the largest size that fits it,
    // where the pipeline scales.
    void setPixelSize(QSize size);
    QSize pixelSize() const { return m_pixelSize; }
    // The size the pipeline scales the picture to; the area's size until the video's is known.
    QSize scaledSize() const;
    // Draws the last frame again (the window was mapped, uncovered or moved).
    void expose();

    // Opens the source and waits on its first frame: opened() or openFailed() follows.
    void open(const QString &uri);
    // Plays (as soon as a stream has enough data); frameShown() follows its first frame.
    void play();
    // The pass on screen is the last: its last frame stays up, and passEnded() tells it is there.
    void endAfterThisPass();
    // Loops on after all, unless its last pass has already begun to end.
    void keepLooping();
    bool isEnding() const { return m_passOver.load(); }
    // The first frame after play() follows the frame of another pipeline shown at frameNs (the
    // steady clock's nanoseconds): the gap between the two is a loop point.
    void continueFrom(qint64 frameNs);
    qint64 lastFrameNs() const { return m_meter.lastFrameNs(); }
    void setVolume(double volume);
    double volume() const;
    // To NULL: no streaming thread runs after it, and nothing it had queued is delivered.
    void halt();
    FrameTiming timing() const;
    // How far the video has gone into the picture's decoder (ms into the pass), whether frames come
    // out of it or not; -1 before any.
    qint64 positionMs() const;

signals:
    void opened();
    void openFailed(const QString &why);
    void broke(const QString &why);
    // The first frame after play() has reached the sink.
    void frameShown();
    // A new pass has begun (gap: from the last frame of the pass before, in ms).
    void looped(double gapMs);
    void passEnded();
    // A stream ran short of data (waiting) or has enough again.
    void bufferingChanged(bool waiting);
    void warning(const QString &text);
    // The video's picture as shown (square pixels), before its first frame reaches the sink.
    void pictureSizeChanged(QSize shown);

private:
    enum class Step { Idle, Prerolling, Arming, Opened, Playing, Ending, Ended, Failed };

    bool build(const gstvideo::SystemProbe &probe);
    void post(GstMessage *message);
    void handle(GstMessage *message, quint64 run);
    void onAsyncDone();
    void onSegmentDone();
    void onBuffering(int percent);
    void fail(const QString &why);
    void seekFromStart(bool flush);

    // Streaming-thread side.
    void onLastFrame(qint64 shownForNs);
    // Streaming-thread side; onBuffer() says whether the buffer is dropped.
    bool onBuffer(GstPad *pad, GstBuffer *buffer);
    qint64 lastFrameTime(GstPad *pad, GstBuffer *buffer) const;
    // The nanoseconds from now until the last frame that reached the sink is due to be replaced.
    qint64 untilLastFrameEnds() const;
    void onEvent(int type);
    void onLastFrameReached(qint64 shownForNs);
    // The demuxer's streaming thread, on each of its output pads: the pass's own length.
    void onDemuxerBuffer(GstPad *pad, GstBuffer *buffer);
    // May replace *event (a segment of the next pass, placed after the end of the one before).
    void onDemuxerEvent(GstPad *pad, void **event);
    // Streaming-thread side: the video's format has come, before the scaling element sees it.
    void onPictureCaps(int width, int height, int parN, int parD);
    // The scaling element's target for the area and picture known now.
    void applyScaledSize();

    GstElement *m_playbin = nullptr;
    GstElement *m_videoSink = nullptr;
    GstElement *m_capsFilter = nullptr;
    QString m_sinkName;
    QSize m_pixelSize;
    mutable std::mutex m_sizeLock; // the three sizes below: the owner's and the streaming thread's
    QSize m_areaSize;              // m_pixelSize, for the streaming thread
    QSize m_shownSize;             // the video's picture as shown (its last format); empty before one
    QSize m_scaledSize;            // what the capsfilter holds
    Step m_step = Step::Idle;
    std::atomic<qint64> m_durationNs{-1};
    bool m_segments = true; // looped by segment seeks; false: by a seek at the end of the stream
    std::atomic<bool> m_endAfterPass{false};
    bool m_buffering = false;          // a stream ran short of data: paused until it has enough
    bool m_full = false;               // the last buffering message said full
    bool m_refilling = false;          // the refill after a loop's seek
    bool m_segmentDonePending = false; // the pass was sent whole before it began to play
    bool m_warned = false;

    std::atomic<quintptr> m_window{0};
    std::atomic<quint64> m_run{0};
    std::atomic<bool> m_firstFramePending{false};
    std::atomic<qint64> m_inputMs{-1};
    std::atomic<bool> m_passOver{false};       // the last frame of the last pass has reached the sink
    std::atomic<bool> m_bufferSeen{false};     // a buffer since the last segment or flush
    std::atomic<bool> m_loopPending{false};    // the next buffer begins a pass
    std::atomic<bool> m_loopAfterFlush{false}; // a flushing seek back to the start begins a pass
    std::atomic<qint64> m_lastEndClock{-1};    // the clock time the last frame at the sink ends
    std::atomic<qint64> m_lastDurationNs{0};
    FrameMeter m_meter;

    // On the demuxer's thread only (reset when it is halted or flushed): each pass of a segment loop
    // begins where the one before ends, at the end of its last frame or sound, not at the start of
    // its last frame as the demuxer would place it.
    struct DemuxerPad
    {
        GstPad *pad;
        qint64 start, base, offset; // its segment (as passed on)
    };
    std::vector<DemuxerPad> m_demuxerPads;
    qint64 m_passDemuxerBase = -1; // the base the demuxer gave the pass going out
    qint64 m_passShiftNs = 0;      // added to the demuxer's base
    qint64 m_passEndNs = -1;       // the latest end (running time) of what went out in the pass

    friend struct AdvertPipelineCallbacks;
};
