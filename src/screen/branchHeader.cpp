/*
 * Fills the branch header from the shared model. rebuildPart() reads the loading state, branch
 * name and font size together and emits rebuilt() once they all agree; the window height comes in
 * separately through setWindowHeight().
 */
#include "screen/branchHeader.h"

#include "controller/controller.h"
#include "screen/tokenListPanel.h"
#include "shell/modelslot.h"

#include <QGuiApplication>

BranchHeaderModel::BranchHeaderModel(QObject *parent) : ModelSubscription(parent) {}

void BranchHeaderModel::setWindowHeight(double height)
{
    if (height == m_windowHeight)
        return;
    m_windowHeight = height;
    emit windowChanged();
    rebuildIfComplete();
}

void BranchHeaderModel::rebuildPart()
{
    const Controller *model = this->model();
    const bool hasRecord = model && !model->settingsList().empty();
    m_loading = !model || model->isLoading() || !hasRecord;

    m_branchName.clear();
    if (hasRecord) {
        const SettingsRecord &first = model->settingsList().front();
        // A record that is not an object yields end(), so it gets the default name just as a
        // missing or null "BranchName" does.
        auto found = first.is_object() ? first.find("BranchName") : first.end();
        m_branchName = (found == first.end() || found->is_null()) ? defaultBranchName() : displayText(*found);
    }

    const double fontSize = model ? model->fontSize() : 0.0;
    if (fontSize != m_fontSize) {
        m_fontSize = fontSize;
        m_nameFont = displayFont(QGuiApplication::font().family(), m_fontSize, QFont::Bold, 0.0);
    }

    emit rebuilt();
}
