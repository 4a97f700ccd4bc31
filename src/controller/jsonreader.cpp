#include "controller/jsonreader.h"

#include "controller/jsontext.h"

namespace jsonreader {
namespace {
const Json &null()
{
    static const Json value;
    return value;
}

const std::string *textOf(const Json &value)
{
    return value.is_string() ? &value.get_ref<const std::string &>() : nullptr;
}
} // namespace

const Json *find(const Json &record, std::string_view key)
{
    if (!record.is_object())
        return nullptr;
    const auto found = record.find(key);
    return found != record.end() ? &*found : nullptr;
}

const Json &value(const Json &record, std::string_view key)
{
    const Json *found = find(record, key);
    return found ? *found : null();
}

const Json &value(const AnnouncementEntry &record, std::string_view key)
{
    return record[key];
}

const std::string *text(const Json &record, std::string_view key)
{
    return textOf(value(record, key));
}

const std::string *text(const AnnouncementEntry &record, std::string_view key)
{
    return textOf(record[key]);
}

QString textForm(const Json &record, std::string_view key)
{
    return jsontext::textForm(value(record, key));
}

QString textForm(const AnnouncementEntry &record, std::string_view key)
{
    return jsontext::textForm(record[key]);
}

} // namespace jsonreader
