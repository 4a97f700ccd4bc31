// The night: the opening hours, the display's sleep that follows them on a clock the test sets,
// what sleeps (speech) and what goes on (the loads), and the hold on the screen (ScreenKeeper),
// observed on an X server of its own where the X screen saver can be watched.
#include "platform/displaysleep.h"
#include "platform/openinghours.h"
#include "platform/screenkeeper.h"
#include "platform/screenpower.h"
#include "screen/hospitalDisplay.h"
#include "support/appharness.h"
#include "support/fakespeechengine.h"
#include "support/manualclock.h"
#include "support/testutil.h"
#include "support/videopanel.h"

#ifdef QD_WITH_X11_SCREEN_POWER
#include "platform/x11screenpower.h"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#endif

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

using namespace std::chrono_literals;

namespace {

// 2024-06-03 is a Monday: "Wed 13:00" is 2024-06-05 13:00.
QDateTime at(const QString &dayAndTime)
{
    static const QStringList days{QStringLiteral("Mon"), QStringLiteral("Tue"), QStringLiteral("Wed"),
                                  QStringLiteral("Thu"), QStringLiteral("Fri"), QStringLiteral("Sat"),
                                  QStringLiteral("Sun")};
    const QStringList parts = dayAndTime.split(u' ');
    const int day = int(days.indexOf(parts[0]));
    return QDateTime(QDate(2024, 6, 3).addDays(day), QTime::fromString(parts[1], QStringLiteral("HH:mm")));
}

const char *kSettings = R"([{"token_row":"5","show_token":"1","font_size":"28","speech_rate":"0.5",)"
                        R"("adv_volume":"0.8","BranchName":"Main Street"}])";
const char *kDueQueue =
    R"([{"queue_token":"A1","cab_id":"r1","queue_id":"12","msg":"Token A1","voice_status":"5"}])";

// A screen power that records what it is told.
class RecordingPower final : public ScreenPower
{
public:
    explicit RecordingPower(QStringList *calls) : m_calls(calls) {}
    QString name() const override { return QStringLiteral("recording"); }
    void setKeepAwake(bool keep) override { *m_calls << QString::fromUtf16(keep ? u"hold" : u"let go"); }
    void nudge() override { ++nudges; }
    void setScreenOff(bool off) override { *m_calls << QString::fromUtf16(off ? u"off" : u"on"); }
    int nudges = 0;

private:
    QStringList *m_calls;
};

// The real clock moved by an offset, so that a change of the opening hours falls due in a moment.
class ShiftedClock : public Clock
{
public:
    explicit ShiftedClock(qint64 offsetMs) : m_offsetMs(offsetMs) {}
    QDateTime now() const override { return QDateTime::currentDateTime().addMSecs(m_offsetMs); }

private:
    qint64 m_offsetMs;
};

// The real clock with its wall time moved under it by the test, without a word (as the system's
// clock is set): only the clock's own watch can notice.
class MovableClock : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime().addMSecs(m_offsetMs); }
    void move(qint64 ms) { m_offsetMs += ms; }

private:
    qint64 m_offsetMs = 0;
};

} // namespace

