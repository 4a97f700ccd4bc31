#pragma once

#include "video/advertplayer.h"
#include "video/gst/gstsystemprobe.h"

#include <QPointer>
#include <QRect>
#include <memory>

class AdvertPipeline;
class QQuickItem;
class QWindow;
class VideoSurface;
class VideoSurfaceWindow;
typedef struct _GstElement GstElement;

// The advertisement drawn by GStreamer into native windows of their own over the video area (X11):
// the Qt Quick scene is not redrawn for the video's frames.
//
// One pipeline with its window plays the source and loops it. A source given to switchSource() is
// opened beforehand in a second pipeline with a window of its own, above the first and not yet
// shown, which waits on its first frame; the first pipeline ends its pass on its last frame, the
// second plays, and its window is shown once it has drawn that first frame. Only then does the first
// one go: the last frame of one pass stays up until the first of the next.
class GstWindowPlayer final : public AdvertPlayer
{
    Q_OBJECT
public:
    // Follows area, which must be (or later be) in a QQuickWindow on the X11 platform.
    explicit GstWindowPlayer(QQuickItem *area, QObject *parent = nullptr);
    ~GstWindowPlayer() override;

    QString outputName() const override { return QStringLiteral("window"); }
    bool isAvailable() const override { return m_available; }
    void prepare(const QUrl &source) override;
    void setVolume(double volume) override;
    void play() override;
    void setLooping(bool on) override;
    void switchSource(const QUrl &source) override;
    void stop() override;
    void release() override;
    FrameTiming frameTiming() const override;
    qint64 positionMs() const override;
    QSize scaledFrameSize() const override;
    bool scalesFrames() const override;

    // "xvimagesink" or "ximagesink".
    QString sinkName() const { return m_sinkName; }
    // The volume of the pipeline playing, as it holds it.
    double pipelineVolume() const;
    // The window of the pipeline playing, and the place of the video area in the scene window's
    // coordinates (logical pixels).
    QWindow *videoWindow() const;
    QRect videoWindowGeometry() const;
    // Where the window of the pipeline playing is: the picture's rectangle in the area (logical
    // pixels, the scene window's coordinates); the bands beside it are the scene's.
    QRect pictureGeometry() const;
    // The size the pipeline scales the picture to (device pixels): the largest that fits the
    // area at the video's proportions; empty when the sink scales.
    QSize scaledSize() const;
    // The playbin playing; null when none is.
    GstElement *pipeline() const;

private:
    struct Lane
    {
        std::unique_ptr<AdvertPipeline> pipeline;
        QPointer<VideoSurfaceWindow> window;
        QUrl source;
        bool openPending = false; // made before the area had a size: opened once it has one
        explicit operator bool() const { return bool(pipeline); }
    };

    bool makeLane(Lane &lane, const QUrl &source);
    void dropLane(Lane &lane, bool later = false);
    void openPending(AdvertPipeline *pipeline);
    void startOpening();
    void onSceneWindowChanged();
    bool isFront(const QObject *pipeline) const;
    bool isNext(const QObject *pipeline) const;
    void onOpened(AdvertPipeline *pipeline);
    void onOpenFailed(AdvertPipeline *pipeline, const QString &why);
    void onBroke(AdvertPipeline *pipeline, const QString &why);
    void onFrameShown(AdvertPipeline *pipeline);
    void onPassEnded(AdvertPipeline *pipeline);
    void onWindowExposed(VideoSurfaceWindow *window);
    void finishHandOver();
    void breakOff(const QString &why);

    gstvideo::SystemProbe m_probe;
    VideoSurface *m_surface = nullptr;
    Lane m_front;
    Lane m_next;
    bool m_available = false;
    bool m_handingOver = false; // the next lane plays; its window is not up yet
    bool m_looping = false;
    bool m_warned = false;
    double m_volume = 0.0;
    QString m_sinkName;
    FrameTiming m_before; // of the pipelines already let go
};
