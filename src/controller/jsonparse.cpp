#include "controller/jsonparse.h"

#include <algorithm>
#include <charconv>
#include <simdjson.h>
#include <string>
#include <unordered_map>

namespace jsonparse {
namespace {

using Json = nlohmann::ordered_json;
namespace od = simdjson::ondemand;

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
constexpr size_t reservedMembers = 16;

struct TooDeep
{
};

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

enum class NumberForm { Integer, Real, Invalid };

// The form of a number token by the JSON grammar -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
NumberForm numberForm(std::string_view token)
{
    size_t i = 0;
    const size_t n = token.size();
    if (i < n && token[i] == '-')
        ++i;
    if (i >= n || !isDigit(token[i]))
        return NumberForm::Invalid;
    if (token[i] == '0') {
        ++i;
    } else {
        while (i < n && isDigit(token[i]))
            ++i;
    }
    bool real = false;
    if (i < n && token[i] == '.') {
        real = true;
        ++i;
        if (i >= n || !isDigit(token[i]))
            return NumberForm::Invalid;
        while (i < n && isDigit(token[i]))
            ++i;
    }
    if (i < n && (token[i] == 'e' || token[i] == 'E')) {
        real = true;
        ++i;
        if (i < n && (token[i] == '+' || token[i] == '-'))
            ++i;
        if (i >= n || !isDigit(token[i]))
            return NumberForm::Invalid;
        while (i < n && isDigit(token[i]))
            ++i;
    }
    if (i != n)
        return NumberForm::Invalid;
    return real ? NumberForm::Real : NumberForm::Integer;
}

// The members of one object being filled. A repeated key finds the place of its first
// appearance; large objects keep an index so that finding a key stays cheap.
class Members
{
public:
    explicit Members(Json::object_t &members) : m_members(members) {}

    Json &slot(std::string_view key)
    {
        if (m_index) {
            auto [found, added] = m_index->try_emplace(std::string(key), m_members.size());
            if (!added)
                return m_members[found->second].second;
            m_members.emplace_back(key, Json());
            return m_members.back().second;
        }
        for (auto &member : m_members)
            if (member.first == key)
                return member.second;
        m_members.emplace_back(key, Json()); // the key made in its place
        if (m_members.size() > indexFrom) {
            m_index = std::make_unique<std::unordered_map<std::string, size_t>>();
            for (size_t i = 0; i < m_members.size(); ++i)
                m_index->emplace(m_members[i].first, i);
        }
        return m_members.back().second;
    }

private:
    static constexpr size_t indexFrom = 16;
    Json::object_t::Container &m_members; // the member list under the object's own lookups
    std::unique_ptr<std::unordered_map<std::string, size_t>> m_index;
};

std::string_view rawToken(od::value &value)
{
    return value.raw_json_token();
}
std::string_view rawToken(od::document &document)
{
    return document.raw_json_token().value();
}

[[noreturn]] void notANumber()
{
    throw simdjson::simdjson_error(simdjson::NUMBER_ERROR);
}

// A real from its token: the nearest double. Out of range of a double it is refused, unless it is
// too small for one: then it is a zero of its sign.
double realFrom(std::string_view token)
{
    double real = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), real);
    if (end != token.data() + token.size())
        notANumber();
    if (ec == std::errc())
        return real;
    if (ec != std::errc::result_out_of_range)
        notANumber();
    // The decimal exponent of the leading digit tells a number too large from one too small.
    const bool negative = token.front() == '-';
    std::string_view digits = token.substr(negative ? 1 : 0);
    const size_t exponentAt = digits.find_first_of("eE");
    const std::string_view mantissa = digits.substr(0, exponentAt);
    long long exponent = 0;
    if (exponentAt != std::string_view::npos) {
        std::string_view text = digits.substr(exponentAt + 1);
        const bool negativeExponent = !text.empty() && text.front() == '-';
        if (!text.empty() && (text.front() == '-' || text.front() == '+'))
            text.remove_prefix(1);
        for (const char c : text) {
            exponent = exponent * 10 + (c - '0');
            if (exponent > 1'000'000'000)
                break; // far beyond any double either way
        }
        if (negativeExponent)
            exponent = -exponent;
    }
    const size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    long long leading; // decimal exponent of the leading non-zero digit, before the exponent part
    if (whole != "0") {
        leading = static_cast<long long>(whole.size()) - 1;
    } else {
        const std::string_view fraction =
            point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
        const size_t firstDigit = fraction.find_first_not_of('0');
        if (firstDigit == std::string_view::npos)
            return negative ? -0.0 : 0.0; // every digit 0: not out of range at all
        leading = -static_cast<long long>(firstDigit) - 1;
    }
    if (leading + exponent < 0)
        return negative ? -0.0 : 0.0;
    throw simdjson::simdjson_error(simdjson::NUMBER_ERROR);
}

// A number from its token: written without a point or an exponent it is an integer (unsigned when
// not negative), beyond 64 bits or else a real.
void fillNumber(std::string_view token, Json &out)
{
    while (!token.empty() && isJsonSpace(token.back()))
        token.remove_suffix(1);
    const NumberForm form = numberForm(token);
    if (form == NumberForm::Invalid)
        notANumber();
    if (form == NumberForm::Integer) {
        const char *begin = token.data();
        const char *end = token.data() + token.size();
        if (token.front() == '-') {
            int64_t integer = 0;
            const auto [at, ec] = std::from_chars(begin, end, integer);
            if (ec == std::errc() && at == end) {
                out = integer;
                return;
            }
        } else {
            uint64_t integer = 0;
            const auto [at, ec] = std::from_chars(begin, end, integer);
            if (ec == std::errc() && at == end) {
                out = integer;
                return;
            }
        }
    }
    out = realFrom(token);
}

// Fills out with the value. siblingMembers carries, along the elements of one array, the number
// of members of the last object among them: the objects of a list mostly have the same keys, so
// room for that many (up to a few, so that a short object never costs much more than its text)
// is made at once.
template <typename Value> void fill(Value &value, Json &out, int depth, size_t *siblingMembers = nullptr)
{
    switch (value.type().value()) {
    case od::json_type::array: {
        if (depth >= maxDepth)
            throw TooDeep{};
        out = Json::array();
        auto &elements = out.template get_ref<Json::array_t &>();
        od::array array = value.get_array().value();
        size_t members = 0;
        for (auto element : array) {
            od::value child = element.value();
            elements.emplace_back();
            fill(child, elements.back(), depth + 1, &members);
        }
        return;
    }
    case od::json_type::object: {
        if (depth >= maxDepth)
            throw TooDeep{};
        out = Json::object();
        auto &list = out.template get_ref<Json::object_t &>();
        if (siblingMembers)
            list.reserve(std::min(*siblingMembers, reservedMembers));
        Members members(list);
        od::object object = value.get_object().value();
        for (auto memberResult : object) {
            od::field member;
            if (auto error = std::move(memberResult).get(member))
                throw simdjson::simdjson_error(error);
            Json &slot = members.slot(member.unescaped_key().value());
            fill(member.value(), slot, depth + 1);
        }
        if (siblingMembers)
            *siblingMembers = list.size();
        return;
    }
    case od::json_type::string: {
        const std::string_view text = value.get_string().value();
        out = std::string(text);
        return;
    }
    case od::json_type::boolean:
        out = value.get_bool().value();
        return;
    case od::json_type::null:
        if (!value.is_null().value())
            throw simdjson::simdjson_error(simdjson::N_ATOM_ERROR);
        out = nullptr;
        return;
    case od::json_type::number:
        // The token is read here: simdjson's own reading of long mantissas is not exact.
        fillNumber(rawToken(value), out);
        return;
    }
    throw simdjson::simdjson_error(simdjson::TAPE_ERROR);
}

size_t offsetIn(od::document &document, bool iterated, const char *begin, size_t size)
{
    const char *at = nullptr;
    if (!iterated || document.current_location().get(at) || at < begin || at > begin + size)
        return size;
    return size_t(at - begin);
}

} // namespace

