// The two panels of the queue screen, with the real QML on the offscreen platform: the token list
// (geometry, columns, texts, highlight, the refresh tap) and the branch header (name, animation).
#include "platform/fonts.h"
#include "screen/branchheader.h"
#include "screen/hospitalDisplay.h"
#include "screen/tokenlistpanel.h"
#include "support/appharness.h"
#include "support/fakespeechengine.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QQmlComponent>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <climits>

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const QColor blue = QColor::fromRgba(0xFF2196F3);
const QColor white = QColor::fromRgba(0xFFFFFFFF);
const QColor headerGrey = QColor::fromRgba(0xFF252525);

// Returns the first item in the order of allItems(root) whose objectName matches, or null when
// there is none. Several tests use the result without a null check, so renaming an item in the QML
// turns those tests into crashes rather than plain failures.
QQuickItem *childNamed(QQuickItem *root, const QString &name)
{
    for (QQuickItem *item : allItems(root))
        if (item->objectName() == name)
            return item;
    return nullptr;
}

// The whole app against a local server whose settings and queue posts fail by default (so the
// model stays in its initial state until the test sets it field by field); the announcement timer
// is kept out of the way and the speech goes to a fake engine.
struct Screen
{
    // The interval of one hour is longer than any wait in these tests, so no announcement falls
    // into a test's counts or waits.
    Screen() : server(makeServer()), app(server->baseUrl(), speech.maker(), std::chrono::hours(1)) {}

    static std::unique_ptr<TestHttpServer> makeServer()
    {
        // Both paths answer with a body that does not parse. A test that wants real data has to
        // replace the replies on this server before it calls load(), because the first requests go
        // out during loading.
        auto server = std::make_unique<TestHttpServer>();
        server->setJson("/API/initialize.php", "not json");
        server->setJson("/API/queue_list.php", "not json");
        return server;
    }

    // Loads the app and waits until the loads started after the first frame have ended.
    bool load(int width = 1280, int height = 1000)
    {
        // The fonts are registered before the QML is loaded, so the first texts laid out already
        // find the display typeface.
        registerDisplayFonts();
        if (!app.load(width, height))
            return false;
        // The in-flight counters are zero before the first load begins as well as after the last
        // one ends. Only together with the request counts do they mean that both loads have really
        // run. A timeout of 20 seconds gives false, which the tests turn into a failure.
        return QTest::qWaitFor(
            [this] {
                return server->countTo("/API/initialize.php") >= 1 &&
                       server->countTo("/API/queue_list.php") >= 1 && model()->settingsLoadsInFlight() == 0 &&
                       model()->queueLoadsInFlight() == 0;
            },
            20000);
    }
    Controller *model() { return app.slot->read(); }
    // Null when no object has this name or when it has another type; qobject_cast passes a null
    // pointer through. The helpers below use the result directly, so they need a successful load()
    // first.
    TokenListPanelModel *left() { return qobject_cast<TokenListPanelModel *>(find("tokenListModel")); }
    BranchHeaderModel *right() { return qobject_cast<BranchHeaderModel *>(find("branchHeaderModel")); }

    QObject *find(const QString &name)
    {
        // findChild searches all descendants of a root object but not the root itself, so an
        // object that is a root of the engine is not found here.
        for (QObject *root : app.engine->rootObjects())
            if (QObject *found = root->findChild<QObject *>(name))
                return found;
        return nullptr;
    }

    // Notifies and waits until both panels have been made again and a frame has been laid out.
    void notifyAndSettle()
    {
        // Both revisions are read before notify(). Read afterwards, they could already hold the
        // new values, and the wait below would then run into its timeout.
        const int leftBefore = left()->revision();
        const int rightBefore = right()->revision();
        model()->notify();
        // The macro returns from this helper alone. On a timeout the test is marked as failed and
        // the frame below is not rendered, yet the calling test function carries on with its next
        // line.
        QTRY_VERIFY_WITH_TIMEOUT(left()->revision() > leftBefore && right()->revision() > rightBefore, 10000);
        app.window()->grabWindow(); // polishes the list and renders one frame
    }

    // Puts the model into the state of a finished load: one settings record, the given fields with
    // the loading flag off, and the queue. All of it is set before the single notify, so the
    // panels are never made from half of the new values. It replaces the settings list, so a test
    // of the branch name sets its fields itself.
    void showList(std::optional<qint64> tokenRow, std::optional<qint64> showToken,
                  std::vector<QueueEntry> queue, double fontSize = 28.0, bool listLoaded = true)
    {
        model()->setSettingsListForTest({json{{"BranchName", "Main Street"}}});
        model()->setFieldsForTest(tokenRow, showToken, fontSize, false);
        model()->setQueueForTest(std::move(queue), listLoaded);
        notifyAndSettle();
    }

    // The rows of the list in position order (delegates the list holds in view).
    QList<QQuickItem *> rows()
    {
        // Gives an empty list while the token list does not exist, which is the case during
        // loading. The pointers are good only until the list makes its delegates again, so tests
        // call this anew after every change.
        QList<QQuickItem *> result;
        QQuickItem *list = app.item(QStringLiteral("tokenList"));
        if (!list)
            return result;
        const int count = list->property("count").toInt();
        auto *content = list->property("contentItem").value<QQuickItem *>();
        // The content item can have children that are not current rows. The name, the visibility
        // and an index below count are checked together, so a delegate left over from a longer
        // list is not taken for a row.
        for (QQuickItem *child : content->childItems())
            if (child->objectName() == QLatin1String("tokenRow") && child->isVisible() &&
                child->property("index").toInt() < count)
                result << child;
        // The order of childItems() need not be the order of positions, and the tests compare by
        // place in this list, so it is sorted by index.
        std::sort(result.begin(), result.end(), [](QQuickItem *a, QQuickItem *b) {
            return a->property("index").toInt() < b->property("index").toInt();
        });
        return result;
    }

    // The even (visible) rows only.
    QList<QQuickItem *> visibleRows()
    {
        // Each queue item takes two positions: 2i for its English entry and 2i + 1 for its Arabic
        // twin, which has no height. Visible row k is therefore position 2k and shows item k.
        QList<QQuickItem *> result;
        for (QQuickItem *row : rows())
            if (row->property("index").toInt() % 2 == 0)
                result << row;
        return result;
    }

    QQuickItem *leftPanel() { return app.item(QStringLiteral("leftPanel")); }

    // The order of these three members matters. They are made from top to bottom, and the
    // initialiser of app uses both speech and server. They are destroyed in reverse, so the app is
    // gone before the server and the speech source it talks to.
    FakeEngineSource speech;
    std::unique_ptr<TestHttpServer> server;
    AppHarness app;
};

