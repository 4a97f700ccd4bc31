#include "platform/config.h"

#include "platform/diaglog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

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
    readInt("requestTimeoutSeconds", config.requestTimeoutSeconds, 0);
    readInt("videoCheckSeconds", config.videoCheckSeconds, 1);
    readInt("videoCacheMaxMB", config.videoCacheMaxMB, 0);
    readInt("requestDeadlineSeconds", config.requestDeadlineSeconds, 0);
    readInt("maxReplyMB", config.maxReplyMB, 0);
    config.speechEngine = ini.value(QStringLiteral("speechEngine")).toString().trimmed().toLower();
    const QString full = ini.value(QStringLiteral("fullScreen")).toString().trimmed().toLower();
    config.fullScreen =
        full == QLatin1String("true") || full == QLatin1String("1") || full == QLatin1String("yes");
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
