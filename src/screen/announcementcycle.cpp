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

QCoro::Task<> AnnouncementCycle::steps()
{
    Controller *controller = m_model ? m_model() : nullptr;
    if (!controller || !controller->isListLoaded())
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
        co_return;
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
    if (*voiceStatus % 5 == 0) {
        const QString message = textOf(entry, index, "msg", shown);
        const QString languageFlag = textOf(entry, index, "isSpeak", shown);
        startTask(m_speak(message, QStringLiteral("speak"), index, languageFlag));
        trace::line(u"i endi--", QStringLiteral("0-"));
    }
    m_spokenIds << textOf(entry, index, "queue_id", shown);

    m_malformedIndex.reset();
    m_malformedEntry = nlohmann::ordered_json();
    ++m_speakIndex;
}
