// The frames of the native video window, read back from the X screen: clips whose frames show
// their own number (scripts/make-test-video framebits) are played by the panel from the local HTTP
// server, and the picture is grabbed as fast as the X server answers. Every frame of every pass is
// seen, each for about its frame time; after a resize the picture has its new size from the next
// frame on; a file cut short plays to its last good frame and loops on.
#include "screen/win_video_play.h"
#include "video/advertplayer.h"
#include "video/cache/mediacache.h"
#include "video/cache/screencopy.h"
#ifdef QD_WITH_GST_VIDEO
#include "video/gst/gstwindowplayer.h"
#endif
#include "support/httpserver.h"
#include "support/testutil.h"
#include "support/videopanel.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>

using Phase = WinPlayVideoState::Phase;
using namespace videotest;

namespace {

constexpr double frameMs = 1000.0 / 30;

int luminance(QRgb pixel)
{
    return (qRed(pixel) * 299 + qGreen(pixel) * 587 + qBlue(pixel) * 114) / 1000;
}

// The picture's extent along a line of pixels: its first and last pixel that is not black (the
// clips have a grey border); {-1, -1} when the line is black.
std::pair<int, int> extent(const QImage &line, bool vertical)
{
    const int n = vertical ? line.height() : line.width();
    auto at = [&](int i) { return luminance(vertical ? line.pixel(0, i) : line.pixel(i, 0)); };
    int first = -1, last = -1;
    for (int i = 0; i < n; ++i)
        if (at(i) > 60) {
            if (first < 0)
                first = i;
            last = i;
        }
    return {first, last};
}

// The number a framebits frame shows, read from a row of pixels across the middle of the picture;
// -1 when the row shows no such frame (no picture, or one being drawn).
int frameNumber(const QImage &row)
{
    const auto [left, right] = extent(row, false);
    if (left < 0 || right - left < 64)
        return -1;
    const double width = right - left + 1;
    const int border = luminance(row.pixel(left + int(width / 32), 0));
    if (border < 90 || border > 170)
        return -1;
    int number = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const int lum = luminance(row.pixel(left + int(width * (1.0 / 16 + (bit + 0.5) * 7.0 / 64)), 0));
        if (lum > 180)
            number |= 1 << bit;
        else if (lum > 60)
            return -1;
    }
    return number;
}

// A frame as it stood on the screen: its number and when it was first and last seen (ms).
struct Shown
{
    int number;
    double from;
    double until;
};

// Grabs the row across the middle of the picture for ms milliseconds, as often as the X server
// answers (the event loop runs in between), and returns the frames in the order they stood.
QList<Shown> watchFrames(QQuickWindow *window, const QRect &area, int ms)
{
    QList<Shown> shown;
    const QRect row(area.left(), area.center().y(), area.width(), 1);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        const QImage line = grabScreenArea(window, row);
        const double now = clock.nsecsElapsed() / 1e6;
        const int number = frameNumber(line);
        if (number >= 0) {
            if (!shown.isEmpty() && shown.last().number == number)
                shown.last().until = now;
            else
                shown.append({number, now, now});
        }
        QCoreApplication::processEvents();
    }
    return shown;
}

// The passes among frames: each begins where the number goes down. The first and last are left
// out (they were seen in part).
struct Pass
{
    QList<Shown> frames;
    double length = 0; // ms from its first frame to the first of the next pass
};

QList<Pass> wholePasses(const QList<Shown> &shown)
{
    QList<Pass> passes;
    Pass current;
    bool begun = false;
    for (int i = 0; i < shown.size(); ++i) {
        const bool begins = i > 0 && shown[i].number < shown[i - 1].number;
        if (begins) {
            if (begun) {
                current.length = shown[i].from - current.frames.first().from;
                passes.append(current);
            }
            begun = true;
            current = Pass{};
        }
        if (begun)
            current.frames.append(shown[i]);
    }
    return passes;
}

