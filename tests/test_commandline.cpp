// The display's command line, on the built executable: --help, --version and --check-config answer
// without a display, refused options exit with status 2 and one line naming them, and a start with
// no display to show on ends with one line and status 1 instead of the toolkit's abort.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "platform/commandline.h"
#include "platform/config.h"
#include "platform/settingstable.h"

namespace {

// QD_BINARY_DIR has to be defined by the build as a string literal, because it is joined to the
// path at compile time. initTestCase() checks that the executable is there before a row starts it.
const QString kDisplayBinary = QStringLiteral(QD_BINARY_DIR "/src/queue-display");

// What one start of the display left behind. The initial values describe a failed run: when run()
// gives up waiting it returns them untouched, and CrashExit then fails the NormalExit check in
// answers().
struct Run
{
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QString out;
    QString err;
};

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private:
    // Runs the display with arguments in an environment of its own: no display unless the row
    // gives one, the configuration folder in the work folder.
    Run run(const QStringList &arguments, const QStringList &environment)
    {
        QProcess process;
        // A copy of the tester's environment is the base, so that settings such as library paths
        // still reach the child. Only what bears on the display and the configuration is changed
        // below.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // These go before the row's own settings are added. In the other order, DISPLAY=:731 from
        // a row would be taken out again, and without the removal a desktop session would give the
        // "no DISPLAY" row a screen.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        // Must agree with the path in writeConfig(): the display is expected to look in
        // queue-display/config.ini below this folder.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("HOME"), m_dir.path());
        for (const QString &setting : environment) {
            // Splits at the first '=', so a value may hold further ones. DISPLAY=:731 gives eq 7,
            // the name DISPLAY and the value :731. An entry has to contain a '='.
            const qsizetype eq = setting.indexOf(u'=');
            env.insert(setting.left(eq), setting.mid(eq + 1).replace(QStringLiteral("@DIR@"), m_dir.path()));
        }
        process.setProcessEnvironment(env);
        QStringList args;
        // replace() changes its string in place, so it works on a copy of the const argument.
        for (const QString &a : arguments)
            args << QString(a).replace(QStringLiteral("@DIR@"), m_dir.path());
        process.start(kDisplayBinary, args);
        Run result;
        // False after 30 seconds without an end, and also when the program could not be started.
        // The child is then killed and waited for, so that none outlives its row, and whatever it
        // printed is dropped.
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.exitCode = process.exitCode();
        result.exitStatus = process.exitStatus();
        // Read once the process has ended, so the text is complete. QProcess collects both
        // channels in memory while waiting, and keeps them apart because the rows check them
        // separately.
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    // Puts the user's config.ini in the state a row asks for. A null text removes the file, while
    // an empty text that is not null would write an empty one. The folder is shared by the rows,
    // so each row has to set this anew or it would read its predecessor's file.
    void writeConfig(const QString &text)
    {
        QDir().mkpath(m_dir.filePath(QStringLiteral("config/queue-display")));
        QFile file(m_dir.filePath(QStringLiteral("config/queue-display/config.ini")));
        if (text.isNull()) {
            // The result is not looked at: there may be no file to remove, as in the first row.
            file.remove();
            return;
        }
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The QFile is closed when the function returns, which puts the text on disk before run()
        // starts the child.
        file.write(text.toUtf8());
    }

    // One work folder for the whole test object, deleted with it. Its path takes the place of
    // @DIR@ in arguments, environment values and patterns, but not in the configuration text.
    QTemporaryDir m_dir;

private slots:
    // Qt Test calls this first and skips the test functions if it fails, so a missing executable
    // shows as one clear failure with its path instead of one for each row.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(QFile::exists(kDisplayBinary), qPrintable(kDisplayBinary));
    }

    void answers_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("config"); // the user's config.ini; a null text: none
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out"); // patterns the standard output must match, one a line
        QTest::addColumn<QString>("err"); // the whole standard error, as a pattern
        // Left null on purpose: writeConfig() tells "no file" from "an empty file" by isNull().
        const QString none;