nlohmann::ordered_json parse(std::string_view utf8, size_t readable)
{
    size_t skipped = 0;
    if (utf8.substr(0, byteOrderMark.size()) == byteOrderMark) {
        utf8.remove_prefix(byteOrderMark.size());
        skipped = byteOrderMark.size();
        readable = readable > skipped ? readable - skipped : 0;
    }
    // simdjson reads a little past the end of the text: the text as it stands when there is room
    // after it, else a padded copy.
    simdjson::padded_string copy;
    simdjson::padded_string_view text;
    if (readable >= utf8.size() + simdjson::SIMDJSON_PADDING) {
        text = simdjson::padded_string_view(utf8.data(), utf8.size(), readable);
    } else {
        copy = simdjson::padded_string(utf8);
        text = copy;
    }
    od::parser parser;
    od::document document;
    bool iterated = false;
    Json value;
    try {
        if (auto error = parser.iterate(text).get(document))
            throw simdjson::simdjson_error(error);
        iterated = true;
        const od::json_type type = document.type().value();
        if (type == od::json_type::array || type == od::json_type::object) {
            fill(document, value, 0);
            // Only white space may follow the value.
            const char *rest = nullptr;
            if (!document.current_location().get(rest))
                throw simdjson::simdjson_error(simdjson::TRAILING_CONTENT);
        } else {
            // A text, number or literal at the top is read from its token, which takes in the
            // white space after it: only the end of the text may follow.
            std::string_view token = rawToken(document);
            if (token.data() + token.size() != text.data() + text.size())
                throw simdjson::simdjson_error(simdjson::TRAILING_CONTENT);
            while (!token.empty() && isJsonSpace(token.back()))
                token.remove_suffix(1);
            if (type == od::json_type::string)
                value = std::string(document.get_string().value());
            else if (type == od::json_type::number)
                fillNumber(token, value);
            else if (token == "true" || token == "false")
                value = token == "true";
            else if (token == "null")
                value = nullptr;
            else
                throw simdjson::simdjson_error(simdjson::TAPE_ERROR);
        }
    } catch (const TooDeep &) {
        throw Error(Error::Kind::TooDeep,
                    "it is nested deeper than " + std::to_string(maxDepth) + " levels of arrays and objects",
                    skipped + offsetIn(document, iterated, text.data(), text.size()));
    } catch (const simdjson::simdjson_error &error) {
        throw Error(Error::Kind::NotJson, simdjson::error_message(error.error()),
                    skipped + offsetIn(document, iterated, text.data(), text.size()));
    }
    return value;
}

} // namespace jsonparse
