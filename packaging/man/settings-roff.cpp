// Writes the SETTINGS section of the man page queue-display(1) from the settings table, in roff:
// each key with its default, its range and what it does. Run at build time (packaging/debian.cmake).
#include "platform/settingstable.h"

#include <cstdio>

namespace {

// Text as roff shows it: backslashes and hyphens escaped, no line taken for a request.
QString roff(const QString &text)
{
    QString out = text;
    out.replace(u'\\', QStringLiteral("\\e"));
    out.replace(u'-', QStringLiteral("\\-"));
    if (out.startsWith(u'.') || out.startsWith(u'\''))
        out.prepend(QStringLiteral("\\&"));
    return out;
}

} // namespace

int main()
{
    QString page;
    for (const settings::Entry &entry : settings::table()) {
        page += QStringLiteral(".TP\n.B %1\n").arg(roff(entry.name));
        page += entry.defaultText.isEmpty()
                    ? QStringLiteral("Default: empty")
                    : QStringLiteral("Default: \\fB%1\\fR").arg(roff(entry.defaultText));
        const QString range = entry.rangeText();
        if (!range.isEmpty())
            page += QStringLiteral("; %1").arg(roff(range));
        QString description = entry.description;
        if (!description.isEmpty())
            description[0] = description[0].toUpper();
        page += QStringLiteral(".\n%1.\n").arg(roff(description));
    }
    std::fputs(page.toUtf8().constData(), stdout);
    return 0;
}
