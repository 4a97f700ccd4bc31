#include "platform/trace.h"

#include <QByteArray>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(Q_OS_LINUX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace trace {
namespace {

#if defined(Q_OS_LINUX)
// A pipe holds 64 KiB by default, and a writer waits for its reader each time it is full: a line of
// megabytes (the loaded-list line of a long queue) would go out in as many turns of the reader as
// it has 64 KiB. The display's standard output, when it is a pipe, is given 1 MiB, the most an
// unprivileged process may give a pipe unless the system allows more; where that is refused, it
// stays as it is.
void widenConsolePipe()
{
    constexpr int room = 1 << 20;
    struct stat status;
    if (::fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode) &&
        ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ) < room)
        (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, room);
}
#endif

void writeStdout(const QByteArray &bytes)
{
#if defined(Q_OS_LINUX)
    static const bool widened = (widenConsolePipe(), true);
    (void)widened;
#endif
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

Sink g_sink = &writeStdout;
Limits g_limits;

// Every line goes out here, with its newline.
void deliver(QByteArray &bytes)
{
    if (g_limits.maxLineBytes > 0 && bytes.size() - 1 > g_limits.maxLineBytes) {
        bytes.chop(1);
        bytes = bounded(std::move(bytes), g_limits.maxLineBytes);
        bytes += '\n';
    }
    g_sink(bytes);
}

void emitLine(QStringView label, QStringView value)
{
    if (!g_limits.enabled)
        return;
    QByteArray bytes = label.toUtf8();
    bytes += value.toUtf8();
    bytes += '\n';
    deliver(bytes);
}

} // namespace

void setLimits(const Limits &limits)
{
    g_limits = limits;
}

Limits limits()
{
    return g_limits;
}

QByteArray bounded(QByteArray line, qsizetype maxLineBytes)
{
    if (maxLineBytes <= 0 || line.size() <= maxLineBytes)
        return line;
    // The note's length depends on the count, which depends on where the cut falls: the cut is
    // placed for the longest count there can be (the whole line's length), then at a character's
    // start (not inside a UTF-8 sequence).
    const auto note = [](qsizetype leftOut) {
        return " [... " + QByteArray::number(leftOut) + " bytes left out]";
    };
    qsizetype keep = std::max<qsizetype>(0, maxLineBytes - note(line.size()).size());
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80)
        --keep;
    const qsizetype leftOut = line.size() - keep;
    line.truncate(keep);
    line += note(leftOut);
    return line;
}

Sink setSink(Sink sink)
{
    Sink previous = g_sink;
    g_sink = sink ? sink : &writeStdout;
    return previous;
}

void appendReal(std::string &out, double value)
{
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
        return;
    }
    // The shortest digits that read back as the same double, and the decimal exponent of the first.
    char scientific[40];
    const auto [end, ec] =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    if (ec != std::errc())
        return; // cannot happen: 40 characters hold every double
    const char *p = scientific;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[20];
    int count = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.')
            digits[count++] = *p;
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exponent);

    if (exponent >= -6 && exponent <= 20) {
        // Plain decimals, with at least one digit after the point.
        if (exponent >= 0) {
            const int whole = exponent + 1;
            if (count <= whole) {
                out.append(digits, size_t(count));
                out.append(size_t(whole - count), '0');
                out += ".0";
            } else {
                out.append(digits, size_t(whole));
                out += '.';
                out.append(digits + whole, size_t(count - whole));
            }
        } else {
            out += "0.";
            out.append(size_t(-exponent - 1), '0');
            out.append(digits, size_t(count));
        }
        return;
    }
    // Exponent form: 1e-7, 1.5e-7, 1e+21.
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits + 1, size_t(count - 1));
    }
    out += exponent < 0 ? "e-" : "e+";
    char exponentText[8];
    const auto written = std::to_chars(exponentText, exponentText + sizeof exponentText, std::abs(exponent));
    out.append(exponentText, written.ptr);
}

QString real(double value)
{
    std::string text;
    appendReal(text, value);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

void line(QStringView label, QStringView value)
{
    emitLine(label, value);
}
void line(QStringView label, const std::string &utf8Value)
{
    if (!g_limits.enabled)
        return;
    // Long JSON texts go out as they are, without a round trip through QString.
    QByteArray bytes = label.toUtf8();
    bytes.reserve(bytes.size() + static_cast<qsizetype>(utf8Value.size()) + 1);
    bytes.append(utf8Value.data(), static_cast<qsizetype>(utf8Value.size()));
    bytes += '\n';
    deliver(bytes);
}
void lineWith(QStringView label, qsizetype valueSizeHint,
              const std::function<void(QByteArray &bytes)> &writeValue)
{
    if (!g_limits.enabled)
        return;
    QByteArray bytes = label.toUtf8();
    bytes.reserve(bytes.size() + std::max<qsizetype>(valueSizeHint, 0) + 1);
    writeValue(bytes);
    bytes += '\n';
    deliver(bytes);
}
void line(QStringView label, const char *utf8Value)
{
    emitLine(label, QString::fromUtf8(utf8Value));
}
void line(QStringView label, qint64 value)
{
    emitLine(label, QString::number(value));
}
void line(QStringView label, int value)
{
    emitLine(label, QString::number(value));
}
void line(QStringView label, const char16_t *value)
{
    emitLine(label, QStringView(value));
}
void lineBool(QStringView label, bool value)
{
    emitLine(label, value ? QStringLiteral("true") : QStringLiteral("false"));
}
void line(QStringView label, double value)
{
    emitLine(label, real(value));
}

} // namespace trace
