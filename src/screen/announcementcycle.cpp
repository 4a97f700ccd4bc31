#include "screen/announcementcycle.h"

#include "controller/controller.h"
#include "controller/jsonreader.h"
#include "controller/jsontext.h"
#include "platform/taskstarter.h"
#include "platform/trace.h"

#include <stdexcept>
#include <string>

namespace {

// The failure line shows the value, up to the length of a text the display takes.
[[noreturn]] void malformed(qint64 index, const char *key, const nlohmann::ordered_json &value,
                            const char *want, size_t shown)
{
    throw std::runtime_error("announcement entry " + std::to_string(index) + ": \"" + key + "\" must be " +
                             want + ", but it is " + jsontext::shortText(value, shown));
}

// The value under key as a text; a value of any other kind (null for a missing key) is malformed.
QString textOf(const nlohmann::ordered_json &entry, qint64 index, const char *key, size_t shown)
{
    const std::string *text = jsonreader::text(entry, key);
    if (!text)
        malformed(index, key, jsonreader::value(entry, key), "a text", shown);
    return QString::fromStdString(*text);
}

// Whether an entry is due; nothing when its "voice_status" does not read (a malformed entry).
std::optional<bool> dueOf(const AnnouncementEntry &entry)
{
    const std::string *text = jsonreader::text(entry, "voice_status");
    if (!text)
        return std::nullopt;
    const std::optional<qint64> voiceStatus = jsontext::parseWholeNumber(*text);
    if (!voiceStatus)
        return std::nullopt;
    return *voiceStatus % 5 == 0;
}

} // namespace

AnnouncementCycle::AnnouncementCycle(ModelLookup model, Speak speak)
    : m_model(std::move(model)), m_speak(std::move(speak))
{
}

void AnnouncementCycle::tick()
{
    // The steps have no waiting point, so they run to their end inside this call; what they throw
    // is reported by the task starter as an unhandled error.
    startTask(steps());
}

bool AnnouncementCycle::listIsStale() const
{
    if (m_options.staleCallsAfterSeconds <= 0 || !m_listAge)
        return false;
    const std::optional<double> age = m_listAge();
    return age && *age > double(m_options.staleCallsAfterSeconds);
}

QCoro::Task<> AnnouncementCycle::steps()
{
    Controller *controller = m_model ? m_model() : nullptr;
    if (!controller || !controller->isListLoaded()) {
        m_state = State::WaitingForList;
        co_return;
    }

    if (m_asleep && m_asleep()) {
        holdTick(controller, State::Asleep);
        co_return;
    }
    if (listIsStale()) {
        holdTick(controller, State::StaleList);
        co_return;
    }
    if (m_state == State::Asleep) {
        // Awake again: the walk starts at the first entry of a list loaded from now on.
        m_state = State::WaitingToWake;
        if (controller->queueLoadsInFlight() == 0)
            startTask(controller->getQueueList(0));
        co_return;
    }
    if (m_state == State::WaitingToWake && controller->queueLoadsInFlight() > 0)
        co_return;
    m_state = State::Walking;

    if (!m_passClock.isValid())
        m_passClock.start();
    ++m_passTicks;
    if (m_speakIndex >= qint64(controller->announcementList().size())) {
        endPass(controller);
        co_return;
    }
    // A plain walk passes one entry; skipping quiet entries, the tick goes on to the next due one,
    // and ends the pass when it reaches the end of the list instead.
    while (!passEntry(controller) && m_options.skipQuietEntries) {
        if (m_speakIndex >= qint64(controller->announcementList().size())) {
            endPass(controller);
            break;
        }
    }
}

void AnnouncementCycle::endPass(Controller *controller)
{
    const QString acknowledgement = m_spokenIds.join(u',');
    trace::line(u"str-----", acknowledgement);
    const qint64 passed = m_speakIndex;
    startTask(controller->updateList(acknowledgement));
    startTask(controller->getQueueList(passed));
    m_spokenIds.clear();
    m_speakIndex = 0;
    m_malformedIndex.reset();
    if (m_passClock.isValid())
        m_lastPassSeconds = double(m_passClock.nsecsElapsed()) / 1e9;
    m_passClock.start();
    m_passTicks = 0;
}

void AnnouncementCycle::holdTick(Controller *controller, State hold)
{
    if (m_state != hold) {
        // The entries passed before the hold have been announced (or were quiet): they are
        // acknowledged now; nothing is passed from here on until the hold ends.
        if (!m_spokenIds.isEmpty()) {
            const QString acknowledgement = m_spokenIds.join(u',');
            trace::line(u"str-----", acknowledgement);
            startTask(controller->updateList(acknowledgement));
        }
        m_spokenIds.clear();
        m_speakIndex = 0;
        m_malformedIndex.reset();
        m_malformedEntry = nlohmann::ordered_json();
        m_passClock.invalidate();
        m_passTicks = 0;
        m_heldTicks = 0;
        m_state = hold;
    }
    ++m_heldTicks;
    // Asleep, the list is kept current now and then; an old list is asked for again at every tick.
    const bool reload = hold == State::StaleList || m_heldTicks % kAsleepReloadTicks == 0;
    if (reload && controller->queueLoadsInFlight() == 0)
        startTask(controller->getQueueList(0));
}

bool AnnouncementCycle::passEntry(Controller *controller)
{
    const auto &list = controller->announcementList();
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
        return false;
    }
    m_malformedIndex = index;
    m_malformedEntry = entry;

    // A signed 64-bit integer: white space around it ignored, an optional sign, decimal digits or
    // hexadecimal digits after 0x.
    const size_t shown = controller->maxTextCharacters();
    const QString voiceStatusText = textOf(entry, index, "voice_status", shown);
    const std::optional<qint64> voiceStatus = jsontext::parseWholeNumber(voiceStatusText.toStdString());
    if (!voiceStatus)
        malformed(index, "voice_status", jsonreader::value(entry, "voice_status"),
                  "a text holding an integer", shown);
    // The remainder is 0 for negative multiples of 5 as well.
    const bool due = *voiceStatus % 5 == 0;
    if (due) {
        const QString message = textOf(entry, index, "msg", shown);
        const QString languageFlag = textOf(entry, index, "isSpeak", shown);
        startTask(m_speak(message, QStringLiteral("speak"), index, languageFlag));
        trace::line(u"i endi--", QStringLiteral("0-"));
    }
    m_spokenIds << textOf(entry, index, "queue_id", shown);

    m_malformedIndex.reset();
    m_malformedEntry = nlohmann::ordered_json();
    ++m_speakIndex;
    return due;
}

qint64 AnnouncementCycle::remainingTicks(const Controller *controller) const
{
    const auto &list = controller->announcementList();
    const qint64 length = qint64(list.size());
    if (m_speakIndex >= length)
        return 1;
    if (!m_options.skipQuietEntries)
        return length - m_speakIndex + 1;
    // One tick for each due entry ahead, and one that ends the pass.
    qint64 due = 0;
    for (qint64 i = m_speakIndex; i < length; ++i)
        if (dueOf(list[size_t(i)]).value_or(false))
            ++due;
    return due + 1;
}

double AnnouncementCycle::expectedPassSeconds(const Controller *controller) const
{
    const double period = double(m_period.count()) / 1e6;
    switch (m_state) {
    case State::Asleep:
        return kAsleepReloadTicks * period;
    case State::WaitingForList:
    case State::StaleList:
    case State::WaitingToWake:
        return period;
    case State::Walking:
        break;
    }
    if (!controller)
        return period;
    return double(m_passTicks + remainingTicks(controller)) * period;
}
