// The recovery policy of the advertisement panel on its own: what happened in, decisions out, on a
// clock of the test's (milliseconds of test time), with no player, no window and no server.
#include "video/recoverypolicy.h"

#include <QStringList>
#include <QTest>

using Decision = RecoveryPolicy::Decision;

namespace {

// Writes a decision as the text the step tables hold after "=>". The failure comes first, then the
// given-up copy, then the next move, joined by "; ", for example "copy given up; wait 0".
QString describe(const Decision &d)
{
    QStringList parts;
    // failed is dereferenced only when it is set. A failure other than Stalled is written as "not
    // opened", followed by its reason in brackets.
    if (d.failed)
        parts << QStringLiteral("%1(%2)").arg(*d.failed == RecoveryPolicy::Failure::Stalled
                                                  ? QStringLiteral("stalled")
                                                  : QStringLiteral("not opened"),
                                              d.failedWhy);
    if (d.copyGivenUp)
        parts << QStringLiteral("copy given up");
    // Worked out for every decision but written only for a restart, so a wrong source in another
    // kind of decision would not show in these tests.
    const QString from =
        d.from == RecoveryPolicy::Source::Copy ? QStringLiteral("copy") : QStringLiteral("server");
    // There is no default case: a value not listed here would add no part, and the comparison
    // would fail on the shorter text.
    switch (d.next) {
    case Decision::Next::Nothing:
        parts << QStringLiteral("nothing");
        break;
    case Decision::Next::LookAgain:
        // The count is in milliseconds, as "look 30000" for the 30 s opening time shows.
        parts << QStringLiteral("look %1").arg(d.in.count());
        break;
    case Decision::Next::Wait:
        parts << QStringLiteral("wait %1").arg(d.in.count());
        break;
    case Decision::Next::AwaitServer:
        parts << QStringLiteral("await server");
        break;
    case Decision::Next::Restart:
        parts << QStringLiteral("restart %1: %2").arg(from, d.why);
        break;
    }
    return parts.join(QLatin1String("; "));
}

} // namespace

