// The shared queue model: its initial values and setColor.
#include "controller/jsontext.h"
#include "support/testutil.h"

#include <QSignalSpy>
#include <QTest>

// Qt Test runs the private slots as test cases, except setColor_data, which supplies the rows for
// setColor.
class TestModel : public QObject
{
    Q_OBJECT
private slots:
    void newModelHasInitialValues()
    {
        ControllerFixture fixture(QStringLiteral("http://127.0.0.1:1"));
        // The const reference limits this test to reading, and no event loop is run here before
        // the checks.
        const Controller &m = *fixture.controller;
        QCOMPARE(m.isLoading(), true);
        QCOMPARE(m.isListLoaded(), false);
        QCOMPARE(m.speechRate(), 0.4);
        QCOMPARE(m.advVolume(), 0.0);
        QCOMPARE(m.fontSize(), 0.0);
        // An unset optional is different from a row of 0 or a false flag, so has_value is what
        // gets checked.
        QVERIFY(!m.tokenRow().has_value());
        QVERIFY(!m.showToken().has_value());
        QVERIFY(m.highlightFlags().isEmpty());
        QVERIFY(m.queueList().empty());
        QVERIFY(m.announcementList().empty());
        QVERIFY(m.settingsList().empty());
    }

    void setColor_data()
    {
        // Column names and types must match the QFETCH calls in setColor exactly, which is why the
        // index literals are wrapped in qint64.
        QTest::addColumn<int>("flagCount");
        QTest::addColumn<qint64>("index");
        QTest::addColumn<bool>("flag");
        QTest::addColumn<bool>("valid");
        QTest::newRow("third of four, true") << 4 << qint64(2) << true << true;
        QTest::newRow("first of four, false") << 4 << qint64(0) << false << true;
        QTest::newRow("last of four") << 4 << qint64(3) << true << true;
        // With four flags the valid indexes are 0 to 3, so 4 is the first one past the end.
        QTest::newRow("index equal to the count") << 4 << qint64(4) << true << false;
        QTest::newRow("negative index") << 4 << qint64(-1) << true << false;
        QTest::newRow("empty list, index 0") << 0 << qint64(0) << false << false;
    }

    void setColor()
    {
        QFETCH(int, flagCount);
        QFETCH(qint64, index);
        QFETCH(bool, flag);
        QFETCH(bool, valid);

        ControllerFixture fixture(QStringLiteral("http://127.0.0.1:1"));
        Controller &m = *fixture.controller;
        // Start from the opposite of the flag so that a store is visible.
        QList<bool> before(flagCount, !flag);
        // Seeding comes before the spy and the trace capture are created, so nothing it emits or
        // logs can count towards the results below.
        m.setHighlightFlagsForTest(before);
        QSignalSpy notified(&m, &Controller::changed);
        TraceCapture trace;

        bool threw = false;
        // Only std::out_of_range counts as the expected rejection; another exception type would
        // escape this handler.
        try {
            m.setColor(index, flag);
        } catch (const std::out_of_range &) {
            threw = true;
        }

        QCOMPARE(threw, !valid);
        if (valid) {
            QList<bool> expected = before;
            // Indexing is valid only inside this branch. For four flags, index 2 and true, the
            // list goes from all false to false, false, true, false.
            expected[index] = flag;
            QCOMPARE(m.highlightFlags(), expected);
            // List equality demands exactly one trace line, for example "selectdhh-----true".
            QCOMPARE(trace.lines(), QStringList{QStringLiteral("selectdhh-----") +
                                                (flag ? QStringLiteral("true") : QStringLiteral("false"))});
            QCOMPARE(notified.count(), 1);
        } else {
            // A rejected index must leave no trace: same flags, no log line and no signal.
            QCOMPARE(m.highlightFlags(), before);
            QVERIFY(trace.lines().isEmpty());
            QCOMPARE(notified.count(), 0);
        }
    }

    void announcementEntryHasExactlySixKeysInOrder()
    {
        // The input has an extra key and a different key order, so a plain copy of the entry would
        // fail the text comparison.
        const QueueEntry entry = QueueEntry::parse(
            R"({"extra":1,"msg":"hello","queue_id":17,"cab_id":"r1","queue_token":"A1","voice_status":"5"})");
        const AnnouncementEntry a = Controller::announcementFrom(entry, "1");
        const QString expected =
            QStringLiteral(R"({"queue_token":"A1","cab_id":"r1","queue_id":17,"msg":"hello",)"
                           R"("voice_status":"5","isSpeak":"1"})");
        QCOMPARE(QString::fromStdString(a.toJson().dump()), expected);
        QCOMPARE(QString::fromStdString(jsontext::compactText(a)), expected);
        // Absent fields must appear as null rather than be dropped, while isSpeak still comes from
        // the second argument.
        const QueueEntry empty = QueueEntry::object();
        const AnnouncementEntry missing = Controller::announcementFrom(empty, "0");
        QCOMPARE(QString::fromStdString(missing.toJson().dump()),
                 QStringLiteral(R"({"queue_token":null,"cab_id":null,"queue_id":null,"msg":null,)"
                                R"("voice_status":null,"isSpeak":"0"})"));
    }
};

// The guiless main creates a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestModel)
#include "test_model.moc"
