// The whole window under a real X server in list mode with one highlighted row: saved as a PNG
// for a person to look at, and checked pixel by pixel where the colours are flat.
#include "platform/fonts.h"
#include "screen/branchheader.h"
#include "screen/hospitalDisplay.h"
#include "screen/tokenlistpanel.h"
#include "support/appharness.h"
#include "support/fakespeechengine.h"
#include "support/manualclock.h"

#include <QDir>
#include <QImage>
#include <QQuickWindow>
#include <QTest>
#include <cmath>

using json = nlohmann::ordered_json;

namespace {

QueueEntry entry(const std::string &token, const std::string &room)
{
    return QueueEntry{
        {"queue_token", token}, {"cab_id", room}, {"queue_id", "1"}, {"msg", "m"}, {"voice_status", "5"}};
}

// Whether a pixel of colour c is found in the rectangle.
bool contains(const QImage &image, const QRect &area, QRgb c)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if ((image.pixel(x, y) | 0xFF000000) == c)
                return true;
    return false;
}

// The share of the pixels in the rectangle within tolerance of colour c, per channel.
double shareOf(const QImage &image, const QRect &area, QRgb c, int tolerance = 8)
{
    qint64 count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            count += qAbs(qRed(p) - qRed(c)) <= tolerance && qAbs(qGreen(p) - qGreen(c)) <= tolerance &&
                     qAbs(qBlue(p) - qBlue(c)) <= tolerance;
        }
    return double(count) / double(std::max(1, area.width() * area.height()));
}

// Rows of the rectangle (their y) that hold a pixel much darker than the background.
QList<int> darkRows(const QImage &image, const QRect &area)
{
    QList<int> rows;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(image.pixel(x, y)) < 0x60) {
                rows << y;
                break;
            }
    return rows;
}

QString hex(QRgb c)
{
    return QStringLiteral("#%1").arg(c, 8, 16, QLatin1Char('0'));
}

} // namespace

