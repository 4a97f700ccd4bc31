/*
 * Turns the QD_SETTINGS list into a table of text entries and reads setting values against it. The
 * table and the key list are built at first use and stay unchanged afterwards. A caller gets an
 * Entry from find() or table() and hands it to the read function for its kind. These set *value
 * only on success; on refusal they leave it alone and write a phrase to *problem, which must not
 * be null.
 */
#include "platform/settingstable.h"

#include <cmath>

namespace settings {

namespace {

QString numberText(double value)
{
    // Fifteen digits keep large bounds readable: 1048576 prints as it is, where the default six
    // would give 1.04858e+06.
    return QString::number(value, 'g', 15);
}

} // namespace

const std::vector<Entry> &table()
{
    // Each X(...) line of QD_SETTINGS becomes one Entry. The default is converted to the C++ type
    // of its kind before toText(), so the Real default 1.0 is listed as "1". SkipEmptyParts leaves
    // the choices empty for rules without words.
    static const std::vector<Entry> entries{
#define QD_SETTING_ENTRY(name, kind, def, rule, description)                                                 \
    Entry{QStringLiteral(#name),                                                                             \
          Kind::kind,                                                                                        \
          toText(TypeOf<Kind::kind>::type(initial(def))),                                                    \
          rule,                                                                                              \
          QString::fromLatin1(rule.choices).split(QLatin1Char('|'), Qt::SkipEmptyParts),                     \
          QStringLiteral(description)},
        QD_SETTINGS(QD_SETTING_ENTRY)
#undef QD_SETTING_ENTRY
    };
    return entries;
}

const Entry *find(QStringView name)
{
    // Compares with letter case. The pointer stays valid until the program ends, since the table
    // is static and constant.
    for (const Entry &entry : table())
        if (entry.name == name)
            return &entry;
    return nullptr;
}

const QStringList &keys()
{
    static const QStringList names = [] {
        QStringList list;
        for (const Entry &entry : table())
            list << entry.name;
        return list;
    }();
    return names;
}

QString Entry::typeName() const
{
    switch (kind) {
    case Kind::Whole:
        return QStringLiteral("whole number");
    case Kind::Real:
        return QStringLiteral("number");
    case Kind::Flag:
        return QStringLiteral("true/false");
    case Kind::Choice:
        return QStringLiteral("choice");
    case Kind::Text:
    case Kind::Word:
        return QStringLiteral("text");
    case Kind::BaseUrl:
        return QStringLiteral("address");
    case Kind::Schedule:
        return QStringLiteral("opening hours");
    case Kind::Secret:
        return QStringLiteral("secret");
    }
    return {};
}

QString Entry::rangeText() const
{
    // Words come first because oneOf() leaves both bounds infinite, which would otherwise give an
    // empty text.
    if (!choices.isEmpty())
        return choices.join(QStringLiteral(", "));
    const bool low = std::isfinite(rule.least);
    const bool high = std::isfinite(rule.most);
    if (low && high)
        return QStringLiteral("%1 to %2").arg(numberText(rule.least), numberText(rule.most));
    if (low)
        return QStringLiteral("%1 or more").arg(numberText(rule.least));
    if (high)
        return QStringLiteral("%1 or less").arg(numberText(rule.most));
    return {};
}

namespace {

bool inRange(const Entry &entry, double value, QString *problem)
{
    // Both bounds belong to the range: between(0, 100) takes 0 and 100 but refuses 101.
    if (value >= entry.rule.least && value <= entry.rule.most)
        return true;
    *problem = QStringLiteral("is out of range (%1)").arg(entry.rangeText());
    return false;
}

} // namespace

bool readWhole(const Entry &entry, const QString &text, int *value, QString *problem)
{
    bool ok = false;
    // toInt() refuses "20.5" and numbers too large for an int, so these are reported as not whole
    // rather than rounded or cut.
    const int read = text.trimmed().toInt(&ok);
    if (!ok) {
        *problem = QStringLiteral("is not a whole number");
        return false;
    }
    if (!inRange(entry, read, problem))
        return false;
    *value = read;
    return true;
}

bool readReal(const Entry &entry, const QString &text, double *value, QString *problem)
{
    bool ok = false;
    const double read = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(read)) {
        *problem = QStringLiteral("is not a number");
        return false;
    }
    if (!inRange(entry, read, problem))
        return false;
    *value = read;
    return true;
}

bool readFlag(const QString &text, bool *value, QString *problem)
{
    // Case and outer spaces don't matter, so " Yes " reads as true; other words, such as "on", are
    // refused.
    const QString word = text.trimmed().toLower();
    if (word == QLatin1String("true") || word == QLatin1String("1") || word == QLatin1String("yes")) {
        *value = true;
        return true;
    }
    if (word == QLatin1String("false") || word == QLatin1String("0") || word == QLatin1String("no")) {
        *value = false;
        return true;
    }
    *problem = QStringLiteral("is not true or false");
    return false;
}

bool readChoice(const Entry &entry, const QString &text, QString *value, QString *problem)
{
    // The text is lowered but the table's words are not, so the words in oneOf() must be in small
    // letters or they could never match. "GL" is read as "gl".
    const QString word = text.trimmed().toLower();
    if (entry.choices.contains(word)) {
        *value = word;
        return true;
    }
    *problem = QStringLiteral("is not one of %1").arg(entry.rangeText());
    return false;
}

} // namespace settings
