// The display's configuration file: where it is looked for and how its keys read.
#include "platform/config.h"
#include "platform/preferences.h"
#include "support/testutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {
QString writeIni(const QTemporaryDir &dir, const QString &relative, const QByteArray &text)
{
    const QString path = dir.filePath(relative);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(text);
    return path;
}
} // namespace

class TestConfig : public QObject
{
    Q_OBJECT
private slots:
    void keys_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("base");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<QString>("engine");
        QTest::addColumn<bool>("fullScreen");
        QTest::newRow("empty file gives the defaults")
            << QByteArray() << "http://127.0.0.1:8080" << 30 << "" << false;
        QTest::newRow("all keys") << QByteArray(
                                         "serverBaseUrl=http://clinic.local\nrequestTimeoutSeconds=12\n"
                                         "speechEngine=Qt\nfullScreen=true\n")
                                  << "http://clinic.local" << 12 << "qt" << true;
        QTest::newRow("one trailing slash dropped") << QByteArray("serverBaseUrl=http://10.0.0.5:8000/\n")
                                                    << "http://10.0.0.5:8000" << 30 << "" << false;
        QTest::newRow("bad timeout keeps the default")
            << QByteArray("requestTimeoutSeconds=soon\nfullScreen=no\n") << "http://127.0.0.1:8080" << 30
            << "" << false;
        QTest::newRow("section-less keys with spaces")
            << QByteArray("serverBaseUrl = http://clinic.local \nspeechEngine = espeak\n")
            << "http://clinic.local" << 30 << "espeak" << false;
    }

    void keys()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, base);
        QFETCH(int, timeout);
        QFETCH(QString, engine);
        QFETCH(bool, fullScreen);
        QTemporaryDir dir;
        const QString path = writeIni(dir, QStringLiteral("config.ini"), ini);
        const DisplayConfig config = DisplayConfig::fromFile(path);
        QCOMPARE(config.serverBaseUrl, base);
        QCOMPARE(config.requestTimeoutSeconds, timeout);
        QCOMPARE(config.speechEngine, engine);
        QCOMPARE(config.fullScreen, fullScreen);
        QCOMPARE(config.sourceFile, path);
    }

    void replyLimits_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("deadline");
        QTest::addColumn<int>("maxReply");
        QTest::newRow("defaults") << QByteArray() << 120 << 32;
        QTest::newRow("both set") << QByteArray("requestDeadlineSeconds=45\nmaxReplyMB=8\n") << 45 << 8;
        QTest::newRow("0 switches them off")
            << QByteArray("requestDeadlineSeconds=0\nmaxReplyMB=0\n") << 0 << 0;
        QTest::newRow("bad values keep the defaults")
            << QByteArray("requestDeadlineSeconds=-5\nmaxReplyMB=lots\n") << 120 << 32;
    }
    void replyLimits()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, deadline);
        QFETCH(int, maxReply);
        QTemporaryDir dir;
        const DisplayConfig config =
            DisplayConfig::fromFile(writeIni(dir, QStringLiteral("config.ini"), ini));
        QCOMPARE(config.requestDeadlineSeconds, deadline);
        QCOMPARE(config.maxReplyMB, maxReply);
    }

    // The limits of what the display takes of a long text: seconds of speech, characters of a
    // server text. A value below 1 or not a number keeps the default.
    void textLimits_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("speechSeconds");
        QTest::addColumn<int>("textCharacters");
        QTest::newRow("defaults") << QByteArray() << 20 << 4096;
        QTest::newRow("both set") << QByteArray("maxSpeechSeconds=12\nmaxTextCharacters=500\n") << 12 << 500;
        QTest::newRow("0 and bad values keep the defaults")
            << QByteArray("maxSpeechSeconds=0\nmaxTextCharacters=many\n") << 20 << 4096;
    }
    void textLimits()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, speechSeconds);
        QFETCH(int, textCharacters);
        QTemporaryDir dir;
        const DisplayConfig config =
            DisplayConfig::fromFile(writeIni(dir, QStringLiteral("config.ini"), ini));
        QCOMPARE(config.maxSpeechSeconds, speechSeconds);
        QCOMPARE(config.maxTextCharacters, textCharacters);
    }

    void screenKey_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("screen");
        QTest::newRow("absent: the primary") << QByteArray("fullScreen=true\n") << "";
        QTest::newRow("a monitor name") << QByteArray("[General]\nscreen = HDMI-1 \n") << "HDMI-1";
        QTest::newRow("an index") << QByteArray("screen=1\n") << "1";
    }
    void screenKey()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, screen);
        QTemporaryDir dir;
        QCOMPARE(DisplayConfig::fromFile(writeIni(dir, QStringLiteral("config.ini"), ini)).screen, screen);
    }

    void missingFileGivesTheDefaults()
    {
        const DisplayConfig config = DisplayConfig::fromFile(QStringLiteral("/nonexistent/config.ini"));
        QCOMPARE(config.serverBaseUrl, QStringLiteral("http://127.0.0.1:8080"));
        QCOMPARE(config.sourceFile, QString());
    }

    void searchedBesideTheExecutableThenInTheConfigFolder()
    {
        QTemporaryDir home;
        qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
        const QStringList paths = DisplayConfig::searchPaths();
        QCOMPARE(paths.size(), 2);
        QCOMPARE(paths[0],
                 QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("config.ini")));
        QCOMPARE(paths[1], home.filePath(QStringLiteral("queue-display/config.ini")));

        writeIni(home, QStringLiteral("queue-display/config.ini"),
                 "serverBaseUrl=http://from-the-folder:81\n");
        QCOMPARE(DisplayConfig::load().serverBaseUrl, QStringLiteral("http://from-the-folder:81"));
        qunsetenv("XDG_CONFIG_HOME");
    }

    void preferenceEntryIsWrittenToTheNativeStore()
    {
        QTemporaryDir home;
        qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
        {
            NativePreferenceStore store;
            QVERIFY(!runTask(store.open()));
            store.write(QStringLiteral("token_row"), QStringLiteral("5"));
        }
        QSettings written(home.filePath(QStringLiteral("queue-display/queue-display.conf")),
                          QSettings::IniFormat);
        QCOMPARE(written.value(QStringLiteral("token_row")).toString(), QStringLiteral("5"));
        qunsetenv("XDG_CONFIG_HOME");
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