class TestScreenshot : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A second run draws the scene with Qt Quick's software renderer (what the display picks
        // where the only OpenGL is a software one); it must be chosen before the first window.
        if (qEnvironmentVariable("QD_TEST_SCENE_RENDERER") == u"software")
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }

    // Every visible row of the token list stands apart from the next by a line of the screen
    // background, at every window size: white runs down a column right of the texts, one per row.
    void rowSeparatorsAtEverySize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("rows");
        for (const QSize size : {QSize(1280, 720), QSize(1000, 800), QSize(1920, 1080), QSize(1366, 768),
                                 QSize(1024, 768), QSize(800, 600), QSize(1280, 1024), QSize(1440, 900)})
            for (const int rows : {5, 3, 8})
                QTest::addRow("%dx%d, %d rows", size.width(), size.height(), rows) << size << rows;
    }
    void rowSeparatorsAtEverySize()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (scripts/test runs the tests under xvfb-run)");
        QFETCH(QSize, size);
        QFETCH(int, rows);
        registerDisplayFonts();
        TestHttpServer server;
        server.setJson("/API/initialize.php", "not json");
        server.setJson("/API/queue_list.php", "not json");
        FakeEngineSource speech;
        AppHarness app(server.baseUrl(), speech.maker(), std::chrono::hours(1));
        QVERIFY(app.load(size.width(), size.height()));
        QTRY_VERIFY_WITH_TIMEOUT(app.slot->read()->settingsLoadsInFlight() == 0 &&
                                     app.slot->read()->queueLoadsInFlight() == 0 &&
                                     server.countTo("/API/queue_list.php") >= 1,
                                 20000);
        Controller *model = app.slot->read();
        model->setSettingsListForTest({json{{"BranchName", "Main Street"}}});
        model->setFieldsForTest(rows, 1, 20.0, false);
        std::vector<QueueEntry> queue;
        for (int i = 0; i < rows; ++i)
            queue.push_back(entry("A" + std::to_string(i), "r" + std::to_string(i)));
        model->setQueueForTest(queue);
        model->notify();
        QTRY_VERIFY(app.item(QStringLiteral("tokenHeader")));

        const double W = size.width(), H = size.height();
        const int x = int(0.35 * W) - 6;
        const int top = int(std::ceil(0.13 * H)) + 1;
        // White runs down the column below the header, each as long as a row or nearly.
        const auto runs = [&](const QImage &shot) {
            QList<int> lengths;
            int run = 0;
            for (int y = top; y < shot.height(); ++y) {
                if ((shot.pixel(x, y) | 0xFF000000) == 0xFFFFFFFF) {
                    ++run;
                    continue;
                }
                if (run > 0)
                    lengths << run;
                run = 0;
            }
            if (run > 0)
                lengths << run;
            return lengths;
        };
        QImage shot;
        QList<int> lengths;
        QTRY_VERIFY_WITH_TIMEOUT((shot = app.window()->grabWindow(), lengths = runs(shot),
                                  lengths.size() >= rows - 1 && !lengths.isEmpty()),
                                 10000);
        const double rowHeight = (H - 0.13 * H) / rows - 0.5;
        const QString seen = [&] {
            QStringList parts;
            for (int length : lengths)
                parts << QString::number(length);
            return parts.join(u' ');
        }();
        if (lengths.size() != rows)
            shot.save(
                QDir(testOutputDir())
                    .filePath(
                        QStringLiteral("rows-%1x%2-%3.png").arg(size.width()).arg(size.height()).arg(rows)));
        QVERIFY2(lengths.size() == rows, qPrintable(QStringLiteral("%1 white runs (%2), not %3 rows of %4 px")
                                                        .arg(lengths.size())
                                                        .arg(seen)
                                                        .arg(rows)
                                                        .arg(rowHeight)));
        // The first run starts below the header's edge and the last is cut by the window's bottom; the
        // others are whole rows.
        for (qsizetype i = 1; i + 1 < lengths.size(); ++i)
            QVERIFY2(std::abs(lengths[i] - rowHeight) <= 1.0, qPrintable(seen));
    }

    // A list whose queue has not loaded for longer than staleAfterSeconds says so in the token list's
    // header, in English and in Arabic, in dark letters on amber across the header; the rows and
    // their tokens are drawn as before. The first successful queue load takes the mark away.
    void staleListIsMarkedInTheHeader()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (scripts/test runs the tests under xvfb-run)");
        registerDisplayFonts();
        TestHttpServer server;
        server.setJson("/API/initialize.php",
                       R"([{"token_row":"5","show_token":"1","font_size":"40","speech_rate":"0.5",)"
                       R"("adv_volume":"0.8","BranchName":"Main Street"}])");
        server.setJson("/API/queue_list.php",
                       R"([{"queue_token":"A1","cab_id":"r1","queue_id":"1","msg":"m","voice_status":"1"},)"
                       R"({"queue_token":"B22","cab_id":"r2","queue_id":"2","msg":"m","voice_status":"1"}])");
        ManualClock clock(QDateTime(QDate(2024, 6, 3), QTime(10, 0)));
        FakeEngineSource speech;
        AppHarness app(testConfig(server.baseUrl()), speech.maker(), std::chrono::hours(1), &clock);
        QVERIFY(app.load(1280, 720));
        Controller *model = app.slot->read();
        QTRY_VERIFY_WITH_TIMEOUT(
            !model->isLoading() && model->isListLoaded() && model->queueLoadsInFlight() == 0, 20000);
        QQuickItem *header = app.item(QStringLiteral("tokenHeader"));
        QVERIFY(header);
        const qreal ratio = app.window()->devicePixelRatio();
        const QRectF area = header->mapRectToScene(QRectF(0, 0, header->width(), header->height()));
        const QRect headerPixels =
            QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect().adjusted(1, 1, -1, -1);
        // The two rows with tokens, below the header.
        const QRect rowPixels(0, headerPixels.bottom() + 4, headerPixels.width(),
                              int(2 * (720 - area.height()) / 5 * ratio) - 8);
        auto shot = [&app] {
            QImage image;
            QTest::qWaitFor([&] { return !(image = app.window()->grabWindow()).isNull(); }, 10000);
            return image.convertToFormat(QImage::Format_RGB32);
        };
        const QRgb amber = 0xFFFFC107;
        const QRgb grey = 0xFF252525;

        const QImage before = shot();
        QVERIFY2(shareOf(before, headerPixels, grey) > 0.8, "the header is grey while the list is current");
        const QImage rowsBefore = before.copy(rowPixels);

        // The server fails the queue from now on; two minutes and a second later the list is old.
        TestHttpServer::Reply refused;
        refused.status = 503;
        refused.body = "busy";
        server.setReply("/API/queue_list.php", refused);
        QCOMPARE(runTask(model->getQueueList(0)), std::nullopt);
        clock.advance(119);
        QImage image = shot();
        QVERIFY2(shareOf(image, headerPixels, grey) > 0.8, "not marked before its time");
        clock.advance(2);
        QTRY_VERIFY(app.item(QStringLiteral("staleMark")) &&
                    app.item(QStringLiteral("staleMark"))->isVisible());
        image = shot();
        image.save(QDir(testOutputDir()).filePath(QStringLiteral("stale-mark.png")));
        const double amberShare = shareOf(image, headerPixels, amber);
        QVERIFY2(amberShare > 0.6, qPrintable(QStringLiteral("amber share %1").arg(amberShare)));
        // Dark letters in two lines, one in each half of the header: the English, then the Arabic.
        const QList<int> lines = darkRows(image, headerPixels);
        const int middle = headerPixels.center().y();
        const auto upper = std::count_if(lines.begin(), lines.end(), [&](int y) { return y < middle; });
        const auto lower = std::count_if(lines.begin(), lines.end(), [&](int y) { return y > middle; });
        QVERIFY2(upper >= 0.15 * headerPixels.height() && lower >= 0.15 * headerPixels.height(),
                 qPrintable(QStringLiteral("text rows above the middle %1, below %2").arg(upper).arg(lower)));
        // The letters are as tall as a third of the header at most, and far taller than the
        // status line's 14 pixels.
        QVERIFY(upper >= 14 * ratio && lower >= 14 * ratio);
        QCOMPARE(image.copy(rowPixels), rowsBefore); // the tokens are not covered

        // The server answers again: the first successful load takes the mark away.
        server.setJson("/API/queue_list.php",
                       R"([{"queue_token":"A1","cab_id":"r1","queue_id":"1","msg":"m","voice_status":"1"},)"
                       R"({"queue_token":"B22","cab_id":"r2","queue_id":"2","msg":"m","voice_status":"1"}])");
        QCOMPARE(runTask(model->getQueueList(0)), std::nullopt);
        QTRY_VERIFY(!app.item(QStringLiteral("staleMark"))->isVisible());
        image = shot();
        QVERIFY2(shareOf(image, headerPixels, grey) > 0.8, "the mark is gone");
        QCOMPARE(image.copy(rowPixels), rowsBefore);
    }

    void listModeWithOneHighlightedRow()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (scripts/test runs the tests under xvfb-run)");
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        registerDisplayFonts();
        // The loads after the first frame fail against this server; the model is then set field by field.
        TestHttpServer server;
        server.setJson("/API/initialize.php", "not json");
        server.setJson("/API/queue_list.php", "not json");
        FakeEngineSource speech;
        AppHarness app(server.baseUrl(), speech.maker(), std::chrono::hours(1));
        const int W = 1280, H = 720;
        QVERIFY(app.load(W, H));
        QTRY_VERIFY_WITH_TIMEOUT(
            server.countTo("/API/initialize.php") >= 1 && server.countTo("/API/queue_list.php") >= 1 &&
                app.slot->read()->settingsLoadsInFlight() == 0 && app.slot->read()->queueLoadsInFlight() == 0,
            20000);

        Controller *model = app.slot->read();
        model->setSettingsListForTest({json{{"BranchName", "Main Street"}}});
        model->setFieldsForTest(5, 1, 28.0, false);
        model->setQueueForTest({entry("A101", "r12"), entry("B202", "r7"), entry("C303", "lab 2")});
        QList<bool> flags(6, false);
        flags[2] = true; // the English entry of the second item
        model->setHighlightFlagsForTest(flags);
        auto *left = app.window()->findChild<TokenListPanelModel *>(QStringLiteral("tokenListModel"));
        QVERIFY(left);
        const int before = left->revision();
        model->notify();
        QTRY_VERIFY(left->revision() > before);
        QTRY_VERIFY(app.item(QStringLiteral("tokenHeader")));
        QTRY_VERIFY(app.item(QStringLiteral("branchName")) &&
                    app.item(QStringLiteral("branchName"))->isVisible());

        QImage shot;
        // The first grabs after a change of mode may still be the frame before it.
        QTRY_VERIFY_WITH_TIMEOUT((shot = app.window()->grabWindow(),
                                  !shot.isNull() && (shot.pixel(440, 100) | 0xFF000000) == 0xFFFFFFFF),
                                 10000);
        const QString path = QDir(testOutputDir()).filePath(QStringLiteral("panels-list-mode.png"));
        QVERIFY(shot.save(path));
        qInfo("screenshot saved as %s", qPrintable(path));
        QCOMPARE(shot.size(), QSize(W, H) * app.window()->devicePixelRatio());

        const double header = 0.13 * H;                                 // 93.6
        const double rowHeight = (H - 0 - header) / 5 - 0.5;            // 124.78
        const double row1Top = header + (rowHeight + 0.5) + 0.5 + 0.25; // position 2
        auto at = [&](double x, double y) { return shot.pixel(int(x), int(y)) | 0xFF000000; };

        // Left header, a plain row, the highlighted row (right of the texts), the screen background
        // below the last row, the right panel's header and the background under the video.
        const QList<std::tuple<const char *, QPointF, QRgb>> checks{
            {"left header", {10, 10}, 0xFF252525},
            {"plain row", {0.35 * W - 6, header + 10}, 0xFFFFFFFF},
            {"highlighted row", {0.35 * W - 6, row1Top + 10}, 0xFF2196F3},
            {"empty row", {0.35 * W - 6, header + 4 * (rowHeight + 1) + 10}, 0xFFFFFFFF},
            {"right header", {W - 5, 5}, 0xFF252525},
            {"under the video", {W - 5, H - 5}, 0xFF252525},
        };
        for (const auto &[what, point, colour] : checks)
            QVERIFY2(at(point.x(), point.y()) == colour,
                     qPrintable(QStringLiteral("%1 at (%2, %3) is %4, not %5")
                                    .arg(QLatin1String(what))
                                    .arg(point.x())
                                    .arg(point.y())
                                    .arg(hex(at(point.x(), point.y())), hex(colour))));

        // The texts are drawn: white header text in the left header, blue token text in the plain
        // row, white token text in the highlighted row, white branch name in the right header.
        const int tokenRight = int(0.13 * W) - 1;
        QVERIFY(contains(shot, QRect(0, 0, tokenRight, int(header)), 0xFFFFFFFF));
        QVERIFY(contains(shot, QRect(1, int(header) + 2, tokenRight, int(rowHeight) - 4), 0xFF2196F3));
        QVERIFY(contains(shot, QRect(1, int(row1Top) + 2, tokenRight, int(rowHeight) - 4), 0xFFFFFFFF));
        QVERIFY(
            contains(shot, QRect(int(0.35 * W) + 8, 8, int(0.65 * W) - 16, int(header) - 16), 0xFFFFFFFF));
        // The thin gap between two white rows lets the light screen background through.
        const double bottom = header + 2 * (rowHeight + 1) + 0.25 + rowHeight; // of the third row
        bool gap = false;
        for (int y = int(bottom) - 1; y <= int(bottom) + 2; ++y) {
            const QColor c = QColor::fromRgb(at(0.35 * W - 6, y));
            gap |= c != Qt::white && c.red() >= 0xE0 && c.red() == c.green() && c.green() == c.blue();
        }
        QVERIFY(gap);
    }
};

QTEST_MAIN(TestScreenshot)
#include "test_screenshot.moc"
