// The advertisement's session on its own: a fake player (tests/support/fakeadvertplayer.h) that
// answers from the event loop, a real cache over a real HTTP server on 127.0.0.1, and a check of
// each download that passes at once. No screen and no decoder: each decision (the start, a failure
// and its restart, a new copy, sleep and wake) takes milliseconds.
#include "net/httpclient.h"
#include "platform/displaysleep.h"
#include "platform/openinghours.h"
#include "support/fakeadvertplayer.h"
#include "support/httpserver.h"
#include "support/manualclock.h"
#include "support/testutil.h"
#include "support/videopanel.h"
#include "video/advertsession.h"
#include "video/cache/mediacache.h"
#include "video/cache/screencopy.h"
#include "video/gst/preparedcopy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;
using Phase = AdvertSession::Phase;
using State = AdvertPlayer::State;

namespace {

constexpr int kWaitMs = 5000;
const std::string videoPath = "/API/add.mp4";
// Bytes that stand for a video: the check below does not decode them.
const std::string videoA(64 * 1024, 'a');
const std::string videoB(48 * 1024, 'b');

// The check that a download plays, passing every file at once (from the event loop), with a still
// of one colour where one is asked for.
class PassingVerifier : public CopyVerifier
{
public:
    void verify(const QString &path, std::chrono::milliseconds) override
    {
        Q_UNUSED(path);
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!stillPath().isEmpty()) {
                    QImage still(32, 18, QImage::Format_RGB32);
                    still.fill(Qt::green);
                    writeStill(still, stillPath());
                }
                emit finished(true, QString());
            },
            Qt::QueuedConnection);
    }
};

TestHttpServer::FileOptions validated(const std::string &etag)
{
    TestHttpServer::FileOptions options;
    options.etag = etag;
    return options;
}

// Times short enough for a test of milliseconds: a stall after 200 ms without a new frame, the same
// failure retried no sooner than 300 ms after.
VideoRecoveryTimes fastTimes()
{
    VideoRecoveryTimes times;
    times.stall = 200ms;
    times.retry = 300ms;
    times.open = 2s;
    return times;
}

// A server, a cache folder, the display's HTTP client and the diagnostic log of one test; each
// session made from it gets a fake player.
struct Fixture
{
    DiagnosticLogCapture log;
    TestHttpServer server;
    http::HttpClient http;
    QTemporaryDir dir;
    QString folder = dir.filePath(QStringLiteral("cache"));
    DisplaySleep *sleep = nullptr;

    QUrl remote() const { return QUrl(server.baseUrl() + QString::fromStdString(videoPath)); }

    // A session with a fake player, started; with a size, the player scales every frame to it and a
    // copy for the screen is made (by the real maker) with no delay.
    std::unique_ptr<AdvertSession> start(FakeAdvertPlayer **player, double volume = 0.5, QSize scaledTo = {})
    {
        auto *fake = new FakeAdvertPlayer;
        *player = fake;
        if (!scaledTo.isEmpty())
            fake->setScaledFrameSize(scaledTo);
        AdvertSession::Wiring wiring;
        wiring.video = remote();
        wiring.cacheFolder = folder;
        wiring.cacheOptions.checkInterval = 100ms;
        wiring.cacheOptions.prepareForScreen = !scaledTo.isEmpty();
        wiring.cacheOptions.prepareDelay = 0ms;
        wiring.http = &http;
        wiring.sleep = sleep;
        wiring.volume = volume;
        auto session = std::make_unique<AdvertSession>(fake, wiring);
        session->setRecoveryTimes(fastTimes());
        session->start();
        if (MediaCache *cache = session->cache())
            cache->setVerifierMaker([] { return std::make_unique<PassingVerifier>(); });
        return session;
    }
    int logCount(const QString &part) const { return int(log.linesContaining(part).size()); }
    // A run before this one keeps the server's video; the copy's path (empty when none in time).
    QString keptByAnEarlierRun()
    {
        FakeAdvertPlayer *player = nullptr;
        auto session = start(&player);
        return QTest::qWaitFor([&] { return session->cache() && !session->cache()->copyPath().isEmpty(); },
                               kWaitMs)
                   ? session->cache()->copyPath()
                   : QString();
    }
};

} // namespace