// How long each frame of a pass stood (ms): from its first sight to the first sight of the next.
QList<double> standing(const Pass &pass, double passEnd)
{
    QList<double> times;
    for (int i = 0; i < pass.frames.size(); ++i)
        times << (i + 1 < pass.frames.size() ? pass.frames[i + 1].from : passEnd) - pass.frames[i].from;
    return times;
}

QString describe(const Pass &pass)
{
    QStringList missing;
    int expected = 0;
    for (const Shown &s : pass.frames) {
        for (; expected < s.number; ++expected)
            missing << QString::number(expected);
        expected = s.number + 1;
    }
    const double lastStood = pass.frames.first().from + pass.length - pass.frames.last().from;
    return QStringLiteral("%1 frames, the last (%2) up %3 ms, %4 ms long, missing [%5]")
        .arg(pass.frames.size())
        .arg(pass.frames.last().number)
        .arg(lastStood, 0, 'f', 1)
        .arg(pass.length, 0, 'f', 1)
        .arg(missing.join(u' '));
}

// The number of frames of a clip as GStreamer decodes them (the good ones of a file cut short).
int decodedFrames(const std::string &bytes)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("clip.mp4")));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        return -1;
    file.close();
    QProcess probe;
    probe.start(QStringLiteral("gst-launch-1.0"),
                {QStringLiteral("-v"), QStringLiteral("filesrc"),
                 QStringLiteral("location=") + file.fileName(), QStringLiteral("!"),
                 QStringLiteral("decodebin"), QStringLiteral("!"), QStringLiteral("video/x-raw"),
                 QStringLiteral("!"), QStringLiteral("identity"), QStringLiteral("silent=false"),
                 QStringLiteral("!"), QStringLiteral("fakesink")});
    if (!probe.waitForFinished(30000))
        return -1;
    return int(probe.readAllStandardOutput().count("chain"));
}

// Sets up the panel in a window of the given size playing clip (its bytes) from a local server,
// and waits until the player plays the source the row asks for.
struct FramesFixture
{
    FramesFixture(const std::string &bytes, const QString &from)
        : panel(server.baseUrl(), QStringLiteral("window"),
                [from](DisplayConfig &config) {
                    config.prepareVideo = from == QLatin1String("prepared copy");
                    if (from == QLatin1String("stream"))
                        config.videoCacheMaxMB = 0;
                }),
          m_from(from)
    {
        server.serveFile(videoPath, bytes, "video/mp4");
    }

    // The panel playing, its first frame up; null when it did not get there.
    WinPlayVideoState *show(QSize size)
    {
        WinPlayVideoState *video = panel.load(size);
        if (!video)
            return nullptr;
        if (!QTest::qWaitFor([&] { return video->phase() == Phase::Playing && video->surfaceReady(); },
                             20000))
            return nullptr;
        return video;
    }

    // Whether the player plays the source the row asks for.
    bool playsTheSource(WinPlayVideoState *video) const
    {
        const QUrl source = video->controller()->source();
        if (m_from == QLatin1String("stream"))
            return source == video->videoUrl();
        if (!cacheOf(video) || cacheOf(video)->copyPath().isEmpty())
            return false;
        if (m_from == QLatin1String("kept copy"))
            return source == QUrl::fromLocalFile(cacheOf(video)->copyPath());
        const QString prepared = screenCopyOf(video)->preparedPath();
        return !prepared.isEmpty() && source == QUrl::fromLocalFile(prepared);
    }

    // The panel playing the source the row asks for, a pass after it took over; null when it did
    // not get there.
    WinPlayVideoState *start(QSize size)
    {
        WinPlayVideoState *video = show(size);
        if (!video || !QTest::qWaitFor([&] { return playsTheSource(video); }, 60000))
            return nullptr;
        QTest::qWait(2500);
        return playsTheSource(video) ? video : nullptr;
    }

