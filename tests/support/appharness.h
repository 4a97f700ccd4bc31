#pragma once

#include "controller/controller.h"
#include "controller/httpclient.h"
#include "shell/appcontext.h"
#include "shell/modelslot.h"
#include "support/httpserver.h"
#include "support/testutil.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <functional>
#include <memory>

class HospitalScreenState;

// The whole interface as main builds it (model slot, context, MyApp root in a real engine), pointed
// at a test server, with the speech engine chosen by the test.
class AppHarness
{
public:
    explicit AppHarness(const QString &baseUrl, AppContext::SpeechEngineMaker makeEngine = {},
                        std::chrono::microseconds announcementPeriod = std::chrono::seconds(7));
    ~AppHarness();

    // Loads MyApp and waits until its window is exposed. Returns false when the root failed to load.
    bool load(int width = 1280, int height = 720);

    QQuickWindow *window() const;
    // The first object below the root with this objectName (QQuickItem children included).
    QQuickItem *item(const QString &objectName) const;
    HospitalScreenState *screenState() const;
    Controller *modelIfCreated() const { return slot->modelIfCreated(); }

    http::HttpClient http;
    std::shared_ptr<RecordingPreferenceStore> preferences = std::make_shared<RecordingPreferenceStore>();
    DisplayConfig config;
    std::unique_ptr<ModelSlot> slot;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<QQmlApplicationEngine> engine;
};

// Every QQuickItem below root (visual children, ListView delegates included), depth first.
QList<QQuickItem *> allItems(QQuickItem *root);