// Each table row runs as its own call of the test function with its own policy, so no failure,
// copy or retry time carries over from one row to the next.
class TestRecoveryPolicy : public QObject
{
    Q_OBJECT
private slots:
    // Each step is "<ms> <event>" or "<ms> <event> => <decision>": at that time on the test's clock
    // the event goes in, and the decision that comes out is compared. Times: stall 10 s, retry 60 s,
    // open 30 s (the display's), so a look comes every 1000 ms while playing.
    void decisions_data()
    {
        // One column is enough, because each step carries its time, its event and the expected
        // decision in a single string.
        QTest::addColumn<QStringList>("steps");
        // A failure never restarts anything by itself: it answers with a wait, here of 0, and the
        // restart is decided only when timeUp comes in.
        QTest::newRow("a kept copy that cannot be opened is started again at once")
            << QStringList{"0 cache", "0 copy", "0 opening => look 30000", "500 notOpened => wait 0",
                           "500 timeUp => restart copy: it could not be opened"};
        // The retry time runs from the last restart, not from the failure. After the restart at 0,
        // a failure at 1000 leaves 60000 - 1000 = 59000. A timer that comes early, at 30000, is
        // sent back for the remaining 30000. At exactly 60000 the restart goes, and the next count
        // starts there.
        QTest::newRow("the same failure again waits for the retry time, then goes")
            << QStringList{"0 cache",
                           "0 copy",
                           "0 notOpened => wait 0",
                           "0 timeUp => restart copy: it could not be opened",
                           "1000 notOpened => wait 59000",
                           "30000 timeUp => wait 30000",
                           "60000 timeUp => restart copy: it could not be opened",
                           "61000 notOpened => wait 59000"};
        // The second failure comes only 2000 ms after the restart, yet it waits 0, because that
        // restart was for a different failure.
        QTest::newRow("other failures are spaced on their own")
            << QStringList{"0 cache",
                           "0 copy",
                           "0 notOpened => wait 0",
                           "0 timeUp => restart copy: it could not be opened",
                           "100 playing 0 copy => look 1000",
                           "2000 broke Internal data stream error => wait 0",
                           "2000 timeUp => restart copy: playback stopped: Internal data stream error"};
        // No "copy" step here, so the source is the server. The failure at 0 makes any restart
        // depend on a later answer: timeUp can only wait for it, and the answer at 4000 brings the
        // wait of 0 that leads to the restart.
        QTest::newRow("without a copy the server must have answered since") << QStringList{
            "0 cache", "0 notOpened => wait 0", "0 timeUp => await server", "4000 answered => wait 0",
            "4000 timeUp => restart server: it could not be opened"};
        // The answer at 6000 changes nothing at once but is remembered. At 60000 the restart
        // therefore goes straight ahead, where it would otherwise have to await the server.
        QTest::newRow("an answer during the retry time does not shorten it")
            << QStringList{"0 cache",
                           "0 notOpened => wait 0",
                           "0 answered => wait 0",
                           "0 timeUp => restart server: it could not be opened",
                           "5000 notOpened => wait 55000",
                           "6000 answered => nothing",
                           "60000 timeUp => restart server: it could not be opened"};
        // The sending state is set before the failure and no "answered" step follows, so the state
        // alone has to let the restart through.
        QTest::newRow("a server sending the video counts as an answer")
            << QStringList{"0 cache", "0 sending", "0 notOpened => wait 0",
                           "0 timeUp => restart server: it could not be opened"};
        // Without the "cache" step no answer is asked for and only the retry time holds a restart
        // back: a failure at 10000, after the restart at 0, waits 50000.
        QTest::newRow("without a cache the retry time stands for the check") << QStringList{
            "0 notOpened => wait 0", "0 timeUp => restart server: it could not be opened",
            "10000 notOpened => wait 50000", "60000 timeUp => restart server: it could not be opened"};
        // The number after "look" is a frame count. It last changes at 2000, so at 11000 it has
        // stood for 9 s and is still fine, and at 12000 it has stood for the full 10 s. These
        // looks give no video position, so only the stall time can decide.
        QTest::newRow("a picture that stands still for the stall time is a stall")
            << QStringList{"0 cache",
                           "0 copy",
                           "0 playing 5 copy => look 1000",
                           "1000 look 9 => look 1000",
                           "2000 look 12 => look 1000",
                           "11000 look 12 => look 1000",
                           "12000 look 12 => stalled(no new frame for 10.0 s); wait 0",
                           "12000 timeUp => restart copy: no new frame for 10.0 s"};
        // The second number of a look is the position in the video. The count has stood at 5 since
        // 0 and the position moves from 400 to 1400, so the stall is found after 2.0 s instead of
        // 10 s. The 1000 ms of progress is far more than the third number, 33.
        QTest::newRow("a picture that stands still while the video goes on is a stall") << QStringList{
            "0 cache",
            "0 copy",
            "0 playing 5 copy => look 1000",
            "1000 look 5 400 33 => look 1000",
            "2000 look 5 1400 33 => stalled(no new frame for 2.0 s while the video went on 1.0 s); wait 0",
            "2000 timeUp => restart copy: no new frame for 2.0 s while the video went on 1.0 s"};
        // The third number is 5000 here, and the position moves only from 1000 to 5000 while the
        // count stands at 6. Those 4000 ms stay under it, so no look calls it a stall, and at 6000
        // the count moves again.
        QTest::newRow("a still of seconds in the video is no stall")
            << QStringList{"0 cache",
                           "0 copy",
                           "0 playing 5 copy => look 1000",
                           "1000 look 6 1000 5000 => look 1000",
                           "3000 look 6 3000 5000 => look 1000",
                           "5000 look 6 5000 5000 => look 1000",
                           "6000 look 7 6000 33 => look 1000"};
        // The position stays at 400, so the quicker rule finds no progress. The count has stood at
        // 5 since 0, which makes the 10 s complete at 10000, counted from the start of playing and
        // not from the first look.
        QTest::newRow(
            "a picture that stands still while the video waits is a stall only after the stall time")
            << QStringList{"0 cache",
                           "0 copy",
                           "0 playing 5 copy => look 1000",
                           "1000 look 5 400 33 => look 1000",
                           "5000 look 5 400 33 => look 1000",
                           "9000 look 5 400 33 => look 1000",
                           "10000 look 5 400 33 => stalled(no new frame for 10.0 s); wait 0"};
        // While opening, the next look is set for the end of the opening time: after 20000 of
        // 30000 ms, 10000 remain. The failure is reported at exactly 30000.
        QTest::newRow("an opening that takes too long counts as not opened")
            << QStringList{"0 cache",
                           "0 copy",
                           "0 opening => look 30000",
                           "20000 look 0 => look 10000",
                           "30000 look 0 => not opened(it did not open within 30.0 s); wait 0",
                           "30000 timeUp => restart copy: it did not open within 30.0 s"};
        // The "copy" step only sets the state; it is "offer" that makes the policy decide again.
        // The restart at 4000 also starts the retry time afresh: the failure at 5000 waits 59000,
        // not the 55000 that would remain from the restart at 0.
        QTest::newRow("a new video is tried at once, whatever the retry time")
            << QStringList{"0 cache",
                           "0 notOpened => wait 0",
                           "0 answered => wait 0",
                           "0 timeUp => restart server: it could not be opened",
                           "3000 notOpened => wait 57000",
                           "4000 copy",
                           "4000 offer => wait 0",
                           "4000 timeUp => restart copy: it could not be opened",
                           "5000 notOpened => wait 59000"};
        // Playback from the server is working and no restart is owed, so the offer has nothing to
        // hurry along.
        QTest::newRow("a new copy while playing needs no restart")
            << QStringList{"0 cache", "0 playing 0 server => look 1000", "900 copy", "900 offer => nothing"};
        // The failures at 500 and 900 both happen while playing the copy, with no "pass" between
        // them. Giving it up changes the source, so the second failure waits 0 although the same
        // failure was answered by a restart 400 ms before. With the copy gone, the server must
        // answer first.
        QTest::newRow("a copy that fails twice before a whole pass is given up")
            << QStringList{"0 cache",
                           "0 copy",
                           "0 playing 0 copy => look 1000",
                           "500 broke decoding failed => wait 0",
                           "500 timeUp => restart copy: playback stopped: decoding failed",
                           "600 playing 0 copy => look 1000",
                           "900 broke decoding failed => copy given up; wait 0",
                           "900 timeUp => await server",
                           "2000 answered => wait 0",
                           "2000 timeUp => restart server: playback stopped: decoding failed"};
        // The pass at 3000 clears the first failure from the copy's record. The second comes at
        // 70000, more than 60000 after the restart at 500, so the retry time is over and the wait
        // is 0.
        QTest::newRow("a whole pass between two failures keeps the copy")
            << QStringList{"0 cache",
                           "0 copy",
                           "0 playing 0 copy => look 1000",
                           "500 broke decoding failed => wait 0",
                           "500 timeUp => restart copy: playback stopped: decoding failed",
                           "600 playing 0 copy => look 1000",
                           "3000 pass",
                           "70000 broke decoding failed => wait 0",
                           "70000 timeUp => restart copy: playback stopped: decoding failed"};
        // The failure at 500 happened while playing from the server, so the one at 900 is only the
        // copy's first and the copy is kept. It is the same failure, though, so the retry time
        // holds: 60000 - (900 - 500) = 59600.
        QTest::newRow("a stream's failures do not count against the copy")
            << QStringList{"0 cache",
                           "0 copy",
                           "0 playing 0 server => look 1000",
                           "500 broke lost => wait 0",
                           "500 timeUp => restart copy: playback stopped: lost",
                           "600 playing 0 copy => look 1000",
                           "900 broke lost => wait 59600",
                           "60500 timeUp => restart copy: playback stopped: lost"};
        // No second "copy" step is needed: the offer by itself makes the given-up copy playable
        // again, ends the wait for the server and passes over the retry time.
        QTest::newRow("a new copy after the old one was given up is played again")
            << QStringList{"0 cache",
                           "0 copy",
                           "0 playing 0 copy => look 1000",
                           "100 broke bad => wait 0",
                           "100 timeUp => restart copy: playback stopped: bad",
                           "200 playing 0 copy => look 1000",
                           "300 broke bad => copy given up; wait 0",
                           "300 timeUp => await server",
                           "400 offer => wait 0",
                           "400 timeUp => restart copy: playback stopped: bad"};
    }

