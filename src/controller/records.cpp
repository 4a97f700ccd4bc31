#include "controller/records.h"

#include "controller/jsonreader.h"

#include <string>

AnnouncementEntry::AnnouncementEntry(const QueueEntry &entry, const char *isSpeak)
    : m_entry(&entry), m_second(isSpeak[0] == '1')
{
}

const nlohmann::ordered_json &AnnouncementEntry::isSpeak() const
{
    static const nlohmann::ordered_json first("0"), second("1");
    return m_second ? second : first;
}

const nlohmann::ordered_json &AnnouncementEntry::operator[](std::string_view key) const
{
    static const nlohmann::ordered_json null;
    if (key == keys[5])
        return isSpeak();
    for (size_t i = 0; i < 5; ++i)
        if (key == keys[i])
            return jsonreader::value(*m_entry, key);
    return null;
}

nlohmann::ordered_json AnnouncementEntry::toJson() const
{
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    for (const std::string_view key : keys)
        record[std::string(key)] = (*this)[key];
    return record;
}
