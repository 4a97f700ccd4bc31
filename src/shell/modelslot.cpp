/*
 * Creates the shared Controller at the first lookup and turns its change notifications into
 * rebuilds of the subscribed parts. read() fills the slot and installs the listener through the
 * hook; with the standard hook, changed() then reaches markSubscribersForRebuild(), which queues
 * one rebuildSubscribers() for the next turn of the event loop.
 */
#include "shell/modelslot.h"

#include "controller/controller.h"

#include <QTimer>
#include <algorithm>

ModelSlot::ModelSlot(CreateRoutine create, ReleaseRoutine release, SubscriptionHook hook, QObject *parent)
    : QObject(parent), m_create(std::move(create)), m_release(std::move(release)), m_hook(std::move(hook))
{
}

ModelSlot::~ModelSlot()
{
    // The listener goes first, so that a notification set off by the release cannot reach a slot
    // that is being destroyed.
    if (m_removeListener)
        m_removeListener();
    if (m_model && m_release)
        m_release(m_model);
    m_model = nullptr;
}

ModelSlot::SubscriptionHook ModelSlot::standardHook()
{
    return [](Controller *model, ModelSlot *slot) -> std::function<void()> {
        QMetaObject::Connection connection =
            QObject::connect(model, &Controller::changed, slot, &ModelSlot::markSubscribersForRebuild);
        return [connection] { QObject::disconnect(connection); };
    };
}

ModelSlot::ReleaseRoutine ModelSlot::standardRelease()
{
    return [](Controller *model) {
        model->disconnect();
        delete model;
    };
}

Controller *ModelSlot::read()
{
    if (!m_model) {
        // m_model is set before the hook and the signal run, so a read() made from either finds it
        // and creates no second model.
        m_model = m_create();
        if (m_hook)
            m_removeListener = m_hook(m_model, this);
        emit modelCreated(m_model);
    }
    return m_model;
}

Controller *ModelSlot::subscribe(QObject *part, std::function<void()> rebuild)
{
    Controller *model = read();
    auto known = std::find_if(m_subscribers.begin(), m_subscribers.end(),
                              [part](const Subscriber &s) { return s.part == part; });
    // A part that subscribes again has its routine replaced, so it is rebuilt once per round, not
    // twice.
    if (known != m_subscribers.end())
        known->rebuild = std::move(rebuild);
    else
        m_subscribers.push_back({part, std::move(rebuild)});
    return model;
}

void ModelSlot::unsubscribe(QObject *part)
{
    std::erase_if(m_subscribers, [part](const Subscriber &s) { return s.part == part; });
}

void ModelSlot::markSubscribersForRebuild()
{
    if (m_rebuildPending)
        return;
    m_rebuildPending = true;
    QTimer::singleShot(0, this, &ModelSlot::rebuildSubscribers);
}

void ModelSlot::rebuildSubscribers()
{
    // Cleared before the routines run: a change made by a rebuild then queues another round
    // instead of being lost.
    m_rebuildPending = false;
    std::erase_if(m_subscribers, [](const Subscriber &s) { return s.part.isNull(); });
    const auto subscribers = m_subscribers; // a rebuild may subscribe or unsubscribe
    // The part is tested again because an earlier rebuild in this loop may have deleted it. A part
    // unsubscribed during the loop still gets this call, since the copy holds it.
    for (const Subscriber &s : subscribers)
        if (s.part && s.rebuild)
            s.rebuild();
}

std::optional<ModelFacts> ModelSlot::modelFacts() const
{
    if (!m_model)
        return std::nullopt;
    ModelFacts facts;
    facts.loading = m_model->isLoading();
    facts.listLoaded = m_model->isListLoaded();
    facts.queueItems = qint64(m_model->queueList().size());
    facts.announcementEntries = qint64(m_model->announcementList().size());
    return facts;
}
