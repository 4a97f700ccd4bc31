/*
 * Reads numbers out of texts and writes JSON values as compact text. The public overloads choose a
 * target and a limit for each text, then hand over to one set of templated writers: appendList()
 * calls appendEntry(), that calls appendValue() for the entry's values, and appendValue() recurses
 * and sends texts and keys to appendQuoted(). The templates fill a std::string directly, or a
 * QByteArray through ByteWriter. Limits count UTF-8 characters, and utf8PrefixBytes() turns them
 * into byte positions between characters.
 */
#include "controller/jsontext.h"

#include "platform/trace.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace jsontext {
namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Narrows the view without copying; a text of nothing but white space ends up empty, which both
// parsers refuse.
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
    // A bare 0x is too short for this branch and stays decimal, where from_chars stops at the x
    // and the text is refused. The sign is already gone, so -0x10 reads as -16.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    // Parsed as a magnitude so that the most negative 64-bit value reads too.
    unsigned long long magnitude = 0;
    // from_chars stops at the first character that is no digit, so end has to reach the end of the
    // text: 12a is refused rather than read as 12. It takes no sign for an unsigned target, which
    // rules out a second one.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr auto maxPositive = static_cast<unsigned long long>(std::numeric_limits<qint64>::max());
    if (negative) {
        // The negative range reaches one further than the positive, so 9223372036854775808 is
        // allowed only after a minus sign. It is returned as min() because a qint64 cannot hold it
        // as a positive value to negate.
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
    // 1e999 is refused through ec, and 1.5x because end stops before the x.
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
    // Sets the top bit of a byte that is zero. A borrow may also mark the byte above a real match,
    // which does no harm, as the only question is whether there is a match at all.
    const auto hasZero = [](quint64 x) { return (x - ones) & ~x & highs; };
    // The subtraction sets the top bit of a smaller byte; ~chunk leaves out bytes from 0x80 up, so
    // multi-byte characters pass as plain.
    const quint64 control = (chunk - ones * 0x20) & ~chunk & highs; // bytes below 0x20
    // XOR with the wanted byte repeated eight times turns each equal byte into zero, which hasZero
    // then finds.
    return (control | hasZero(chunk ^ (ones * '"')) | hasZero(chunk ^ (ones * '\\'))) != 0;
}

constexpr size_t unlimited = size_t(-1);

// Appends to the bytes of a QByteArray through a pointer of its own, so that the many short appends
// of a long text cost what they cost in a std::string (QByteArray's own appends are calls into Qt).
// The bytes have their final size once the writer is gone.
class ByteWriter
{
public:
    // Until the destructor runs, the array's own size is the room available, while m_size counts
    // the bytes really written. The array must not be used by others in between.
    explicit ByteWriter(QByteArray &bytes) : m_bytes(bytes), m_size(size_t(bytes.size()))
    {
        m_bytes.resize(std::max(m_bytes.capacity(), m_bytes.size())); // the room made already, as it is
        m_data = m_bytes.data();
        m_capacity = size_t(m_bytes.size());
    }
    ByteWriter(const ByteWriter &) = delete;
    ByteWriter &operator=(const ByteWriter &) = delete;
    ~ByteWriter() { m_bytes.resize(qsizetype(m_size)); }

    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    const char *data() const { return m_data; }
    char &operator[](size_t i) { return m_data[i]; }
    void reserve(size_t room)
    {
        if (room > m_capacity)
            grow(room);
    }
    // data must not point into this buffer unless the room is already there, because grow() may
    // move the bytes before they are copied.
    void append(const char *data, size_t size)
    {
        if (m_size + size > m_capacity)
            grow(m_size + size);
        std::memcpy(m_data + m_size, data, size);
        m_size += size;
    }
    ByteWriter &operator+=(char c)
    {
        if (m_size == m_capacity)
            grow(m_size + 1);
        m_data[m_size++] = c;
        return *this;
    }
    ByteWriter &operator+=(const char *text)
    {
        append(text, std::strlen(text));
        return *this;
    }

private:
    // At least doubles the room, so that many short appends seldom move the contents. m_data is
    // fetched again because resize() may move the array.
    void grow(size_t needed)
    {
        const size_t room = std::max(needed, 2 * m_capacity);
        m_bytes.resize(qsizetype(room));
        m_data = m_bytes.data();
        m_capacity = room;
    }

    QByteArray &m_bytes;
    size_t m_size;
    size_t m_capacity = 0;
    char *m_data = nullptr;
};

// The writers below fill a std::string or a ByteWriter alike.
template <typename Out> void put(Out &out, const char *data, size_t size)
{
    out.append(data, size);
}

// Writes text in runs: plainFrom marks the first byte not yet written, and a run goes out in one
// put() when a byte to escape turns up or the text ends. For a, b, quote, c it puts ab, then the
// escaped quote, then c. The limit counts characters before escaping, so the written form may be
// longer.
template <typename Out> void appendQuoted(Out &out, std::string_view text, size_t maxCharacters = unlimited)
{
    static const char hex[] = "0123456789abcdef";
    bool cut = false;
    // A character takes at least one byte, so a text with no more bytes than the limit needs no
    // counting.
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
        // Either fewer than eight bytes are left or one of the next eight needs an escape. This
        // one is plain, so it is stepped over and the wide check tried again.
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        put(out, text.data() + plainFrom, i - plainFrom);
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
    put(out, text.data() + plainFrom, text.size() - plainFrom);
    if (cut)
        out += "\xE2\x80\xA6"; // the ellipsis U+2026 in UTF-8
    out += '"';
}

