/*
 * Keeps native child windows placed over a Quick item and shows each one only when it has a
 * picture and the item can be seen. Signals from the item and size or screen changes of its scene
 * window go through scheduleUpdate(), while each rendered frame calls update() directly. update()
 * measures the area, moves the windows, sends the signals and then lets showIfDue() decide on
 * visibility. attach() runs first, since makeWindow() gives nothing without a scene window.
 */
#include "video/gst/videosurface.h"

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
    // Expose events also arrive when a window gets covered or hidden; only those that leave it
    // visible ask for a redraw.
    if (isExposed())
        emit exposed();
}

bool VideoSurfaceWindow::event(QEvent *event)
{
    if (event->type() == QEvent::PlatformSurface &&
        static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
        emit aboutToBeDestroyed();
    // The signal goes out before the base class handles the event, so a directly connected
    // receiver still finds the native window in place.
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
    // Set before attach(), which then sees no change of scene window and does not emit
    // sceneWindowChanged() from the constructor.
    m_sceneWindow = area->window();
    attach();
}

VideoSurface::~VideoSurface()
{
    for (const auto &c : std::as_const(m_sceneConnections))
        disconnect(c);
    // The windows are children of the scene window, not of this object, so they are deleted here;
    // a pointer is null if the scene window took its child down earlier.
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
        for (const QPointer<VideoSurfaceWindow> &window : std::as_const(m_windows))
            delete window.data();
        m_windows.clear();
        m_showing.clear();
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
    window->setGeometry(m_geometry.isEmpty() ? QRect(m_geometry.topLeft(), QSize(1, 1)) : m_geometry);
    // Creates the native window without showing it, so that a sink can be given its handle before
    // there is a picture.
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
    // Being in m_showing is only a wish: a window marked while the area is hidden or empty appears
    // at a later update().
    showIfDue(window);
}

void VideoSurface::dropWindow(VideoSurfaceWindow *window)
{
    // m_showing holds plain pointers, so the entry must go before the window is deleted.
    m_showing.removeAll(window);
    m_windows.removeAll(window);
    delete window;
}

void VideoSurface::showIfDue(VideoSurfaceWindow *window)
{
    const bool due = m_showing.contains(window) && m_area && m_area->isVisible() && !m_geometry.isEmpty();
    if (due && !window->isVisible()) {
        window->show();
        // Raised only on the change from hidden to shown, so the window shown last lies on top and
        // later updates leave the stacking alone.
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
    m_updatePending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before update() so that a change signalled while it runs schedules another look.
        // Changes of x, y, width and height in one go lead to a single update().
        m_updatePending = false;
        update();
    });
}

void VideoSurface::update()
{
    if (!m_area || !m_sceneWindow)
        return;
    const QRectF r = m_area->mapRectToScene(QRectF(0, 0, m_area->width(), m_area->height()));
    // The edges are rounded, not the size, and QRect counts its right and bottom pixels as inside,
    // hence the minus one. An area from x 10.4 to 110.6 becomes pixels 10 to 110, a width of 101.
    const QRect g(QPoint(qRound(r.left()), qRound(r.top())),
                  QPoint(qRound(r.right()) - 1, qRound(r.bottom()) - 1));
    bool changed = false;
    if (g != m_geometry) {
        m_geometry = g;
        for (const QPointer<VideoSurfaceWindow> &window : std::as_const(m_windows))
            if (window)
                window->setGeometry(g.isEmpty() ? QRect(g.topLeft(), QSize(1, 1)) : g);
        changed = true;
    }
    // The picture is scaled to the area's size in device pixels: it changes with the size and with
    // the screen's pixel ratio.
    const QSize pixels = (QSizeF(g.size()) * m_sceneWindow->devicePixelRatio()).toSize();
    // An area of 400 by 300 at a ratio of 1.5 gives 600 by 450. An empty size is not taken over:
    // the last one stays while the area has none.
    if (pixels != m_pixelSize && !pixels.isEmpty()) {
        m_pixelSize = pixels;
        emit pixelSizeChanged(pixels);
        changed = true;
    }
    if (changed)
        emit moved();
    for (const QPointer<VideoSurfaceWindow> &window : std::as_const(m_windows))
        if (window)
            showIfDue(window);
}