    // Plays one row's steps in order against a single policy, so each decision rests on the state
    // the earlier steps left behind.
    void decisions()
    {
        QFETCH(QStringList, steps);
        qint64 now = 0;
        // The policy reads now through the reference whenever it asks for the time, so setting now
        // moves its clock without real waiting. now is declared first because it must outlive the
        // policy. The empty braces take the default times.
        RecoveryPolicy policy({}, [&now] { return now; });
        for (const QString &step : steps) {
            // A step without " => " gives a single part, so the second part may be read only after
            // the size check below.
            const QStringList sides = step.split(QStringLiteral(" => "));
            QStringList words = sides.first().split(QLatin1Char(' '));
            // The time and the event name are taken off the front, which leaves only the event's
            // arguments in words.
            now = words.takeFirst().toLongLong();
            const QString event = words.takeFirst();
            // Joined again because a reason may hold spaces, as in "broke Internal data stream
            // error".
            const QString rest = words.join(QLatin1Char(' '));
            // Stays empty for events that only set state, such as "cache", "copy" and "pass".
            std::optional<Decision> d;
            if (event == QLatin1String("cache"))
                policy.setHasCache(true);
            else if (event == QLatin1String("copy"))
                policy.setCopyKept(true);
            else if (event == QLatin1String("sending"))
                policy.setServerSending(true);
            else if (event == QLatin1String("opening"))
                d = policy.opening();
            else if (event == QLatin1String("playing"))
                d = policy.playing(words.value(0).toULongLong(), words.value(1) == QLatin1String("copy"));
            else if (event == QLatin1String("look"))
                d = policy.look(words.value(0).toULongLong(),
                                words.size() > 1 ? words.value(1).toLongLong() : -1,
                                words.value(2).toLongLong());
            else if (event == QLatin1String("pass"))
                policy.passCompleted();
            else if (event == QLatin1String("switched"))
                policy.sourceSwitched(words.value(0) == QLatin1String("copy"));
            else if (event == QLatin1String("notOpened"))
                d = policy.notOpened(QStringLiteral("it could not be opened"));
            else if (event == QLatin1String("broke"))
                d = policy.broke(rest);
            else if (event == QLatin1String("answered"))
                d = policy.serverAnswered();
            else if (event == QLatin1String("offer"))
                d = policy.offerChanged();
            else if (event == QLatin1String("timeUp"))
                d = policy.timeUp();
            else
                QFAIL(qPrintable(QStringLiteral("unknown event in: ") + step));
            // A step without an expected text still runs, but a decision it may give is not
            // compared.
            if (sides.size() > 1) {
                // Must come before the dereference: it fails the step when a decision is expected
                // from an event that gives none.
                QVERIFY2(d, qPrintable(step));
                // The step is added to both sides, so it cannot change the result but names the
                // failing step in the message.
                QCOMPARE(describe(*d) + QStringLiteral("   [") + step + QLatin1Char(']'),
                         sides.at(1) + QStringLiteral("   [") + step + QLatin1Char(']'));
            }
        }
    }

