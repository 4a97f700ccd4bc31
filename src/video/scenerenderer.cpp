/*
 * Settles how the Qt Quick scene is drawn, in two steps: a choice is made from the configuration
 * and, where needed, a probe of the machine's OpenGL, then applied to QQuickWindow and logged. The
 * choice carries its reason along, so the log can tell why a setting was overridden. The probe is
 * handed in as a callback, so choosing creates no graphics objects of its own.
 */
#include "video/scenerenderer.h"

#include "platform/diaglog.h"

#include <QDir>
#include <QFileInfo>
#include <QOffscreenSurface>
#include <QtGui/qtguiglobal.h>
#if QT_CONFIG(opengl)
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#endif
#include <QQuickWindow>
#include <QSGRendererInterface>

// Any string other than "software" or "gl", an empty one included, is handled as "auto".
SceneRendererChoice chooseSceneRenderer(const QString &configured, bool videoInScene,
                                        const std::function<bool()> &onlySoftwareGl)
{
    if (videoInScene) {
        if (configured == QLatin1String("software"))
            return {SceneRendererKind::OpenGL,
                    QStringLiteral("the software renderer draws no video in the scene; OpenGL instead")};
        if (configured == QLatin1String("gl"))
            return {SceneRendererKind::OpenGL, QStringLiteral("configured")};
        return {SceneRendererKind::Default, QStringLiteral("the video is drawn in the scene")};
    }
    if (configured == QLatin1String("software"))
        return {SceneRendererKind::Software, QStringLiteral("configured")};
    if (configured == QLatin1String("gl"))
        return {SceneRendererKind::OpenGL, QStringLiteral("configured")};
    // An empty callback is tested first, since calling an empty std::function throws; without one
    // the default is taken.
    if (onlySoftwareGl && onlySoftwareGl())
        return {SceneRendererKind::Software, QStringLiteral("the only OpenGL here is a software one")};
    return {SceneRendererKind::Default, QStringLiteral("hardware graphics")};
}

bool onlySoftwareOpenGl()
{
#if defined(Q_OS_LINUX)
    // Without a GPU device node Mesa can only rasterize in software; no driver needs loading to know.
    const bool dri = !QDir(QStringLiteral("/dev/dri"))
                          .entryList({QStringLiteral("renderD*"), QStringLiteral("card*")}, QDir::System)
                          .isEmpty();
    const bool nvidia = QFileInfo::exists(QStringLiteral("/dev/nvidiactl"));
    // Either node only leads on to the context test: with a card0 but a Mesa fallback, the
    // renderer string still decides.
    if (!dri && !nvidia)
        return true;
#endif
#if QT_CONFIG(opengl)
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!context.create() || !context.makeCurrent(&surface))
        return true;
    const auto *text = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    // A null string becomes an empty one, which matches no name below and so counts as hardware.
    // The bytes are copied before the context is released.
    const QByteArray renderer = QByteArray(text ? text : "").toLower();
    context.doneCurrent();
    return renderer.contains("llvmpipe") || renderer.contains("softpipe") || renderer.contains("swrast") ||
           renderer.contains("software rasterizer");
#else
    return true; // no OpenGL in this build of Qt
#endif
}

void applySceneRenderer(const SceneRendererChoice &choice)
{
    switch (choice.kind) {
    case SceneRendererKind::Software:
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        break;
    case SceneRendererKind::OpenGL:
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
        break;
    // Nothing is set, so Qt's own selection stands.
    case SceneRendererKind::Default:
        break;
    }
    qCInfo(lcVideo).noquote() << "scene renderer:" << sceneRendererName(choice.kind)
                              << "(" + choice.reason + ")";
}

QString sceneRendererName(SceneRendererKind kind)
{
    switch (kind) {
    case SceneRendererKind::Software:
        return QStringLiteral("software");
    case SceneRendererKind::OpenGL:
        return QStringLiteral("gl");
    case SceneRendererKind::Default:
        break;
    }
#if defined(Q_OS_LINUX)
    // Default and OpenGL share this name on Linux; in the log only the reason tells them apart.
    return QStringLiteral("gl");
#else
    return QStringLiteral("default");
#endif
}
