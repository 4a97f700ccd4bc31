#include "platform/config.h"

#include "platform/diaglog.h"
#include "platform/openinghours.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <algorithm>
#include <optional>
#include <vector>

const QStringList &DisplayConfig::knownKeys()
{
    return settings::keys();
}

namespace {

// Edits (insert, delete, replace) that turn a into b, letter case aside.
int editDistance(const QString &a, const QString &b)
{
    const QString x = a.toLower();
    const QString y = b.toLower();
    std::vector<int> row(size_t(y.size()) + 1);
    for (qsizetype j = 0; j <= y.size(); ++j)
        row[size_t(j)] = int(j);
    for (qsizetype i = 1; i <= x.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const int above = row[size_t(j)];
            row[size_t(j)] =
                std::min({above + 1, row[size_t(j - 1)] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[size_t(y.size())];
}

// The value of key as written on its line of the file, before any section or in [General], with
// surrounding quotes taken off; nothing when the file has no such line. For a value that QSettings
// would cut: it takes a ';' for the start of a comment and a ',' for a list.
std::optional<QString> rawValue(const QString &path, const QString &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    const QRegularExpression line(QStringLiteral("^\\s*%1\\s*=(.*)$").arg(QRegularExpression::escape(key)));
    bool general = true;
    std::optional<QString> found;
    for (const QString &text : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QString trimmed = text.trimmed();
        if (trimmed.startsWith(QLatin1Char('['))) {
            general = trimmed.compare(QLatin1String("[General]"), Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!general)
            continue;
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch())
            continue;
        QString value = match.captured(1).trimmed();
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        found = value;
    }
    return found;
}

QString invertedCase(const QString &text)
{
    QString inverted = text;
    for (QChar &c : inverted)
        c = c.isUpper() ? c.toLower() : c.toUpper();
    return inverted;
}

// One diagnostic-log line for every key of the file that the display does not know.
void reportUnknownKeys(const QSettings &ini, const QString &path)
{
    const QStringList &known = DisplayConfig::knownKeys();
    for (const QString &key : ini.allKeys()) {
        if (known.contains(key))
            continue;
        // Where keys are matched without regard to case (QSettings on some systems), a key written
        // in another case is read all the same: there the key in inverted case is found too.
        const bool knownButCase = std::any_of(known.begin(), known.end(), [&key](const QString &k) {
            return k.compare(key, Qt::CaseInsensitive) == 0;
        });
        if (knownButCase && ini.contains(invertedCase(key)))
            continue;
        const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
        const QString name = slash < 0 ? key : key.mid(slash + 1);
        const QString nearest = DisplayConfig::nearestKnownKey(name);
        QString line = key + QStringLiteral(": unknown key");
        if (slash >= 0)
            line += QStringLiteral(" (keys go before any [section] or under [General])");
        if (!nearest.isEmpty() && nearest != key)
            line += QStringLiteral("; did you mean %1?").arg(nearest);
        qCWarning(lcConfig).noquote() << line << "-" << path;
    }
}

} // namespace

QString DisplayConfig::nearestKnownKey(const QString &key)
{
    QString best;
    int bestDistance = 0;
    for (const QString &known : knownKeys()) {
        const int distance = editDistance(key, known);
        if (best.isEmpty() || distance < bestDistance) {
            best = known;
            bestDistance = distance;
        }
    }
    // Near: a slip of a few letters, not a different word.
    const int allowed = std::max<int>(2, int(std::min(key.size(), best.size()) / 3));
    return bestDistance <= allowed ? best : QString();
}

QStringList DisplayConfig::searchPaths()
{
    QStringList paths;
    const QString exeDir = QCoreApplication::applicationDirPath();
    if (!exeDir.isEmpty())
        paths << QDir(exeDir).filePath(QStringLiteral("config.ini"));
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
#ifdef Q_OS_WIN
    base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    base = QFileInfo(base).path(); // %APPDATA%, without the organisation/application parts
#endif
    paths << QDir(base).filePath(QStringLiteral("queue-display/config.ini"));
    return paths;
}

namespace {

// Where the reader takes a key's value from: QSettings, or the key's line as written.
class SettingsSource
{
public:
    SettingsSource(const QSettings &ini, const QString &path) : m_ini(ini), m_path(path) {}

    // The value of entry's key; nothing when the file has none.
    std::optional<QString> text(const settings::Entry &entry) const
    {
        // A schedule's ';' and ',' and a token's ',' are read from the line itself (QSettings would
        // cut the value at a ';' and make a list at a ',').
        if (entry.kind == settings::Kind::Schedule || entry.kind == settings::Kind::Secret)
            return rawValue(m_path, entry.name);
        if (!m_ini.contains(entry.name))
            return std::nullopt;
        const QVariant value = m_ini.value(entry.name);
        if (value.metaType().id() == QMetaType::QStringList)
            return value.toStringList().join(QLatin1Char(','));
        return value.toString();
    }

    // One log line for a value refused: the key, the value, why, and the default kept.
    void refuse(const settings::Entry &entry, const QString &value, const QString &problem) const
    {
        qCWarning(lcConfig).noquote()
            << QStringLiteral("%1=%2 %3; the default %4 is used - %5")
                   .arg(entry.name, value, problem,
                        entry.defaultText.isEmpty() ? QStringLiteral("(empty)") : entry.defaultText, m_path);
    }

    const QString &path() const { return m_path; }

private:
    const QSettings &m_ini;
    QString m_path;
};

void readSetting(const SettingsSource &source, const settings::Entry &entry, int &field)
{
    const std::optional<QString> text = source.text(entry);
    if (!text || text->trimmed().isEmpty())
        return;
    QString problem;
    if (!settings::readWhole(entry, *text, &field, &problem))
        source.refuse(entry, *text, problem);
}

void readSetting(const SettingsSource &source, const settings::Entry &entry, double &field)
{
    const std::optional<QString> text = source.text(entry);
    if (!text || text->trimmed().isEmpty())
        return;
    QString problem;
    if (!settings::readReal(entry, *text, &field, &problem))
        source.refuse(entry, *text, problem);
}

void readSetting(const SettingsSource &source, const settings::Entry &entry, bool &field)
{
    const std::optional<QString> text = source.text(entry);
    if (!text || text->trimmed().isEmpty())
        return;
    QString problem;
    if (!settings::readFlag(*text, &field, &problem))
        source.refuse(entry, *text, problem);
}

void readSetting(const SettingsSource &source, const settings::Entry &entry, QString &field)
{
    const std::optional<QString> text = source.text(entry);
    if (!text)
        return;
    QString problem;
    switch (entry.kind) {
    case settings::Kind::Choice:
        if (!text->trimmed().isEmpty() && !settings::readChoice(entry, *text, &field, &problem))
            source.refuse(entry, *text, problem);
        break;
    case settings::Kind::Word:
        field = text->trimmed().toLower();
        break;
    case settings::Kind::BaseUrl:
        field = text->trimmed();
        if (field.endsWith(QLatin1Char('/')))
            field.chop(1);
        break;
    case settings::Kind::Schedule:
        if (OpeningHours::parse(*text, &problem))
            field = text->simplified();
        else
            qCWarning(lcConfig).noquote()
                << QStringLiteral("%1=%2 is refused: %3; the display stays open at all hours - %4")
                       .arg(entry.name, *text, problem, source.path());
        break;
    default: // Text, Secret
        field = text->trimmed();
        break;
    }
}

} // namespace

QString DisplayConfig::valueText(QStringView key) const
{
#define QD_SETTING_TEXT(name, kind, def, rule, description)                                                  \
    if (key == QLatin1String(#name))                                                                         \
        return settings::toText(name);
    QD_SETTINGS(QD_SETTING_TEXT)
#undef QD_SETTING_TEXT
    return {};
}

DisplayConfig DisplayConfig::fromFile(const QString &path)
{
    DisplayConfig config;
    if (!QFileInfo::exists(path))
        return config;
    QSettings ini(path, QSettings::IniFormat);
    config.sourceFile = path;
    const SettingsSource source(ini, path);
#define QD_SETTING_READ(name, kind, def, rule, description)                                                  \
    readSetting(source, *settings::find(QStringLiteral(#name)), config.name);
    QD_SETTINGS(QD_SETTING_READ)
#undef QD_SETTING_READ
    reportUnknownKeys(ini, path);
    return config;
}

DisplayConfig DisplayConfig::load()
{
    for (const QString &path : searchPaths()) {
        if (QFileInfo::exists(path)) {
            DisplayConfig config = fromFile(path);
            qCInfo(lcConfig).noquote() << "configuration from" << path << "server" << config.serverBaseUrl;
            return config;
        }
    }
    DisplayConfig config;
    qCInfo(lcConfig).noquote() << "no config.ini found; defaults in use, server" << config.serverBaseUrl;
    return config;
}