class TestSleep : public QObject
{
    Q_OBJECT
private slots:
    void openingHours_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("open");
        QTest::addColumn<QStringList>("closed");
        QTest::newRow("empty: always open") << "" << QStringList{"Mon 00:00", "Sun 23:59"} << QStringList{};
        QTest::newRow("weekdays and Saturday morning")
            << "Mon-Fri 07:30-19:00; Sat 08:00-13:00"
            << QStringList{"Mon 07:30", "Wed 12:00", "Fri 18:59", "Sat 08:00", "Sat 12:59"}
            << QStringList{"Mon 07:29", "Fri 19:00", "Sat 13:00", "Sun 10:00", "Tue 03:00"};
        QTest::newRow("a list of days, two spans, any case")
            << "mon, Wed,FRI 08:00-12:00, 13:00-17:00" << QStringList{"Mon 08:00", "Wed 13:00", "Fri 16:59"}
            << QStringList{"Wed 12:30", "Tue 09:00", "Fri 17:00"};
        QTest::newRow("a range round the week end")
            << "Fri-Mon 09:00-10:00" << QStringList{"Fri 09:30", "Sun 09:30", "Mon 09:00"}
            << QStringList{"Tue 09:30", "Thu 09:30", "Sun 10:00"};
        QTest::newRow("past midnight")
            << "Fri 20:00-02:00" << QStringList{"Fri 20:00", "Fri 23:59", "Sat 01:59"}
            << QStringList{"Fri 19:59", "Sat 02:00", "Thu 01:00"};
        QTest::newRow("every day, to midnight") << "07:00-24:00" << QStringList{"Sun 23:59", "Mon 07:00"}
                                                << QStringList{"Mon 06:59", "Sat 00:00"};
        QTest::newRow("full day names, a trailing separator")
            << "Monday 08:00-09:00; ;" << QStringList{"Mon 08:30"} << QStringList{"Tue 08:30"};
    }
    void openingHours()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, open);
        QFETCH(QStringList, closed);
        QString error;
        const std::optional<OpeningHours> hours = OpeningHours::parse(text, &error);
        QVERIFY2(hours, qPrintable(error));
        QCOMPARE(hours->alwaysOpen(), closed.isEmpty());
        for (const QString &moment : open)
            QVERIFY2(hours->isOpen(at(moment)), qPrintable(moment));
        for (const QString &moment : closed)
            QVERIFY2(!hours->isOpen(at(moment)), qPrintable(moment));
    }

    void badOpeningHours_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("a day misspelt")
            << "Mon-Fir 08:00-12:00"
            << "at \"Mon-Fir 08:00-12:00\": \"Mon-Fir\" is not a day or a range of days (Mon, Tue, Wed, Thu, "
               "Fri, Sat, Sun; e.g. Mon-Fri)";
        QTest::newRow("days without hours") << "Mon-Fri 08:00-12:00; Sat"
                                            << "at \"Sat\": no hours after the days (e.g. Sat 08:00-13:00)";
        QTest::newRow("hours without minutes")
            << "Mon 7-19"
            << "at \"Mon 7-19\": \"7-19\" is not a span of hours (HH:MM-HH:MM, e.g. 07:30-19:00; 24:00 for "
               "midnight at the end)";
        QTest::newRow("no such hour") << "Mon 08:00-25:00"
                                      << "at \"Mon 08:00-25:00\": \"08:00-25:00\" is not a span";
        QTest::newRow("midnight as a start") << "Mon 24:00-08:00"
                                             << "\"24:00-08:00\" is not a span";
        QTest::newRow("an empty span") << "Mon 08:00-08:00"
                                       << "\"08:00-08:00\" starts where it ends";
    }
    void badOpeningHours()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        QString problem;
        QVERIFY(!OpeningHours::parse(text, &problem));
        QVERIFY2(problem.contains(error), qPrintable(problem));
    }

    void nextChange_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QDateTime>("next");
        const QString week = QStringLiteral("Mon-Fri 07:30-19:00; Sat 08:00-13:00");
        QTest::newRow("open: until the evening") << week << "Mon 10:00" << at(QStringLiteral("Mon 19:00"));
        QTest::newRow("Friday evening: Saturday morning")
            << week << "Fri 19:00" << at(QStringLiteral("Sat 08:00"));
        QTest::newRow("Saturday noon: Monday next week")
            << week << "Sat 13:00" << at(QStringLiteral("Mon 07:30")).addDays(7);
        QTest::newRow("spans that touch are one") << "Mon 08:00-12:00, 12:00-17:00"
                                                  << "Mon 09:00" << at(QStringLiteral("Mon 17:00"));
        QTest::newRow("to midnight") << "Mon 20:00-24:00"
                                     << "Mon 21:00" << at(QStringLiteral("Tue 00:00"));
        QTest::newRow("open all week: never") << "00:00-24:00"
                                              << "Wed 12:00" << QDateTime();
    }
    void nextChange()
    {
        QFETCH(QString, text);
        QFETCH(QString, from);
        QFETCH(QDateTime, next);
        QCOMPARE(OpeningHours::parse(text)->nextChange(at(from)), next);
    }

    // Across a change to or from daylight saving time the next change is the moment at which the
    // switch itself changes, and the log names it with its zone: an edge in the spring gap is the
    // jump itself; in the autumn's repeated hour the state may change back when the hour repeats.
    void nextChangeAcrossDaylightSaving_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("from"); // UTC
        QTest::addColumn<QString>("next"); // UTC
        QTest::addColumn<QString>("logged");
        const QString london = QStringLiteral("Europe/London");
        const QString newYork = QStringLiteral("America/New_York");
        const QString sydney = QStringLiteral("Australia/Sydney");
        // London: summer time from Sun 28 Mar 2027 01:00 UTC, to Sun 31 Oct 2027 01:00 UTC.
        QTest::newRow("London spring: the closing time is in the gap, it closes at the jump")
            << london << "Sat 20:00-01:30"
            << "2027-03-28T00:30:00Z"
            << "2027-03-28T01:00:00Z"
            << "open now, until Sun 28 Mar 02:00 BST";
        QTest::newRow("London spring: the opening time is in the gap, it opens at the jump")
            << london << "Sun 01:30-10:00"
            << "2027-03-28T00:30:00Z"
            << "2027-03-28T01:00:00Z"
            << "closed now; the screen sleeps until Sun 28 Mar 02:00 BST";
        QTest::newRow("London spring: a closing time after the gap")
            << london << "Sat 20:00-02:30"
            << "2027-03-28T00:30:00Z"
            << "2027-03-28T01:30:00Z"
            << "open now, until Sun 28 Mar 02:30 BST";
        QTest::newRow("London autumn: closes in the hour that repeats, the first time")
            << london << "Sat 20:00-01:30"
            << "2027-10-30T23:10:00Z"
            << "2027-10-31T00:30:00Z"
            << "open now, until Sun 31 Oct 01:30 BST";
        QTest::newRow("London autumn: open again when the hour repeats")
            << london << "Sat 20:00-01:30"
            << "2027-10-31T00:40:00Z"
            << "2027-10-31T01:00:00Z"
            << "closed now; the screen sleeps until Sun 31 Oct 01:00 GMT";
        QTest::newRow("London autumn: and closed again at the repeated closing time")
            << london << "Sat 20:00-01:30"
            << "2027-10-31T01:05:00Z"
            << "2027-10-31T01:30:00Z"
            << "open now, until Sun 31 Oct 01:30 GMT";
        // New York: daylight time from Sun 14 Mar 2027 07:00 UTC, to Sun 7 Nov 2027 06:00 UTC.
        QTest::newRow("New York autumn: 02:00 comes an hour later") << newYork << "Sat 18:00-02:00"
                                                                    << "2027-11-07T04:30:00Z"
                                                                    << "2027-11-07T07:00:00Z"
                                                                    << "open now, until Sun 7 Nov 02:00 EST";
        QTest::newRow("New York spring: opens at the jump past its opening time")
            << newYork << "Sun 02:30-12:00"
            << "2027-03-14T06:00:00Z"
            << "2027-03-14T07:00:00Z"
            << "closed now; the screen sleeps until Sun 14 Mar 03:00 EDT";
        // Sydney: daylight time ends Sun 4 Apr 2027 03:00 local (Sat 16:00 UTC).
        QTest::newRow("Sydney autumn (April): open again when 02:00-03:00 repeats")
            << sydney << "Sat 20:00-02:30"
            << "2027-04-03T15:40:00Z"
            << "2027-04-03T16:00:00Z"
            << "closed now; the screen sleeps until Sun 4 Apr 02:00 AEST";
        QTest::newRow("London, an ordinary summer day") << london << "Mon-Fri 07:30-19:00"
                                                        << "2027-06-14T09:00:00Z"
                                                        << "2027-06-14T18:00:00Z"
                                                        << "open now, until Mon 14 Jun 19:00 BST";
    }
    void nextChangeAcrossDaylightSaving()
    {
        QFETCH(QString, zone);
        QFETCH(QString, text);
        QFETCH(QString, from);
        QFETCH(QString, next);
        QFETCH(QString, logged);
        const QTimeZone timeZone(zone.toLatin1());
        QVERIFY2(timeZone.isValid(), qPrintable(zone));
        const QDateTime start = QDateTime::fromString(from, Qt::ISODate).toTimeZone(timeZone);
        const QDateTime expected = QDateTime::fromString(next, Qt::ISODate);
        const OpeningHours hours = *OpeningHours::parse(text);
        const QDateTime change = hours.nextChange(start);
        QCOMPARE(change.toUTC(), expected);
        // The switch itself: the state just before the change is the one at the start, just after
        // it the other one.
        QCOMPARE(hours.isOpen(change.addSecs(-1).toTimeZone(timeZone)), hours.isOpen(start));
        QCOMPARE(hours.isOpen(change.toTimeZone(timeZone)), !hours.isOpen(start));
        // And the log names that moment.
        DiagnosticLogCapture log;
        ManualClock clock(start);
        DisplaySleep sleep(hours, &clock);
        QCOMPARE(sleep.nextChange().toUTC(), expected);
        QVERIFY2(!log.linesContaining(logged).isEmpty(), qPrintable(log.lines().join(u'\n')));
    }

    // The real clock notices a wall clock set forward or back (here a clock whose wall time is
    // moved under it, as a hand or NTP moves the system's) within a few seconds, without being told.
    void theRealClockNoticesAJumpOfTheWallClock_data()
    {
        QTest::addColumn<qint64>("jumpSeconds");
        QTest::addColumn<bool>("noticed");
        QTest::newRow("an hour forward") << qint64(3600) << true;
        QTest::newRow("an hour back") << qint64(-3600) << true;
        QTest::newRow("27 years forward (NTP mends a dead battery)") << qint64(852'000'000) << true;
        QTest::newRow("half a second (NTP slewing): not a jump") << qint64(0) << false;
    }
    void theRealClockNoticesAJumpOfTheWallClock()
    {
        QFETCH(qint64, jumpSeconds);
        QFETCH(bool, noticed);
        MovableClock clock;
        QSignalSpy jumped(&clock, &Clock::jumped);
        QTest::qWait(Clock::watchIntervalMs + 300); // running on is no jump
        QCOMPARE(jumped.count(), 0);
        QElapsedTimer since;
        since.start();
        clock.move(jumpSeconds == 0 ? 500 : jumpSeconds * 1000);
        if (noticed) {
            QVERIFY(jumped.wait(5000));
            QVERIFY2(since.elapsed() < 5000, qPrintable(QString::number(since.elapsed())));
            QCOMPARE(jumped.count(), 1);
        } else {
            QTest::qWait(2 * Clock::watchIntervalMs + 300);
            QCOMPARE(jumped.count(), 0);
        }
    }

    // A jump of the wall clock past a change of the opening hours switches the sleep within 5 s.
    void aJumpOfTheWallClockSwitchesTheSleepWithinFiveSeconds()
    {
        // A Monday 10:00, open until 12:00; then set three hours forward, past closing time.
        MovableClock clock;
        clock.move(QDateTime::currentDateTime().msecsTo(at(QStringLiteral("Mon 10:00"))));
        DisplaySleep sleep(*OpeningHours::parse(QStringLiteral("Mon 08:00-12:00")), &clock);
        QVERIFY(!sleep.asleep());
        QTest::qWait(Clock::watchIntervalMs + 300); // the clock's watch has its first look behind it
        QSignalSpy changed(&sleep, &DisplaySleep::asleepChanged);
        QElapsedTimer since;
        since.start();
        clock.move(3 * 3600 * 1000);
        QVERIFY(changed.wait(5000));
        QVERIFY(sleep.asleep());
        qInfo("switched %lld ms after the jump", since.elapsed());
        QVERIFY(since.elapsed() < 5000);
    }

    // The sleep follows the clock: set by hand it changes at once, with one signal per change.
    void sleepFollowsTheClock()
    {
        ManualClock clock(at(QStringLiteral("Mon 07:00")));
        DisplaySleep sleep(*OpeningHours::parse(QStringLiteral("Mon-Fri 07:30-19:00")), &clock);
        QSignalSpy changed(&sleep, &DisplaySleep::asleepChanged);
        QVERIFY(sleep.asleep());
        QCOMPARE(sleep.nextChange(), at(QStringLiteral("Mon 07:30")));
        clock.set(at(QStringLiteral("Mon 07:29")));
        QCOMPARE(changed.count(), 0);
        clock.set(at(QStringLiteral("Mon 07:30")));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.last().first().toBool(), false);
        QVERIFY(!sleep.asleep());
        clock.set(at(QStringLiteral("Sat 10:00")));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.last().first().toBool(), true);
        QCOMPARE(sleep.nextChange(), at(QStringLiteral("Mon 07:30")).addDays(7));

        // Always open: never asleep, whatever the time.
        DisplaySleep never(OpeningHours(), &clock);
        QVERIFY(!never.asleep());
    }

    // On a clock that runs, the sleep changes by itself when the opening hours say so.
    void sleepChangesWhenItIsTime()
    {
        // Two seconds before 19:00 on a Monday.
        const QDateTime target = at(QStringLiteral("Mon 19:00")).addSecs(-2);
        ShiftedClock clock(QDateTime::currentDateTime().msecsTo(target));
        DisplaySleep sleep(*OpeningHours::parse(QStringLiteral("Mon-Fri 07:30-19:00")), &clock);
        QVERIFY(!sleep.asleep());
        QSignalSpy changed(&sleep, &DisplaySleep::asleepChanged);
        QVERIFY(changed.wait(10000));
        QVERIFY(sleep.asleep());
        QVERIFY(clock.now() >= at(QStringLiteral("Mon 19:00")));
    }

    // Asleep, the display speaks nothing (the welcome neither) and reports nothing as announced: no
    // entry is passed, no acknowledgement is sent, no row lights; the queue is still loaded now and
    // then. Awake again, the walk starts at the first entry of a list loaded after the wake.
    void asleepNothingIsReportedLoadsOn()
    {
        TestHttpServer server;
        server.setJson("/API/initialize.php", kSettings);
        server.setJson("/API/queue_list.php", kDueQueue);
        server.setJson("/API/update_list.php", R"({"status":"ok"})");
        DisplayConfig config = testConfig(server.baseUrl());
        config.openHours = QStringLiteral("Mon-Fri 07:30-19:00");
        ManualClock clock(at(QStringLiteral("Sun 12:00")));
        FakeEngineSource speech;
        TraceCapture trace;
        AppHarness app(config, speech.maker(), 100ms, &clock);
        QVERIFY(app.context->sleep()->asleep());
        QVERIFY(app.load(1280, 720));
        // The first load and two of the loads made asleep (one every nine ticks).
        QTRY_VERIFY_WITH_TIMEOUT(server.countTo("/API/queue_list.php") >= 3, 20000);
        QCOMPARE(server.countTo("/API/update_list.php"), size_t(0));
        QCOMPARE(trace.linesStartingWith(QStringLiteral("str-----")), QStringList());
        QCOMPARE(app.slot->read()->isLoading(), false);
        QVERIFY(speech.engine);
        QCOMPARE(speech.engine->valuesOf(QStringLiteral("speak")), QStringList());
        QCOMPARE(trace.linesStartingWith(QStringLiteral("isspeaakkkk----")), QStringList());
        QCOMPARE(trace.linesStartingWith(QStringLiteral("selectdhh-----")), QStringList());
        QCOMPARE(app.screenState()->cycle().state(), AnnouncementCycle::State::Asleep);
        QCOMPARE(app.screenState()->speakIndex(), 0);

        // The morning's list differs from the night's: the first call after the wake is from it.
        server.setJson("/API/queue_list.php",
                       R"([{"queue_token":"B7","cab_id":"r2","queue_id":"77","msg":"Token B7",)"
                       R"("voice_status":"5"}])");
        const size_t loadsAsleep = server.countTo("/API/queue_list.php");
        clock.set(at(QStringLiteral("Mon 07:30")));
        QVERIFY(!app.context->sleep()->asleep());
        QTRY_VERIFY_WITH_TIMEOUT(!speech.engine->valuesOf(QStringLiteral("speak")).isEmpty(), 10000);
        QCOMPARE(speech.engine->valuesOf(QStringLiteral("speak")).first(), QStringLiteral("Token B7"));
        QVERIFY(server.countTo("/API/queue_list.php") > loadsAsleep);
        QTRY_VERIFY_WITH_TIMEOUT(server.countTo("/API/update_list.php") >= 1, 10000);
        QCOMPARE(server.requestsTo("/API/update_list.php").front().body, std::string("arr=77%2C77"));
        QVERIFY(!speech.engine->valuesOf(QStringLiteral("speak")).contains(u"Token A1"));
        QVERIFY(!speech.engine->valuesOf(QStringLiteral("speak")).contains(u"Welcome to velmora"));
    }

    // The keeper holds the screen while open, nudging now and then; at night it lets go and
    // switches the screen off, in the morning on and holds it again; off when keepScreenOn is off,
    // only the night.
    void keeperFollowsTheSleep_data()
    {
        QTest::addColumn<bool>("keepScreenOn");
        QTest::addColumn<QStringList>("atStart");
        QTest::addColumn<QStringList>("atNight");
        QTest::addColumn<QStringList>("inTheMorning");
        QTest::newRow("kept on") << true << QStringList{"hold"} << QStringList{"hold", "let go", "off"}
                                 << QStringList{"hold", "let go", "off", "on", "hold"};
        QTest::newRow("keepScreenOn=false")
            << false << QStringList{} << QStringList{"off"} << QStringList{"off", "on"};
    }
    void keeperFollowsTheSleep()
    {
        QFETCH(bool, keepScreenOn);
        QFETCH(QStringList, atStart);
        QFETCH(QStringList, atNight);
        QFETCH(QStringList, inTheMorning);
        ManualClock clock(at(QStringLiteral("Mon 10:00")));
        DisplaySleep sleep(*OpeningHours::parse(QStringLiteral("Mon-Fri 07:30-19:00")), &clock);
        QStringList calls;
        auto power = std::make_unique<RecordingPower>(&calls);
        RecordingPower *recording = power.get();
        {
            ScreenKeeper keeper(keepScreenOn, &sleep, std::move(power), 20ms);
            QCOMPARE(calls, atStart);
            QCOMPARE(keeper.nudging(), keepScreenOn);
            if (keepScreenOn)
                QTRY_VERIFY(recording->nudges >= 3);
            clock.set(at(QStringLiteral("Mon 19:00")));
            QCOMPARE(calls, atNight);
            QVERIFY(keeper.screenOff());
            QVERIFY(!keeper.nudging());
            clock.set(at(QStringLiteral("Tue 07:30")));
            QCOMPARE(calls, inTheMorning);
            QCOMPARE(keeper.nudging(), keepScreenOn);
            clock.set(at(QStringLiteral("Tue 20:00")));
        }
        // Taken down at night: the screen is switched on again.
        QCOMPARE(calls.last(), QStringLiteral("on"));

        // Started at night: off at once.
        calls.clear();
        ScreenKeeper night(keepScreenOn, &sleep, std::make_unique<RecordingPower>(&calls), 20ms);
        QCOMPARE(calls, QStringList{QStringLiteral("off")});
    }

