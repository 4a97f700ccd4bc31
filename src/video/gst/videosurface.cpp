/*
 * Keeps native child windows lined up with an item of a Qt Quick scene, so that a video sink can
 * draw over it. attach() ties the object to the item's current window; from then on update()
 * measures the item, on each afterAnimating or through scheduleUpdate(), and hands the result to
 * place() and showIfDue() for the windows made. A window comes from makeWindow(), is steered by
 * setPictureSize() and setShowing(), and ends in dropWindow() or when the item changes scene
 * window.
 */
#include "video/gst/videosurface.h"

#include "video/gst/picturefit.h"

#include <QPlatformSurfaceEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

VideoSurfaceWindow::VideoSurfaceWindow(QWindow *parent) : QWindow(parent)
{
    setFlag(Qt::WindowTransparentForInput, true);
}

void VideoSurfaceWindow::exposeEvent(QExposeEvent *)
{
    // Qt also sends this event when the window stops being exposed; nothing is signalled then.
    if (isExposed())
        emit exposed();
}

bool VideoSurfaceWindow::event(QEvent *event)
{
    // Signalled before the base class handles the event, so a directly connected slot still finds
    // the native surface in place.
    if (event->type() == QEvent::PlatformSurface &&
        static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
        emit aboutToBeDestroyed();
    return QWindow::event(event);
}

VideoSurface::VideoSurface(QQuickItem *area, QObject *parent) : QObject(parent), m_area(area)
{
    if (!area)
        return;
    connect(area, &QQuickItem::windowChanged, this, &VideoSurface::attach);
    for (auto signal : {&QQuickItem::xChanged, &QQuickItem::yChanged, &QQuickItem::widthChanged,
                        &QQuickItem::heightChanged, &QQuickItem::visibleChanged})
        connect(area, signal, this, &VideoSurface::scheduleUpdate);
    // Set before attach(), which then sees no change and does not emit sceneWindowChanged() during
    // construction.
    m_sceneWindow = area->window();
    attach();
}

VideoSurface::~VideoSurface()
{
    for (const auto &c : std::as_const(m_sceneConnections))
        disconnect(c);
    // The scene window deletes its child windows when it goes; their QPointers are null by now,
    // and deleting null does nothing.
    for (const QPointer<VideoSurfaceWindow> &window : std::as_const(m_windows))
        delete window.data();
}

void VideoSurface::attach()
{
    QQuickWindow *scene = m_area ? m_area->window() : nullptr;
    const bool changed = scene != m_sceneWindow;
    for (const auto &c : std::as_const(m_sceneConnections))
        disconnect(c);
    m_sceneConnections.clear();
    m_sceneWindow = scene;
    if (changed) {
        // A window of its own belongs to one scene window: the owners let go of theirs first.
        emit sceneWindowChanged();
        // Runs after the signal, so slots may call dropWindow() without disturbing this loop. A
        // window made in such a slot would be deleted here too.
        for (const QPointer<VideoSurfaceWindow> &window : std::as_const(m_windows))
            delete window.data();
        m_windows.clear();
        m_showing.clear();
        m_pictures.clear();
    }
    if (!scene)
        return;
    // Anything that moves the area makes the scene render again; each render checks the place.
    m_sceneConnections << connect(scene, &QQuickWindow::afterAnimating, this, &VideoSurface::update)
                       << connect(scene, &QWindow::widthChanged, this, &VideoSurface::scheduleUpdate)
                       << connect(scene, &QWindow::heightChanged, this, &VideoSurface::scheduleUpdate)
                       << connect(scene, &QWindow::screenChanged, this, &VideoSurface::scheduleUpdate);
    update();
}

VideoSurfaceWindow *VideoSurface::makeWindow()
{
    if (!m_sceneWindow)
        return nullptr;
    auto *window = new VideoSurfaceWindow(m_sceneWindow);
    m_pictures.remove(window); // one gone without dropWindow() may have had its address
    window->setGeometry(windowGeometry(window));
    // Creates the native window while it is still hidden, with its geometry already set.
    window->create();
    m_windows << window;
    return window;
}

void VideoSurface::setShowing(VideoSurfaceWindow *window, bool showing)
{
    if (!window)
        return;
    if (showing && !m_showing.contains(window))
        m_showing << window;
    else if (!showing)
        m_showing.removeAll(window);
    showIfDue(window);
}

void VideoSurface::dropWindow(VideoSurfaceWindow *window)
{
    // m_showing and m_pictures hold raw pointers, so the entries must go before the window does.
    m_showing.removeAll(window);
    m_windows.removeAll(window);
    m_pictures.remove(window);
    delete window;
}

void VideoSurface::setPictureSize(VideoSurfaceWindow *window, QSize shown)
{
    // An empty size leaves the last known one in force, and a repeated size causes no redraw.
    if (!window || !m_windows.contains(window) || shown.isEmpty() || m_pictures.value(window) == shown)
        return;
    m_pictures.insert(window, shown);
    place(window);
    emit moved();
}

QRect VideoSurface::windowGeometry(const VideoSurfaceWindow *window) const
{
    // The window keeps a non-empty size even over an empty area; showIfDue() hides it meanwhile.
    if (m_geometry.isEmpty())
        return QRect(m_geometry.topLeft(), QSize(1, 1));
    const QSize shown = m_pictures.value(window);
    if (shown.isEmpty() || m_pixelSize.isEmpty())
        return m_geometry;
    // The picture's rectangle in device pixels, centred (an odd pixel left over goes right and
    // below), back in the scene window's logical pixels.
    const QSize picture = gstvideo::fittedSize(shown, m_pixelSize);
    // Example: an 800x600 area at ratio 1.5 has 1200x900 pixels. A 1200x675 picture gets a y
    // offset of 112, which is 75 logical, and a size of 800x450.
    const qreal ratio = m_sceneWindow ? m_sceneWindow->devicePixelRatio() : 1.0;
    const QPoint offset((m_pixelSize.width() - picture.width()) / 2,
                        (m_pixelSize.height() - picture.height()) / 2);
    const QRect r(m_geometry.topLeft() + QPoint(qRound(offset.x() / ratio), qRound(offset.y() / ratio)),
                  QSize(qMax(1, qRound(picture.width() / ratio)), qMax(1, qRound(picture.height() / ratio))));
    return r.intersected(m_geometry);
}

void VideoSurface::place(VideoSurfaceWindow *window)
{
    const QRect g = windowGeometry(window);
    if (window->geometry() != g)
        window->setGeometry(g);
}

void VideoSurface::showIfDue(VideoSurfaceWindow *window)
{
    const bool due = m_showing.contains(window) && m_area && m_area->isVisible() && !m_geometry.isEmpty();
    // Acts on a transition only: repeated updates do not raise a window again, so the one shown
    // last stays on top.
    if (due && !window->isVisible()) {
        window->show();
        window->raise();
    } else if (!due && window->isVisible()) {
        window->hide();
    }
}

void VideoSurface::scheduleUpdate()
{
    // Layout settles after the signal that started it: look once the bindings have run.
    if (m_updatePending)
        return;
    // A burst of changes shares one update. The flag is cleared before update() runs, so a change
    // made during it schedules another.
    m_updatePending = true;
    QTimer::singleShot(0, this, [this] {
        m_updatePending = false;
        update();
    });
}

void VideoSurface::update()
{
    if (!m_area || !m_sceneWindow)
        return;
    const QRectF r = m_area->mapRectToScene(QRectF(0, 0, m_area->width(), m_area->height()));
    // Edges are rounded, not the size, and QRect's bottom-right corner is inclusive, hence the -1.
    // From 10.4 with width 100.3, the edges 10 and 111 give a width of 101.
    const QRect g(QPoint(qRound(r.left()), qRound(r.top())),
                  QPoint(qRound(r.right()) - 1, qRound(r.bottom()) - 1));
    // The picture is scaled to the area's size in device pixels: it changes with the size and with
    // the screen's pixel ratio.
    const QSize pixels = (QSizeF(g.size()) * m_sceneWindow->devicePixelRatio()).toSize();
    const bool moved = g != m_geometry;
    // An area that shrinks to nothing keeps the last m_pixelSize, so pixelSizeChanged() never
    // carries an empty size.
    const bool resized = pixels != m_pixelSize && !pixels.isEmpty();
    m_geometry = g;
    if (resized)
        m_pixelSize = pixels;
    // Windows are placed before the signals go out, so slots read the new geometry.
    if (moved || resized)
        for (const QPointer<VideoSurfaceWindow> &window : std::as_const(m_windows))
            if (window)
                place(window);
    if (resized)
        emit pixelSizeChanged(pixels);
    if (moved || resized)
        emit this->moved();
    for (const QPointer<VideoSurfaceWindow> &window : std::as_const(m_windows))
        if (window)
            showIfDue(window);
}