    TestHttpServer server;
    PanelFixture panel;

private:
    QString m_from;
};

} // namespace

class TestVideoFrames : public QObject
{
    Q_OBJECT
private slots:
    void init() { QVERIFY(clearVideoCache()); }

    void initTestCase()
    {
        if (!outputsHere().contains(QStringLiteral("window")))
            QSKIP("the native video window needs an X server (scripts/test runs the tests under xvfb-run)");
        for (const char *clip :
             {"frames", "frames-sound", "frames-four-three", "frames-wide", "frames-long-sound"})
            QVERIFY2(!readClip(QLatin1String(clip)).empty(),
                     "the test clips are made by the build (scripts/make-test-video)");
    }

    void everyFrameOfEveryPassAtTheClipsRate_data()
    {
        QTest::addColumn<QString>("clip");
        QTest::addColumn<QString>("from");
        QTest::newRow("the kept copy") << "frames"
                                       << "kept copy";
        QTest::newRow("the kept copy, a sound track") << "frames-sound"
                                                      << "kept copy";
        QTest::newRow("the stream") << "frames"
                                    << "stream";
        // A silent clip of so few bytes is not prepared (its copy would be larger than it).
        QTest::newRow("the prepared copy, a sound track") << "frames-sound"
                                                          << "prepared copy";
    }

    // A 2-s clip of 60 frames at 30 fps: in every pass watched all 60 stand on the screen, in
    // order, none for less than three quarters of its frame time or more than twice it, and the pass lasts
    // 2.000 s within a frame.
    void everyFrameOfEveryPassAtTheClipsRate()
    {
        QFETCH(QString, clip);
        QFETCH(QString, from);
        FramesFixture fixture(readClip(clip), from);
        WinPlayVideoState *video = fixture.start(QSize(640, 360));
        QVERIFY2(video, qPrintable(QStringLiteral("the player does not play the %1").arg(from)));
        const QList<Shown> shown = watchFrames(fixture.panel.view.get(), sceneRectOf(video), 9000);
        const QList<Pass> passes = wholePasses(shown);
        QVERIFY2(passes.size() >= 3, qPrintable(QString::number(passes.size())));
        int whole = 0;
        double longest = 0, shortest = 1e9;
        for (const Pass &pass : passes) {
            if (pass.frames.size() == 60 && pass.frames.first().number == 0 &&
                pass.frames.last().number == 59)
                ++whole;
            const QList<double> times = standing(pass, pass.frames.first().from + pass.length);
            longest = std::max(longest, *std::max_element(times.begin(), times.end()));
            shortest = std::min(shortest, *std::min_element(times.begin(), times.end()));
        }
        QStringList told;
        for (const Pass &pass : passes)
            told << describe(pass);
        qInfo("%s: %d of %lld passes whole; frames stood %.1f to %.1f ms; %s", qPrintable(from), whole,
              qlonglong(passes.size()), shortest, longest, qPrintable(told.join(QStringLiteral("; "))));
        QVERIFY2(whole == passes.size(), qPrintable(told.join(QStringLiteral("; "))));
        for (const Pass &pass : passes)
            QVERIFY2(std::abs(pass.length - 2000) <= frameMs, qPrintable(describe(pass)));
        QVERIFY2(shortest >= frameMs * 3 / 4 && longest <= 2 * frameMs,
                 qPrintable(QStringLiteral("frames stood %1 to %2 ms").arg(shortest).arg(longest)));
        QCOMPARE(video->restarts(), 0);
    }

    void aResizedAreaHasItsPictureFromTheNextFrame_data()
    {
        QTest::addColumn<QString>("clip");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QRect>("picture"); // in the area of 1000 x 800
        const QRect fourThree(0, 25, 1000, 750), wide(0, 119, 1000, 562);
        QTest::newRow("4:3, the kept copy") << "frames-four-three"
                                            << "kept copy" << fourThree;
        QTest::newRow("4:3, the prepared copy") << "frames-four-three"
                                                << "prepared copy" << fourThree;
        QTest::newRow("16:9, the prepared copy") << "frames-wide"
                                                 << "prepared copy" << wide;
    }

