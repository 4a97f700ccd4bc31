#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>

// The console: every trace line is a fixed label followed directly by the text form of a value,
// written whole to standard output and flushed at once.
namespace trace {

// The text of a real: the shortest digits that read back as the same double; plain decimals while
// 1e-6 <= |x| < 1e21, with at least one digit after the point (0.0, 0.4, 28.0, 0.0001, 100000.0),
// otherwise the exponent form without padding (1e-7, 1.5e-7, 1e+21). NaN and the infinities are
// written NaN, Infinity and -Infinity. Every console line that shows a real writes it this way.
QString real(double value);
void appendReal(std::string &out, double value);

void line(QStringView label, QStringView value);
void line(QStringView label, const std::string &utf8Value);
void line(QStringView label, const char *utf8Value);
void line(QStringView label, qint64 value);
void line(QStringView label, int value);
void lineBool(QStringView label, bool value);
// Only a real bool prints "true"/"false": a u"..." text must not decay to a pointer and then to bool.
template <typename T>
requires std::same_as<T, bool>
void line(QStringView label, T value)
{
    lineBool(label, value);
}
void line(QStringView label, const char16_t *value);
void line(QStringView label, double value);
void line(QStringView label, float value) = delete;
// A line whose value writeValue appends (as UTF-8) to the bytes of the line, right after the label:
// a long value is made in place and never copied. valueSizeHint is the room made for it up front.
void lineWith(QStringView label, qsizetype valueSizeHint,
              const std::function<void(QByteArray &bytes)> &writeValue);

// Where trace lines go. Standard output by default; tests may capture them.
using Sink = void (*)(const QByteArray &lineWithNewline);
Sink setSink(Sink sink);

// What reaches the sink. A line longer than maxLineBytes (0: no limit) is written cut, at a
// character's start, and ends with " [... N bytes left out]" (N: the bytes of the line not
// written), the whole line no longer than maxLineBytes; journald splits longer lines. With enabled
// false no line is written (and none is made). Everything else goes out byte for byte as it was.
// The defaults: every line, whole; the display sets these from its configuration at start.
struct Limits
{
    bool enabled = true;
    qsizetype maxLineBytes = 0;
};
void setLimits(const Limits &limits);
Limits limits();
// line (without its newline) as the limits write it.
QByteArray bounded(QByteArray line, qsizetype maxLineBytes);

} // namespace trace
