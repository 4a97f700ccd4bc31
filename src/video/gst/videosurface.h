#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWindow>

class QQuickItem;
class QQuickWindow;

// A native child window over the video area, into which a video sink draws. It has no contents of
// its own and takes no input.
class VideoSurfaceWindow final : public QWindow
{
    Q_OBJECT
public:
    explicit VideoSurfaceWindow(QWindow *parent);

signals:
    // Its X window is about to go: the sink must stop drawing into it first.
    void aboutToBeDestroyed();
    // It has been mapped or uncovered: its picture must be drawn again.
    void exposed();

protected:
    void exposeEvent(QExposeEvent *event) override;
    bool event(QEvent *event) override;
};

// The place of the video area in its scene window, and the native windows drawn over it. It follows
// the area (an item of a QQuickWindow): every window it made is kept over the picture's rectangle
// inside the area (the video's proportions, as large as fits, centred), or over the whole area
// until its picture's size is known. The bands beside the picture are not in any window: they are
// the scene's, drawn once, not by the sink at every frame. pixelSizeChanged() tells the area's size
// in device pixels, which gstvideo::fittedSize() turns into the size a sink scales to. A window
// shows only while the area is visible and has a size, and only once told it has a picture.
class VideoSurface final : public QObject
{
    Q_OBJECT
public:
    explicit VideoSurface(QQuickItem *area, QObject *parent = nullptr);
    ~VideoSurface() override;

    // The scene window the area is in now; null when it is in none.
    QQuickWindow *sceneWindow() const { return m_sceneWindow; }
    // A new window over the area, above the ones made before; null without a scene window.
    VideoSurfaceWindow *makeWindow();
    // The window has a picture (or no longer has one): it is shown (raised above the others) or hidden.
    void setShowing(VideoSurfaceWindow *window, bool showing);
    // Takes the window down (its sink has stopped drawing into it).
    void dropWindow(VideoSurfaceWindow *window);
    // The size of the window's picture as shown (square pixels): the window is placed over the
    // picture's rectangle in the area from then on.
    void setPictureSize(VideoSurfaceWindow *window, QSize shown);
    // Where the window is (logical pixels, in the scene window).
    QRect windowGeometry(const VideoSurfaceWindow *window) const;

    // The area in the scene window's coordinates (logical pixels).
    QRect geometry() const { return m_geometry; }
    // The area's size in device pixels; empty while it has none.
    QSize pixelSize() const { return m_pixelSize; }

signals:
    // The area moved to another scene window, or left its window: every window made is gone.
    void sceneWindowChanged();
    // The windows moved or changed size: each sink draws its picture again.
    void moved();
    // The area's size in device pixels changed.
    void pixelSizeChanged(QSize size);

private:
    void attach();
    void scheduleUpdate();
    void update();
    void showIfDue(VideoSurfaceWindow *window);
    void place(VideoSurfaceWindow *window);

    QPointer<QQuickItem> m_area;
    QPointer<QQuickWindow> m_sceneWindow;
    QList<QMetaObject::Connection> m_sceneConnections;
    QList<QPointer<VideoSurfaceWindow>> m_windows;
    QList<VideoSurfaceWindow *> m_showing;
    QHash<const VideoSurfaceWindow *, QSize> m_pictures; // the shown size of each window's picture
    QRect m_geometry;
    QSize m_pixelSize;
    bool m_updatePending = false;
};