    // A clip of 4 s larger than the area (with a sound track: a silent one is too small to be
    // prepared) in a 1280 x 720 area, which then becomes 1000 x 800: once the video's window has its
    // new size, the picture fits it (centred) from the next frame on (the frame on the screen at the
    // resize, and one already on its way, may keep the old size). The 16:9 copy is prepared at the
    // area's very size, which the player passes on unscaled until the resize.
    void aResizedAreaHasItsPictureFromTheNextFrame()
    {
        QFETCH(QString, clip);
        QFETCH(QString, from);
        QFETCH(QRect, picture);
        FramesFixture fixture(readClip(clip), from);
        WinPlayVideoState *video = fixture.start(QSize(1280, 720));
        QVERIFY2(video, qPrintable(QStringLiteral("the player does not play the %1").arg(from)));
        QQuickView *view = fixture.panel.view.get();
        // Mid-pass, so the pass goes on well after the resize.
        QTRY_VERIFY_WITH_TIMEOUT(
            video->controller()->positionMs() > 500 && video->controller()->positionMs() < 1000, 10000);
        const QSize after(1000, 800);
        view->resize(after);
        const QRect area(QPoint(0, 0), after);
        // The picture's width from the row across its middle, its height from the column through its
        // left border, and the frame it shows.
        QElapsedTimer clock;
        clock.start();
        QList<int> oldSizeFrames;
        double sizedAt = -1, windowAt = -1;
        QSize last;
        while (clock.elapsed() < 5000 && sizedAt < 0) {
            if (windowAt < 0 && sceneRectOf(video).size() == after)
                windowAt = clock.nsecsElapsed() / 1e6;
            const QImage row = grabScreenArea(view, QRect(0, after.height() / 2, after.width(), 1));
            const auto [left, right] = extent(row, false);
            const int number = frameNumber(row);
            if (left >= 0 && number >= 0 && windowAt >= 0) {
                const int x = left + (right - left) / 64;
                const QImage column = grabScreenArea(view, QRect(x, 0, 1, after.height()));
                const auto [top, bottom] = extent(column, true);
                last = QSize(right - left + 1, bottom - top + 1);
                if (std::abs(last.width() - picture.width()) <= 3 &&
                    std::abs(last.height() - picture.height()) <= 3 && std::abs(top - picture.top()) <= 3)
                    sizedAt = clock.nsecsElapsed() / 1e6;
                else if (!oldSizeFrames.contains(number))
                    oldSizeFrames << number;
            }
            QCoreApplication::processEvents();
        }
        qInfo("%s: the area had its new size after %.1f ms, the picture after %.1f ms; %lld frames "
              "at another size (last %dx%d)",
              qPrintable(from), windowAt, sizedAt, qlonglong(oldSizeFrames.size()), last.width(),
              last.height());
        QVERIFY2(sizedAt >= 0, qPrintable(QStringLiteral("the picture stayed %1x%2 over %3 frames")
                                              .arg(last.width())
                                              .arg(last.height())
                                              .arg(oldSizeFrames.size())));
        QVERIFY2(oldSizeFrames.size() <= 2,
                 qPrintable(QStringLiteral("%1 frames at another size").arg(oldSizeFrames.size())));
        QCOMPARE(area.size(), sceneRectOf(video).size());
    }

    void aFileCutShortPlaysToItsLastGoodFrameAndLoops_data()
    {
        QTest::addColumn<QString>("from");
        QTest::newRow("the stream, then the kept copy") << "kept copy";
        QTest::newRow("the stream alone") << "stream";
    }