class TestAdvertSession : public QObject
{
    Q_OBJECT

private slots:
    // Without a kept copy the server's address plays at once, at the volume handed in and looping;
    // the copy downloaded meanwhile takes over at the next loop boundary, and the server's stream is
    // not started again for it.
    void startsFromTheServerAndTheCopyTakesOverAtALoopBoundary()
    {
        Fixture f;
        f.server.serveFile(videoPath, videoA, "video/mp4", validated("\"a\""));
        FakeAdvertPlayer *player = nullptr;
        auto session = f.start(&player, 0.5);
        QVERIFY(session->cache());
        QCOMPARE(player->prepared(), QList<QUrl>{f.remote()});
        QCOMPARE(session->phase(), Phase::Preparing);
        QTRY_COMPARE_WITH_TIMEOUT(session->phase(), Phase::Playing, kWaitMs);
        QCOMPARE(player->volume(), 0.5);
        QVERIFY(player->looping());

        QTRY_VERIFY_WITH_TIMEOUT(!session->cache()->copyPath().isEmpty(), kWaitMs);
        const QUrl copy = QUrl::fromLocalFile(session->cache()->copyPath());
        QTRY_COMPARE_WITH_TIMEOUT(player->pendingSwitch(), copy, kWaitMs);
        QCOMPARE(player->source(), f.remote()); // the pass on screen plays to its end
        player->endPass();
        QCOMPARE(player->source(), copy);
        QCOMPARE(player->prepared().size(), 1);
        QCOMPARE(session->restarts(), 0);
        QCOMPARE(f.logCount(QStringLiteral("video restarted")), 0);
    }

