// The display's configuration file: where it is looked for and how its keys read.
#include "platform/config.h"
#include "platform/preferences.h"
#include "support/testutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

namespace {
// Writes the bytes as given, making the folders on the way, and returns the full path, or a null
// string if the file cannot be opened. The file is closed on return, so the caller can read it at
// once.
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

// QD_SOURCE_DIR is set by the build. The tests of the sample and the docs read them from the
// source tree through this, so a new setting fails them until it is written down there.
QString sourceFile(const QString &relative)
{
    return QDir(QStringLiteral(QD_SOURCE_DIR)).filePath(relative);
}

// An unreadable file gives an empty list, an empty file a list with one empty line, so a caller
// can tell the two apart by isEmpty(). Text mode turns Windows line ends into '\n' before the
// split.
QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
}

// The kinds whose default the sample and the docs write as the value itself.
bool defaultIsWritten(const settings::Entry &entry)
{
    switch (entry.kind) {
    case settings::Kind::Whole:
    case settings::Kind::Real:
    case settings::Kind::Flag:
    case settings::Kind::Choice:
    case settings::Kind::BaseUrl:
        return true;
    // For the other kinds the docs may describe the default in words, so only the key's presence
    // is checked. A kind added later lands here too, and its defaults go uncompared until it is
    // listed above.
    default:
        return false;
    }
}

// A row of a settings table of the README or docs/ (a table whose header begins "| key | default |").
struct DocumentedRow
{
    // The name without its folder, used only in failure messages.
    QString file;
    QStringList keys;    // the backquoted names of the first column
    QString defaultText; // the second column, backquotes taken off
    bool whole = false;  // in a table of every key ("| key | default | meaning |")
};

// Reads README.md and the .md files below docs/ line by line, keeping track of whether the current
// line lies in a settings table. docsListEveryKey() compares the rows with the table in the code.
QList<DocumentedRow> documentedRows()
{
    QStringList paths{sourceFile(QStringLiteral("README.md"))};
    QDirIterator docs(sourceFile(QStringLiteral("docs")), {QStringLiteral("*.md")}, QDir::Files,
                      QDirIterator::Subdirectories);
    while (docs.hasNext())
        paths << docs.next();
    // The first two cells of a row, then the backquoted names within the first. From "|
    // `maxReplyMB` | `32` | ..." come the key maxReplyMB and, after trimming and dropping the
    // backquotes, the default 32. A name holding anything but letters is not taken for a key.
    const QRegularExpression row(QStringLiteral("^\\|([^|]*)\\|([^|]*)\\|"));
    const QRegularExpression name(QStringLiteral("`([A-Za-z]+)`"));
    QList<DocumentedRow> rows;
    for (const QString &path : paths) {
        // Has three states: empty outside a settings table, false in a table of some keys, true in
        // the one of every key. It is declared inside the loop so that a table at the end of one
        // file does not run on into the next.
        std::optional<bool> table; // in a settings table; whether it is one of every key
        for (const QString &line : linesOf(path)) {
            if (line.startsWith(QLatin1String("| key | default |"))) {
                table = line.startsWith(QLatin1String("| key | default | meaning |"));
                continue;
            }
            // The first line without a leading '|' ends the table, so rows of some other table
            // further down are not read as settings.
            if (!line.startsWith(QLatin1Char('|'))) {
                table.reset();
                continue;
            }
            const QRegularExpressionMatch match = row.match(line);
            // Also guards the *table below, which may only be read while the optional holds a
            // value.
            if (!table || !match.hasMatch())
                continue;
            DocumentedRow documented{
                QFileInfo(path).fileName(), {}, match.captured(2).trimmed().remove(QLatin1Char('`')), *table};
            // One row may name several keys, which then share its default cell.
            for (const QRegularExpressionMatch &key : name.globalMatch(match.captured(1)))
                documented.keys << key.captured(1);
            // Drops the |---|---| line under the header, which fits the row pattern but names no
            // key.
            if (!documented.keys.isEmpty())
                rows << documented;
        }
    }
    return rows;
}
} // namespace

