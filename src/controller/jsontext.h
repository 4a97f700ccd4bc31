#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

// Readings of the JSON values that the clinic server sends as text.
namespace jsontext {

// A whole number written as text: white space around it ignored, an optional sign, decimal digits
// or hexadecimal digits after 0x. Empty when the text is anything else or outside 64 bits.
std::optional<qint64> parseWholeNumber(std::string_view text);

// A finite decimal number written as text (white space around it ignored, optional sign,
// optional fraction and exponent). Empty when the text is anything else.
std::optional<double> parseReal(std::string_view text);

// The text form of a value as the screen shows it: a text unchanged, a number in decimal,
// null as "null"; anything else as its JSON text.
QString textForm(const nlohmann::ordered_json &value);

// Appends the compact JSON text of value to out, the same text as value.dump(), without a
// serializer per value: trace lines of large lists are written this way. Texts must be valid
// UTF-8, as every text that came through the JSON reader is.
void appendCompactJson(std::string &out, const nlohmann::ordered_json &value);

} // namespace jsontext