    // The restart count and the owed restart, as the panel reads them.
    void restartsAreCountedWhenTheyAreDecided()
    {
        // The clock stays at 0 throughout; the first failure waits 0, so a single timeUp is enough
        // for the restart.
        qint64 now = 0;
        RecoveryPolicy policy({}, [&now] { return now; });
        policy.setHasCache(true);
        policy.setCopyKept(true);
        QCOMPARE(policy.restarts(), 0);
        // The failure makes a restart owed, but the count rises only when timeUp decides it.
        policy.notOpened(QStringLiteral("x"));
        QVERIFY(policy.restartOwed());
        QCOMPARE(policy.restarts(), 0);
        QCOMPARE(policy.timeUp().next, Decision::Next::Restart);
        QVERIFY(!policy.restartOwed());
        QCOMPARE(policy.restarts(), 1);
        // Taken down: nothing is owed any more, and a late timer decides nothing.
        policy.broke(QStringLiteral("y"));
        // The second failure owes a restart again; reset drops that debt but keeps the count,
        // which stays at 1 below.
        policy.reset();
        QVERIFY(!policy.restartOwed());
        QCOMPARE(policy.timeUp().next, Decision::Next::Nothing);
        QCOMPARE(policy.restarts(), 1);
    }

    void theLookPeriodFollowsTheStallTime_data()
    {
        QTest::addColumn<int>("stallMs");
        QTest::addColumn<int>("periodMs");
        // A fifth of the stall time would be 2000 ms here; the period is held at one second.
        QTest::newRow("10 s: once a second") << 10000 << 1000;
        // 2000 / 5 = 400, between the two bounds.
        QTest::newRow("2 s: five looks") << 2000 << 400;
        // 100 / 5 = 20, which is raised to the lower bound of 50.
        QTest::newRow("100 ms: no faster than 50 ms") << 100 << 50;
    }

    void theLookPeriodFollowsTheStallTime()
    {
        QFETCH(int, stallMs);
        QFETCH(int, periodMs);
        // Only the stall time is changed; the other times keep their defaults.
        RecoveryPolicy::Times times;
        times.stall = std::chrono::milliseconds(stallMs);
        // The cast is needed because QCOMPARE wants the same type on both sides and count() gives
        // a 64-bit number.
        QCOMPARE(RecoveryPolicy(times).lookPeriod().count(), qint64(periodMs));
    }
};

// Runs on a QCoreApplication without a GUI. The moc include after it is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestRecoveryPolicy)
#include "test_recoverypolicy.moc"
