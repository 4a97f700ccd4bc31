#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

class Controller;
#include "shell/modelslot.h"

// The subscribe form of the model lookup for a part of the interface: once complete it subscribes
// to the slot, and revision goes up by one at every rebuild that the model's notifications cause.
class ModelSubscription : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(ModelSlot *slot READ slot WRITE setSlot NOTIFY slotChanged)
    Q_PROPERTY(int revision READ revision NOTIFY rebuilt)
public:
    explicit ModelSubscription(QObject *parent = nullptr);
    ~ModelSubscription() override;

    ModelSlot *slot() const { return m_slot; }
    void setSlot(ModelSlot *slot);
    int revision() const { return m_revision; }
    Controller *model() const { return m_model; }

    void classBegin() override {}
    void componentComplete() override;

signals:
    void slotChanged();
    void rebuilt();

private:
    void subscribe();

    ModelSlot *m_slot = nullptr;
    Controller *m_model = nullptr;
    int m_revision = 0;
    bool m_complete = false;
};
