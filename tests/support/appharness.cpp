/*
 * Builds the application wiring with a recording preference store, loads the interface into a real
 * QML engine and finds items in the resulting tree. Constructing the harness shows nothing: load()
 * creates the engine, and until it has, the lookups return null. item() and screenState() each
 * walk the tree afresh from the window's content item, so they also see delegates created since
 * the last call.
 */
#include "support/appharness.h"

#include "screen/hospitalDisplay.h"
#include "shell/myapp.h"

#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// A statically linked QML plugin takes part only if something refers to it; this macro makes that
// reference.
Q_IMPORT_QML_PLUGIN(QueueDisplayPlugin)

AppHarness::AppHarness(const QString &baseUrl, AppContext::SpeechEngineMaker makeEngine,
                       std::chrono::microseconds announcementPeriod)
    : AppHarness(testConfig(baseUrl), std::move(makeEngine), announcementPeriod)
{
}

AppHarness::AppHarness(DisplayConfig config, AppContext::SpeechEngineMaker makeEngine,
                       std::chrono::microseconds announcementPeriod, Clock *clock)
    : AppWiring(std::move(config), std::make_shared<RecordingPreferenceStore>(), std::move(makeEngine), clock)
{
    context->setAnnouncementPeriod(announcementPeriod);
}

// The interface goes before the wiring below it.
AppHarness::~AppHarness()
{
    engine.reset();
}

bool AppHarness::load(int width, int height)
{
    // Loading again replaces the engine, and the earlier root objects go with it.
    engine = std::make_unique<QQmlApplicationEngine>();
    MyApp::load(*engine, context.get());
    if (engine->rootObjects().isEmpty())
        return false;
    QQuickWindow *w = window();
    // A root that loaded but is not a QQuickWindow also counts as a failure.
    if (!w)
        return false;
    w->resize(width, height);
    w->show();
    return QTest::qWaitForWindowExposed(w);
}

QQuickWindow *AppHarness::window() const
{
    if (!engine || engine->rootObjects().isEmpty())
        return nullptr;
    return qobject_cast<QQuickWindow *>(engine->rootObjects().first());
}

QList<QQuickItem *> allItems(QQuickItem *root)
{
    QList<QQuickItem *> result;
    if (!root)
        return result;
    QList<QQuickItem *> stack{root};
    while (!stack.isEmpty()) {
        QQuickItem *item = stack.takeLast();
        result << item;
        const auto children = item->childItems();
        // Pushed in reverse because takeLast() pops from the end: a root with children A and B
        // gives root, A, everything below A, then B.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack << *it;
    }
    return result;
}

QQuickItem *AppHarness::item(const QString &objectName) const
{
    QQuickWindow *w = window();
    if (!w)
        return nullptr;
    for (QQuickItem *i : allItems(w->contentItem()))
        if (i->objectName() == objectName)
            return i;
    return nullptr;
}

HospitalScreenState *AppHarness::screenState() const
{
    QQuickWindow *w = window();
    if (!w)
        return nullptr;
    for (QQuickItem *i : allItems(w->contentItem()))
        if (auto *state = qobject_cast<HospitalScreenState *>(i))
            return state;
    return nullptr;
}
