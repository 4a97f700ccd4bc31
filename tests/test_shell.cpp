// The model slot of the shell: lazy creation, one instance, subscription and take-down; and the
// standard wiring of slot and context that main and the fixtures make.
#include "platform/speech/speechengine.h"
#include "screen/announcementcycle.h"
#include "shell/appwiring.h"
#include "shell/modelslot.h"
#include "support/testutil.h"

#include <QSignalSpy>
#include <QTest>

namespace {
struct Counters
{
    int created = 0;
    int released = 0;
    int hooked = 0;
    int unhooked = 0;
};

std::unique_ptr<ModelSlot> makeSlot(Counters &c, http::HttpClient &http)
{
    auto prefs = std::make_shared<RecordingPreferenceStore>();
    return std::make_unique<ModelSlot>(
        [&c, &http, prefs] {
            ++c.created;
            return new Controller(ServerLink{DisplayConfig{}, &http, prefs});
        },
        [&c](Controller *model) {
            ++c.released;
            ModelSlot::standardRelease()(model);
        },
        [&c](Controller *model, ModelSlot *slot) {
            ++c.hooked;
            auto remove = ModelSlot::standardHook()(model, slot);
            return [&c, remove] {
                ++c.unhooked;
                remove();
            };
        });
}
} // namespace

class TestShell : public QObject
{
    Q_OBJECT
private slots:
    void noModelBeforeTheFirstLookup()
    {
        http::HttpClient http;
        Counters c;
        auto slot = makeSlot(c, http);
        QVERIFY(!slot->hasModel());
        QCOMPARE(c.created, 0);
        QCOMPARE(c.hooked, 0);
    }

    void bothLookupFormsYieldTheSameModel()
    {
        http::HttpClient http;
        Counters c;
        auto slot = makeSlot(c, http);
        QObject part;
        Controller *viaSubscribe = slot->subscribe(&part, [] {});
        Controller *viaRead = slot->read();
        QCOMPARE(viaRead, viaSubscribe);
        QCOMPARE(slot->read(), viaRead);
        QCOMPARE(c.created, 1);
        QCOMPARE(c.hooked, 1); // the hook ran right after the creation
    }

    void subscriberIsRebuiltOnceOnTheNextTurnReaderNever()
    {
        http::HttpClient http;
        Counters c;
        auto slot = makeSlot(c, http);
        QObject subscriber;
        int rebuilds = 0;
        Controller *model = slot->subscribe(&subscriber, [&rebuilds] { ++rebuilds; });
        Controller *reader = slot->read(); // a reader registers nothing
        QCOMPARE(reader, model);

        model->notify();
        model->notify();
        model->notify();
        QCOMPARE(rebuilds, 0); // not synchronously: on the next turn of the event loop
        QTRY_COMPARE(rebuilds, 1);
        QTest::qWait(20);
        QCOMPARE(rebuilds, 1); // three notifications in one step of work give one rebuild

        model->notify();
        QTRY_COMPARE(rebuilds, 2);
    }

    void aDestroyedSubscriberIsForgotten()
    {
        http::HttpClient http;
        Counters c;
        auto slot = makeSlot(c, http);
        int rebuilds = 0;
        auto part = std::make_unique<QObject>();
        Controller *model = slot->subscribe(part.get(), [&rebuilds] { ++rebuilds; });
        part.reset();
        model->notify();
        QTest::qWait(20);
        QCOMPARE(rebuilds, 0);
    }

    void takeDownRemovesTheListenerThenReleases()
    {
        http::HttpClient http;
        Counters c;
        auto slot = makeSlot(c, http);
        slot->read();
        QCOMPARE(c.unhooked, 0);
        slot.reset();
        QCOMPARE(c.unhooked, 1);
        QCOMPARE(c.released, 1);
    }

    void takeDownBeforeAnyLookupCreatesAndReleasesNothing()
    {
        http::HttpClient http;
        Counters c;
        makeSlot(c, http).reset();
        QCOMPARE(c.created, 0);
        QCOMPARE(c.released, 0);
        QCOMPARE(c.unhooked, 0);
    }

    // The standard wiring: the model is made at the first lookup, from the configuration as it
    // stands then, with the wiring's HTTP client and preference store; the slot's standard hook
    // subscribes it; the context hands down the slot, the configuration and the speech engine
    // maker; taking the wiring down releases the model.
    void standardWiringMakesTheModelAtTheFirstLookup()
    {
        DisplayConfig config;
        config.serverBaseUrl = QStringLiteral("http://127.0.0.1:1");
        auto preferences = std::make_shared<RecordingPreferenceStore>();
        int enginesMade = 0;
        auto wiring = std::make_unique<AppWiring>(config, preferences, [&enginesMade] {
            ++enginesMade;
            return std::unique_ptr<SpeechEngine>();
        });
        QVERIFY(!wiring->slot->hasModel());
        QCOMPARE(wiring->context->slot(), wiring->slot.get());
        QCOMPARE(wiring->context->options().status.server, config.serverBaseUrl);
        QCOMPARE(wiring->context->options().video.serverBaseUrl, config.serverBaseUrl);
        QCOMPARE(enginesMade, 0);
        wiring->context->makeSpeechEngine(AnnouncementCycle::kPeriod);
        QCOMPARE(enginesMade, 1);

        wiring->config.serverBaseUrl = QStringLiteral("http://127.0.0.1:2"); // before the first lookup
        QPointer<Controller> model = wiring->slot->read();
        QVERIFY(model);
        QCOMPARE(model->link().options.serverBaseUrl, QStringLiteral("http://127.0.0.1:2"));
        QCOMPARE(model->link().http, &wiring->http);
        QCOMPARE(model->link().preferences, std::shared_ptr<PreferenceStore>(preferences));

        QObject subscriber;
        int rebuilds = 0;
        QCOMPARE(wiring->slot->subscribe(&subscriber, [&rebuilds] { ++rebuilds; }), model.data());
        model->notify();
        QTRY_COMPARE(rebuilds, 1);

        wiring.reset();
        QVERIFY(!model);
    }
};

QTEST_GUILESS_MAIN(TestShell)
#include "test_shell.moc"
