#pragma once

#include "shell/modelslot.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

class Controller;

// The subscribe form of the model lookup for a part of the interface. Once the part is complete it
// subscribes to the slot and is made anew (rebuildPart) right away and after every coalesced
// notification of the model; revision counts those rebuilds. The panels' view models derive from it.
class ModelSubscription : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(ModelSlot *slot READ slot WRITE setSlot NOTIFY slotChanged)
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
public:
    explicit ModelSubscription(QObject *parent = nullptr);
    ~ModelSubscription() override;

    ModelSlot *slot() const { return m_slot; }
    void setSlot(ModelSlot *slot);
    int revision() const { return m_revision; }
    Controller *model() const;
    bool isComplete() const { return m_complete; }

    void classBegin() override {}
    void componentComplete() override;

    // Makes the part anew from the model (no model yet: from the initial state).
    void rebuild();

signals:
    void slotChanged();
    void revisionChanged();

protected:
    // What a rebuild does for the part itself; the base only counts.
    virtual void rebuildPart() {}
    // For setters of the part's own inputs (window measures and the like): rebuild once complete.
    void rebuildIfComplete()
    {
        if (m_complete)
            rebuild();
    }

private:
    void subscribe();

    ModelSlot *m_slot = nullptr;
    QPointer<Controller> m_model;
    int m_revision = 0;
    bool m_complete = false;
};
