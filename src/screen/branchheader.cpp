/*
 * Turns the shared model into the values the header binds to. A new window height emits
 * windowChanged() for the heights derived from it before a rebuild is asked for; rebuildPart()
 * takes the rest from the model.
 */
#include "screen/branchheader.h"

#include "controller/controller.h"
#include "controller/jsonreader.h"
#include "controller/jsontext.h"
#include "screen/tokenlistpanel.h"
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
        // A missing key reads as null, so both cases take the default name.
        const nlohmann::ordered_json &name = jsonreader::value(first, "BranchName");
        m_branchName = name.is_null() ? defaultBranchName() : jsontext::textForm(name);
    }

    const double fontSize = model ? model->fontSize() : 0.0;
    // m_fontSize starts at -1, so the first rebuild makes the font even at size 0.
    if (fontSize != m_fontSize) {
        m_fontSize = fontSize;
        m_nameFont = displayFont(QGuiApplication::font().family(), m_fontSize, QFont::Bold, 0.0);
    }

    emit rebuilt();
}
