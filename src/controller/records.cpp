/*
 * Shows one queue entry as a six-key record without copying it: the view keeps a pointer to the
 * entry and a flag, and its lookups hand out references into that entry. toJson() reads through
 * operator[], which sends the last key to isSpeak(), while values() goes over the entry's own
 * members.
 */
#include "controller/records.h"

#include "controller/jsonreader.h"

#include <string>

AnnouncementEntry::AnnouncementEntry(const QueueEntry &entry, const char *isSpeak)
    : m_entry(&entry), m_second(isSpeak[0] == '1')
{
}

const nlohmann::ordered_json &AnnouncementEntry::isSpeak() const
{
    // Static, because the caller gets a reference that must outlive the call.
    static const nlohmann::ordered_json first("0"), second("1");
    return m_second ? second : first;
}

const nlohmann::ordered_json &AnnouncementEntry::operator[](std::string_view key) const
{
    static const nlohmann::ordered_json null;
    if (key == keys[5])
        return isSpeak();
    // A key outside the six gives null even when the queue entry holds it.
    for (size_t i = 0; i < 5; ++i)
        if (key == keys[i])
            return jsonreader::value(*m_entry, key);
    return null;
}

std::array<const nlohmann::ordered_json *, 5> AnnouncementEntry::values() const
{
    std::array<const nlohmann::ordered_json *, 5> found;
    if (!m_entry->is_object()) {
        for (auto &value : found)
            value = &jsonreader::value(*m_entry, keys[0]); // null
        return found;
    }
    // The server sends the keys in this order, mostly with nothing before them: each is looked for
    // at its own place first.
    const nlohmann::ordered_json::object_t::Container &members =
        m_entry->get_ref<const nlohmann::ordered_json::object_t &>();
    // With "cab_id" missing, "queue_id" sits at place 1: the names differ there, so both keys fall
    // back to the lookup by name.
    for (size_t i = 0; i < found.size(); ++i)
        found[i] = i < members.size() && members[i].first == keys[i] ? &members[i].second
                                                                     : &jsonreader::value(*m_entry, keys[i]);
    return found;
}

nlohmann::ordered_json AnnouncementEntry::toJson() const
{
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    for (const std::string_view key : keys)
        record[std::string(key)] = (*this)[key];
    return record;
}
