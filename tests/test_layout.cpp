// The queue screen's frame: two panels side by side, laid out again when the window changes.
#include "support/appharness.h"

#include <QTest>

// Loads the queue screen at 1000 x 600, resizes it for the second data row, and compares both
// panels' sizes and scene positions with a 35 to 65 split of the width at full height. A further
// test pins the empty window title and the locale. Each test builds its own AppHarness, so no
// window carries over.
class TestLayout : public QObject
{
    Q_OBJECT
private slots:
    void panelsFollowTheWindow_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("1000 x 600") << 1000 << 600;
        QTest::newRow("1400 x 800") << 1400 << 800;
    }

    void panelsFollowTheWindow()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        AppHarness app(unusedLocalBaseUrl());
        QVERIFY(app.load(1000, 600));
        if (width != 1000 || height != 600)
            app.window()->resize(width, height); // a resize after the first layout
        QQuickItem *left = app.item(QStringLiteral("leftPanel"));
        QQuickItem *right = app.item(QStringLiteral("rightPanel"));
        QVERIFY(left && right);
        // Waits for the layout to follow the resize; the single comparisons below rely on it. At
        // 1400 x 800 the left panel is 490 wide and the right one 910.
        QTRY_COMPARE(left->width(), 0.35 * width);
        QCOMPARE(right->width(), width - 0.35 * width);
        QCOMPARE(left->height(), double(height));
        QCOMPARE(right->height(), double(height));
        QCOMPARE(left->mapToScene({0, 0}), QPointF(0, 0));
        QCOMPARE(right->mapToScene({0, 0}), QPointF(0.35 * width, 0));
    }

    void rootHasNoTitle()
    {
        AppHarness app(unusedLocalBaseUrl());
        QVERIFY(app.load());
        QCOMPARE(app.window()->title(), QString());
        QCOMPARE(QLocale().name(), QStringLiteral("en_US"));
    }
};

QTEST_MAIN(TestLayout)
#include "test_layout.moc"
