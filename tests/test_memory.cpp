// The display on too little memory, against the real binary: started under an address-space limit
// (prlimit --as) with the demo server and a 720p advertisement, it names the memory it could not get
// in its diagnostic log ("queue-display.memory: out of memory: ...", or the cache's line for a copy
// check whose process found none) before it ends or while it goes
// on without the part that found none. Before, it died with "std::system_error ... Resource
// temporarily unavailable" or a SIGSEGV, or hung, and nothing named memory.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kDisplayBinary = QStringLiteral(QD_BINARY_DIR "/src/queue-display");
const QString kServerBinary = QStringLiteral(QD_BINARY_DIR "/tools/demo-server/queue-display-demo-server");
const QString kClip = QStringLiteral(QD_TEST_MEDIA_DIR "/memory-720p.mp4");

} // namespace

class TestMemory : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_server;
    QString m_url;

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("prlimit")).isEmpty())
            QSKIP("prlimit (util-linux) is not installed");
        QVERIFY(QFile::exists(kClip));
        m_server.setProcessChannelMode(QProcess::SeparateChannels);
        m_server.start(kServerBinary,
                       {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--video"), kClip});
        QVERIFY(m_server.waitForStarted());
        const QRegularExpression address(QStringLiteral("http://127\\.0\\.0\\.1:[0-9]+"));
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT(
            (said += m_server.readAllStandardError(), address.match(QString::fromUtf8(said)).hasMatch()),
            10000);
        m_url = address.match(QString::fromUtf8(said)).captured(0);
    }

    void cleanupTestCase()
    {
        m_server.terminate();
        m_server.waitForFinished(5000);
    }

    // Each limit is below what the display needs here (about 600 MB of address space with two
    // heaps): something fails to get memory, and the log says so.
    void theLogNamesMemory_data()
    {
        QTest::addColumn<int>("limitMb");
        QTest::newRow("300 MB of address space") << 300;
        QTest::newRow("450 MB of address space") << 450;
    }
    void theLogNamesMemory()
    {
        QFETCH(int, limitMb);
        const QString home = m_dir.filePath(QStringLiteral("home-%1").arg(limitMb));
        QVERIFY(QDir().mkpath(home + QStringLiteral("/config/queue-display")));
        QFile config(home + QStringLiteral("/config/queue-display/config.ini"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(
            QStringLiteral("[General]\nserverBaseUrl=%1\nspeechEngine=espeak\n").arg(m_url).toUtf8());
        config.close();
        QProcess display;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
        display.setProcessEnvironment(env);
        display.setProcessChannelMode(QProcess::SeparateChannels);
        display.start(QStringLiteral("prlimit"),
                      {QStringLiteral("--as=%1").arg(qint64(limitMb) * 1024 * 1024), kDisplayBinary});
        QVERIFY(display.waitForStarted());
        QByteArray log;
        QElapsedTimer clock;
        clock.start();
        // The display's own word, or the cache's for a check whose process found no memory.
        const QRegularExpression line(
            QStringLiteral("queue-display\\.memory: out of memory: |queue-display\\.cache: "
                           "video cache: the check of .* could not be done: out of memory"));
        const auto named = [&] { return line.match(QString::fromLocal8Bit(log)).hasMatch(); };
        while (clock.elapsed() < 20000 && !named() && display.state() == QProcess::Running) {
            display.waitForReadyRead(200);
            log += display.readAllStandardError();
        }
        const bool ended = display.state() != QProcess::Running;
        if (!ended) {
            display.kill();
            display.waitForFinished(5000);
        }
        log += display.readAllStandardError();
        const QRegularExpressionMatch match = line.match(QString::fromLocal8Bit(log));
        qInfo("under %d MB: %s; %s", limitMb, ended ? "the display ended" : "the display ran on",
              qPrintable(QString::fromLocal8Bit(log).mid(match.capturedStart(), 200)));
        QVERIFY2(match.hasMatch(), log.right(1500).constData());
    }
};

QTEST_GUILESS_MAIN(TestMemory)
#include "test_memory.moc"
