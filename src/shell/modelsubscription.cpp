/*
 * Ties one part to a model slot and turns model changes into rebuildPart calls, each followed by a
 * raised revision. Subscribing waits until the component is complete.
 */
#include "shell/modelsubscription.h"

#include "controller/controller.h"

ModelSubscription::ModelSubscription(QObject *parent) : QObject(parent) {}

ModelSubscription::~ModelSubscription()
{
    if (m_slot)
        m_slot->unsubscribe(this);
}

Controller *ModelSubscription::model() const
{
    return m_model.data();
}

void ModelSubscription::setSlot(ModelSlot *slot)
{
    if (slot == m_slot)
        return;
    if (m_slot)
        m_slot->unsubscribe(this);
    m_slot = slot;
    // The old slot's model is dropped before slotChanged, so handlers do not see it.
    m_model = nullptr;
    emit slotChanged();
    if (m_complete)
        subscribe();
}

void ModelSubscription::componentComplete()
{
    m_complete = true;
    subscribe();
}

void ModelSubscription::subscribe()
{
    if (m_slot)
        m_model = m_slot->subscribe(this, [this] { rebuild(); });
    // Runs without a slot too.
    rebuild();
}

void ModelSubscription::rebuild()
{
    rebuildPart();
    ++m_revision;
    emit revisionChanged();
}
