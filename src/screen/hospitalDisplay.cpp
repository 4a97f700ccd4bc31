#include "screen/hospitalDisplay.h"

#include "controller/controller.h"
#include "controller/jsonreader.h"
#include "controller/jsontext.h"
#include "platform/fixedratetimer.h"
#include "platform/speech/speechengine.h"
#include "platform/taskstarter.h"
#include "platform/trace.h"
#include "shell/appcontext.h"
#include "shell/modelslot.h"

#include <QQuickWindow>
#include <QUuid>
#include <qcorotimer.h>
#include <stdexcept>
#include <string>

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

namespace {

[[noreturn]] void malformed(qint64 index, const char *key, const nlohmann::ordered_json &value,
                            const char *want)
{
    throw std::runtime_error("announcement entry " + std::to_string(index) + ": \"" + key + "\" must be " +
                             want + ", but it is " + jsontext::compactText(value));
}

// The value under key as a text; a value of any other kind (null for a missing key) is malformed.
QString textOf(const nlohmann::ordered_json &entry, qint64 index, const char *key)
{
    const std::string *text = jsonreader::text(entry, key);
    if (!text)
        malformed(index, key, jsonreader::value(entry, key), "a text");
    return QString::fromStdString(*text);
}

// The flags in list form: "[false, true]".
QString flagsText(const QList<bool> &flags)
{
    QString text = QStringLiteral("[");
    for (qsizetype i = 0; i < flags.size(); ++i) {
        if (i > 0)
            text += QStringLiteral(", ");
        text += flags[i] ? QStringLiteral("true") : QStringLiteral("false");
    }
    text += u']';
    return text;
}

SpeechEngine *engineOf(HospitalScreenState *state)
{
    SpeechEngine *engine = state->tts();
    if (!engine)
        throw std::runtime_error("_speak: the screen has no speech engine");
    return engine;
}

Controller *modelOf(HospitalScreenState *state)
{
    Controller *controller = state->model();
    if (!controller)
        throw std::runtime_error("_speak: the screen has no model to read");
    return controller;
}

} // namespace

void HospitalScreenState::firstShow()
{
    if (m_shown)
        return;
    m_shown = true;
    // The welcome; its reading of the speech rate is the first lookup, which creates the model.
    startTask(_speak(QStringLiteral("Welcome to velmora"), QStringLiteral("init"), 0, QStringLiteral("0")));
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
    emit shown();
}

void HospitalScreenState::afterFirstFrame()
{
    m_firstLoadsPending = false;
    Controller *controller = model();
    if (!controller)
        return;
    startTask(controller->getSettings());
    startTask(controller->getQueueList(0));
    emit firstFrameStepRan();
}

void HospitalScreenState::getQueueList()
{
    if (m_timer)
        return;
    const auto period = m_app ? m_app->announcementPeriod() : std::chrono::microseconds(7'000'000);
    // A child of the screen state: it ticks for as long as the screen lives and is never stopped.
    m_timer = new FixedRateTimer(
        period, [this] { tick(); }, this);
    m_timer->start();
}

void HospitalScreenState::tick()
{
    // The steps have no waiting point, so they run to their end inside this call; what they throw
    // is reported by the task starter as an unhandled error.
    startTask(tickSteps());
}

