#include "screen/hospitalDisplay.h"

#include "controller/controller.h"
#include "platform/fixedratetimer.h"
#include "platform/speech/speechengine.h"
#include "platform/taskstarter.h"
#include "shell/appcontext.h"
#include "shell/modelslot.h"

#include <QQuickWindow>
#include <QUuid>
#include <qcorotimer.h>

HospitalScreenState::HospitalScreenState(QQuickItem *parent)
    : QQuickItem(parent), m_tokenListKey(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

HospitalScreenState::~HospitalScreenState() = default;

void HospitalScreenState::setApp(AppContext *app)
{
    if (m_app == app)
        return;
    m_app = app;
    if (m_app && !m_tts)
        m_tts = m_app->makeSpeechEngine();
    emit appChanged();
    if (window())
        firstShow();
}

void HospitalScreenState::setRowHeight(double rowHeight)
{
    if (rowHeight == m_rowHeight)
        return;
    m_rowHeight = rowHeight;
    emit rowHeightChanged();
}

Controller *HospitalScreenState::model() const
{
    return m_app ? m_app->slot()->read() : nullptr;
}

void HospitalScreenState::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange && value.window && m_app)
        firstShow();
}

void HospitalScreenState::firstShow()
{
    if (m_shown)
        return;
    m_shown = true;
    emit shown();
}

void HospitalScreenState::getQueueList() {}

void HospitalScreenState::tick() {}

QCoro::Task<> HospitalScreenState::_speak(QString, QString, qint64, QString) { co_return; }

void HospitalScreenState::onRefreshTapped() { startTask(_onRefresh()); }

QCoro::Task<> HospitalScreenState::_onRefresh()
{
    QPointer<HospitalScreenState> self(this);
    const auto delay = m_app ? m_app->refreshDelay() : std::chrono::milliseconds(1000);
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(delay);
    co_await timer;
    if (!self)
        co_return;
    Controller *controller = self->model();
    if (!controller)
        co_return;
    startTask(controller->getSettings());
    startTask(controller->getQueueList(0));
}
