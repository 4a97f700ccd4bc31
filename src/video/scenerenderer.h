#pragma once

#include <QString>
#include <functional>

// How the Qt Quick scene is drawn.
enum class SceneRendererKind {
    Default,  // the platform's accelerated graphics API (OpenGL on Linux)
    OpenGL,   // OpenGL, asked for by name
    Software, // Qt Quick's software adaptation: paints only what changed, loads no GL driver
};

struct SceneRendererChoice
{
    SceneRendererKind kind = SceneRendererKind::Default;
    QString reason;
};

// The configured sceneRenderer ("auto", "gl", "software") resolved. videoInScene: the video is
// drawn by a VideoOutput of the scene, which the software adaptation does not draw, so the scene then
// needs GL. With the video in a window of its own, "auto" takes the software adaptation where the
// only OpenGL is a software one (onlySoftwareGl is asked only then), else the default.
SceneRendererChoice chooseSceneRenderer(const QString &configured, bool videoInScene,
                                        const std::function<bool()> &onlySoftwareGl);

// True when the OpenGL this process would get is a software rasterizer (Mesa llvmpipe, softpipe,
// swrast) or there is none. Cheap where the machine has no GPU device node; else one offscreen
// context is made and its renderer string read.
bool onlySoftwareOpenGl();

// Sets the scene graph's graphics API for every window made from now on (before the QML loads) and
// writes one diagnostic-log entry naming it.
void applySceneRenderer(const SceneRendererChoice &choice);

QString sceneRendererName(SceneRendererKind kind);