QCoro::Task<> HospitalScreenState::tickSteps()
{
    Controller *controller = model();
    if (!controller)
        co_return;

    // Recovery from failed first loads: a settings load while the model is still loading, a queue
    // load while no list has loaded, each only when none of its kind is under way. With a healthy
    // server both conditions are over before the first tick, so no extra request is sent.
    if (!m_firstLoadsPending) {
        if (controller->isLoading() && controller->settingsLoadsInFlight() == 0)
            startTask(controller->getSettings());
        if (!controller->isListLoaded() && controller->queueLoadsInFlight() == 0)
            startTask(controller->getQueueList(0));
    }

    if (!controller->isListLoaded())
        co_return;

    const auto &list = controller->announcementList();
    const qint64 length = qint64(list.size());
    if (m_speakIndex >= length) {
        const QString acknowledgement = m_spokenIds.join(u',');
        trace::line(u"str-----", acknowledgement);
        const qint64 passed = m_speakIndex;
        startTask(controller->updateList(acknowledgement));
        startTask(controller->getQueueList(passed));
        m_spokenIds.clear();
        m_speakIndex = 0;
        m_malformedIndex.reset();
        emit cycleChanged();
        co_return;
    }

    const qint64 index = m_speakIndex;
    // A record of its own: the announcement started below runs its first steps inside this tick.
    const nlohmann::ordered_json entry = list[size_t(index)].toJson();

    // A tick that stopped on a malformed entry left speakIndex on it. The next tick passes over
    // that entry, collecting no id and starting nothing, so that one bad entry holds up the walk by
    // one tick and never stops the announcements of the others. An entry that has been replaced
    // meanwhile (a new list loaded) is read afresh.
    if (m_malformedIndex == index && entry == m_malformedEntry) {
        m_malformedIndex.reset();
        ++m_speakIndex;
        emit cycleChanged();
        co_return;
    }
    m_malformedIndex = index;
    m_malformedEntry = entry;

    // A signed 64-bit integer: white space around it ignored, an optional sign, decimal digits or
    // hexadecimal digits after 0x.
    const QString voiceStatusText = textOf(entry, index, "voice_status");
    const std::optional<qint64> voiceStatus = jsontext::parseWholeNumber(voiceStatusText.toStdString());
    if (!voiceStatus)
        malformed(index, "voice_status", jsonreader::value(entry, "voice_status"),
                  "a text holding an integer");
    // The remainder is 0 for negative multiples of 5 as well.
    if (*voiceStatus % 5 == 0) {
        const QString message = textOf(entry, index, "msg");
        const QString languageFlag = textOf(entry, index, "isSpeak");
        startTask(_speak(message, QStringLiteral("speak"), index, languageFlag));
        trace::line(u"i endi--", QStringLiteral("0-"));
    }
    m_spokenIds << textOf(entry, index, "queue_id");

    m_malformedIndex.reset();
    m_malformedEntry = nlohmann::ordered_json();
    ++m_speakIndex;
    emit cycleChanged();
}

// Applies the five engine settings, one request at a time. False when the screen went away meanwhile.
QCoro::Task<bool> HospitalScreenState::applySpeechSettings(QPointer<HospitalScreenState> self,
                                                           QString language)
{
    co_await engineOf(self)->setVolume(self->m_speechVolume);
    if (!self)
        co_return false;
    co_await engineOf(self)->setPitch(self->m_speechPitch);
    if (!self)
        co_return false;
    // Read now: a settings load that has landed meanwhile sets the rate of this very utterance.
    co_await engineOf(self)->setRate(modelOf(self)->speechRate());
    if (!self)
        co_return false;
    co_await engineOf(self)->awaitSpeakCompletion(true);
    if (!self)
        co_return false;
    co_await engineOf(self)->setLanguage(language);
    co_return bool(self);
}

QCoro::Task<> HospitalScreenState::_speak(QString text, QString kind, qint64 index, QString languageFlag)
{
    // Every step reads the screen and the model afresh; a screen taken down ends the sequence quietly.
    QPointer<HospitalScreenState> self(this);
    trace::line(u"isspeaakkkk----", modelOf(this)->speechRate());

    if (languageFlag == u"0") {
        if (!co_await applySpeechSettings(self, QStringLiteral("en-IN")))
            co_return;
        if (kind != u"init")
            modelOf(self)->setColor(index, true);
        co_await engineOf(self)->speak(text);
        if (!self)
            co_return;
        if (kind != u"init") {
            trace::line(u"ii-------", index);
            trace::line(u"zdsd----", flagsText(modelOf(self)->highlightFlags()));
            if (index % 2 != 0)
                modelOf(self)->setColor(index - 1, false);
        }
    }

    if (languageFlag == u"1") {
        if (!co_await applySpeechSettings(self, QStringLiteral("ar-kw")))
            co_return;
        co_await engineOf(self)->speak(text);
        if (!self)
            co_return;
        modelOf(self)->setColor(index, true);
        trace::line(u"zdsd----", flagsText(modelOf(self)->highlightFlags()));
        if (index % 2 != 0)
            modelOf(self)->setColor(index - 1, false);
    }

    trace::line(u"text----", text);
}

void HospitalScreenState::onRefreshTapped()
{
    startTask(_onRefresh());
}

QCoro::Task<> HospitalScreenState::_onRefresh()
{
    QPointer<HospitalScreenState> self(this);
    const auto delay = m_app ? m_app->refreshDelay() : std::chrono::milliseconds(1000);
    co_await QCoro::sleepFor(delay);
    if (!self)
        co_return;
    Controller *controller = self->model();
    if (!controller)
        co_return;
    startTask(controller->getSettings());
    startTask(controller->getQueueList(0));
}
