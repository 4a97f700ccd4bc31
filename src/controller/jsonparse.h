#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

// The JSON reader of the server's replies.
namespace jsonparse {

// Arrays and objects nested deeper than this are refused. Every step that walks a whole value
// (the text writers, comparison, destruction) goes down one call per level, so a limit here keeps
// each of them far from the end of the stack.
inline constexpr int maxDepth = 512;

struct Error : std::runtime_error
{
    enum class Kind { NotJson, TooDeep };
    Error(Kind kind, const std::string &what, std::size_t offset)
        : std::runtime_error(what), kind(kind), offset(offset)
    {
    }
    Kind kind;
    std::size_t offset; // where in the text the reader stopped (as near as it can tell)
};

// Parses one standard JSON text (UTF-8) into a value that keeps the order of the keys.
// - A key given twice in one object keeps its first place and takes its last value.
// - A number written without a point or an exponent is an integer (unsigned when it is not
//   negative); an integer that does not fit in 64 bits becomes a real, as does every other number.
//   A real out of the range of a double is refused; one too small for a double becomes 0.
// - Invalid UTF-8, unescaped control characters, lone surrogate escapes, comments, trailing
//   commas and anything after the value are refused; a UTF-8 byte order mark at the very start is
//   skipped.
// Throws Error when the text is not JSON or is nested deeper than maxDepth.
// readable is how many bytes from the start of the text may be read: when it is at least the text
// and 64 more (simdjson::SIMDJSON_PADDING), the text is read where it stands; otherwise a padded
// copy of it is read.
nlohmann::ordered_json parse(std::string_view utf8, size_t readable = 0);

} // namespace jsonparse
