#include "screen/branchHeader.h"

#include "controller/controller.h"
#include "screen/tokenListPanel.h"
#include "shell/modelslot.h"

#include <QGuiApplication>

BranchHeaderModel::BranchHeaderModel(QObject *parent) : QObject(parent) {}

BranchHeaderModel::~BranchHeaderModel()
{
    if (m_slot)
        m_slot->unsubscribe(this);
}

void BranchHeaderModel::setSlot(ModelSlot *slot)
{
    if (slot == m_slot)
        return;
    if (m_slot)
        m_slot->unsubscribe(this);
    m_slot = slot;
    m_model = nullptr;
    emit slotChanged();
    if (m_complete)
        subscribe();
}

void BranchHeaderModel::setWindowHeight(double height)
{
    if (height == m_windowHeight)
        return;
    m_windowHeight = height;
    emit windowChanged();
    if (m_complete)
        rebuild();
}

void BranchHeaderModel::componentComplete()
{
    m_complete = true;
    subscribe();
}

void BranchHeaderModel::subscribe()
{
    if (m_slot)
        m_model = m_slot->subscribe(this, [this] { rebuild(); });
    rebuild();
}

void BranchHeaderModel::rebuild()
{
    const Controller *model = m_model.data();
    const bool hasRecord = model && !model->settingsList().empty();
    m_loading = !model || model->isLoading() || !hasRecord;

    m_branchName.clear();
    if (hasRecord) {
        const SettingsRecord &first = model->settingsList().front();
        auto found = first.is_object() ? first.find("BranchName") : first.end();
        m_branchName = (found == first.end() || found->is_null()) ? defaultBranchName() : displayText(*found);
    }

    const double fontSize = model ? model->fontSize() : 0.0;
    if (fontSize != m_fontSize) {
        m_fontSize = fontSize;
        m_nameFont = displayFont(QGuiApplication::font().family(), m_fontSize, QFont::Bold, 0.0);
    }

    ++m_revision;
    emit rebuilt();
}