template <typename Out, typename Integer> void appendInteger(Out &out, Integer value)
{
    // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not looked at.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    put(out, digits, size_t(written.ptr - digits));
}

// Goes down one call per level of nesting, so the depth of value decides the stack used;
// jsonparse::parse() holds its values to maxDepth. maxText applies to the keys of objects as well
// as to their texts.
template <typename Out> void appendValue(Out &out, const nlohmann::ordered_json &value, size_t maxText)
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
        if (std::isfinite(real)) {
            if constexpr (std::is_same_v<Out, std::string>) {
                trace::appendReal(out, real);
            } else {
                std::string text;
                trace::appendReal(text, real);
                put(out, text.data(), text.size());
            }
        } else {
            out += "null"; // as dump() writes them; the JSON reader makes none
        }
        return;
    }
    case Type::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Type::null:
    case Type::discarded:
        out += "null";
        return;
    case Type::binary: {
        const std::string text = value.dump(); // the JSON reader makes none
        put(out, text.data(), text.size());
        return;
    }
    }
}

// values() must give the first five values in the order of the keys written here, as they are
// matched by position alone. isSpeak has to stay last, since appendList() finds its digit by the
// distance from the end.
template <typename Out> void appendEntry(Out &out, const AnnouncementEntry &entry, size_t maxText)
{
    // The six keys are fixed; their quoted forms need no escaping.
    const auto values = entry.values();
    out += "{\"queue_token\":";
    appendValue(out, *values[0], maxText);
    out += ",\"cab_id\":";
    appendValue(out, *values[1], maxText);
    out += ",\"queue_id\":";
    appendValue(out, *values[2], maxText);
    out += ",\"msg\":";
    appendValue(out, *values[3], maxText);
    out += ",\"voice_status\":";
    appendValue(out, *values[4], maxText);
    out += ",\"isSpeak\":";
    appendQuoted(out, entry.isSpeak().get_ref<const std::string &>());
    out += '}';
}

// The array of the entries' records. The two entries of a queue item stand side by side and differ
// only in the digit of "isSpeak", their last value: the second is the first's text, copied, with
// its own digit.
template <typename Out>
void appendList(Out &out, const std::vector<AnnouncementEntry> &entries, size_t maxText)
{
    // A typical record, so that a long list is seldom moved while it is written.
    out.reserve(out.size() + entries.size() * 192 + 2);
    out += '[';
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0)
            out += ',';
        // An offset rather than a pointer, because the buffer may move while the entry is written.
        const size_t start = size_t(out.size());
        appendEntry(out, entries[i], maxText);
        if (i + 1 < entries.size() && entries[i + 1].sameQueueEntry(entries[i])) {
            const size_t length = size_t(out.size()) - start;
            const size_t needed = size_t(out.size()) + 1 + length;
            if (size_t(out.capacity()) < needed) // room first: the copy is read from the text itself
                out.reserve(std::max(needed, 2 * size_t(out.size())));
            out += ',';
            put(out, std::as_const(out).data() + start, length);
            // The copy ends in the digit, a quote and a closing brace, so the digit is third from
            // the end. This relies on isSpeak being one character long.
            out[out.size() - 3] = entries[i + 1].isSpeak().get_ref<const std::string &>()[0];
            // The second entry is written already; the loop's own step then moves past it.
            ++i;
        }
    }
    out += ']';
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
    appendList(text, entries, maxTextCharacters);
    return text;
}

// out holds spare bytes after its text until writer is destroyed at the end of this function.
void appendCompactJson(QByteArray &out, const std::vector<AnnouncementEntry> &entries,
                       size_t maxTextCharacters)
{
    ByteWriter writer(out);
    appendList(writer, entries, maxTextCharacters);
}

std::string shortText(const nlohmann::ordered_json &value, size_t maxCharacters)
{
    // Bounding each text first keeps one huge text from being written in full only to be thrown
    // away.
    std::string text = compactText(value, maxCharacters);
    // This cut may fall anywhere, so the result need not be valid JSON: with a limit of 4, the
    // text abcdef gives a quote, abc and the ellipsis.
    const size_t kept = utf8PrefixBytes(text, maxCharacters);
    if (kept < text.size()) {
        text.resize(kept);
        text += "\xE2\x80\xA6"; // the ellipsis U+2026 in UTF-8
    }
    return text;
}

// In valid UTF-8 each character has exactly one byte that is not of the form 10xxxxxx: é is C3 A9,
// and only C3 counts.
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
        // The count is compared before it is raised, and continuation bytes leave it alone. For
        // aéb (61 C3 A9 62) and a limit of 2, the third character starts at index 3, so 3 bytes
        // are kept.
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && characters++ == maxCharacters)
            return i; // the first byte of the character after the last one kept
    }
    return utf8.size();
}

} // namespace jsontext