        // The "\n" between the patterns is a real line break, at which answers() splits them. Each
        // is looked for on its own, so their order in the help is not checked. The parentheses are
        // escaped because they are part of the text.
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << QStringList{} << none << 0
                                << QStringLiteral("^Usage: queue-display\n"
                                                  "^  --check-config=FILE\n"
                                                  "^  @DIR@/config/queue-display/config.ini$\n"
                                                  "^  serverBaseUrl=http://127.0.0.1:8080$\n"
                                                  "^  maxTraceLineKiB=64  \\(0 or more\\)$\n"
                                                  "^  consoleTrace=true$\n"
                                                  "^Documentation: man queue-display")
                                << QStringLiteral("^$");
        QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << QStringList{} << none << 0
                            << QStringLiteral("^Usage: queue-display") << QStringLiteral("^$");
        // \A and \z tie the pattern to the whole output, where ^ and $ would also match at inner
        // line ends. The "\\n" reaches the expression as an escape, not as a line break, so
        // answers() does not split the pattern there.
        QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << QStringList{} << none << 0
                                   << QStringLiteral(
                                          "\\Aqueue-display \\d+\\.\\d+\\.\\d+\\S*( \\(git \\S+\\))?\\n\\z")
                                   << QStringLiteral("^$");
        // The option and its value have to be accepted together: offscreen on its own would be one
        // more unknown argument.
        QTest::newRow("a toolkit option passes")
            << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen"),
                           QStringLiteral("--version")}
            << QStringList{} << none << 0 << QStringLiteral("^queue-display \\d") << QStringLiteral("^$");
        QTest::newRow("an unknown option")
            << QStringList{QStringLiteral("--fast")} << QStringList{} << none << 2 << QStringLiteral("\\A\\z")
            << QStringLiteral("\\Aqueue-display: unknown option '--fast'; see "
                              "queue-display --help\\n\\z");
        // The refusal comes ahead of the help: nothing on standard output and status 2, although
        // --help is given first. Only the two unknown arguments are named, in the order given.
        QTest::newRow("unknown arguments, even with --help")
            << QStringList{QStringLiteral("--help"), QStringLiteral("-x"), QStringLiteral("file.ini")}
            << QStringList{} << none << 2 << QStringLiteral("\\A\\z")
            << QStringLiteral(
                   "\\Aqueue-display: unknown arguments '-x', 'file.ini'; see queue-display --help\\n\\z");
        QTest::newRow("a toolkit option without its value")
            << QStringList{QStringLiteral("-platform")} << QStringList{} << none << 2
            << QStringLiteral("\\A\\z")
            << QStringLiteral("\\Aqueue-display: unknown option '-platform'; see queue-display --help\\n\\z");

        // Having no file at the usual places is no problem and gives status 0, unlike a file named
        // on the command line that is missing, which gives status 1 further down.
        QTest::newRow("--check-config, no file")
            << QStringList{QStringLiteral("--check-config")} << QStringList{} << none << 0
            << QStringLiteral("^queue-display: no config.ini found") << QStringLiteral("^$");
        QTest::newRow("--check-config, a sound file")
            << QStringList{QStringLiteral("--check-config")} << QStringList{}
            << QStringLiteral("[General]\nserverBaseUrl=http://192.168.1.20\nfullScreen=true\n"
                              "openHours=Mon-Fri 07:30-19:00; Sat 08:00-13:00\n")
            << 0
            << QStringLiteral("\\Aqueue-display: @DIR@/config/queue-display/config.ini: no unknown key and "
                              "no invalid value\\n\\z")
            << QStringLiteral("^$");
        // Three lines, three problems: a key in the wrong case with a suggestion, a schedule that
        // does not read, and a key with no known one near it. The report goes to standard output,
        // so standard error stays empty.
        QTest::newRow("--check-config, every problem named")
            << QStringList{QStringLiteral("--check-config")} << QStringList{}
            << QStringLiteral("serverBaseURL=http://192.168.1.20\nopenHours=sometimes\nvolume=3\n") << 1
            << QStringLiteral("^serverBaseURL: unknown key; did you mean serverBaseUrl\\? - @DIR@\n"
                              "^openHours=sometimes is refused: \n"
                              "^volume: unknown key - \n"
                              "^queue-display: @DIR@/config/queue-display/config.ini: 3 problems$")
            << QStringLiteral("^$");
        // Four settings but three problems, because consoleTrace=no is a valid flag value. The
        // others fail in different ways: not a number, not a flag, and below the range.
        QTest::newRow("--check-config, invalid values")
            << QStringList{QStringLiteral("--check-config")} << QStringList{}
            << QStringLiteral(
                   "requestTimeoutSeconds=abc\nfullScreen=maybe\nmaxTraceLineKiB=-1\nconsoleTrace=no\n")
            << 1
            << QStringLiteral(
                   "^requestTimeoutSeconds=abc is not a whole number; the default 30 is used - \n"
                   "^fullScreen=maybe is not true or false; the default false is used - \n"
                   "^maxTraceLineKiB=-1 is out of range \\(0 or more\\); the default 64 is used - \n"
                   ": 3 problems$")
            << QStringLiteral("^$");
        // The pattern asks only that the reason mentions statusToken, which this file does not
        // set. The $ after "1 problem" also makes sure that the singular is used.
        QTest::newRow("--check-config, the status endpoint's address")
            << QStringList{QStringLiteral("--check-config")} << QStringList{}
            << QStringLiteral("statusListen=0.0.0.0:9470\n") << 1
            << QStringLiteral("^statusListen=0.0.0.0:9470 is refused: .*statusToken.* - @DIR@\n: 1 problem$")
            << QStringLiteral("^$");
        QTest::newRow("--check-config=FILE")
            << QStringList{QStringLiteral("--check-config=@DIR@/config/queue-display/config.ini")}
            << QStringList{} << QStringLiteral("speechEngin=espeak\n") << 1
            << QStringLiteral("^speechEngin: unknown key; did you mean speechEngine\\?\n: 1 problem$")
            << QStringLiteral("^$");
        QTest::newRow("--check-config=FILE, no such file")
            << QStringList{QStringLiteral("--check-config=@DIR@/nowhere.ini")} << QStringList{} << none << 1
            << QStringLiteral("\\Aqueue-display: @DIR@/nowhere.ini: no such file\\n\\z")
            << QStringLiteral("^$");

        QTest::newRow("--check-config=FILE, a folder")
            << QStringList{QStringLiteral("--check-config=@DIR@")} << QStringList{} << none << 1
            << QStringLiteral("\\Aqueue-display: @DIR@: not a file the display can read\\n\\z")
            << QStringLiteral("^$");

        // No display: one line, status 1, no abort.
        QTest::newRow("no DISPLAY") << QStringList{} << QStringList{} << none << 1 << QStringLiteral("\\A\\z")
                                    << QStringLiteral(
                                           "\\Aqueue-display: no display to show on: [^\\n]*DISPLAY is "
                                           "not set[^\\n]*\\n\\z");
        // Relies on no X server running as display :731 on the test machine. run() adds the
        // variable after clearing the inherited one.
        QTest::newRow("an X server that is not there")
            << QStringList{} << QStringList{QStringLiteral("DISPLAY=:731")} << none << 1
            << QStringLiteral("\\A\\z")
            << QStringLiteral(
                   "\\Aqueue-display: no display to show on: could not connect to display :731[^\\n]*\\n\\z");
        QTest::newRow("a platform plugin that is not there")
            << QStringList{} << QStringList{QStringLiteral("QT_QPA_PLATFORM=nosuchplatform")} << none << 1
            << QStringLiteral("\\A\\z")
            << QStringLiteral("\\Aqueue-display: no display to show on: [^\\n]*nosuchplatform[^\\n]*\\n\\z");
    }

    // Runs one row: the file is put in place first, since the display reads it on starting, then
    // the process is run and its ending, status and two outputs are compared.
    void answers()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(QString, config);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        writeConfig(config);
        const Run result = run(arguments, environment);
        // Shown with each failure, so that the log holds what the display said. The two texts are
        // filled in by one arg() call, which leaves a %1 or %2 inside the output alone.
        const QString shown = QStringLiteral("status %1\n--- out:\n%2--- err:\n%3")
                                  .arg(result.exitCode)
                                  .arg(result.out, result.err);
        // Comes before the status, since an exit code means nothing after a crash or a time-out.
        QVERIFY2(result.exitStatus == QProcess::NormalExit, qPrintable(shown));
        QVERIFY2(result.exitCode == exitCode, qPrintable(shown));
        // Returns a bool instead of checking by itself, because QVERIFY2 leaves the function it
        // stands in and has to end the test, not the lambda. The folder's path is escaped so that
        // a dot or plus in it is matched literally.
        const auto matches = [this](const QString &text, const QString &pattern) {
            QRegularExpression re(
                QString(pattern).replace(QStringLiteral("@DIR@"), QRegularExpression::escape(m_dir.path())),
                QRegularExpression::MultilineOption);
            return re.match(text).hasMatch();
        };
        for (const QString &pattern : out.split(u'\n'))
            QVERIFY2(matches(result.out, pattern),
                     qPrintable(QStringLiteral("%1\nnot matched: %2").arg(shown, pattern)));
        QVERIFY2(matches(result.err, err), qPrintable(QStringLiteral("%1\nnot matched: %2").arg(shown, err)));
    }

    // --help lists every setting of the table, with its default, its range and what it does, in
    // lines of at most 80 columns.
    void helpListsEverySetting()
    {
        // Calls the function directly, without a process, and hands it a made-up search path that
        // has to come back on a line of its own.
        const QString help = CommandLine::helpText({QStringLiteral("/a/config.ini")});
        QVERIFY(help.contains(QStringLiteral("\n  /a/config.ini\n")));
        for (const settings::Entry &entry : settings::table()) {
            // Builds the whole line, as in "  maxTraceLineKiB=64  (0 or more)". The line breaks
            // around it keep a key from being found inside a longer line.
            QString first = QStringLiteral("\n  %1=%2").arg(entry.name, entry.defaultText);
            if (!entry.rangeText().isEmpty())
                first += QStringLiteral("  (%1)").arg(entry.rangeText());
            QVERIFY2(help.contains(first + u'\n'), qPrintable(first));
            // The description follows, word for word.
            const qsizetype at = help.indexOf(first + u'\n') + first.size() + 1;
            QString after;
            // Gathers the wrapped description again: its lines are indented by six spaces, the
            // next setting's by two, so the first line with less ends it. simplified() then evens
            // out the breaks and spaces on both sides before the comparison.
            for (const QString &line : help.mid(at).split(u'\n')) {
                if (!line.startsWith(QStringLiteral("      ")))
                    break;
                after += line + u' ';
            }
            after = after.simplified();
            QCOMPARE(after, entry.description.simplified());
        }
        QCOMPARE(DisplayConfig::knownKeys(), settings::keys());
        // Lines of at most 80 columns (a single word longer than that, a path, aside).
        for (const QString &line : help.split(u'\n'))
            QVERIFY2(line.size() <= 80 || !line.trimmed().contains(u' '), qPrintable(line));
    }
};

// Starts a QCoreApplication only, so the test itself needs no display. The .moc file is included
// because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_commandline.moc"
