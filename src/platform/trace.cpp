#include "platform/trace.h"

#include <QByteArray>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace trace {
namespace {

void writeStdout(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

Sink g_sink = &writeStdout;

void emitLine(QStringView label, QStringView value)
{
    QByteArray bytes = label.toUtf8();
    bytes += value.toUtf8();
    bytes += '\n';
    g_sink(bytes);
}

} // namespace

Sink setSink(Sink sink)
{
    Sink previous = g_sink;
    g_sink = sink ? sink : &writeStdout;
    return previous;
}

QString real(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

void line(QStringView label, QStringView value)
{
    emitLine(label, value);
}
void line(QStringView label, const std::string &utf8Value)
{
    // Long JSON texts go out as they are, without a round trip through QString.
    QByteArray bytes = label.toUtf8();
    bytes.reserve(bytes.size() + static_cast<qsizetype>(utf8Value.size()) + 1);
    bytes.append(utf8Value.data(), static_cast<qsizetype>(utf8Value.size()));
    bytes += '\n';
    g_sink(bytes);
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