// Builds one queue entry. A discarded value for token or room leaves the key out altogether, which
// is not the same as a JSON null under that key. The other three fields are fixed.
QueueEntry item(json token, json room)
{
    QueueEntry entry = QueueEntry::object();
    if (!token.is_discarded())
        entry["queue_token"] = token;
    if (!room.is_discarded())
        entry["cab_id"] = room;
    entry["queue_id"] = "q";
    entry["msg"] = "m";
    entry["voice_status"] = "5";
    return entry;
}

// A discarded value is what the JSON library yields for a failed parse. It cannot occur in a valid
// document, so it can mark "no such key" without clashing with null or an empty string.
const json missing = json(json::value_t::discarded);

// Entries T0/r0, T1/r1 and so on. The room is in lower case while the tests expect R0, R1, so each
// use also checks the upper-casing of rooms. With n = 0 the queue is empty.
std::vector<QueueEntry> numbered(int n)
{
    std::vector<QueueEntry> queue;
    for (int i = 0; i < n; ++i)
        queue.push_back(item("T" + std::to_string(i), "r" + std::to_string(i)));
    return queue;
}

// How many positions of a list of count rows start inside a list of the given height.
int positionsInView(double listHeight, double rowHeight, int count)
{
    // For a height of 870, a rowHeight of 173.5 and 10 rows the tops are 0, 174, 174.5, 348.5,
    // 349, 523, 523.5, 697.5, 698 and 872. The last lies past 870, so the result is 9. The 0.5 is
    // the margin of 0.25 above and below each box, and it counts for the odd rows of no height
    // too.
    int n = 0;
    for (double y = 0; n < count && y < listHeight; ++n)
        y += (n % 2 == 0 ? rowHeight : 0.0) + 0.5;
    return n;
}

// Tells a text that is left out ("<hidden>") from one that is shown but empty (""). isVisible()
// also takes the parents into account, so a text inside a hidden parent counts as hidden.
QString textOf(QQuickItem *row, const char *name)
{
    QQuickItem *text = childNamed(row, QString::fromLatin1(name));
    return text && text->isVisible() ? text->property("text").toString() : QStringLiteral("<hidden>");
}

} // namespace

// Slots ending in _data fill the table for the slot of the same name, which QtTest then runs once
// for each row. The tests build their own app or fixture, so fields set on one model do not reach
// the next test.
class TestPanels : public QObject
{
    Q_OBJECT
private slots:
    // Runs before the other tests. If it fails, QtTest skips them all, so a missing typeface shows
    // up as one clear failure instead of many wrong measurements.
    void initTestCase() { QCOMPARE(registerDisplayFonts(), QStringLiteral("ABeeZee")); }

    // ---- geometry ----------------------------------------------------------------------------