    // On a first start the server's stream and the kept copy are both open until the pass on screen
    // ends; the copy for the screen is begun only once the kept copy plays alone (the child that makes
    // it, on top of two decoders, is more memory than a small machine has), and then at once.
    void theCopyForTheScreenIsBegunOnceThePlayerHasSwitched()
    {
        if (const QString why = PreparedCopyMaker::unavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        const std::string clip = videotest::readClip(QStringLiteral("session-a"));
        QVERIFY(!clip.empty());
        Fixture f;
        f.server.serveFile(videoPath, clip, "video/mp4", validated("\"a\""));
        FakeAdvertPlayer *player = nullptr;
        auto session = f.start(&player, 0.5, QSize(160, 90));
        QTRY_COMPARE_WITH_TIMEOUT(session->phase(), Phase::Playing, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!session->cache()->copyPath().isEmpty(), kWaitMs);
        const QUrl copy = QUrl::fromLocalFile(session->cache()->copyPath());
        QTRY_COMPARE_WITH_TIMEOUT(player->pendingSwitch(), copy, kWaitMs);
        // The pass of the stream goes on (the copy would have been begun at once, with no delay).
        QTest::qWait(1500);
        QCOMPARE(f.logCount(QStringLiteral("preparing a copy for the screen")), 0);
        QCOMPARE(QDir(f.folder).entryList({QStringLiteral("*.part")}, QDir::Files), QStringList());
        QCOMPARE(player->source(), f.remote());

        player->endPass();
        QCOMPARE(player->source(), copy);
        QTRY_VERIFY_WITH_TIMEOUT(!session->screenCopy()->preparedPath().isEmpty(), 60000);
        QCOMPARE(f.logCount(QStringLiteral("preparing a copy for the screen")), 1);
        // It takes over at the next loop boundary in turn.
        const QUrl prepared = QUrl::fromLocalFile(session->screenCopy()->preparedPath());
        QTRY_COMPARE_WITH_TIMEOUT(player->pendingSwitch(), prepared, kWaitMs);
        player->endPass();
        QCOMPARE(player->source(), prepared);
    }

    // A kept copy plays from the start, before the server has said a word, with its still in the
    // area until the player's frames have covered it for stillOverlapMs.
    void aKeptCopyPlaysAtOnceWithItsStill()
    {
        Fixture f;
        f.server.serveFile(videoPath, videoA, "video/mp4", validated("\"a\""));
        const QString kept = f.keptByAnEarlierRun();
        QVERIFY(!kept.isEmpty());
        const size_t requestsBefore = f.server.requests().size();
        FakeAdvertPlayer *player = nullptr;
        auto session = f.start(&player);
        QCOMPARE(player->prepared(), QList<QUrl>{QUrl::fromLocalFile(kept)});
        QCOMPARE(f.server.requests().size(), requestsBefore); // nothing asked of the server yet
        QVERIFY(!session->still().isEmpty());
        QCOMPARE(session->still(), QUrl::fromLocalFile(session->cache()->stillPath()));
        QSignalSpy stillChanged(session.get(), &AdvertSession::stillChanged);
        QTRY_VERIFY_WITH_TIMEOUT(session->surfaceReady(), kWaitMs);
        QVERIFY(!session->still().isEmpty()); // the frames cover it a while first
        QTRY_VERIFY_WITH_TIMEOUT(session->still().isEmpty(), kWaitMs);
        QCOMPARE(stillChanged.count(), 1);
        QCOMPARE(session->phase(), Phase::Playing);
    }

    // The first failed opening is the one "video file load failed" entry; without a copy the
    // server's address is tried again once the server has answered a check.
    void aFailedOpeningIsLoggedOnceAndTriedAgainWhenTheServerAnswers()
    {
        Fixture f;
        f.server.serveFile(videoPath, videoA, "video/mp4", validated("\"a\""));
        auto *fake = new FakeAdvertPlayer;
        fake->refuse(f.remote(), QStringLiteral("gone"));
        AdvertSession::Wiring wiring;
        wiring.video = f.remote();
        wiring.cacheFolder = QString(); // streamed: the retry time stands for the check
        wiring.http = &f.http;
        AdvertSession session(fake, wiring);
        session.setRecoveryTimes(fastTimes());
        QSignalSpy restarted(&session, &AdvertSession::restarted);
        session.start();
        QTRY_COMPARE_WITH_TIMEOUT(session.phase(), Phase::NotReady, kWaitMs);
        QCOMPARE(f.log.countStartingWith(QLatin1String(AdvertSession::loadFailedEntry)), 1);
        QTRY_COMPARE_WITH_TIMEOUT(restarted.count(), 1, kWaitMs);
        QCOMPARE(restarted.at(0).at(0).toUrl(), f.remote());
        QElapsedTimer clock;
        clock.start();
        // The same failure again: tried no sooner than the retry time after the restart before.
        QTRY_COMPARE_WITH_TIMEOUT(restarted.count(), 2, kWaitMs);
        QVERIFY2(clock.elapsed() >= fastTimes().retry.count() - 20,
                 qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(session.phase(), Phase::NotReady, kWaitMs);
        fake->accept(f.remote());
        QTRY_COMPARE_WITH_TIMEOUT(session.phase(), Phase::Playing, kWaitMs);
        QVERIFY(restarted.count() >= 3);
        QCOMPARE(f.log.countStartingWith(QLatin1String(AdvertSession::loadFailedEntry)), 1);
        QCOMPARE(f.log.countStartingWith(QStringLiteral("video restarted from")), session.restarts());
    }

    // Playback that breaks off, or stands still, is started again from the kept copy at once, with
    // one line for the failure and one for the restart; the same failure again waits for the retry
    // time.
    void aBreakOrAStallRestartsFromTheKeptCopy_data()
    {
        QTest::addColumn<bool>("stall");
        QTest::addColumn<QString>("failureLine");
        QTest::newRow("break") << false << QStringLiteral("video playback stopped: decoder gone");
        QTest::newRow("stall") << true << QStringLiteral("video playback stalled:");
    }
    void aBreakOrAStallRestartsFromTheKeptCopy()
    {
        QFETCH(bool, stall);
        QFETCH(QString, failureLine);
        Fixture f;
        f.server.serveFile(videoPath, videoA, "video/mp4", validated("\"a\""));
        const QString kept = f.keptByAnEarlierRun();
        QVERIFY(!kept.isEmpty());
        FakeAdvertPlayer *player = nullptr;
        auto session = f.start(&player);
        QSignalSpy restarted(session.get(), &AdvertSession::restarted);
        QTRY_VERIFY_WITH_TIMEOUT(player->state() == State::Playing, kWaitMs);
        if (stall)
            player->freeze();
        else
            player->breakOff(QStringLiteral("decoder gone"));
        QTRY_COMPARE_WITH_TIMEOUT(restarted.count(), 1, kWaitMs);
        QCOMPARE(restarted.at(0).at(0).toUrl(), QUrl::fromLocalFile(kept));
        QCOMPARE(f.logCount(failureLine), 1);
        QCOMPARE(f.log.countStartingWith(QStringLiteral("video restarted from the kept copy")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(session->phase(), Phase::Playing, kWaitMs);
        QCOMPARE(player->prepared().size(), 2);

        // The same failure again before a whole pass: the copy is given up (the cache lets it go
        // and fetches the video anew, one line) and the server's address plays.
        if (stall)
            player->freeze();
        else
            player->breakOff(QStringLiteral("decoder gone"));
        QTRY_COMPARE_WITH_TIMEOUT(restarted.count(), 2, kWaitMs);
        QCOMPARE(restarted.at(1).at(0).toUrl(), f.remote());
        QCOMPARE(f.logCount(failureLine), 2);
        QCOMPARE(f.logCount(QStringLiteral("does not play")), 1);
        QVERIFY(!QFileInfo::exists(kept));
        QTRY_COMPARE_WITH_TIMEOUT(session->phase(), Phase::Playing, kWaitMs);
        QCOMPARE(session->restarts(), 2);
    }

    // A new video on the server reaches the player at the next loop boundary, from its new copy.
    void aNewVideoOnTheServerTakesOverAtTheNextLoop()
    {
        Fixture f;
        f.server.serveFile(videoPath, videoA, "video/mp4", validated("\"a\""));
        const QString kept = f.keptByAnEarlierRun();
        QVERIFY(!kept.isEmpty());
        FakeAdvertPlayer *player = nullptr;
        auto session = f.start(&player);
        QTRY_COMPARE_WITH_TIMEOUT(session->phase(), Phase::Playing, kWaitMs);
        QSignalSpy ready(session->cache(), &MediaCache::copyReady);
        f.server.serveFile(videoPath, videoB, "video/mp4", validated("\"b\""));
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kWaitMs);
        const QUrl next = QUrl::fromLocalFile(ready.at(0).at(0).toString());
        QVERIFY(next != QUrl::fromLocalFile(kept));
        QCOMPARE(player->pendingSwitch(), next);
        player->endPass();
        QCOMPARE(player->source(), next);
        // The copy before goes once the player has let go of it.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(kept), kWaitMs);
        QCOMPARE(player->prepared().size(), 1);
        QCOMPARE(session->restarts(), 0);
    }

    // Outside the opening hours the player lets go of its source and nothing is owed; at the
    // opening it prepares again, from the kept copy. Made while asleep, it prepares nothing.
    void sleepStopsThePlayerAndWakeStartsItAgain()
    {
        Fixture f;
        f.server.serveFile(videoPath, videoA, "video/mp4", validated("\"a\""));
        const QString kept = f.keptByAnEarlierRun();
        QVERIFY(!kept.isEmpty());
        const QDateTime monday(QDate(2027, 1, 4), QTime(7, 0));
        ManualClock clock(monday);
        DisplaySleep sleep(*OpeningHours::parse(QStringLiteral("Mon-Fri 07:30-19:00")), &clock);
        QVERIFY(sleep.asleep());
        f.sleep = &sleep;

        FakeAdvertPlayer *player = nullptr;
        auto session = f.start(&player);
        QCOMPARE(session->phase(), Phase::Asleep);
        QVERIFY(session->still().isEmpty());
        QTest::qWait(50);
        QCOMPARE(player->prepared(), QList<QUrl>{});

        clock.set(monday.addSecs(30 * 60)); // 07:30: open
        QCOMPARE(f.logCount(QStringLiteral("video: awake in the opening hours")), 1);
        QCOMPARE(player->prepared(), QList<QUrl>{QUrl::fromLocalFile(kept)});
        QTRY_COMPARE_WITH_TIMEOUT(session->phase(), Phase::Playing, kWaitMs);

        const int stopsBefore = player->stops();
        clock.set(monday.addSecs(12 * 3600 + 1)); // 19:00:01: closed
        QCOMPARE(session->phase(), Phase::Asleep);
        QCOMPARE(player->stops(), stopsBefore + 1);
        QCOMPARE(player->state(), State::Idle);
        QCOMPARE(f.logCount(QStringLiteral("video: asleep outside the opening hours")), 1);
        // Nothing is owed: no restart while asleep, however long.
        QTest::qWait(int(fastTimes().retry.count()) + 100);
        QCOMPARE(player->prepared().size(), 1);
        QCOMPARE(session->restarts(), 0);
    }

    // Without an address (serverBaseUrl names none) nothing is fetched and nothing plays: one
    // "video file load failed" entry and no restart.
    void noAddressNoVideo()
    {
        Fixture f;
        auto *fake = new FakeAdvertPlayer;
        AdvertSession::Wiring wiring;
        wiring.cacheFolder = f.folder;
        wiring.http = &f.http;
        AdvertSession session(fake, wiring);
        session.setRecoveryTimes(fastTimes());
        session.start();
        QCOMPARE(session.phase(), Phase::NotReady);
        QCOMPARE(session.cache(), nullptr);
        QTest::qWait(int(fastTimes().retry.count()) + 100);
        QCOMPARE(fake->prepared(), QList<QUrl>{});
        QCOMPARE(f.log.countStartingWith(QLatin1String(AdvertSession::loadFailedEntry)), 1);
        QCOMPARE(f.server.requests().size(), size_t(0));
        QVERIFY(!QFileInfo::exists(f.folder));
    }

    // With no playback backend the session fails once (the error goes to the starter) and makes no
    // cache; the release leaves nothing running.
    void noBackendFailsAndTheReleaseStopsEverything()
    {
        Fixture f;
        f.server.serveFile(videoPath, videoA, "video/mp4", validated("\"a\""));
        TraceCapture trace;
        auto *fake = new FakeAdvertPlayer;
        fake->setAvailable(false);
        AdvertSession::Wiring wiring;
        wiring.video = f.remote();
        wiring.cacheFolder = f.folder;
        wiring.http = &f.http;
        auto session = std::make_unique<AdvertSession>(fake, wiring);
        session->start();
        QCOMPARE(session->phase(), Phase::Failed);
        QCOMPARE(session->cache(), nullptr);
        QCOMPARE(trace.linesStartingWith(QStringLiteral("Unhandled error")).size(), 1);

        // A working one released while it downloads: no partial file is left, nothing runs on.
        FakeAdvertPlayer *player = nullptr;
        TestHttpServer::FileOptions stalling = validated("\"a\"");
        stalling.stallAt = videoA.size() / 2;
        f.server.serveFile(videoPath, videoA, "video/mp4", stalling);
        auto downloading = f.start(&player);
        QTRY_VERIFY_WITH_TIMEOUT(f.server.stalledNow() == 1 && downloading->cache()->receiving(), kWaitMs);
        QPointer<FakeAdvertPlayer> watched(player);
        downloading->release();
        QCOMPARE(downloading->phase(), Phase::Released);
        QCOMPARE(downloading->player(), nullptr);
        QVERIFY(!watched);
        const QStringList files = QDir(f.folder).entryList(QDir::Files);
        for (const QString &file : files)
            QVERIFY2(!file.endsWith(QLatin1String(".part")), qPrintable(file));
        f.server.releaseStalls();
    }
};

QTEST_GUILESS_MAIN(TestAdvertSession)
#include "test_advertsession.moc"
