#pragma once

#include "controller/records.h"

#include <QString>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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

// The texts of a reply that were cut to the length limit, by key, for one line in the diagnostic log.
class TextCuts
{
public:
    // A value under key of length characters was cut.
    void note(std::string_view key, size_t length);
    bool empty() const { return m_keys.empty(); }
    // "\"msg\" (1 text of 31457280 characters), \"cab_id\" (3 texts, the longest 20000 characters)"
    QString summary() const;

private:
    struct Key
    {
        std::string name;
        size_t count = 0;
        size_t longest = 0;
    };
    std::vector<Key> m_keys; // in the order first cut
};

// Bounds the values under keys in record (an object; anything else is left alone), each to at most
// maxCharacters characters, noting every cut in cuts:
// - a text longer than that is cut to its first maxCharacters characters;
// - when textForms is true, an array or an object whose text form (as the screen shows it) is longer
//   is replaced by that text form, cut the same way: the screen then shows what it showed before,
//   up to the limit. Numbers, true, false and null are short and stay as they are.
void boundTexts(Json &record, std::initializer_list<std::string_view> keys, size_t maxCharacters,
                bool textForms, TextCuts &cuts);

} // namespace jsonreader
