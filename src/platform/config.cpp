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
    // One key a line, in the order of the fields.
    static const QStringList keys{
        QStringLiteral("serverBaseUrl"),
        QStringLiteral("requestTimeoutSeconds"),
        QStringLiteral("requestDeadlineSeconds"),
        QStringLiteral("maxReplyMB"),
        QStringLiteral("speechEngine"),
        QStringLiteral("fullScreen"),
        QStringLiteral("videoOutput"),
        QStringLiteral("sceneRenderer"),
        QStringLiteral("screen"),
        QStringLiteral("videoCheckSeconds"),
        QStringLiteral("videoCacheMaxMB"),
        QStringLiteral("prepareVideo"),
        QStringLiteral("maxSpeechSeconds"),
        QStringLiteral("maxTextCharacters"),
        QStringLiteral("statusAfterSeconds"),
        QStringLiteral("keepScreenOn"),
        QStringLiteral("openHours"),
        QStringLiteral("statusListen"),
        QStringLiteral("statusToken"),
        QStringLiteral("maxTraceLineKiB"),
        QStringLiteral("consoleTrace"),
    };
    return keys;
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

DisplayConfig DisplayConfig::fromFile(const QString &path)
{
    DisplayConfig config;
    if (!QFileInfo::exists(path))
        return config;
    QSettings ini(path, QSettings::IniFormat);
    config.sourceFile = path;
    QString base = ini.value(QStringLiteral("serverBaseUrl"), config.serverBaseUrl).toString().trimmed();
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    config.serverBaseUrl = base;
    // A whole number at least `least`; anything else leaves the default in place.
    const auto readInt = [&ini](const char *key, int &field, int least) {
        bool ok = false;
        const int value = ini.value(QLatin1String(key)).toInt(&ok);
        if (ok && value >= least)
            field = value;
    };
    const auto readBool = [&ini](const char *key, bool &field) {
        const QString value = ini.value(QLatin1String(key)).toString().trimmed().toLower();
        if (value == QLatin1String("true") || value == QLatin1String("1") || value == QLatin1String("yes"))
            field = true;
        else if (value == QLatin1String("false") || value == QLatin1String("0") ||
                 value == QLatin1String("no"))
            field = false;
    };
    readInt("requestTimeoutSeconds", config.requestTimeoutSeconds, 0);
    readInt("videoCheckSeconds", config.videoCheckSeconds, 1);
    readInt("videoCacheMaxMB", config.videoCacheMaxMB, 0);
    readInt("requestDeadlineSeconds", config.requestDeadlineSeconds, 0);
    readInt("maxReplyMB", config.maxReplyMB, 0);
    config.speechEngine = ini.value(QStringLiteral("speechEngine")).toString().trimmed().toLower();
    readBool("fullScreen", config.fullScreen);
    readBool("prepareVideo", config.prepareVideo);
    const auto choice = [&ini](const char *key, std::initializer_list<QLatin1String> allowed) {
        const QString value = ini.value(QLatin1String(key)).toString().trimmed().toLower();
        for (QLatin1String a : allowed)
            if (value == a)
                return value;
        return QStringLiteral("auto");
    };
    config.videoOutput = choice("videoOutput", {QLatin1String("window"), QLatin1String("scene")});
    config.sceneRenderer = choice("sceneRenderer", {QLatin1String("gl"), QLatin1String("software")});
    config.screen = ini.value(QStringLiteral("screen")).toString().trimmed();
    readInt("maxSpeechSeconds", config.maxSpeechSeconds, 1);
    readInt("maxTextCharacters", config.maxTextCharacters, 1);
    readInt("statusAfterSeconds", config.statusAfterSeconds, 0);
    readBool("keepScreenOn", config.keepScreenOn);
    readInt("maxTraceLineKiB", config.maxTraceLineKiB, 0);
    readBool("consoleTrace", config.consoleTrace);

    // The schedule's ';' and ',' are read from the line itself (QSettings would cut the value there).
    if (const std::optional<QString> hours = rawValue(path, QStringLiteral("openHours"))) {
        QString problem;
        if (OpeningHours::parse(*hours, &problem))
            config.openHours = hours->simplified();
        else
            qCWarning(lcConfig).noquote()
                << QStringLiteral("openHours=%1 is refused: %2; the display stays open at all hours - %3")
                       .arg(*hours, problem, path);
    }
    config.statusListen = ini.value(QStringLiteral("statusListen")).toString().trimmed();
    // Read from its line as written: QSettings would take a ',' in it for a list.
    config.statusToken = rawValue(path, QStringLiteral("statusToken")).value_or(QString()).trimmed();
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
