#include "controller/jsontext.h"

#include "platform/trace.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace jsontext {
namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<qint64> parseWholeNumber(std::string_view text)
{
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    // Parsed as a magnitude so that the most negative 64-bit value reads too.
    unsigned long long magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr auto maxPositive = static_cast<unsigned long long>(std::numeric_limits<qint64>::max());
    if (negative) {
        if (magnitude > maxPositive + 1)
            return std::nullopt;
        return magnitude == maxPositive + 1 ? std::numeric_limits<qint64>::min()
                                            : -static_cast<qint64>(magnitude);
    }
    if (magnitude > maxPositive)
        return std::nullopt;
    return static_cast<qint64>(magnitude);
}

std::optional<double> parseReal(std::string_view text)
{
    text = trimmed(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '-' ||
                          text.front() == '.'))
        return std::nullopt; // no "inf", "nan" or a second sign
    double value = 0;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

QString textForm(const nlohmann::ordered_json &value)
{
    if (value.is_string()) {
        const auto &text = value.get_ref<const std::string &>();
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    }
    const std::string text = compactText(value);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

namespace {

// Whether any of the eight bytes needs an escape in a JSON text: a control character, '"' or '\\'.
bool needsEscape(quint64 chunk)
{
    constexpr quint64 ones = 0x0101010101010101ULL;
    constexpr quint64 highs = 0x8080808080808080ULL;
    const auto hasZero = [](quint64 x) { return (x - ones) & ~x & highs; };
    const quint64 control = (chunk - ones * 0x20) & ~chunk & highs; // bytes below 0x20
    return (control | hasZero(chunk ^ (ones * '"')) | hasZero(chunk ^ (ones * '\\'))) != 0;
}

constexpr size_t unlimited = size_t(-1);

void appendQuoted(std::string &out, std::string_view text, size_t maxCharacters = unlimited)
{
    static const char hex[] = "0123456789abcdef";
    bool cut = false;
    if (text.size() > maxCharacters) {
        const size_t kept = utf8PrefixBytes(text, maxCharacters);
        cut = kept < text.size();
        text = text.substr(0, kept);
    }
    out += '"';
    size_t plainFrom = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Runs without anything to escape, eight bytes at a time.
        while (i + 8 <= text.size()) {
            quint64 chunk;
            std::memcpy(&chunk, text.data() + i, 8);
            if (needsEscape(chunk))
                break;
            i += 8;
        }
        if (i >= text.size())
            break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(text, plainFrom, i - plainFrom);
        plainFrom = ++i;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out.append(text, plainFrom, text.size() - plainFrom);
    if (cut)
        out += "\xE2\x80\xA6"; // the ellipsis U+2026 in UTF-8
    out += '"';
}

template <typename Integer> void appendInteger(std::string &out, Integer value)
{
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
}

void appendValue(std::string &out, const nlohmann::ordered_json &value, size_t maxText)
{
    using Type = nlohmann::ordered_json::value_t;
    switch (value.type()) {
    case Type::string:
        appendQuoted(out, value.get_ref<const std::string &>(), maxText);
        return;
    case Type::object: {
        out += '{';
        bool first = true;
        for (const auto &[key, member] : value.items()) {
            if (!first)
                out += ',';
            first = false;
            appendQuoted(out, key, maxText);
            out += ':';
            appendValue(out, member, maxText);
        }
        out += '}';
        return;
    }
    case Type::array: {
        out += '[';
        bool first = true;
        for (const auto &element : value) {
            if (!first)
                out += ',';
            first = false;
            appendValue(out, element, maxText);
        }
        out += ']';
        return;
    }
    case Type::number_integer:
        appendInteger(out, value.get<std::int64_t>());
        return;
    case Type::number_unsigned:
        appendInteger(out, value.get<std::uint64_t>());
        return;
    case Type::number_float: {
        const double real = value.get<double>();
        if (std::isfinite(real))
            trace::appendReal(out, real);
        else
            out += "null"; // as dump() writes them; the JSON reader makes none
        return;
    }
    case Type::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Type::null:
    case Type::discarded:
        out += "null";
        return;
    case Type::binary:
        out += value.dump(); // the JSON reader makes none
        return;
    }
}

void appendEntry(std::string &out, const AnnouncementEntry &entry, size_t maxText)
{
    // The six keys are fixed; their quoted forms need no escaping.
    out += "{\"queue_token\":";
    appendValue(out, entry["queue_token"], maxText);
    out += ",\"cab_id\":";
    appendValue(out, entry["cab_id"], maxText);
    out += ",\"queue_id\":";
    appendValue(out, entry["queue_id"], maxText);
    out += ",\"msg\":";
    appendValue(out, entry["msg"], maxText);
    out += ",\"voice_status\":";
    appendValue(out, entry["voice_status"], maxText);
    out += ",\"isSpeak\":";
    appendQuoted(out, entry.isSpeak().get_ref<const std::string &>());
    out += '}';
}

} // namespace

void appendCompactJson(std::string &out, const nlohmann::ordered_json &value)
{
    appendValue(out, value, unlimited);
}

void appendCompactJson(std::string &out, const nlohmann::ordered_json &value, size_t maxTextCharacters)
{
    appendValue(out, value, maxTextCharacters);
}

void appendCompactJson(std::string &out, const AnnouncementEntry &entry)
{
    appendEntry(out, entry, unlimited);
}

std::string compactText(const nlohmann::ordered_json &value)
{
    std::string text;
    appendCompactJson(text, value);
    return text;
}

std::string compactText(const AnnouncementEntry &entry)
{
    std::string text;
    appendCompactJson(text, entry);
    return text;
}

std::string compactText(const std::vector<AnnouncementEntry> &entries)
{
    return compactText(entries, unlimited);
}

std::string compactText(const nlohmann::ordered_json &value, size_t maxTextCharacters)
{
    std::string text;
    appendCompactJson(text, value, maxTextCharacters);
    return text;
}

std::string compactText(const std::vector<AnnouncementEntry> &entries, size_t maxTextCharacters)
{
    std::string text;
    text.reserve(entries.size() * 192 + 2); // a typical record, so that a long list is not copied
    text += '[';
    for (const AnnouncementEntry &entry : entries) {
        if (text.size() > 1)
            text += ',';
        appendEntry(text, entry, maxTextCharacters);
    }
    text += ']';
    return text;
}

std::string shortText(const nlohmann::ordered_json &value, size_t maxCharacters)
{
    std::string text = compactText(value, maxCharacters);
    const size_t kept = utf8PrefixBytes(text, maxCharacters);
    if (kept < text.size()) {
        text.resize(kept);
        text += "\xE2\x80\xA6"; // the ellipsis U+2026 in UTF-8
    }
    return text;
}

size_t utf8Length(std::string_view utf8)
{
    size_t characters = 0;
    for (const char c : utf8)
        characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80; // every byte but a continuation
    return characters;
}

size_t utf8PrefixBytes(std::string_view utf8, size_t maxCharacters)
{
    if (utf8.size() <= maxCharacters)
        return utf8.size();
    size_t characters = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && characters++ == maxCharacters)
            return i; // the first byte of the character after the last one kept
    }
    return utf8.size();
}

} // namespace jsontext
