/*
 * Simulates a queue of tokens that moves forward only when it is asked about. Both queueAt and
 * acknowledge take the lock and run advanceTo, which applies departures, arrivals and calls due by
 * the given time. queueAt then stamps called tokens as shown, and acknowledge uses those stamps to
 * schedule departures that a later advanceTo carries out.
 */
#include "simulation.h"

#include <algorithm>
#include <set>

namespace {
constexpr int kRooms = 4;
// Called tokens hold their slot until they are erased, so without acknowledgements calling stops
// at two.
constexpr size_t kMaxCalled = 2;

std::string tokenText(int number)
{
    return "A" + std::to_string(number);
}
std::string roomText(int number)
{
    // Token 101 gives 101 % 4 + 1 = 2, so "r2".
    return "r" + std::to_string(number % kRooms + 1);
}
} // namespace

QueueSimulation::QueueSimulation(Clock::time_point start, Pace pace)
    : m_pace(pace), m_nextArrival(start + pace.arrival), m_nextCall(start + pace.call)
{
    // The room is not empty when the server starts: one token called already, two waiting.
    arrive();
    arrive();
    arrive();
    // Zero is also a multiple of 5, so this token counts as called; later calls set 5.
    m_items.front().voiceStatus = 0;
}

void QueueSimulation::arrive()
{
    Item item;
    item.number = m_nextNumber++;
    item.queueId = std::to_string(m_nextQueueId++);
    item.voiceStatus = item.number % 4 + 1; // waiting: never a multiple of 5
    m_items.push_back(std::move(item));
}

// Takes no lock itself; the caller must hold m_mutex, which is not recursive.
void QueueSimulation::advanceTo(Clock::time_point now)
{
    // Departures first, so a token that left does not block a call or an arrival.
    std::erase_if(m_items, [now](const Item &item) { return item.leaveAt && *item.leaveAt <= now; });
    while (m_nextArrival <= now) {
        // The size includes called tokens, not just waiting ones.
        if (m_items.size() < m_pace.maxWaiting)
            arrive();
        // Moves on even when the queue was full, so skipped arrivals are not made up later. The
        // step must be positive for the loop to end.
        m_nextArrival += m_pace.arrival;
    }
    while (m_nextCall <= now) {
        const auto called = std::count_if(m_items.begin(), m_items.end(),
                                          [](const Item &item) { return item.voiceStatus % 5 == 0; });
        if (static_cast<size_t>(called) < kMaxCalled) {
            // New tokens go to the back, so the first match is the oldest one waiting.
            auto waiting = std::find_if(m_items.begin(), m_items.end(),
                                        [](const Item &item) { return item.voiceStatus % 5 != 0; });
            if (waiting != m_items.end())
                waiting->voiceStatus = 5;
        }
        m_nextCall += m_pace.call;
    }
}

nlohmann::ordered_json QueueSimulation::toJson(const Item &item)
{
    const std::string token = tokenText(item.number);
    std::string room = roomText(item.number);
    std::string roomUpper = room;
    std::transform(roomUpper.begin(), roomUpper.end(), roomUpper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Every other token carries an Arabic message, as a clinic with Arabic-speaking staff sends it.
    const std::string msg = item.number % 2 == 1
                                ? "Token number " + token + ", please go to room " + roomUpper + "."
                                : "\u0627\u0644\u0631\u0642\u0645 " + token +
                                      "\u060c \u064a\u0631\u062c\u0649 \u0627\u0644\u062a\u0648\u062c\u0647 "
                                      "\u0625\u0644\u0649 \u0627\u0644\u063a\u0631\u0641\u0629 " +
                                      roomUpper;
    nlohmann::ordered_json object;
    object["queue_token"] = token;
    object["cab_id"] = room;
    object["queue_id"] = item.queueId;
    object["msg"] = msg;
    object["voice_status"] = std::to_string(item.voiceStatus);
    return object;
}

nlohmann::ordered_json QueueSimulation::queueAt(Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    advanceTo(now);
    auto list = nlohmann::ordered_json::array();
    for (Item &item : m_items) {
        // Stamped once; restamping on each reply would keep moving the time past the last
        // acknowledgement.
        if (item.voiceStatus % 5 == 0 && !item.shownCalledAt)
            item.shownCalledAt = now;
        list.push_back(toJson(item));
    }
    return list;
}

void QueueSimulation::acknowledge(const std::vector<std::string> &ids, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    advanceTo(now);
    const std::set<std::string> seen(ids.begin(), ids.end());
    for (Item &item : m_items) {
        // Skipping tokens with leaveAt set keeps repeated acknowledgements from postponing the
        // departure.
        if (item.leaveAt || !item.shownCalledAt || !seen.contains(item.queueId))
            continue;
        // Shown called before the previous acknowledgement: the pass just acknowledged walked it.
        if (m_lastAcknowledgement && *item.shownCalledAt < *m_lastAcknowledgement)
            item.leaveAt = now + m_pace.leave;
    }
    // Set after the loop, which needs the previous time. Shown at 10 s and acknowledged at 12 s
    // and 20 s, a token gets leaveAt only at 20 s, since 10 < 12.
    m_lastAcknowledgement = now;
}

std::vector<std::string> splitIds(const std::string &text)
{
    std::vector<std::string> ids;
    if (text.empty())
        return ids;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // Empty pieces are kept: "12,,13" gives "12", "" and "13".
        ids.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return ids;
}