    void rowHeightFollowsWindowRowsAndInset_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<double>("topInset");
        QTest::addColumn<qint64>("tokenRow");
        QTest::addColumn<double>("header");
        QTest::addColumn<double>("rowHeight");
        // The header takes 0.13 of the window height, here 130, and the list shares the rest: 870
        // / 5 - 0.5 = 173.5. The 0.5 is the margin around each box.
        QTest::newRow("H 1000, 5 rows") << 1000 << 0.0 << qint64(5) << 130.0 << 173.5;
        QTest::newRow("H 800, 5 rows") << 800 << 0.0 << qint64(5) << 104.0 << (800 - 104) / 5.0 - 0.5;
        QTest::newRow("H 1000, 4 rows") << 1000 << 0.0 << qint64(4) << 130.0 << 870 / 4.0 - 0.5;
        // The inset comes off the height left for the rows and not off the header: (1000 - 130 -
        // 40) / 5 - 0.5 = 165.5.
        QTest::newRow("H 1000, top inset 40") << 1000 << 40.0 << qint64(5) << 130.0 << 165.5;
    }

    void rowHeightFollowsWindowRowsAndInset()
    {
        QFETCH(int, height);
        QFETCH(double, topInset);
        QFETCH(qint64, tokenRow);
        QFETCH(double, header);
        QFETCH(double, rowHeight);
        Screen screen;
        QVERIFY(screen.load(1280, 1000));
        screen.showList(tokenRow, 1, numbered(3));
        // The window is loaded at 1000 and changed only after the list is up. The height therefore
        // has to follow a live change, and a value worked out once at load would fail.
        if (height != 1000)
            screen.app.window()->resize(1280, height);
        if (topInset != 0.0)
            screen.app.screenState()->parentItem()->setProperty("topInset", topInset);

        // Polled, because the new size reaches the model through the event loop. The frame grabbed
        // next brings the items in line with that height before they are measured.
        QTRY_COMPARE(screen.left()->rowHeight(), rowHeight);
        screen.app.window()->grabWindow();
        QQuickItem *headerItem = screen.app.item(QStringLiteral("tokenHeader"));
        QVERIFY(headerItem);
        QCOMPARE(headerItem->height(), header);
        // The left panel is 0.35 of the window width: 448 at 1280.
        QCOMPARE(headerItem->width(), 0.35 * 1280);

        // Even rows are rowHeight high, odd rows zero, each with 0.25 around it, stacked from the
        // top of the list; a row exists only for the positions whose top lies inside the list.
        QQuickItem *list = screen.app.item(QStringLiteral("tokenList"));
        QCOMPARE(list->property("count").toInt(), int(2 * tokenRow));
        QCOMPARE(list->property("identityKey").toString(), screen.app.screenState()->tokenListKey());
        const QList<QQuickItem *> rows = screen.rows();
        QCOMPARE(rows.size(), positionsInView(list->height(), rowHeight, int(2 * tokenRow)));
        QVERIFY(rows.size() >= int(tokenRow)); // every visible row is there
        // Carries the expected top of the next row. It starts at 0 and grows by the box height
        // plus 0.5, so an odd row moves its successor by just 0.5.
        double y = 0;
        for (int i = 0; i < rows.size(); ++i) {
            QQuickItem *row = rows[i];
            QCOMPARE(row->property("index").toInt(), i);
            QQuickItem *box = childNamed(row, QStringLiteral("tokenRowBox"));
            QVERIFY(box);
            QCOMPARE(box->height(), i % 2 == 0 ? rowHeight : 0.0);
            // The margin of 0.25 on the left and on the right leaves 447.5 of 448.
            QCOMPARE(box->width(), 0.35 * 1280 - 0.5);
            QCOMPARE(row->y(), y);
            QCOMPARE(box->mapToItem(row, QPointF(0, 0)), QPointF(0.25, 0.25));
            y += box->height() + 0.5;
        }
        // The first row starts right under the header.
        QCOMPARE(rows.first()->mapToItem(screen.leftPanel(), QPointF(0, 0)).y(), header);
    }

    // The settings reply does not parse, so the app stays in loading mode with no row count. Three
    // rows stand in for the absent count: 870 / 3 - 0.5 = 289.5. The height is worked out although
    // no header or list is on the screen.
    void rowHeightIsStoredInLoadingModeWithThreeRowsWhileAbsent()
    {
        Screen screen;
        QVERIFY(screen.load(1280, 1000));
        QVERIFY(screen.model()->isLoading());
        QVERIFY(!screen.model()->tokenRow().has_value());
        QTRY_COMPARE(screen.left()->rowHeight(), 870 / 3.0 - 0.5);
        QVERIFY(!screen.app.item(QStringLiteral("tokenHeader")));
        // A new row count arriving while still loading is taken up by the next making of the panel.
        screen.model()->setFieldsForTest(6, 1, 28.0, true);
        // The last argument before this kept the loading flag on, so the panel is made again in
        // loading mode. The height becomes 870 / 6 - 0.5 = 144.5 while the header stays away.
        screen.notifyAndSettle();
        QCOMPARE(screen.left()->rowHeight(), 870 / 6.0 - 0.5);
        QVERIFY(!screen.app.item(QStringLiteral("tokenHeader")));
    }

    // ---- columns and texts -------------------------------------------------------------------

    void columnsAndTexts_data()
    {
        QTest::addColumn<qint64>("tokenRow");
        QTest::addColumn<std::optional<qint64>>("showToken");
        QTest::addColumn<std::vector<QueueEntry>>("queue");
        QTest::addColumn<QStringList>("tokens"); // per visible row; "<hidden>" when the column is left out
        QTest::addColumn<QStringList>("rooms");

        // One entry for each form a value can take: text, whole number, absent key and decimal
        // number. An absent value is shown as the word null. Rooms are upper-cased, so there it
        // reads NULL, while the token keeps its lower case. The fifth of the five rows has no
        // entry and shows empty texts.
        const std::vector<QueueEntry> mixed{item("A1", "r12"), item(17, 7), item(missing, missing),
                                            item(12.5, "b-3")};
        QTest::newRow("token column shown, text forms")
            << qint64(5) << std::optional<qint64>(1) << mixed << QStringList{"A1", "17", "null", "12.5", ""}
            << QStringList{"R12", "7", "NULL", "B-3", ""};
        const QStringList hidden(5, QStringLiteral("<hidden>"));
        QTest::newRow("show_token 0 leaves the column out")
            << qint64(5) << std::optional<qint64>(0) << mixed << hidden
            << QStringList{"R12", "7", "NULL", "B-3", ""};
        // Only the exact value 1 shows the column; any other number, like an absent one, leaves it
        // out.
        QTest::newRow("show_token 2 leaves the column out")
            << qint64(5) << std::optional<qint64>(2) << mixed << hidden
            << QStringList{"R12", "7", "NULL", "B-3", ""};
        QTest::newRow("show_token absent leaves the column out")
            << qint64(5) << std::optional<qint64>() << mixed << hidden
            << QStringList{"R12", "7", "NULL", "B-3", ""};
        // Items past the last row are not shown: five rows take items 0 to 4, and 5 to 7 have no
        // position.
        QTest::newRow("8 items in 5 rows show items 0 to 4")
            << qint64(5) << std::optional<qint64>(1) << numbered(8)
            << QStringList{"T0", "T1", "T2", "T3", "T4"} << QStringList{"R0", "R1", "R2", "R3", "R4"};
        QTest::newRow("2 items leave three empty rows")
            << qint64(5) << std::optional<qint64>(1) << numbered(2) << QStringList{"T0", "T1", "", "", ""}
            << QStringList{"R0", "R1", "", "", ""};
        QTest::newRow("empty queue: all rows empty")
            << qint64(3) << std::optional<qint64>(1) << std::vector<QueueEntry>{} << QStringList{"", "", ""}
            << QStringList{"", "", ""};
        // With no rows the loop over them has nothing to do, so this case rests on the header
        // checks and on the row count being zero.
        QTest::newRow("tokenRow 0: the header alone")
            << qint64(0) << std::optional<qint64>(1) << numbered(2) << QStringList{} << QStringList{};
    }

    void columnsAndTexts()
    {
        QFETCH(qint64, tokenRow);
        QFETCH(std::optional<qint64>, showToken);
        QFETCH(std::vector<QueueEntry>, queue);
        QFETCH(QStringList, tokens);
        QFETCH(QStringList, rooms);
        Screen screen;
        QVERIFY(screen.load(1280, 1000));
        screen.showList(tokenRow, showToken, queue);
        // Comparing an optional with 1 is false when it is empty, so the absent case needs no
        // branch of its own.
        const bool tokenColumn = showToken == 1;

        // Header: "Token" only with the column, then "Room No" at 0.13 W or at the left edge.
        QQuickItem *header = screen.app.item(QStringLiteral("tokenHeader"));
        QVERIFY(header && header->isVisible());
        QQuickItem *tokenHeading = childNamed(header, QStringLiteral("tokenHeading"));
        QQuickItem *roomHeading = childNamed(header, QStringLiteral("roomHeading"));
        QVERIFY(tokenHeading && roomHeading);
        QCOMPARE(tokenHeading->isVisible(), tokenColumn);
        QCOMPARE(roomHeading->property("text").toString(), QStringLiteral("Room No"));
        if (tokenColumn)
            QCOMPARE(tokenHeading->property("text").toString(), QStringLiteral("Token"));
        // With the token column the room starts at 0.13 x 1280 = 166.4; without it the room moves
        // to the left edge.
        const double roomX = tokenColumn ? 0.13 * 1280 : 0.0;
        QCOMPARE(roomHeading->mapToItem(header, QPointF(0, 0)).x(), roomX);
        QCOMPARE(roomHeading->property("color").value<QColor>(), white);

        const QList<QQuickItem *> rows = screen.visibleRows();
        // Has to hold before the texts are compared: an empty row still exists as a row, with ""
        // in both columns, and must not drop out of the count.
        QCOMPARE(rows.size(), int(tokens.size()));
        QStringList shownTokens, shownRooms;
        for (QQuickItem *row : rows) {
            shownTokens << textOf(row, "rowToken");
            shownRooms << textOf(row, "rowRoom");
            QQuickItem *room = childNamed(row, QStringLiteral("rowRoom"));
            // The same column start as in the header, moved by the row's own margin of 0.25, so
            // 166.65 or 0.25.
            QCOMPARE(room->mapToItem(row, QPointF(0, 0)).x(), 0.25 + roomX);
            // No highlight flag is set in this test, so all rows carry the plain colours: a white
            // box with blue text.
            QCOMPARE(childNamed(row, QStringLiteral("tokenRowBox"))->property("color").value<QColor>(),
                     white);
            QCOMPARE(room->property("color").value<QColor>(), blue);
        }
        QCOMPARE(shownTokens, tokens);
        QCOMPARE(shownRooms, rooms);
    }

    void textsUseTheDisplayTypefaceAtFontSize()
    {
        Screen screen;
        QVERIFY(screen.load(1280, 1000));
        // 31 differs from the default of showList(), so a size that did not come from the settings
        // cannot pass.
        screen.showList(5, 1, numbered(2), 31.0);
        QQuickItem *room = childNamed(screen.visibleRows().first(), QStringLiteral("rowRoom"));
        QQuickItem *heading = screen.app.item(QStringLiteral("roomHeading"));
        for (QQuickItem *text : {room, heading}) {
            const QFont font = text->property("font").value<QFont>();
            // QFontInfo describes the font that was really matched, while QFont only repeats what
            // was asked for. A typeface that is not available would show up here as another
            // family.
            QCOMPARE(QFontInfo(font).family(), QStringLiteral("ABeeZee"));
            QCOMPARE(QFontInfo(font).pixelSize(), 31);
            QCOMPARE(font.weight(), QFont::Normal);
            QCOMPARE(font.style(), QFont::StyleNormal);
        }
        // A text wider than its box is cut with an ellipsis inside the box.
        screen.model()->setQueueForTest({item("A", std::string(80, 'w'))});
        screen.notifyAndSettle();
        // Fetched again after each notify, because the row that held the earlier text item may
        // have been replaced.
        room = childNamed(screen.visibleRows().first(), QStringLiteral("rowRoom"));
        QVERIFY(room->property("truncated").toBool());
        // The room box is 0.16 x 1280 = 204.8 wide. Rounding up to 205 allows for a text width
        // given in whole pixels.
        QVERIFY(room->property("contentWidth").toDouble() <= std::ceil(0.16 * 1280));
        QCOMPARE(room->property("lineCount").toInt(), 1);
        // A text that fits is not cut.
        screen.model()->setQueueForTest({item("A", "r1")});
        screen.notifyAndSettle();
        room = childNamed(screen.visibleRows().first(), QStringLiteral("rowRoom"));
        QVERIFY(!room->property("truncated").toBool());
    }

    // A size of 0 hides the texts but keeps the rows, so the layout stands and a later valid size
    // needs only the next making of the panels.
    void fontSizeZeroShowsNoTextAndBreaksNothing()
    {
        Screen screen;
        QVERIFY(screen.load(1280, 1000));
        screen.showList(3, 1, numbered(2), 0.0);
        QCOMPARE(screen.visibleRows().size(), 3);
        QCOMPARE(textOf(screen.visibleRows().first(), "rowRoom"), QStringLiteral("<hidden>"));
        QVERIFY(!screen.app.item(QStringLiteral("branchName"))->isVisible());
        // The size from the next settings brings the texts back.
        screen.model()->setFieldsForTest(3, 1, 20.0, false);
        // Going from 0 to 20 checks that the hidden state is not kept from the earlier size.
        screen.notifyAndSettle();
        QCOMPARE(textOf(screen.visibleRows().first(), "rowRoom"), QStringLiteral("R0"));
        QVERIFY(screen.app.item(QStringLiteral("branchName"))->isVisible());
    }

    // ---- highlight ---------------------------------------------------------------------------

    void highlight_data()
    {
        // The flags run in list positions, two to an item, while blueRows counts visible rows. A
        // flag at position 4 belongs to the English entry of item 2 and turns visible row 2 blue.
        QTest::addColumn<QList<bool>>("flags");
        QTest::addColumn<bool>("listLoaded");
        QTest::addColumn<QList<int>>("blueRows"); // visible row numbers
        QTest::newRow("English entry of item 0")
            << QList<bool>{true, false, false, false, false, false} << true << QList<int>{0};
        QTest::newRow("English entry of item 2")
            << QList<bool>{false, false, false, false, true, false} << true << QList<int>{2};
        // Position 1 is the twin of item 0. Its row has no height, so its flag must not colour the
        // visible row above it.
        QTest::newRow("Arabic twin shows nothing")
            << QList<bool>{false, true, false, false, false, false} << true << QList<int>{};
        // The flags for items 0 and 2 are set, but they count only once the list is marked as
        // loaded.
        QTest::newRow("no highlight while the list is not loaded")
            << QList<bool>{true, false, false, false, true, false} << false << QList<int>{};
        // Only positions 0 and 1 have a flag while the list has ten positions. A position beyond
        // the end of the flags counts as not highlighted.
        QTest::newRow("a position without a flag") << QList<bool>{false, false} << true << QList<int>{};
        // Flags 6 and 7 would belong to item 3, but the queue holds items 0 to 2. Visible row 3
        // exists and is empty, and it stays white.
        QTest::newRow("flags past the entries")
            << QList<bool>{false, false, false, false, false, false, true, true} << true << QList<int>{};
    }

    void highlight()
    {
        QFETCH(QList<bool>, flags);
        QFETCH(bool, listLoaded);
        QFETCH(QList<int>, blueRows);
        Screen screen;
        QVERIFY(screen.load(1280, 1000));
        // The fields are set one by one instead of through showList(), which would notify before
        // the flags were in place. One notify at the end makes the panels from the whole state.
        screen.model()->setQueueForTest(numbered(3), listLoaded);
        screen.model()->setHighlightFlagsForTest(flags);
        screen.model()->setSettingsListForTest({json{{"BranchName", "B"}}});
        screen.model()->setFieldsForTest(5, 1, 28.0, false);
        screen.notifyAndSettle();

        const QList<QQuickItem *> rows = screen.visibleRows();
        QCOMPARE(rows.size(), 5);
        QList<int> shownBlue;
        // The background decides which text colours are expected: white on blue for a highlighted
        // row, blue on white for the others. Any third colour fails in the second branch. The blue
        // rows are gathered and compared as a whole at the end, so a missing one is noticed as
        // well as one too many.
        for (int r = 0; r < rows.size(); ++r) {
            const QColor background =
                childNamed(rows[r], QStringLiteral("tokenRowBox"))->property("color").value<QColor>();
            const QColor token =
                childNamed(rows[r], QStringLiteral("rowToken"))->property("color").value<QColor>();
            const QColor room =
                childNamed(rows[r], QStringLiteral("rowRoom"))->property("color").value<QColor>();
            if (background == blue) {
                shownBlue << r;
                QCOMPARE(token, white);
                QCOMPARE(room, white);
            } else {
                QCOMPARE(background, white);
                QCOMPARE(token, blue);
                QCOMPARE(room, blue);
            }
        }
        QCOMPARE(shownBlue, blueRows);
    }

    void highlightFollowsSetColor()
    {
        Screen screen;
        QVERIFY(screen.load(1280, 1000));
        TraceCapture trace;
        screen.showList(5, 1, numbered(3));
        // Looks the row up anew on each call, so the polling below sees the current item and not
        // one the list has dropped.
        auto background = [&](int row) {
            return childNamed(screen.visibleRows().at(row), QStringLiteral("tokenRowBox"))
                ->property("color")
                .value<QColor>();
        };
        QCOMPARE(background(1), white);
        // Nothing calls notify() after this; the row has to change through setColor() alone.
        screen.model()->setColor(2, true); // English entry of item 1
        QTRY_COMPARE(background(1), blue);
        QCOMPARE(background(0), white);
        screen.model()->setColor(3, true); // its Arabic twin
        // The twin's flag is already on when the English one goes off. The row turning white
        // therefore also shows that the twin does not keep it blue.
        screen.model()->setColor(2, false);
        QTRY_COMPARE(background(1), white);
        // One trace line for each of the three setColor() calls, whether it switches a flag on or
        // off.
        QCOMPARE(trace.linesStartingWith(QStringLiteral("selectdhh-----")).size(), 3);
    }

    // ---- the refresh tap ---------------------------------------------------------------------

    void tapOnTheHeaderReloadsSettingsAndQueue()
    {
        Screen screen;
        TestHttpServer &server = *screen.server;
        TestHttpServer::Reply settings;
        // The numbers arrive as strings, so this also covers their conversion on the way from the
        // reply to the row count and the column choice.
        settings.body = R"([{"token_row":"4","show_token":"1","font_size":"24","speech_rate":"0.5",)"
                        R"("adv_volume":"0.0","BranchName":"Main Street"}])";
        settings.delay = 1500ms; // keeps the loading state up long enough to be seen
        server.setReply("/API/initialize.php", settings);
        server.setJson("/API/queue_list.php",
                       R"([{"queue_token":"A7","cab_id":"r3","queue_id":"9","msg":"m","voice_status":"1"}])");
        QVERIFY(screen.load(1280, 1000));
        TraceCapture trace;

        // The loads after the first frame have brought the list through the real wire.
        QVERIFY(!screen.model()->isLoading());
        QTRY_VERIFY(screen.app.item(QStringLiteral("tokenHeader")));
        QTRY_COMPARE(textOf(screen.visibleRows().value(0), "rowRoom"), QStringLiteral("R3"));
        // Counts are taken after the first loads have ended, so later checks measure only what the
        // tap causes.
        const size_t settingsBefore = server.countTo("/API/initialize.php");
        const size_t queueBefore = server.countTo("/API/queue_list.php");

        // The point lies inside the header, which is 448 wide and 130 high here.
        QTest::mouseClick(screen.app.window(), Qt::LeftButton, {}, QPoint(200, 60));
        // Nothing happens at once: the reload waits for the refresh delay.
        QTest::qWait(200);
        // The 200 ms have to stay shorter than the app's refresh delay. Until that delay is over
        // there is no request and no change on the screen.
        QCOMPARE(server.countTo("/API/initialize.php"), settingsBefore);
        QCOMPARE(server.countTo("/API/queue_list.php"), queueBefore);
        QVERIFY(screen.app.item(QStringLiteral("tokenHeader")));
        QVERIFY(!screen.app.item(QStringLiteral("tokenListSpinner")));

        // Then the loading animation in both panels, and both requests at the server.
        QTRY_VERIFY_WITH_TIMEOUT(screen.app.item(QStringLiteral("tokenListSpinner")), 10000);
        // The spinner takes the place of the header, so the two are never there together. The
        // settings reply is held back for 1500 ms, which leaves time to check both panels in this
        // state.
        QVERIFY(!screen.app.item(QStringLiteral("tokenHeader")));
        QVERIFY(screen.app.item(QStringLiteral("branchSpinner")));
        // Exactly one more request on each path; a tap that loaded twice would pass the expected
        // count and fail.
        QTRY_COMPARE_WITH_TIMEOUT(server.countTo("/API/initialize.php"), settingsBefore + 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(server.countTo("/API/queue_list.php"), queueBefore + 1, 10000);

        // Then header and list again once the settings reply has been handled.
        QTRY_VERIFY_WITH_TIMEOUT(screen.app.item(QStringLiteral("tokenHeader")), 20000);
        QVERIFY(!screen.app.item(QStringLiteral("tokenListSpinner")));
        QTRY_COMPARE(textOf(screen.visibleRows().value(0), "rowRoom"), QStringLiteral("R3"));
        // Four rows come from token_row, although the queue holds a single entry.
        QCOMPARE(screen.visibleRows().size(), 4);
        QCOMPARE(screen.app.item(QStringLiteral("branchName"))->property("text").toString(),
                 QStringLiteral("Main Street"));
    }

    void eachTapStartsItsOwnReload()
    {
        Screen screen;
        TestHttpServer &server = *screen.server;
        server.setJson("/API/initialize.php", R"([{"token_row":"3","show_token":"0","font_size":"20",)"
                                              R"("speech_rate":"0.5","adv_volume":"0.0"}])");
        server.setJson("/API/queue_list.php", "[]");
        QVERIFY(screen.load(1280, 1000));
        QTRY_VERIFY(screen.app.item(QStringLiteral("tokenHeader")));
        const size_t settingsBefore = server.countTo("/API/initialize.php");
        const size_t queueBefore = server.countTo("/API/queue_list.php");

        // Two taps well within the refresh delay, at two places on the header.
        QTest::mouseClick(screen.app.window(), Qt::LeftButton, {}, QPoint(20, 20));
        // Long enough to make two separate taps, but it has to stay within the refresh delay, or
        // the header would be replaced and the second tap would miss it. The next line checks that
        // it is still there.
        QTest::qWait(300);
        QVERIFY(screen.app.item(QStringLiteral("tokenHeader")));
        QTest::mouseClick(screen.app.window(), Qt::LeftButton, {}, QPoint(400, 110));

        // Two more and not one: the second tap neither replaces the waiting reload nor is dropped
        // because of it.
        QTRY_COMPARE_WITH_TIMEOUT(server.countTo("/API/initialize.php"), settingsBefore + 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(server.countTo("/API/queue_list.php"), queueBefore + 2, 10000);
        // Both conditions are needed. The loading mode can end with one reply while the other load
        // is still under way, and that one could disturb the checks that follow.
        QTRY_VERIFY_WITH_TIMEOUT(screen.model()->settingsLoadsInFlight() == 0 && !screen.model()->isLoading(),
                                 10000);
        QTRY_VERIFY(screen.app.item(QStringLiteral("tokenHeader")));
        // A tap on the list below the header starts nothing.
        QTest::mouseClick(screen.app.window(), Qt::LeftButton, {}, QPoint(100, 400));
        // A check that nothing happens is worth only as much as its wait. This one has to outlast
        // the refresh delay, or a load started by this tap would come too late to be counted.
        QTest::qWait(1500);
        QCOMPARE(server.countTo("/API/initialize.php"), settingsBefore + 2);
    }

    // A screen taken down during the refresh delay starts no load when the delay is over: the
    // refresh ends quietly.
    void refreshOfAScreenTakenDownStartsNothing()
    {
        TestHttpServer server;
        ScreenStateFixture screen(server.baseUrl());
        screen.context->setRefreshDelay(300ms);
        // Taken while the screen state exists and still read after it is gone, so the test relies
        // on the model outliving the screen state.
        Controller *model = screen.model();
        TraceCapture trace;
        // A QCoro task starts running when it is called, so by the next line the refresh is
        // already inside its delay. Resetting the state there takes the screen away from a waiting
        // coroutine.
        QCoro::Task<> refresh = screen.state->_onRefresh();
        screen.state.reset();
        // Runs the task through to its end, past the 300 ms. The checks after it would prove
        // nothing if the delay were still running.
        QCOMPARE(runTask(std::move(refresh)), std::nullopt); // ended, with no error
        QCOMPARE(model->settingsLoadsInFlight() + model->queueLoadsInFlight(), 0);
        QCOMPARE(server.requests().size(), size_t(0));
        QCOMPARE(trace.lines(), QStringList{});
    }

    // ---- branch header -----------------------------------------------------------------------

    void branchName_data()
    {
        QTest::addColumn<std::vector<SettingsRecord>>("settings");
        QTest::addColumn<QString>("name"); // empty: the animation shows
        QTest::newRow("Main Street") << std::vector<SettingsRecord>{json{{"BranchName", "Main Street"}}}
                                     << QStringLiteral("Main Street");
        // A record without the name and one with null both fall back to the same fixed name. A
        // number is shown as its digits, here 42.
        QTest::newRow("missing") << std::vector<SettingsRecord>{json{{"token_row", "5"}}}
                                 << QStringLiteral("Velmora");
        QTest::newRow("null") << std::vector<SettingsRecord>{json{{"BranchName", nullptr}}}
                              << QStringLiteral("Velmora");
        QTest::newRow("a number") << std::vector<SettingsRecord>{json{{"BranchName", 42}}}
                                  << QStringLiteral("42");
        QTest::newRow("only the first record")
            << std::vector<SettingsRecord>{json{{"BranchName", "First"}}, json{{"BranchName", "Second"}}}
            << QStringLiteral("First");
        // With no record there is nothing to take a name from, not even the fallback, so the
        // animation stays although loading is over.
        QTest::newRow("no record while not loading") << std::vector<SettingsRecord>{} << QString();
    }

    void branchName()
    {
        QFETCH(std::vector<SettingsRecord>, settings);
        QFETCH(QString, name);
        Screen screen;
        QVERIFY(screen.load(1280, 1000));
        screen.model()->setSettingsListForTest(settings);
        // The loading flag is off in all cases, so the choice between name and animation rests on
        // the settings list alone.
        screen.model()->setFieldsForTest(5, 1, 26.0, false);
        screen.notifyAndSettle();

        QQuickItem *header = screen.app.item(QStringLiteral("branchHeader"));
        QQuickItem *text = screen.app.item(QStringLiteral("branchName"));
        QVERIFY(header && text);
        QCOMPARE(header->height(), 130.0);
        // The text item exists in this case too and is only hidden, which is why it is checked for
        // visibility and not for being absent.
        if (name.isEmpty()) {
            QVERIFY(!text->isVisible());
            QVERIFY(screen.app.item(QStringLiteral("branchSpinner")));
            return;
        }
        QVERIFY(!screen.app.item(QStringLiteral("branchSpinner")));
        QVERIFY(text->isVisible());
        QCOMPARE(text->property("text").toString(), name);
        QCOMPARE(text->property("color").value<QColor>(), white);
        const QFont font = text->property("font").value<QFont>();
        QCOMPARE(font.weight(), QFont::Bold);
        QCOMPARE(QFontInfo(font).pixelSize(), 26);
        // The branch name is set in another typeface than the token list, so the two must not be
        // given one common font.
        QVERIFY(QFontInfo(font).family() != QStringLiteral("ABeeZee"));
        // Centred both ways inside the header.
        const QPointF centre = text->mapToItem(header, QPointF(text->width() / 2, text->height() / 2));
        // One pixel of tolerance, since a centred item may be moved to a whole pixel.
        QVERIFY(qAbs(centre.x() - header->width() / 2) < 1.0);
        QVERIFY(qAbs(centre.y() - header->height() / 2) < 1.0);
    }

    // The branch name's pixels, in a picture of the window, stay inside the header's 8-pixel margins.
    void branchNameStaysInsideTheHeaderMargins_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("elided");
        const QString longName = QStringLiteral(
            "Velmora Family Health Centre, Northern Ring Road Branch, Paediatrics and Women's Clinic");
        QTest::newRow("a long name") << 1280 << longName << true;
        // At 1366 the left panel is 0.35 x 1366 = 478.1 wide, so the panel edge does not fall on a
        // whole pixel.
        QTest::newRow("a long name, panel width not whole") << 1366 << longName << true;
        // A single word has no place to break, so it has to be cut inside the word instead of
        // between words.
        QTest::newRow("one long word") << 1280 << QString(QStringLiteral("W").repeated(80)) << true;
        QTest::newRow("a short name stays centred") << 1280 << QStringLiteral("Main Street") << false;
    }
    void branchNameStaysInsideTheHeaderMargins()
    {
        QFETCH(int, width);
        QFETCH(QString, name);
        QFETCH(bool, elided);
        Screen screen;
        QVERIFY(screen.load(width, 720));
        screen.model()->setSettingsListForTest({json{{"BranchName", name.toStdString()}}});
        screen.model()->setFieldsForTest(5, 1, 40.0, false);
        screen.notifyAndSettle();
        QQuickItem *header = screen.app.item(QStringLiteral("branchHeader"));
        QQuickItem *text = screen.app.item(QStringLiteral("branchName"));
        QVERIFY(header && text && text->isVisible());

        QImage shot;
        // Grabs again on each try until a picture comes back and keeps the last one. The extra
        // parentheses stop the macro from reading the comma as the start of its next argument.
        QTRY_VERIFY_WITH_TIMEOUT((shot = screen.app.window()->grabWindow(), !shot.isNull()), 10000);
        const QRectF area = header->mapRectToScene(QRectF(0, 0, header->width(), header->height()));
        const qreal ratio = screen.app.window()->devicePixelRatio();
        // The picture is in device pixels while the items are in logical ones, hence the factor.
        // toAlignedRect() rounds outwards, so a header with edges between two pixels is covered
        // completely.
        const QRect pixels = QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect();
        // Text pixels: clearly lighter than the header's 0x252525 (white, and its anti-aliased edge).
        int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
        // Grows a bounding box around the light pixels. The background has a grey value of 37 and
        // the limit is 80, so the faintest edge of a letter is left out and the background never
        // counts.
        for (int y = pixels.top(); y <= pixels.bottom(); ++y)
            for (int x = pixels.left(); x <= pixels.right(); ++x)
                if (qGray(shot.pixel(x, y)) > 0x50) {
                    left = qMin(left, x);
                    right = qMax(right, x);
                    top = qMin(top, y);
                    bottom = qMax(bottom, y);
                }
        const QString extent = QStringLiteral("text pixels x %1..%2, y %3..%4 in a header %5..%6")
                                   .arg(left)
                                   .arg(right)
                                   .arg(top)
                                   .arg(bottom)
                                   .arg(pixels.left())
                                   .arg(pixels.right());
        qInfo().noquote() << extent;
        const int margin = qRound(8 * ratio);
        // Has to come first. With no light pixel left is still INT_MAX and right is -1, and both
        // margin checks below would pass on an empty header.
        QVERIFY2(right >= 0, "no text drawn");
        QVERIFY2(left >= pixels.left() + margin && right <= pixels.right() - margin, qPrintable(extent));
        QVERIFY2(top >= pixels.top() + margin && bottom <= pixels.bottom() - margin, qPrintable(extent));
        QCOMPARE(text->property("truncated").toBool(), elided);
        QCOMPARE(text->property("lineCount").toInt(), 1);
        // A cut text has to reach to within 40 logical pixels of the right margin. Without this
        // check a name cut far too early would pass, as it also stays inside the margins.
        if (elided) {
            // The line is used to its end, minus at most the width of the ellipsis' neighbour.
            QVERIFY2(right >= pixels.right() - margin - 40 * ratio, qPrintable(extent));
        } else {
            // The last pixel belongs to the text, so the centre needs the + 1: pixels 10 to 19
            // have their centre at 15. The header's right edge is inclusive in the same way.
            const double centre = (left + right + 1) / 2.0;
            QVERIFY2(qAbs(centre - (pixels.left() + pixels.right() + 1) / 2.0) <= 3 * ratio,
                     qPrintable(extent));
        }
    }

    void rightPanelAreas()
    {
        Screen screen;
        QVERIFY(screen.load(1280, 1000));
        QQuickItem *panel = screen.app.item(QStringLiteral("rightPanel"));
        QQuickItem *video = screen.app.item(QStringLiteral("videoArea"));
        QVERIFY(panel && video);
        QCOMPARE(panel->property("color").value<QColor>(), headerGrey);
        QCOMPARE(video->mapToItem(panel, QPointF(0, 0)), QPointF(0, 130));
        // The video takes 0.7 of the window height: 700 of 1000 here and 560 of 800 after the
        // resize, where the header is 0.13 x 800 = 104.
        QCOMPARE(video->height(), 700.0);
        QCOMPARE(video->width(), panel->width());
        // A change of mode leaves the one video panel where it is.
        screen.showList(5, 1, numbered(1));
        // Compares pointers. An equal new item would not do, because the panel must not be made
        // again when loading gives way to the list.
        QCOMPARE(screen.app.item(QStringLiteral("videoArea")), video);
        screen.app.window()->resize(1280, 800);
        QTRY_COMPARE(video->height(), 560.0);
        QCOMPARE(screen.app.item(QStringLiteral("branchHeader"))->height(), 104.0);
    }

    // After load() returns, many frames may have been drawn, so the first one has to be caught as
    // it happens. A filter on the application waits for the window to be exposed and then hooks
    // into its next frame.
    void firstFrameShowsBothAnimations()
    {
        // Looks at the scene as it stands when the window's first frame is synchronised.
        struct FirstFrame : QObject
        {
            bool seen = false;
            bool leftSpinner = false, rightSpinner = false, header = false, name = false;
            bool eventFilter(QObject *object, QEvent *event) override
            {
                auto *window = qobject_cast<QQuickWindow *>(object);
                // The first expose event is the earliest moment at which the filter meets the
                // window about to draw. The hooked flag keeps a later expose from connecting a
                // second time.
                if (window && event->type() == QEvent::Expose && !hooked) {
                    hooked = true;
                    // afterAnimating is emitted on the GUI thread just before the scene is handed
                    // over for rendering. The direct connection runs the lambda inside that
                    // emission, so the items can be read there and stand as this frame shows them.
                    connect(
                        window, &QQuickWindow::afterAnimating, this,
                        [this, window] {
                            // Later frames emit the signal again; without this return they would
                            // mix their state into that of the first frame.
                            if (seen)
                                return;
                            seen = true;
                            for (QQuickItem *i : allItems(window->contentItem())) {
                                leftSpinner |=
                                    i->objectName() == QLatin1String("tokenListSpinner") && i->isVisible();
                                rightSpinner |=
                                    i->objectName() == QLatin1String("branchSpinner") && i->isVisible();
                                // Checked without regard to visibility, unlike the others: the
                                // header must not exist at all yet, whereas the branch name may
                                // exist as long as it is hidden.
                                header |= i->objectName() == QLatin1String("tokenHeader");
                                name |= i->objectName() == QLatin1String("branchName") && i->isVisible();
                            }
                        },
                        Qt::DirectConnection);
                }
                // Passing the event on is essential, since a window that never gets its expose
                // event draws nothing.
                return false;
            }
            bool hooked = false;
        } probe;
        // Installed before the app is built, because the window is made and exposed during load().
        // The probe is also declared before the screen, so it outlives the window it is connected
        // to.
        qApp->installEventFilter(&probe);
        Screen screen;
        QVERIFY(screen.load(1280, 1000));
        QTRY_VERIFY(probe.seen);
        qApp->removeEventFilter(&probe);
        QVERIFY(probe.leftSpinner);
        QVERIFY(probe.rightSpinner);
        QVERIFY(!probe.header);
        QVERIFY(!probe.name);
        // The animations run, black and 50 across, centred in the left panel.
        QQuickItem *spinner = screen.app.item(QStringLiteral("tokenListSpinner"));
        QVERIFY(spinner->property("running").toBool());
        QCOMPARE(spinner->width(), 50.0);
        QCOMPARE(spinner->property("color").value<QColor>(), QColor(Qt::black));
        QCOMPARE(spinner->property("cycleMs").toInt(), 1200);
        // The middle of an item 50 across, mapped into the panel, has to meet the panel's own
        // middle.
        const QPointF centre = spinner->mapToItem(screen.leftPanel(), QPointF(25, 25));
        QCOMPARE(centre, QPointF(screen.leftPanel()->width() / 2, screen.leftPanel()->height() / 2));
        QCOMPARE(screen.app.item(QStringLiteral("branchSpinner"))->property("cycleMs").toInt(), 2000);
        QVERIFY(screen.app.item(QStringLiteral("branchSpinner"))->property("running").toBool());
    }

    // ---- plain text --------------------------------------------------------------------------

    void serverStringsAreDrawnAsPlainText()
    {
        // A second server that only hands out images. The bodies need not be real pictures,
        // because the test counts requests and never looks at the result. It is declared before
        // the screen and so outlives the items that fetch from it.
        TestHttpServer server;
        server.serveFile("/panel.png", std::string("not really a png"), "image/png");
        server.serveFile("/control.png", std::string("not really a png"), "image/png");
        Screen screen;
        QVERIFY(screen.load(1280, 1000));
        const std::string img = "<img src=\"" + server.baseUrl().toStdString() + "/panel.png\">";
        screen.model()->setSettingsListForTest({json{{"BranchName", img}}});
        screen.model()->setFieldsForTest(5, 1, 28.0, false);
        // The image tag is both the token and the branch name, so either panel would ask for
        // panel.png if it read markup.
        screen.model()->setQueueForTest({item(img, "<b>R1</b>")});
        screen.model()->notify();
        QTRY_VERIFY(screen.app.item(QStringLiteral("tokenHeader")));
        screen.app.window()->grabWindow();

        QQuickItem *room = childNamed(screen.visibleRows().first(), QStringLiteral("rowRoom"));
        // The upper-casing changes the tags as well, and <B> would still be markup to a rich text
        // item. The text alone thus proves nothing about the drawing, which is why the width is
        // measured next.
        QCOMPARE(room->property("text").toString(), QStringLiteral("<B>R1</B>"));
        // Drawn with its brackets: far wider than the two letters alone.
        const QFontMetricsF metrics(room->property("font").value<QFont>());
        QVERIFY(room->property("contentWidth").toDouble() >
                3 * metrics.horizontalAdvance(QStringLiteral("R1")));
        QCOMPARE(screen.app.item(QStringLiteral("branchName"))->property("text").toString(),
                 QString::fromStdString(img));

        // A text item that does read markup fetches its image from the same server: once that
        // request has come in, the panels have had every chance to make theirs.
        QQmlComponent control(screen.app.engine.get());
        // The image address is absolute, so the empty base URL of the component does not matter.
        control.setData(("import QtQuick\nText { textFormat: Text.RichText; text: '<img src=\"" +
                         server.baseUrl().toStdString() + "/control.png\">' }")
                            .c_str(),
                        QUrl());
        std::unique_ptr<QObject> controlText(control.create());
        QVERIFY2(controlText, qPrintable(control.errorString()));
        // An item made by hand belongs to no scene. Only with a visual parent in the window is it
        // laid out and drawn. It is destroyed before the screen, since it is declared later.
        qobject_cast<QQuickItem *>(controlText.get())->setParentItem(screen.app.window()->contentItem());
        screen.app.window()->grabWindow();
        QTRY_VERIFY_WITH_TIMEOUT(server.countTo("/control.png") > 0, 10000);
        screen.app.window()->grabWindow();
        // A little more time for a request by the panels that is still on its way, so that the
        // zero below is not read too early.
        QTest::qWait(200);
        QCOMPARE(server.countTo("/panel.png"), size_t(0));
    }

    // ---- the row maker on its own ------------------------------------------------------------

    void rowsAreMadeOnDemandForTheirPosition()
    {
        Screen screen;
        QVERIFY(screen.load(1280, 1000));
        screen.showList(10, 1, numbered(10'000));
        TokenRowsModel *rows = screen.left()->rows();
        // The list has 2 x tokenRow positions whatever the length of the queue.
        QCOMPARE(rows->rowCount(), 20);
        // The rows that exist are those in view: ten visible rows and the zero-high twins between them
        // that start inside the list.
        QQuickItem *list = screen.app.item(QStringLiteral("tokenList"));
        const double rowHeight = screen.left()->rowHeight();
        // The row height is 870 / 10 - 0.5 = 86.5. Position 18 starts at 9 x 87.5 = 787.5 and
        // position 19 at 874.5, which is past 870, so 19 of the 20 positions have a delegate.
        QCOMPARE(screen.rows().size(), positionsInView(list->height(), rowHeight, 20));
        QCOMPARE(screen.visibleRows().size(), 10);
        const TokenRow row = rows->rowAt(18);
        QCOMPARE(row.tokenText, QStringLiteral("T9"));
        QCOMPARE(row.roomText, QStringLiteral("R9"));
        // Position 19 has no delegate in the list, yet the model answers for it: rows are worked
        // out from the position when asked for, not stored for the view.
        QCOMPARE(rows->rowAt(19).height, 0.0);
        QCOMPARE(rows->rowAt(18).height, screen.left()->rowHeight());
    }
};

// The test class is declared in this .cpp, so the moc output has to be included below; without it
// the signals and slots machinery of the class would be undefined at link time.
QTEST_MAIN(TestPanels)
#include "test_panels.moc"
