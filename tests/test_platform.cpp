// Platform helpers: trace lines, the task starter and the fixed-rate timer.
#include "platform/fixedratetimer.h"
#include "platform/taskstarter.h"
#include "platform/trace.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <cmath>
#include <cstring>
#include <limits>
#include <qcorotimer.h>
#include <stdexcept>

namespace {
// Takes the text by value so that the coroutine frame owns a copy: the caller's temporary is gone
// by the time the sleep ends and the text is read.
QCoro::Task<> failLater(QString what)
{
    // Suspending first means the throw happens on a later pass of the event loop, after the
    // starting call has returned, and not inside that call.
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    throw std::runtime_error(what.toStdString());
}

// Writes through the pointer after the sleep, so the bool must still exist when the coroutine
// resumes.
QCoro::Task<> succeedLater(bool *done)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    *done = true;
}
} // namespace

// Each private slot is one test; a slot with a _data partner runs once per row of that table. The
// trace limits outlive a single test, so a test that changes them has to put them back. The timer
// and task tests depend on a running event loop, which the QTRY macros and qWait turn while they
// wait.
class TestPlatform : public QObject
{
    Q_OBJECT
private slots:
    // Shortest digits that read back as the same double; plain decimals while 1e-6 <= |x| < 1e21,
    // with ".0" when whole; the exponent form otherwise, without padding.
    void realText_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0.0";
        QTest::newRow("negative zero") << -0.0 << "-0.0";
        QTest::newRow("0.4") << 0.4 << "0.4";
        QTest::newRow("0.8") << 0.8 << "0.8";
        QTest::newRow("whole") << 28.0 << "28.0";
        // The sum is not the double nearest to 0.3, so the digits must go on until they tell the
        // two apart.
        QTest::newRow("shortest round trip") << 0.1 + 0.2 << "0.30000000000000004";
        QTest::newRow("0.0001") << 0.0001 << "0.0001";
        QTest::newRow("0.00001") << 0.00001 << "0.00001";
        QTest::newRow("1e-6, the smallest plain") << 1e-6 << "0.000001";
        QTest::newRow("1.5e-6") << 1.5e-6 << "0.0000015";
        // One representable step below the limit is enough to change the notation, which pins the
        // lower bound as inclusive.
        QTest::newRow("just below 1e-6") << std::nextafter(1e-6, 0.0) << "9.999999999999997e-7";
        QTest::newRow("9.99e-7") << 9.99e-7 << "9.99e-7";
        QTest::newRow("1e-7") << 1e-7 << "1e-7";
        QTest::newRow("1.5e-7") << 1.5e-7 << "1.5e-7";
        QTest::newRow("100000.0") << 100000.0 << "100000.0";
        QTest::newRow("123.456") << 123.456 << "123.456";
        QTest::newRow("2^53") << 9007199254740992.0 << "9007199254740992.0";
        QTest::newRow("1e15") << 1e15 << "1000000000000000.0";
        QTest::newRow("1e20") << 1e20 << "100000000000000000000.0";
        // Shortest digits also hold in plain form: sixteen nines, then zeros up to the decimal
        // point, not the exact integer value of the double.
        QTest::newRow("just below 1e21") << std::nextafter(1e21, 0.0) << "999999999999999900000.0";
        QTest::newRow("1e21") << 1e21 << "1e+21";
        QTest::newRow("1.5e21") << 1.5e21 << "1.5e+21";
        QTest::newRow("21 digits") << 123456789012345680000.0 << "123456789012345680000.0";
        QTest::newRow("smallest double") << 5e-324 << "5e-324";
        QTest::newRow("smallest normal") << 2.2250738585072014e-308 << "2.2250738585072014e-308";
        QTest::newRow("largest double") << 1.7976931348623157e308 << "1.7976931348623157e+308";
        QTest::newRow("1e100") << 1e100 << "1e+100";
        QTest::newRow("negative whole") << -1.0 << "-1.0";
        QTest::newRow("negative 28") << -28.0 << "-28.0";
        QTest::newRow("negative 0.0001") << -0.0001 << "-0.0001";
        QTest::newRow("negative 1e-6") << -1e-6 << "-0.000001";
        QTest::newRow("negative 1e-7") << -1e-7 << "-1e-7";
        QTest::newRow("negative 1.5e-7") << -1.5e-7 << "-1.5e-7";
        QTest::newRow("negative 1e20") << -1e20 << "-100000000000000000000.0";
        QTest::newRow("negative 1e21") << -1e21 << "-1e+21";
        QTest::newRow("negative 1.5e21") << -1.5e21 << "-1.5e+21";
        QTest::newRow("negative smallest") << -5e-324 << "-5e-324";
        QTest::newRow("negative largest") << -1.7976931348623157e308 << "-1.7976931348623157e+308";
    }
    void realText()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(trace::real(value), text);
        bool ok = false;
        const double back = trace::real(value).toDouble(&ok);
        QVERIFY(ok);
        QCOMPARE(back, value); // reads back the same
        // Needed for negative zero: -0.0 compares equal to 0.0, and only the sign bit shows that
        // the minus was kept.
        QCOMPARE(std::signbit(back), std::signbit(value));
        // Starts with text already in the string, to show that appendReal adds to the end and does
        // not overwrite.
        std::string appended = "x";
        trace::appendReal(appended, value);
        QCOMPARE(QString::fromStdString(appended), "x" + text);
    }

    void realTextOfNonFiniteValues()
    {
        QCOMPARE(trace::real(std::numeric_limits<double>::quiet_NaN()), QStringLiteral("NaN"));
        QCOMPARE(trace::real(std::numeric_limits<double>::infinity()), QStringLiteral("Infinity"));
        QCOMPARE(trace::real(-std::numeric_limits<double>::infinity()), QStringLiteral("-Infinity"));
    }

    // Every double that the shortest-digit form reads back exactly, whatever its notation.
    void realTextReadsBackForManyValues()
    {
        // A fixed start gives the same values on each run. It must not be zero, because the shifts
        // and xors below would then yield zero for ever.
        quint64 bits = 0x9E3779B97F4A7C15ULL;
        for (int i = 0; i < 20000; ++i) {
            bits ^= bits << 13;
            bits ^= bits >> 7;
            bits ^= bits << 17;
            double value;
            // Copies the bit pattern as it is, so the values spread over the whole exponent range;
            // a numeric conversion would give large whole numbers only.
            std::memcpy(&value, &bits, sizeof value);
            // Patterns with all exponent bits set are infinities or NaN, which have no digits to
            // read back.
            if (!std::isfinite(value))
                continue;
            const QString text = trace::real(value);
            bool ok = false;
            QCOMPARE(text.toDouble(&ok), value);
            QVERIFY(ok);
            const bool plain = std::abs(value) >= 1e-6 && std::abs(value) < 1e21;
            QVERIFY2(plain == !text.contains(u'e'), qPrintable(text));
            if (plain)
                QVERIFY2(text.contains(u'.'), qPrintable(text));
            else
                QVERIFY2(!text.contains(u"e+0") && !text.contains(u"e-0"), qPrintable(text));
        }
    }

    void traceLineIsLabelThenValue()
    {
        TraceCapture capture;
        trace::line(u"isspeaakkkk----", 0.4);
        trace::line(u"called------", qint64(0));
        trace::line(u"selectdhh-----", false);
        trace::line(u"text----", QStringLiteral("مرحبا"));
        trace::line(u"i endi--", u"0-"); // a u"..." value is text, never a bool
        QCOMPARE(capture.lines(), (QStringList{"isspeaakkkk----0.4", "called------0", "selectdhh-----false",
                                               QStringLiteral("text----مرحبا"), "i endi--0-"}));
    }

    // A line longer than the bound is cut at a character's start and ends with the count of the
    // bytes left out, the whole no longer than the bound; a line within it is written as it was.
    void traceLineBounds_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("bound");
        QTest::addColumn<QByteArray>("written");
        const QByteArray hundred(100, 'x');
        QTest::newRow("within the bound") << hundred << 100 << hundred;
        QTest::newRow("no limit") << hundred << 0 << hundred;
        // The numbers fit a note sized for the full length: with three digits it takes 25 bytes,
        // and 100 - 25 leaves 75. The 26 left out need only two digits, so the result is 99 bytes
        // long.
        QTest::newRow("one byte over")
            << QByteArray(101, 'x') << 100 << QByteArray(75, 'x') + " [... 26 bytes left out]";
        QTest::newRow("far over") << QByteArray(1000000, 'x') << 100
                                  << QByteArray(71, 'x') + " [... 999929 bytes left out]";
        // "é" is two bytes: the cut never falls between them (the 70th byte starts no character).
        QTest::newRow("inside a character")
            << QByteArray(69, 'x') + QByteArray(500, 'a').replace("a", "\xc3\xa9") << 100
            << QByteArray(69, 'x') + "\xc3\xa9\xc3\xa9 [... 996 bytes left out]";
        // The note alone is 25 bytes, so nothing of the line is kept and the result is longer than
        // the bound.
        QTest::newRow("a bound smaller than the note")
            << hundred << 10 << QByteArray(" [... 100 bytes left out]");
    }

    void traceLineBounds()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, bound);
        QFETCH(QByteArray, written);
        const QByteArray bounded = trace::bounded(line, bound);
        QCOMPARE(bounded, written);
        // Leaves out the rows where the result may exceed the bound: 0, which means no limit, and
        // 10, which is shorter than the note.
        if (bound >= 32)
            QVERIFY(bounded.size() <= bound);
    }

    // The limits apply to every kind of line; with the trace off nothing is written (a long value
    // is not even made) and the lines within the bound are byte-identical.
    void traceLimitsApplyToEveryLine()
    {
        // The limits are restored before the first check, because a failing check returns from the
        // test at once and would leave tracing off for later tests.
        const trace::Limits before = trace::limits();
        TraceCapture capture;
        trace::setLimits({true, 40});
        // The bound covers label and value together: 8 + 100 bytes are 108, of which 40 - 25 = 15
        // are kept, the label and seven letters, so 93 are left out.
        trace::line(u"text----", QString(100, u'a'));
        // Here the label itself is cut: it has 18 bytes and only 15 fit, so 118 - 15 = 103 are
        // left out.
        trace::line(u"quelist map11-----", std::string(100, 'b'));
        trace::lineWith(u"zdsd----", 100, [](QByteArray &bytes) { bytes += QByteArray(100, 'c'); });
        trace::line(u"called------", qint64(0));
        trace::setLimits({false, 0});
        bool made = false;
        trace::line(u"text----", QStringLiteral("off"));
        trace::lineWith(u"zdsd----", 100, [&made](QByteArray &) { made = true; });
        trace::setLimits(before);
        QVERIFY(!made);
        QCOMPARE(capture.lines(),
                 (QStringList{QStringLiteral("text----aaaaaaa [... 93 bytes left out]"),
                              QStringLiteral("quelist map11-- [... 103 bytes left out]"),
                              QStringLiteral("zdsd----ccccccc [... 93 bytes left out]"), "called------0"}));
    }

    void taskStarterReportsAnEscapedException()
    {
        TraceCapture capture;
        startTask(failLater(QStringLiteral("engine refused")));
        QVERIFY(capture.lines().isEmpty()); // still running
        QTRY_COMPARE(capture.lines(), QStringList{QStringLiteral("Unhandled error: engine refused")});
    }

    void taskStarterRunsATaskToItsEndSilently()
    {
        TraceCapture capture;
        bool done = false;
        startTask(succeedLater(&done));
        QTRY_VERIFY(done);
        // The flag is set before the coroutine has finished, so this wait gives a line written at
        // its end time to show up.
        QTest::qWait(10);
        QVERIFY(capture.lines().isEmpty());
    }

    void fixedRateTimerStaysOnItsGrid()
    {
        using namespace std::chrono_literals;
        QElapsedTimer clock;
        QList<qint64> at;
        FixedRateTimer timer(50ms, [&] { at << clock.elapsed(); });
        // The clock starts just before the timer, so a reading is not smaller than the time the
        // timer itself has run.
        clock.start();
        timer.start();
        QTRY_VERIFY_WITH_TIMEOUT(at.size() >= 10, 5000);
        // Tick n is due at n x 50 ms; it never comes early and does not drift away from the grid.
        for (int n = 0; n < at.size(); ++n) {
            // The first entry is due after one whole period, hence n + 1. One millisecond is
            // allowed because elapsed() gives whole milliseconds.
            QVERIFY2(at[n] >= (n + 1) * 50 - 1, qPrintable(QString::number(at[n])));
            // The allowance stays at 40 ms for each tick, so lateness that adds up is caught: 5 ms
            // more per tick would put the tenth at 550, past its limit of 540.
            QVERIFY2(at[n] < (n + 1) * 50 + 40, qPrintable(QString::number(at[n])));
        }
    }

    void fixedRateTimerDropsTicksMissedWhileBusy()
    {
        using namespace std::chrono_literals;
        QElapsedTimer clock;
        QList<qint64> at;
        QList<qint64> numbers;
        // The callback needs the timer that is still being constructed, so it goes through a
        // pointer, which is set before start() and thus before a tick can read it.
        FixedRateTimer *timerPtr = nullptr;
        FixedRateTimer timer(40ms, [&] {
            at << clock.elapsed();
            numbers << timerPtr->tickNumber();
        });
        timerPtr = &timer;
        clock.start();
        timer.start();
        QTRY_VERIFY_WITH_TIMEOUT(at.size() >= 1, 2000);
        // Blocks the event loop, so no callback can run until the next QTRY wait.
        QThread::msleep(190); // the thread is busy for almost five periods
        // The count so far is also the index of the first tick after the pause.
        const int before = at.size();
        QTRY_VERIFY_WITH_TIMEOUT(at.size() >= before + 3, 2000);
        // One late tick, not a burst: the tick after it comes a whole period later, back on the grid.
        const qint64 late = at[before];
        const qint64 next = at[before + 1];
        // The gap may be shorter than a period, since the late tick is off the grid and the next
        // is on it: number 6, due at 240, run at 250, is followed by number 7 at 280, only 30 ms
        // later.
        QVERIFY2(next - late >= 15, qPrintable(QStringLiteral("%1 then %2").arg(late).arg(next)));
        // tickNumber() follows the grid and not the number of calls, so dropped ticks show up as a
        // jump.
        QVERIFY(numbers[before] > numbers[before - 1] + 1); // the missed ticks were dropped
        QCOMPARE(numbers[before + 1], numbers[before] + 1);
        // Number times period is the due time: number 7 is accepted from 279 up to, but not
        // including, 315 ms.
        QVERIFY(next >= numbers[before + 1] * 40 - 1);
        QVERIFY(next < numbers[before + 1] * 40 + 35);
    }
};

// Creates a QCoreApplication, which the timers and sleeping coroutines need for their events; no
// display is required.
QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
