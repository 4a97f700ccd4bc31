#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <vector>

class Controller;

// What the status report says of the model as it stands.
struct ModelFacts
{
    bool loading = false;
    bool listLoaded = false;
    qint64 queueItems = 0;
    qint64 announcementEntries = 0;
};

// Holds the one shared Controller above the root of the interface. The slot starts empty and
// fills at the first lookup of either form; from then on every lookup yields the same instance
// until the slot is taken down.
class ModelSlot : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The model slot is made by the shell")
public:
    using CreateRoutine = std::function<Controller *()>;
    using ReleaseRoutine = std::function<void(Controller *)>;
    // Given the new model, adds one listener that marks the subscribed parts for rebuilding and
    // returns the routine that removes that listener again.
    using SubscriptionHook = std::function<std::function<void()>(Controller *, ModelSlot *)>;

    ModelSlot(CreateRoutine create, ReleaseRoutine release, SubscriptionHook hook, QObject *parent = nullptr);
    // Takes the slot down: removes its listener, then releases the model if one was ever created.
    ~ModelSlot() override;

    // The standard routines: the hook connects changed() to markSubscribersForRebuild(); the release
    // drops the model's listeners and deletes it.
    static SubscriptionHook standardHook();
    static ReleaseRoutine standardRelease();

    // Read form: the shared model, created first if the slot is empty; the caller is not subscribed.
    Q_INVOKABLE Controller *read();
    // Subscribe form: the same model; part's rebuild routine runs after every notification, on the
    // next turn of the event loop (several notifications in one step of work give one rebuild).
    Controller *subscribe(QObject *part, std::function<void()> rebuild);
    void unsubscribe(QObject *part);

    bool hasModel() const { return m_model != nullptr; }
    Controller *modelIfCreated() const { return m_model; }
    // The model's facts, read without creating it; none while the slot is empty.
    std::optional<ModelFacts> modelFacts() const;

    // Called by the listener that the subscription hook adds.
    void markSubscribersForRebuild();

signals:
    void modelCreated(Controller *model);

private:
    void rebuildSubscribers();

    CreateRoutine m_create;
    ReleaseRoutine m_release;
    SubscriptionHook m_hook;
    Controller *m_model = nullptr;
    std::function<void()> m_removeListener;
    struct Subscriber
    {
        QPointer<QObject> part;
        std::function<void()> rebuild;
    };
    std::vector<Subscriber> m_subscribers;
    bool m_rebuildPending = false;
};