// Most tests here write a small config.ini to a temporary folder, read it with
// DisplayConfig::fromFile() and compare the fields or the logged lines. Others hold the table of
// settings against the sample file and the docs, so the three cannot drift apart.
class TestConfig : public QObject
{
    Q_OBJECT
private slots:
    // Each row gives the file's text and the four values expected from it; a key the row leaves
    // out is expected at its default.
    void keys_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("base");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<QString>("engine");
        QTest::addColumn<bool>("fullScreen");
        QTest::newRow("empty file gives the defaults")
            << QByteArray() << "http://127.0.0.1:8080" << 30 << "" << false;
        // speechEngine=Qt is expected back as "qt": the engine's name is read in lower case.
        QTest::newRow("all keys") << QByteArray(
                                         "serverBaseUrl=http://clinic.local\nrequestTimeoutSeconds=12\n"
                                         "speechEngine=Qt\nfullScreen=true\n")
                                  << "http://clinic.local" << 12 << "qt" << true;
        QTest::newRow("one trailing slash dropped") << QByteArray("serverBaseUrl=http://10.0.0.5:8000/\n")
                                                    << "http://10.0.0.5:8000" << 30 << "" << false;
        // One bad value must not spoil the rest of the file: the timeout falls back to 30 while
        // the flag beside it is still read.
        QTest::newRow("bad timeout keeps the default")
            << QByteArray("requestTimeoutSeconds=soon\nfullScreen=no\n") << "http://127.0.0.1:8080" << 30
            << "" << false;
        // Spaces around the '=' and at the end of the line are not part of the value. A space left
        // after the address would end up in every request made from it.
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
        // The configuration remembers which file it came from; for a file that does not exist this
        // stays empty, as missingFileGivesTheDefaults() checks.
        QCOMPARE(config.sourceFile, path);
    }

    void replyLimits_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("deadline");
        QTest::addColumn<int>("maxReply");
        QTest::newRow("defaults") << QByteArray() << 120 << 32;
        QTest::newRow("both set") << QByteArray("requestDeadlineSeconds=45\nmaxReplyMB=8\n") << 45 << 8;
        // 0 is a value of its own for these two keys and has to be kept, not taken for a missing
        // or bad one. Compare textLimits, where 0 is refused.
        QTest::newRow("0 switches them off")
            << QByteArray("requestDeadlineSeconds=0\nmaxReplyMB=0\n") << 0 << 0;
        // Two ways to be bad: -5 is a number below the range, "lots" is no number. Both end at the
        // defaults, 120 and 32.
        QTest::newRow("bad values keep the defaults")
            << QByteArray("requestDeadlineSeconds=-5\nmaxReplyMB=lots\n") << 120 << 32;
    }
    void replyLimits()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, deadline);
        QFETCH(int, maxReply);
        // A folder for each row, removed when the function ends, so no row can see the file of
        // another.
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
        // The least value here is 1, so 0 falls back to the default just as "many" does: 20 and
        // 4096.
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

    // The key is kept as text whether it is a monitor's name or an index, so "1" stays a string
    // here. An absent key gives the empty string.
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

    // A key the display does not know is named at start with the nearest known key; the known keys,
    // in any section of the file that QSettings reads them from, are not.
    void unknownKeysAreNamed_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("every key known") << QByteArray("serverBaseUrl=http://a\nfullScreen=true\nopenHours=\n"
                                                       "statusAfterSeconds=10\nkeepScreenOn=false\n")
                                         << QStringList{};
        // Keys are compared with their case, so a wrong capital makes an unknown key, with the
        // right spelling as the suggestion.
        QTest::newRow("wrong case") << QByteArray("serverBaseURL=http://clinic.local\n")
                                    << QStringList{QStringLiteral(
                                           "serverBaseURL: unknown key; did you mean serverBaseUrl?")};
        QTest::newRow("a slip of letters, two keys")
            << QByteArray("requestTimoutSeconds=5\nvideoOuptut=scene\n")
            << QStringList{
                   QStringLiteral("requestTimoutSeconds: unknown key; did you mean requestTimeoutSeconds?"),
                   QStringLiteral("videoOuptut: unknown key; did you mean videoOutput?")};
        // Without a known key close enough, the line ends after "unknown key" instead of offering
        // a far-fetched one.
        QTest::newRow("nothing near")
            << QByteArray("colour=blue\n") << QStringList{QStringLiteral("colour: unknown key")};
        // QSettings names a key in a section as section/key. fullScreen is a known name, but below
        // [display] it is another key, so the line explains where keys belong.
        QTest::newRow("in a section of its own")
            << QByteArray("[display]\nfullScreen=true\n")
            << QStringList{QStringLiteral("display/fullScreen: unknown key (keys go before any [section] or "
                                          "under [General]); did you mean fullScreen?")};
        // The right key being present does not silence the line about the wrong one.
        QTest::newRow("a known key beside its misspelling")
            << QByteArray("serverBaseUrl=http://a\nserverBaseURL=http://b\n")
            << QStringList{QStringLiteral("serverBaseURL: unknown key; did you mean serverBaseUrl?")};
    }
    void unknownKeysAreNamed()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, lines);
        QTemporaryDir dir;
        const QString path = writeIni(dir, QStringLiteral("config.ini"), ini);
        // Has to exist before fromFile() runs, since the lines are logged while the file is read.
        // The returned configuration is not needed here.
        DiagnosticLogCapture log;
        DisplayConfig::fromFile(path);
        QStringList expected;
        // The reader ends each of its lines with " - " and the path of the file, which is known
        // only at run time and so cannot stand in the rows.
        for (const QString &line : lines)
            expected << line + QStringLiteral(" - ") + path;
        QCOMPARE(log.linesContaining(QStringLiteral("unknown key")), expected);
    }

    // The keys of the status line, the screen saver and the opening hours. A schedule is read from its
    // line as written (QSettings would cut it at its ';' and make a list at its ','); one that is not
    // a schedule is refused with one line and reads as empty.
    void statusScreenAndHoursKeys_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("statusAfter");
        QTest::addColumn<bool>("keepScreenOn");
        QTest::addColumn<QString>("openHours");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("defaults") << QByteArray() << 30 << true << ""
                                  << "";
        QTest::newRow("set") << QByteArray("statusAfterSeconds=5\nkeepScreenOn=no\n"
                                           "openHours=Mon-Fri 07:30-19:00; Sat 08:00-13:00\n")
                             << 5 << false << "Mon-Fri 07:30-19:00; Sat 08:00-13:00"
                             << "";
        // The quotes go, but the text between them stays as written, down to the space before the
        // ';'.
        QTest::newRow("a schedule with commas, quoted, in [General]")
            << QByteArray("[General]\nopenHours = \"Mon,Wed 08:00-12:00, 13:00-17:00 ; Sat 08:00-12:00\"\n")
            << 30 << true << "Mon,Wed 08:00-12:00, 13:00-17:00 ; Sat 08:00-12:00"
            << "";
        // Below [other] the line is neither used nor refused as a schedule: openHours stays empty
        // and no "is refused" line is expected.
        QTest::newRow("a schedule in another section is not read")
            << QByteArray("[other]\nopenHours=Mon 08:00-12:00\n") << 30 << true << ""
            << "";
        // The refusal is empty although both values are bad: lines about such values end in "the
        // default ... is used", and this test looks only for "is refused".
        QTest::newRow("bad values keep the defaults")
            << QByteArray("statusAfterSeconds=-1\nkeepScreenOn=maybe\n") << 30 << true << ""
            << "";
        QTest::newRow("a schedule refused")
            << QByteArray("openHours=Mon-Fir 08:00-12:00\n") << 30 << true << ""
            << "openHours=Mon-Fir 08:00-12:00 is refused: at \"Mon-Fir 08:00-12:00\": \"Mon-Fir\" is not a "
               "day";
    }
    void statusScreenAndHoursKeys()
    {
        QFETCH(QByteArray, ini);
        QFETCH(int, statusAfter);
        QFETCH(bool, keepScreenOn);
        QFETCH(QString, openHours);
        QFETCH(QString, refusal);
        QTemporaryDir dir;
        DiagnosticLogCapture log;
        const DisplayConfig config =
            DisplayConfig::fromFile(writeIni(dir, QStringLiteral("config.ini"), ini));
        QCOMPARE(config.statusAfterSeconds, statusAfter);
        QCOMPARE(config.keepScreenOn, keepScreenOn);
        QCOMPARE(config.openHours, openHours);
        // Only a schedule that does not read gives such a line here. A row without a refusal must
        // log none, the other exactly one.
        const QStringList refused = log.linesContaining(QStringLiteral("is refused"));
        if (refusal.isEmpty()) {
            QCOMPARE(refused, QStringList());
        } else {
            QCOMPARE(refused.size(), 1);
            // Only the start is compared, as the line goes on with what follows from the refusal,
            // checked next, and the path.
            QVERIFY2(refused.first().startsWith(refusal), qPrintable(refused.first()));
            QVERIFY(refused.first().contains(u"the display stays open at all hours"));
        }
    }

    // A value that does not read, or lies out of its range, keeps the default with one line that
    // names the key, the value and the default; an empty value keeps the default without one.
    void invalidValuesAreNamed_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("line");
        QTest::newRow("not a number")
            << QByteArray("requestTimeoutSeconds=abc\n") << "requestTimeoutSeconds"
            << "30"
            << "requestTimeoutSeconds=abc is not a whole number; the default 30 is used";
        QTest::newRow("below the least")
            << QByteArray("maxSpeechSeconds=0\n") << "maxSpeechSeconds"
            << "20"
            << "maxSpeechSeconds=0 is out of range (1 or more); the default 20 is used";
        QTest::newRow("negative")
            << QByteArray("videoCacheMaxMB=-1\n") << "videoCacheMaxMB"
            << "2048"
            << "videoCacheMaxMB=-1 is out of range (0 or more); the default 2048 is used";
        // QSettings reads 1,5 as a list of two. It must be refused as a whole, and the line shows
        // it as the user wrote it, not just its first part.
        QTest::newRow("a list") << QByteArray("maxReplyMB=1,5\n") << "maxReplyMB"
                                << "32"
                                << "maxReplyMB=1,5 is not a whole number; the default 32 is used";
        QTest::newRow("not a flag") << QByteArray("fullScreen=maybe\n") << "fullScreen"
                                    << "false"
                                    << "fullScreen=maybe is not true or false; the default false is used";
        QTest::newRow("not a choice")
            << QByteArray("videoOutput=fancy\n") << "videoOutput"
            << "auto"
            << "videoOutput=fancy is not one of auto, window, scene; the default auto is used";
        // Choices are read without regard to case and kept in the table's spelling, so Software
        // gives "software" without a line.
        QTest::newRow("a choice in capitals") << QByteArray("sceneRenderer=Software\n") << "sceneRenderer"
                                              << "software"
                                              << "";
        // Two keys are left empty. Only the first one's value is compared, but a line about either
        // would fail the check of the log.
        QTest::newRow("empty value") << QByteArray("requestTimeoutSeconds=\nkeepScreenOn=\n")
                                     << "requestTimeoutSeconds"
                                     << "30"
                                     << "";
        // 1 is the least value this key takes, so the row holds the lower end of the range as
        // allowed.
        QTest::newRow("in range") << QByteArray("videoCheckSeconds=1\n") << "videoCheckSeconds"
                                  << "1"
                                  << "";
    }
    void invalidValuesAreNamed()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, line);
        QTemporaryDir dir;
        const QString path = writeIni(dir, QStringLiteral("config.ini"), ini);
        DiagnosticLogCapture log;
        const DisplayConfig config = DisplayConfig::fromFile(path);
        // valueText() gives a setting as text by its key, which lets one function check numbers,
        // flags and choices alike.
        QCOMPARE(config.valueText(key), value);
        const QStringList expected =
            line.isEmpty() ? QStringList() : QStringList{line + QStringLiteral(" - ") + path};
        // The filter joins the end of the sentence, "is used", to the separator before the path,
        // so lines of other kinds are left out. An empty expected line means that none may be
        // logged.
        QCOMPARE(log.linesContaining(QStringLiteral(" is used - ")), expected);
    }

    // Every entry of the table says what it is, and its default is one of its own values: a file
    // that writes every key with its default reads without a line and gives the defaults.
    void tableIsWhole()
    {
        const std::vector<settings::Entry> &table = settings::table();
        QVERIFY(!table.empty());
        QCOMPARE(DisplayConfig::knownKeys().size(), qsizetype(table.size()));
        QCOMPARE(QSet<QString>(DisplayConfig::knownKeys().begin(), DisplayConfig::knownKeys().end()).size(),
                 qsizetype(table.size()));
        QByteArray ini;
        // Built without a file, so it holds the defaults of the class itself. Comparing them with
        // the table catches a default changed in one place only.
        const DisplayConfig defaults;
        for (const settings::Entry &entry : table) {
            QVERIFY2(!entry.description.isEmpty() && !entry.typeName().isEmpty(), qPrintable(entry.name));
            // Compares addresses: find() has to return the table's own entry, not a copy. The loop
            // takes its entries by reference for the same reason.
            QCOMPARE(settings::find(entry.name), &entry);
            QCOMPARE(defaults.valueText(entry.name), entry.defaultText);
            // Both sides are booleans, so this fails in two cases: a choice without a list of
            // values, and a list on a setting that is no choice.
            QCOMPARE(entry.kind == settings::Kind::Choice, !entry.choices.isEmpty());
            if (entry.kind == settings::Kind::Choice)
                QVERIFY2(entry.choices.contains(entry.defaultText), qPrintable(entry.name));
            // Settings with an empty default are left out of the file. The others become lines
            // such as requestTimeoutSeconds=30.
            if (!entry.defaultText.isEmpty())
                ini += (entry.name + QLatin1Char('=') + entry.defaultText + QLatin1Char('\n')).toUtf8();
        }
        QTemporaryDir dir;
        DiagnosticLogCapture log;
        const DisplayConfig read = DisplayConfig::fromFile(writeIni(dir, QStringLiteral("config.ini"), ini));
        // The reader's lines carry " - " before the path, so this catches a complaint of whatever
        // kind about a default.
        QCOMPARE(log.linesContaining(QStringLiteral(" - ")), QStringList());
        for (const settings::Entry &entry : table)
            QCOMPARE(read.valueText(entry.name), entry.defaultText);
    }

    // The listing a --help or a man page is made from.
    void entriesAreListed_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("defaultText");
        QTest::addColumn<QString>("range");
        QTest::newRow("whole") << "videoCheckSeconds"
                               << "whole number"
                               << "60"
                               << "1 or more";
        QTest::newRow("flag") << "keepScreenOn"
                              << "true/false"
                              << "true"
                              << "";
        // For a choice the range is the list of its values; a flag and a secret have none, as the
        // rows around this one show.
        QTest::newRow("choice") << "sceneRenderer"
                                << "choice"
                                << "auto"
                                << "auto, gl, software";
        QTest::newRow("secret") << "statusToken"
                                << "secret"
                                << ""
                                << "";
    }
    void entriesAreListed()
    {
        QFETCH(QString, key);
        QFETCH(QString, type);
        QFETCH(QString, defaultText);
        QFETCH(QString, range);
        const settings::Entry *entry = settings::find(key);
        // Ends the test on an unknown key before the pointer is used below.
        QVERIFY(entry);
        QCOMPARE(entry->typeName(), type);
        QCOMPARE(entry->defaultText, defaultText);
        QCOMPARE(entry->rangeText(), range);
        // Looking up a key minds its case: videocheckseconds must not find videoCheckSeconds. A
        // key written wholly in lower case would be exempt, as it is its own lower-case form.
        QVERIFY(!settings::find(key.toLower()) || key == key.toLower());
    }

    // packaging/config.ini.sample shows every key once (commented out or set), with its default
    // where the default is a value; it reads without an unknown key or a refused value.
    void sampleListsEveryKey()
    {
        const QString path = sourceFile(QStringLiteral("packaging/config.ini.sample"));
        // An empty list means that the sample could not be read, and the failure then names its
        // path.
        const QStringList lines = linesOf(path);
        QVERIFY2(!lines.isEmpty(), qPrintable(path));
        // Takes ";maxReplyMB=32" and "maxReplyMB=32" alike, giving the key maxReplyMB and the
        // value 32. A comment in prose does not fit, since a space after the ';' or between its
        // words breaks the run of letters before the '='.
        const QRegularExpression keyLine(QStringLiteral("^;?([A-Za-z]+)=(.*)$"));
        QMap<QString, QString> shown;
        for (const QString &line : lines) {
            const QRegularExpressionMatch match = keyLine.match(line);
            if (!match.hasMatch())
                continue;
            // Checked before the insert, which would replace the first value and hide that the key
            // is there twice.
            QVERIFY2(!shown.contains(match.captured(1)),
                     qPrintable(match.captured(1) + QStringLiteral(" twice")));
            shown.insert(match.captured(1), match.captured(2));
        }
        // Collected rather than failed one by one, so a single run names all the keys still to be
        // added.
        QStringList missing;
        for (const settings::Entry &entry : settings::table()) {
            if (!shown.contains(entry.name)) {
                missing << entry.name;
                continue;
            }
            if (defaultIsWritten(entry))
                QVERIFY2(shown.value(entry.name) == entry.defaultText,
                         qPrintable(entry.name + QStringLiteral("=") + shown.value(entry.name) +
                                    QStringLiteral(", default ") + entry.defaultText));
        }
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("not in the sample: ") + missing.join(u", ")));
        // The other direction: a key dropped or renamed in the table must not live on in the
        // sample.
        for (const QString &key : shown.keys())
            QVERIFY2(settings::find(key), qPrintable(QStringLiteral("the sample has an unknown key ") + key));

        // Every key uncommented, as a user would: no line but the reader's own.
        QByteArray uncommented;
        // Takes the ';' off key lines only; prose comments keep theirs, or they would be read as
        // settings. The '\n' is put back because linesOf() split the text at it.
        for (const QString &line : lines)
            uncommented +=
                (keyLine.match(line).hasMatch() && line.startsWith(QLatin1Char(';')) ? line.mid(1) : line)
                    .toUtf8() +
                '\n';
        QTemporaryDir dir;
        DiagnosticLogCapture log;
        DisplayConfig::fromFile(writeIni(dir, QStringLiteral("config.ini"), uncommented));
        QCOMPARE(log.linesContaining(QStringLiteral(" - ")), QStringList());
    }

    // The docs' table of every key has a row for each, and every settings table of the README and
    // docs/ gives a key's default where the default is a value and names no key the display does
    // not know.
    void docsListEveryKey()
    {
        // Rows from all settings tables are checked for unknown names and wrong defaults, but only
        // those from a table with the full header count towards the list of every key.
        const QList<DocumentedRow> rows = documentedRows();
        QSet<QString> listed;
        for (const DocumentedRow &row : rows) {
            for (const QString &key : row.keys) {
                const settings::Entry *entry = settings::find(key);
                QVERIFY2(entry, qPrintable(row.file + QStringLiteral(" names an unknown key ") + key));
                if (row.whole)
                    listed.insert(key);
                // A row shared by several keys has a single default cell that cannot be assigned
                // to one of them, so it is not compared.
                if (row.keys.size() == 1 && defaultIsWritten(*entry))
                    QVERIFY2(row.defaultText == entry->defaultText,
                             qPrintable(row.file + QStringLiteral(" says ") + key +
                                        QStringLiteral(" defaults to ") + row.defaultText +
                                        QStringLiteral("; settingstable.h says ") + entry->defaultText));
            }
        }
        // Comes before the list of missing keys: were the header reworded, no row would count, and
        // this says so instead of naming each key as missing.
        QVERIFY2(!listed.isEmpty(), "no \"| key | default | meaning |\" table in README.md or docs/");
        QStringList missing;
        for (const settings::Entry &entry : settings::table())
            if (!listed.contains(entry.name))
                missing << entry.name;
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("not in the docs' table of every key: ") +
                                               missing.join(QStringLiteral(", "))));
    }

    // A file that is not there is no error: the defaults apply, and the empty sourceFile shows
    // that nothing was read.
    void missingFileGivesTheDefaults()
    {
        const DisplayConfig config = DisplayConfig::fromFile(QStringLiteral("/nonexistent/config.ini"));
        QCOMPARE(config.serverBaseUrl, QStringLiteral("http://127.0.0.1:8080"));
        QCOMPARE(config.sourceFile, QString());
    }

    void searchedBesideTheExecutableThenInTheConfigFolder()
    {
        QTemporaryDir home;
        // Set before searchPaths() is called, so that the folder it finds is the temporary one and
        // not the tester's own configuration.
        qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
        const QStringList paths = DisplayConfig::searchPaths();
        QCOMPARE(paths.size(), 2);
        QCOMPARE(paths[0],
                 QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("config.ini")));
        QCOMPARE(paths[1], home.filePath(QStringLiteral("queue-display/config.ini")));

        // Only the second place gets a file, so load() has to pass over the first. This relies on
        // no config.ini lying beside the test executable.
        writeIni(home, QStringLiteral("queue-display/config.ini"),
                 "serverBaseUrl=http://from-the-folder:81\n");
        QCOMPARE(DisplayConfig::load().serverBaseUrl, QStringLiteral("http://from-the-folder:81"));
        // The environment belongs to the whole process, so the variable is taken away again before
        // later tests run; the folder it names is deleted on return.
        qunsetenv("XDG_CONFIG_HOME");
    }

    void preferenceEntryIsWrittenToTheNativeStore()
    {
        QTemporaryDir home;
        qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
        {
            // The store lives in a block of its own, so it is gone before the file is read back:
            // the entry has to be on disk by then. open() is run to its end first, and a result
            // that tests as false counts as success.
            NativePreferenceStore store;
            QVERIFY(!runTask(store.open()));
            store.write(QStringLiteral("token_row"), QStringLiteral("5"));
        }
        // Read by its path with a separate QSettings instead of through the store, so the test
        // also fixes the file's place and format, which entries saved earlier depend on.
        QSettings written(home.filePath(QStringLiteral("queue-display/queue-display.conf")),
                          QSettings::IniFormat);
        QCOMPARE(written.value(QStringLiteral("token_row")).toString(), QStringLiteral("5"));
        qunsetenv("XDG_CONFIG_HOME");
    }
};

// A QCoreApplication is enough, as nothing is shown, but it is needed: applicationDirPath() in the
// search path test depends on it.
QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
