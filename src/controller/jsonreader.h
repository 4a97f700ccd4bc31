#pragma once

#include "controller/records.h"

#include <QString>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Reading the server's records at the JSON boundary: the one place that finds a key in a record
// and reads its value as a text or as its text form. A key that a record lacks reads as null.
namespace jsonreader {

using Json = nlohmann::ordered_json;

// The value under key, or nullptr when the record lacks the key (or is not an object).
const Json *find(const Json &record, std::string_view key);

// The value under key; null when the record lacks it.
const Json &value(const Json &record, std::string_view key);
const Json &value(const AnnouncementEntry &record, std::string_view key);

// The text under key, or nullptr when the value is not a text (a missing key included).
const std::string *text(const Json &record, std::string_view key);
const std::string *text(const AnnouncementEntry &record, std::string_view key);

// The text form of the value under key, as the screen shows it: a text unchanged, anything else
// (null for a missing key) as its compact JSON text.
QString textForm(const Json &record, std::string_view key);
QString textForm(const AnnouncementEntry &record, std::string_view key);

} // namespace jsonreader
