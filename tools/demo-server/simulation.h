#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// A waiting room that changes over time, the way a clinic's queue does: tokens arrive, wait, are
// called to a room (their "voice_status" turns to a multiple of 5, so the display announces them),
// and leave once the display has acknowledged a pass in which it saw them called. The display walks
// the list it loaded at the end of the pass before, so an acknowledgement counts for a called
// token only when a queue reply had shown it called before the previous acknowledgement arrived. The clock is
// passed in, so the queue can be driven by real time in the server and by a chosen time in a check.
class QueueSimulation
{
public:
    using Clock = std::chrono::steady_clock;

    struct Pace
    {
        std::chrono::seconds arrival{20}; // a new token every so often
        std::chrono::seconds call{15};    // the oldest waiting token is called every so often
        std::chrono::seconds leave{0};    // how long a called token stays after its acknowledgement
        size_t maxWaiting = 6;            // no new arrivals while the queue is this long
    };

    explicit QueueSimulation(Clock::time_point start, Pace pace);
    explicit QueueSimulation(Clock::time_point start) : QueueSimulation(start, Pace{}) {}

    // The queue at the given moment, as the display's queue reply: one object per item with
    // "queue_token", "cab_id", "queue_id", "msg" and "voice_status", all JSON text.
    nlohmann::ordered_json queueAt(Clock::time_point now);

    // The display passed over these queue ids (as it sent them, repeats included).
    void acknowledge(const std::vector<std::string> &ids, Clock::time_point now);

private:
    struct Item
    {
        int number = 0; // token number; decides the room and the language of the message
        std::string queueId;
        int voiceStatus = 1;
        std::optional<Clock::time_point> shownCalledAt; // first queue reply that showed it called
        std::optional<Clock::time_point> leaveAt;
    };

    void advanceTo(Clock::time_point now);
    void arrive();
    static nlohmann::ordered_json toJson(const Item &item);

    Pace m_pace;
    Clock::time_point m_nextArrival;
    Clock::time_point m_nextCall;
    std::optional<Clock::time_point> m_lastAcknowledgement;
    int m_nextNumber = 101;
    int m_nextQueueId = 1001;
    std::deque<Item> m_items;
    std::mutex m_mutex;
};

// Splits the "arr" field of an acknowledgement ("12,12,13,13") into its ids; an empty text gives none.
std::vector<std::string> splitIds(const std::string &text);
