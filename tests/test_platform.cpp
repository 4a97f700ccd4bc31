// Platform helpers: trace lines, the task starter and the fixed-rate timer.
#include "platform/fixedratetimer.h"
#include "platform/taskstarter.h"
#include "platform/trace.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <limits>
#include <qcorotimer.h>
#include <stdexcept>

namespace {
QCoro::Task<> failLater(QString what)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    throw std::runtime_error(what.toStdString());
}

QCoro::Task<> succeedLater(bool *done)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    *done = true;
}
} // namespace

class TestPlatform : public QObject
{
    Q_OBJECT
private slots:
    void realText_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0.0";
        QTest::newRow("0.4") << 0.4 << "0.4";
        QTest::newRow("whole") << 28.0 << "28.0";
        QTest::newRow("0.8") << 0.8 << "0.8";
        QTest::newRow("negative") << -1.0 << "-1.0";
        QTest::newRow("shortest round trip") << 0.1 + 0.2 << "0.30000000000000004";
        QTest::newRow("large") << 1e21 << "1e+21";
        QTest::newRow("small") << 1e-7 << "1e-07";
        QTest::newRow("2^53") << 9007199254740992.0 << "9007199254740992.0";
    }
    void realText()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(trace::real(value), text);
        QCOMPARE(trace::real(value).toDouble(), value); // reads back the same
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
        QTest::qWait(10);
        QVERIFY(capture.lines().isEmpty());
    }

    void fixedRateTimerStaysOnItsGrid()
    {
        using namespace std::chrono_literals;
        QElapsedTimer clock;
        QList<qint64> at;
        FixedRateTimer timer(50ms, [&] { at << clock.elapsed(); });
        clock.start();
        timer.start();
        QTRY_VERIFY_WITH_TIMEOUT(at.size() >= 10, 5000);
        // Tick n is due at n x 50 ms; it never comes early and does not drift away from the grid.
        for (int n = 0; n < at.size(); ++n) {
            QVERIFY2(at[n] >= (n + 1) * 50 - 1, qPrintable(QString::number(at[n])));
            QVERIFY2(at[n] < (n + 1) * 50 + 40, qPrintable(QString::number(at[n])));
        }
    }

    void fixedRateTimerDropsTicksMissedWhileBusy()
    {
        using namespace std::chrono_literals;
        QElapsedTimer clock;
        QList<qint64> at;
        QList<qint64> numbers;
        FixedRateTimer *timerPtr = nullptr;
        FixedRateTimer timer(40ms, [&] {
            at << clock.elapsed();
            numbers << timerPtr->tickNumber();
        });
        timerPtr = &timer;
        clock.start();
        timer.start();
        QTRY_VERIFY_WITH_TIMEOUT(at.size() >= 1, 2000);
        QThread::msleep(190); // the thread is busy for almost five periods
        const int before = at.size();
        QTRY_VERIFY_WITH_TIMEOUT(at.size() >= before + 3, 2000);
        // One late tick, not a burst: the tick after it comes a whole period later, back on the grid.
        const qint64 late = at[before];
        const qint64 next = at[before + 1];
        QVERIFY2(next - late >= 15, qPrintable(QStringLiteral("%1 then %2").arg(late).arg(next)));
        QVERIFY(numbers[before] > numbers[before - 1] + 1); // the missed ticks were dropped
        QCOMPARE(numbers[before + 1], numbers[before] + 1);
        QVERIFY(next >= numbers[before + 1] * 40 - 1);
        QVERIFY(next < numbers[before + 1] * 40 + 35);
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
