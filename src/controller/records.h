#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

// One object of the settings reply, stored exactly as received.
using SettingsRecord = nlohmann::ordered_json;
// One object of the queue reply, stored exactly as received.
using QueueEntry = nlohmann::ordered_json;
// One spoken and displayed line, two per queue item: the record of exactly the keys "queue_token",
// "cab_id", "queue_id", "msg", "voice_status" and "isSpeak", in that order. It is a view of the queue
// entry it comes from: the first five values are that entry's own (null for a key it lacks), and
// "isSpeak" is the text "0" or "1". A view is valid as long as its entry stays in the queue list:
// the model refills queueList and announcementList together, so a reader takes both from the model
// and keeps neither across a reload (toJson() makes a record of its own).
class AnnouncementEntry
{
public:
    static constexpr std::array<std::string_view, 6> keys{"queue_token", "cab_id",       "queue_id",
                                                          "msg",         "voice_status", "isSpeak"};

    // isSpeak is "0" or "1".
    AnnouncementEntry(const QueueEntry &entry, const char *isSpeak);
    AnnouncementEntry(QueueEntry &&entry, const char *isSpeak) = delete; // would outlive its entry

    // The value of one of the six keys; null for a key the queue entry lacks and for every other key.
    const nlohmann::ordered_json &operator[](std::string_view key) const;
    // "isSpeak": the text "0" or "1".
    const nlohmann::ordered_json &isSpeak() const;
    // The values of the first five keys, in the order of keys (null for a key the queue entry lacks),
    // found in one walk over the queue entry.
    std::array<const nlohmann::ordered_json *, 5> values() const;
    // Whether both are views of the same queue entry (the two entries of one queue item).
    bool sameQueueEntry(const AnnouncementEntry &other) const { return m_entry == other.m_entry; }
    // The record as a value of its own: the six keys in order, the values copied.
    nlohmann::ordered_json toJson() const;

private:
    const QueueEntry *m_entry;
    bool m_second; // "isSpeak" "1"
};
