#pragma once

#include "controller/controller.h"
#include "screen/announcementcycle.h"
#include "shell/appwiring.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <functional>
#include <memory>

class HospitalScreenState;

// The whole interface as main builds it (the standard wiring of model slot and context, the MyApp
// root in a real engine), pointed at a test server, with the speech engine chosen by the test.
class AppHarness : public AppWiring
{
public:
    explicit AppHarness(const QString &baseUrl, AppContext::SpeechEngineMaker makeEngine = {},
                        std::chrono::microseconds announcementPeriod = AnnouncementCycle::kPeriod);
    // With every setting of config (its server, video output, timeouts), and the wall clock of the
    // test (not owned) where it sets the time.
    explicit AppHarness(DisplayConfig config, AppContext::SpeechEngineMaker makeEngine = {},
                        std::chrono::microseconds announcementPeriod = AnnouncementCycle::kPeriod,
                        Clock *clock = nullptr);
    ~AppHarness();

    // Loads MyApp and waits until its window is exposed. Returns false when the root failed to load.
    bool load(int width = 1280, int height = 720);

    QQuickWindow *window() const;
    // The first object below the root with this objectName (QQuickItem children included).
    QQuickItem *item(const QString &objectName) const;
    HospitalScreenState *screenState() const;
    Controller *modelIfCreated() const { return slot->modelIfCreated(); }

    std::unique_ptr<QQmlApplicationEngine> engine;
};

// Every QQuickItem below root (visual children, ListView delegates included), depth first.
QList<QQuickItem *> allItems(QQuickItem *root);
