#pragma once

#include "controller/records.h"

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Readings of the JSON values that the clinic server sends as text.
namespace jsontext {

// A whole number written as text: white space around it ignored, an optional sign, decimal digits
// or hexadecimal digits after 0x. Empty when the text is anything else or outside 64 bits.
std::optional<qint64> parseWholeNumber(std::string_view text);

// A finite decimal number written as text (white space around it ignored, optional sign,
// optional fraction and exponent). Empty when the text is anything else.
std::optional<double> parseReal(std::string_view text);

// The text form of a value as the screen shows it: a text unchanged, anything else (null as
// "null") as its compact JSON text.
QString textForm(const nlohmann::ordered_json &value);

// Appends the compact JSON text of value to out: the text of value.dump(), except that a real is
// written as every console line writes one (trace::real: 1e-7, not 1e-07; 100000.0, not 1e+05).
// No serializer is made per value, so trace lines of large lists are cheap. Texts must be valid
// UTF-8, as every text that came through the JSON reader is.
void appendCompactJson(std::string &out, const nlohmann::ordered_json &value);
// The same for an announcement entry: its record of six keys.
void appendCompactJson(std::string &out, const AnnouncementEntry &entry);
// The compact JSON text of value, as appendCompactJson writes it.
std::string compactText(const nlohmann::ordered_json &value);
std::string compactText(const AnnouncementEntry &entry);
// The compact JSON text of a list of announcement entries: an array of their records.
std::string compactText(const std::vector<AnnouncementEntry> &entries);

// The same texts with every JSON text in them written at most maxTextCharacters characters long:
// a longer one is written cut there and followed by an ellipsis (U+2026), so that a trace line of a reply or
// a record stays short whatever the server sent. Values without such a text are written unchanged.
void appendCompactJson(std::string &out, const nlohmann::ordered_json &value, size_t maxTextCharacters);
std::string compactText(const nlohmann::ordered_json &value, size_t maxTextCharacters);
std::string compactText(const std::vector<AnnouncementEntry> &entries, size_t maxTextCharacters);
// The same text appended to out (the bytes of a trace line).
void appendCompactJson(QByteArray &out, const std::vector<AnnouncementEntry> &entries,
                       size_t maxTextCharacters);

// The compact JSON text of value for a failure line: every text in it bounded as above, and the
// whole at most maxCharacters characters long (a longer one cut there and followed by an ellipsis).
std::string shortText(const nlohmann::ordered_json &value, size_t maxCharacters);

// The number of characters (code points) of a UTF-8 text.
size_t utf8Length(std::string_view utf8);
// The number of bytes of the first maxCharacters characters of a UTF-8 text; all of its bytes when
// it has no more characters than that.
size_t utf8PrefixBytes(std::string_view utf8, size_t maxCharacters);

} // namespace jsontext
