#include "screen/hospitalDisplay.h"

#include "controller/controller.h"
#include "platform/fixedratetimer.h"
#include "platform/speech/speechengine.h"
#include "platform/taskstarter.h"
#include "screen/ownerguard.h"
#include "screen/speechsequence.h"
#include "shell/appcontext.h"
#include "shell/modelslot.h"

#include <QQuickWindow>
#include <QUuid>
#include <qcorotimer.h>

namespace {
// The period of the announcement timer: the context's when it sets one, else the cycle's own.
std::chrono::microseconds announcementPeriodOf(const AppContext *app)
{
    return app ? app->announcementPeriod().value_or(AnnouncementCycle::kPeriod) : AnnouncementCycle::kPeriod;
}
} // namespace

HospitalScreenState::HospitalScreenState(QQuickItem *parent)
    : QQuickItem(parent), m_tokenListKey(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      m_cycle([this] { return model(); },
              [this](QString text, QString kind, qint64 index, QString languageFlag) {
                  return _speak(std::move(text), std::move(kind), index, std::move(languageFlag));
              }),
      m_speech(std::make_unique<SpeechSequence>([this] { return model(); }))
{
    m_cycle.setAsleep([this] { return asleep(); });
    m_cycle.setListAge([this] { return queueListAge(); });
}

HospitalScreenState::~HospitalScreenState() = default;

void HospitalScreenState::setApp(AppContext *app)
{
    if (m_app == app)
        return;
    m_app = app;
    if (m_app)
        setOptions(m_app->options().announcements);
    if (m_app && !m_speech->engine())
        m_speech->setEngine(m_app->makeSpeechEngine(announcementPeriodOf(m_app)));
    emit appChanged();
    if (window())
        firstShow();
}

SpeechEngine *HospitalScreenState::tts() const
{
    return m_speech->engine();
}

double HospitalScreenState::speechVolume() const
{
    return m_speech->volume();
}

double HospitalScreenState::speechPitch() const
{
    return m_speech->pitch();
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
    // The welcome; its reading of the speech rate is the first lookup, which creates the model.
    startTask(_speak(m_options.welcomeText, QStringLiteral("init"), 0, QStringLiteral("0")));
    // The first loads run once, right after the first frame has been drawn. frameSwapped may come
    // from the render thread; the connection to this object delivers it on the UI thread. A screen
    // state that is not in a window (made on its own by a tool or a test) has no first frame, and
    // its first loads are left to whoever made it.
    if (QQuickWindow *w = window()) {
        m_firstLoadsPending = true;
        connect(w, &QQuickWindow::frameSwapped, this, &HospitalScreenState::afterFirstFrame,
                Qt::ConnectionType(Qt::AutoConnection | Qt::SingleShotConnection));
        w->update();
    }
    getQueueList();
}

void HospitalScreenState::afterFirstFrame()
{
    m_firstLoadsPending = false;
    Controller *controller = model();
    if (!controller)
        return;
    startTask(controller->getSettings());
    startTask(controller->getQueueList(0));
}

void HospitalScreenState::setOptions(const AnnouncementOptions &options)
{
    m_options = options;
    m_cycle.setOptions(options.cycle);
    m_speech->setOptions(options.voice);
    if (m_settingsRefresh) {
        delete m_settingsRefresh;
        m_settingsRefresh = nullptr;
    }
    if (m_timer)
        startSettingsRefresh();
}

void HospitalScreenState::setCycleOptions(const CycleOptions &options)
{
    m_options.cycle = options;
    m_cycle.setOptions(options);
}

void HospitalScreenState::startSettingsRefresh()
{
    if (m_settingsRefresh || m_options.settingsRefresh.count() <= 0)
        return;
    m_settingsRefresh = new QTimer(this);
    m_settingsRefresh->setInterval(m_options.settingsRefresh);
    connect(m_settingsRefresh, &QTimer::timeout, this, &HospitalScreenState::refreshSettings);
    m_settingsRefresh->start();
}

void HospitalScreenState::refreshSettings()
{
    // One at a time: a load still under way (a slow server, a tap) is not doubled.
    Controller *controller = model();
    if (controller && controller->settingsLoadsInFlight() == 0)
        startTask(controller->refreshSettings());
}

void HospitalScreenState::getQueueList()
{
    if (m_timer)
        return;
    const auto period = announcementPeriodOf(m_app);
    m_cycle.setPeriod(period);
    // A child of the screen state: it ticks for as long as the screen lives and is never stopped.
    m_timer = new FixedRateTimer(
        period, [this] { tick(); }, this);
    m_timer->start();
    // The settings loaded again now and then, when the options ask for it, for as long as the
    // timer ticks.
    startSettingsRefresh();
}

void HospitalScreenState::tick()
{
    if (Controller *controller = model())
        startFailedFirstLoadsAgain(controller);
    m_cycle.tick();
    if (CycleStatus *status = m_app ? m_app->cycleStatus() : nullptr)
        status->report({m_cycle.speakIndex(), m_timer ? m_timer->ticksDelivered() : 0,
                        m_timer ? m_timer->ticksDropped() : 0, m_timer ? m_timer->lastLatenessNs() : 0,
                        m_timer ? m_timer->maxLatenessNs() : 0, m_app->clock()->now(),
                        m_cycle.lastPassSeconds().value_or(0.0), m_cycle.expectedPassSeconds(model())});
}

std::optional<double> HospitalScreenState::queueListAge() const
{
    if (!m_app || !m_app->health())
        return std::nullopt;
    const QDateTime last = m_app->health()->state(LoadHealth::Load::Queue).lastSuccess;
    if (!last.isValid())
        return std::nullopt;
    return double(last.msecsTo(m_app->health()->now())) / 1000.0;
}

void HospitalScreenState::startFailedFirstLoadsAgain(Controller *controller)
{
    // Recovery from failed first loads. With a healthy server both conditions are over before the
    // first tick, so no extra request is sent.
    if (m_firstLoadsPending)
        return;
    if (controller->isLoading() && controller->settingsLoadsInFlight() == 0)
        startTask(controller->getSettings());
    if (!controller->isListLoaded() && controller->queueLoadsInFlight() == 0)
        startTask(controller->getQueueList(0));
}

namespace {
QCoro::Task<> nothingSpoken()
{
    co_return;
}
} // namespace

bool HospitalScreenState::asleep() const
{
    return m_app && m_app->sleep() && m_app->sleep()->asleep();
}

QCoro::Task<> HospitalScreenState::_speak(QString text, QString kind, qint64 index, QString languageFlag)
{
    // Outside the opening hours nothing is spoken (the welcome neither); the cycle holds meanwhile.
    if (asleep())
        return nothingSpoken();
    return m_speech->speak(std::move(text), std::move(kind), index, std::move(languageFlag));
}

void HospitalScreenState::onRefreshTapped()
{
    startTask(_onRefresh());
}

QCoro::Task<> HospitalScreenState::_onRefresh()
{
    return OwnerGuard::run(refreshSteps());
}

QCoro::Task<> HospitalScreenState::refreshSteps()
{
    const auto delay = m_app ? m_app->refreshDelay() : std::chrono::milliseconds(1000);
    co_await OwnerGuard::wait(this, QCoro::sleepFor(delay));
    if (Controller *controller = model()) {
        startTask(controller->getSettings());
        startTask(controller->getQueueList(0));
    }
}