#ifdef QD_WITH_X11_SCREEN_POWER
    // On an X server of its own, with the screen saver set to come on after 1 s: it comes on when
    // nothing holds it; held by the keeper it stays off well past that, and the idle time runs on;
    // at night the screen is blanked (Xvfb has no DPMS), in the morning unblanked and held again;
    // once the keeper is gone the screen saver comes on again. A nudge resets the idle time.
    void x11ScreenSaverIsHeldOff()
    {
        videotest::OwnXServer xserver;
        if (!videotest::hasDisplay())
            QSKIP("needs an X server (scripts/test runs the tests under xvfb-run)");
        xcb_connection_t *observer = xcb_connect(nullptr, nullptr);
        QVERIFY(observer && !xcb_connection_has_error(observer));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(observer)).data->root;
        const auto info = [&] {
            xcb_screensaver_query_info_reply_t *reply = xcb_screensaver_query_info_reply(
                observer, xcb_screensaver_query_info(observer, root), nullptr);
            const std::pair<int, quint32> result =
                reply ? std::pair<int, quint32>(reply->state, reply->ms_since_user_input)
                      : std::pair<int, quint32>(-1, 0);
            std::free(reply);
            return result;
        };
        const auto saverOn = [&] { return info().first == XCB_SCREENSAVER_STATE_ON; };
        const auto idleMs = [&] { return info().second; };
        xcb_set_screen_saver(observer, 1, 0, XCB_BLANKING_NOT_PREFERRED, XCB_EXPOSURES_ALLOWED);
        xcb_force_screen_saver(observer, XCB_SCREEN_SAVER_RESET);
        xcb_flush(observer);

        // Nothing holds it: on after a second.
        QTRY_VERIFY_WITH_TIMEOUT(saverOn(), 10000);

        ManualClock clock(at(QStringLiteral("Mon 10:00")));
        DisplaySleep sleep(*OpeningHours::parse(QStringLiteral("Mon-Fri 07:30-19:00")), &clock);
        std::unique_ptr<X11ScreenPower> power = X11ScreenPower::open();
        QVERIFY(power);
        QVERIFY(power->canSuspend());
        QVERIFY(!power->hasDpms()); // Xvfb
        X11ScreenPower *x11 = power.get();
        auto keeper = std::make_unique<ScreenKeeper>(true, &sleep, std::move(power), 1h);
        QTRY_VERIFY(!saverOn());
        QTRY_VERIFY_WITH_TIMEOUT(idleMs() >= 3000, 10000);
        QVERIFY(!saverOn());

        x11->nudge();
        QTRY_VERIFY(idleMs() < 1000);

        clock.set(at(QStringLiteral("Mon 19:00")));
        QTRY_VERIFY(saverOn());
        clock.set(at(QStringLiteral("Tue 07:30")));
        QTRY_VERIFY(!saverOn());
        QTRY_VERIFY_WITH_TIMEOUT(idleMs() >= 3000, 10000);
        QVERIFY(!saverOn());

        keeper.reset();
        QTRY_VERIFY_WITH_TIMEOUT(saverOn(), 10000);
        xcb_disconnect(observer);
    }
#endif
};

QTEST_MAIN(TestSleep)
#include "test_sleep.moc"