    // A 4-s clip (120 frames) of which only the first 60 % of the bytes are served: its header
    // still says 4 s. Watched from its first frame, over the passes from the server and the hand-over
    // to the copy on disk: each pass shows the frames GStreamer can decode from it, in order, up to
    // the last good one, each for about its frame time (no freeze), and nothing is restarted.
    void aFileCutShortPlaysToItsLastGoodFrameAndLoops()
    {
        QFETCH(QString, from);
        const std::string whole = readClip("frames-long-sound");
        const std::string cut = whole.substr(0, whole.size() * 6 / 10);
        const int good = decodedFrames(cut);
        QVERIFY2(good > 30 && good < 120, qPrintable(QString::number(good)));
        FramesFixture fixture(cut, from);
        WinPlayVideoState *video = fixture.show(QSize(640, 360));
        QVERIFY(video);
        const QList<Shown> shown = watchFrames(fixture.panel.view.get(), sceneRectOf(video), 16000);
        const QList<Pass> passes = wholePasses(shown);
        QStringList told;
        for (const Pass &pass : passes)
            told << describe(pass);
        qInfo("%s, %d good frames, %d restarts: %s", qPrintable(from), good, video->restarts(),
              qPrintable(told.join(QStringLiteral("; "))));
        QVERIFY2(fixture.playsTheSource(video), qPrintable(video->controller()->source().toString()));
        QVERIFY2(passes.size() >= 5, qPrintable(told.join(QStringLiteral("; "))));
        double longest = 0, shortest = 1e9;
        // The stream's demuxer reads a little further into the cut than the file's does: a frame
        // or two more (damaged ones among them) may follow the good ones, the same in every pass.
        const int extra = from == QLatin1String("stream") ? 3 : 0;
        // The first pass from another source (the stream's to the kept copy's, that to the prepared
        // copy's) may begin at its second frame: the hand-over between two pipelines loses the first
        // frame of the new one at most hand-overs (its window is shown for its second frame). Not a
        // loop of one source; counted, never more than the hand-overs.
        const int handOvers = from == QLatin1String("stream") ? 0 : 1;
        int begunLate = 0;
        QList<double> allTimes;
        for (const Pass &pass : passes) {
            const int skipped = pass.frames.size() == good - 1 && !pass.frames.isEmpty() &&
                                        pass.frames.first().number == 1 && begunLate < handOvers
                                    ? 1
                                    : 0;
            begunLate += skipped;
            bool inOrder = pass.frames.size() + skipped >= good && pass.frames.size() <= good + extra;
            for (int i = 0; inOrder && i + skipped < good; ++i)
                inOrder = pass.frames[i].number == i + skipped;
            for (int i = good; inOrder && i < pass.frames.size(); ++i)
                inOrder = pass.frames[i].number == passes.first().frames[i].number;
            QVERIFY2(inOrder, qPrintable(describe(pass)));
            const QList<double> times = standing(pass, pass.frames.first().from + pass.length);
            for (int i = skipped; i < times.size(); ++i)
                allTimes << times.at(i);
        }
        // Half a frame: a hand-over to the next source ends the last frame of a pass a little early
        // (the next pipeline draws its first frame meanwhile); two and a half: a damaged frame after
        // the last good one of the stream reads as no number, and the good one before it seems to
        // stand for both.
        // The hand-over's own frame (the first of the new source) may stand short: one, at most.
        std::sort(allTimes.begin(), allTimes.end());
        if (handOvers > 0 && allTimes.size() > 1)
            allTimes.removeFirst();
        if (!allTimes.isEmpty()) {
            shortest = allTimes.first();
            longest = allTimes.last();
        }
        QVERIFY2(shortest >= frameMs / 2 && longest <= 2.5 * frameMs,
                 qPrintable(QStringLiteral("frames stood %1 to %2 ms").arg(shortest).arg(longest)));
        QCOMPARE(video->restarts(), 0);
    }
};

int main(int argc, char **argv)
{
    const VideoTestProcess process;
    QGuiApplication application(argc, argv);
    TestVideoFrames test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_videoframes.moc"
