#pragma once

#include "video/advertplayer.h"
#include "video/scene/sceneadvertplayer.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

// The advertisement's types that the QML views name. They live in the video library, which knows
// nothing of QML; the panel's module registers them under their own names.
struct AdvertPlayerForeign
{
    Q_GADGET
    QML_FOREIGN(AdvertPlayer)
    QML_NAMED_ELEMENT(AdvertPlayer)
    QML_UNCREATABLE("made by the advertisement panel")
};

struct SceneAdvertPlayerForeign
{
    Q_GADGET
    QML_FOREIGN(SceneAdvertPlayer)
    QML_NAMED_ELEMENT(SceneAdvertPlayer)
    QML_UNCREATABLE("made by the advertisement panel")
};
