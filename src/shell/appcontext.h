#pragma once

#include "shell/displayoptions.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "net/loadhealth.h"
#include "platform/clock.h"
#include "platform/displaysleep.h"
#include "shell/cyclestatus.h"
#include "shell/modelslot.h"
#include "shell/videostatus.h"

#include <QPointer>
class QueuedSpeechEngine;
class SpeechEngine;
namespace http {
class HttpClient;
}

// What main hands down to the root of the interface: the model slot, the options of the interface
// (each part's own, made from the configuration at wiring time: DisplayOptions), the maker
// of the screen's speech engine, the wall clock, the health of the loads (which the status line
// shows), whether the display is asleep (outside its opening hours), the HTTP client of the posts,
// and what the announcement cycle and the video panel report of themselves. The status endpoint
// reads all of these. Made in main (or by a test), never looked up globally.
class AppContext : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application context is made by main")
    Q_PROPERTY(ModelSlot *slot READ slot CONSTANT)
    Q_PROPERTY(DisplaySleep *sleep READ sleep CONSTANT)
public:
    using SpeechEngineMaker = std::function<std::unique_ptr<SpeechEngine>()>;
    using Milliseconds = std::chrono::milliseconds;

    // The parts that main (or the standard wiring) makes once and the context hands down. One left
    // out is made by the context itself: the system clock, a health nobody reports to, a display that
    // never sleeps, reports nobody reads; the HTTP client stays none.
    struct Services
    {
        Clock *clock = nullptr;
        LoadHealth *health = nullptr;
        DisplaySleep *sleep = nullptr;
        // The HTTP client of the posts, for the video cache too; left out, the cache makes one.
        http::HttpClient *http = nullptr;
        CycleStatus *cycle = nullptr;
        VideoStatus *video = nullptr;
    };

    AppContext(ModelSlot *slot, DisplayOptions options, SpeechEngineMaker makeSpeechEngine,
               QObject *parent = nullptr);
    AppContext(ModelSlot *slot, DisplayOptions options, SpeechEngineMaker makeSpeechEngine, Services services,
               QObject *parent = nullptr);
    ~AppContext() override;

    ModelSlot *slot() const { return m_slot; }
    // What the parts of the interface read of the configuration, each its own.
    const DisplayOptions &options() const { return m_options; }
    // A new speech engine, with the limits of the configuration and the announcement period in
    // force (the screen's: announcementPeriod(), else AnnouncementCycle::kPeriod).
    std::unique_ptr<SpeechEngine> makeSpeechEngine(std::chrono::microseconds announcementPeriod) const;
    // The engine made last (the screen's), while it lives and when it is one of the display's own
    // engines; null otherwise.
    QueuedSpeechEngine *speechEngine() const;

    Clock *clock() const { return m_services.clock; }
    LoadHealth *health() const { return m_services.health; }
    // Whether the display is asleep now, with asleepChanged when that changes.
    DisplaySleep *sleep() const { return m_services.sleep; }
    // The one HTTP client of the display (the posts, the video cache); null when none was handed down.
    http::HttpClient *http() const { return m_services.http; }
    // What the announcement cycle and the video panel report of themselves.
    CycleStatus *cycleStatus() const { return m_services.cycle; }
    VideoStatus *videoStatus() const { return m_services.video; }

    // The announcement timer's period a test has set; none: the cycle's own (AnnouncementCycle::kPeriod).
    std::optional<std::chrono::microseconds> announcementPeriod() const { return m_announcementPeriod; }
    void setAnnouncementPeriod(std::chrono::microseconds period) { m_announcementPeriod = period; }
    std::chrono::milliseconds refreshDelay() const { return m_refreshDelay; }
    void setRefreshDelay(std::chrono::milliseconds delay) { m_refreshDelay = delay; }

private:
    ModelSlot *m_slot;
    DisplayOptions m_options;
    SpeechEngineMaker m_makeSpeechEngine;
    Services m_services;
    mutable QPointer<QObject> m_speechEngine; // a QueuedSpeechEngine
    std::optional<std::chrono::microseconds> m_announcementPeriod;
    std::chrono::milliseconds m_refreshDelay{1000};
};
