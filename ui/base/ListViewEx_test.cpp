/*
 * Drives TListViewEx with simulated mouse input on real table and tree headers and compares the
 * recorded callbacks with the expected ones. MakeRig builds model, view and adapter, Show gives
 * the columns known widths, Record hooks the callbacks up to a TEvents, and DragDivider plays
 * press, moves and release. Show has to run before a drag, since the drag's coordinates come from
 * the laid-out sections.
 */
#include "ui/base/ListViewEx.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTreeView>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace orvik::test {

namespace {

struct TEvents {
    std::vector<int> Begins;
    std::vector<std::pair<int, int>> Sizes;
    std::vector<int> Ends;
    // The header's width read inside the end callback, which shows that the view already held the
    // final value at that moment.
    int WidthAtEnd = -1;
};

// The callbacks capture events and header by reference, so both must outlive any further mouse
// input on the view.
void Record(TListViewEx& list, TEvents& events, QHeaderView& header) {
    list.OnColumnBeginResize = [&](int column) { events.Begins.push_back(column); };
    list.OnColumnResizing = [&](int column, int width) { events.Sizes.emplace_back(column, width); };
    list.OnColumnResized = [&](int column) {
        events.Ends.push_back(column);
        events.WidthAtEnd = header.sectionSize(column);
    };
}

// A shown view of three columns 80, 100 and 120 wide, with its adapter.
struct TRig {
    // Members are destroyed in reverse order: the adapter goes before the view whose header it
    // refers to, and the view before its model.
    QStandardItemModel Model{2, 3};
    std::unique_ptr<QAbstractItemView> View;
    QHeaderView* Header = nullptr;
    std::unique_ptr<TListViewEx> List;
};

QHeaderView* ColumnsHeader(QTableView& view) {
    return view.horizontalHeader();
}
QHeaderView* ColumnsHeader(QTreeView& view) {
    return view.header();
}

template <class View>
std::unique_ptr<TRig> MakeRig() {
    auto rig = std::make_unique<TRig>();
    auto view = std::make_unique<View>();
    view->setModel(&rig->Model);
    rig->Header = ColumnsHeader(*view);
    // Built while the view still has its concrete type, because the adapter has no constructor for
    // QAbstractItemView.
    rig->List = std::make_unique<TListViewEx>(*view);
    rig->View = std::move(view);
    return rig;
}

void Show(TRig& rig) {
    rig.View->resize(500, 200);
    rig.View->show();
    rig.Header->resizeSection(0, 80);
    rig.Header->resizeSection(1, 100);
    rig.Header->resizeSection(2, 120);
}

// Drags the divider at the right edge of the column by the steps, then lets it go.
void DragDivider(QHeaderView& header, int column, const std::vector<int>& steps) {
    QWidget* strip = header.viewport();
    // One pixel inside the column's right edge: for column 1 of the 80, 100, 120 layout that is 80
    // + 100 - 1 = 179.
    const int divider = header.sectionViewportPosition(column) + header.sectionSize(column) - 1;
    const int y = header.height() / 2;
    QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(divider, y));
    for (int step : steps) QTest::mouseMove(strip, QPoint(divider + step, y));
    QTest::mouseRelease(strip, Qt::LeftButton, {}, QPoint(divider + steps.back(), y));
}

}  // namespace

TEST(ListViewEx, DraggingADividerRaisesBeginWidthsAndEndWithTheFinalWidthInPlace) {
    for (const auto& make :
         std::vector<std::function<std::unique_ptr<TRig>()>>{MakeRig<QTableView>, MakeRig<QTreeView>}) {
        const std::unique_ptr<TRig> rig = make();
        SCOPED_TRACE(rig->View->metaObject()->className());
        Show(*rig);
        TEvents events;
        Record(*rig->List, events, *rig->Header);
        DragDivider(*rig->Header, 1, {10, 20, 30});
        EXPECT_EQ(events.Begins, std::vector<int>{1});
        ASSERT_FALSE(events.Sizes.empty());
        for (const auto& [column, width] : events.Sizes) EXPECT_EQ(column, 1);
        // The width follows the last step from the press point: 100 + 30 = 130.
        EXPECT_EQ(events.Sizes.back().second, 130);
        EXPECT_EQ(events.Ends, std::vector<int>{1});
        EXPECT_EQ(events.WidthAtEnd, 130);
    }
}

TEST(ListViewEx, OnlyADividerDragRaisesAndUnassignedEventsAreSkipped) {
    const std::unique_ptr<TRig> rig = MakeRig<QTableView>();
    Show(*rig);
    TEvents events;
    Record(*rig->List, events, *rig->Header);
    // 40 is the middle of the 80 pixel wide first column, far from either divider.
    QTest::mouseClick(rig->Header->viewport(), Qt::LeftButton, {}, QPoint(40, rig->Header->height() / 2));
    rig->Header->resizeSection(0, 150);  // from code
    EXPECT_TRUE(events.Begins.empty());
    EXPECT_TRUE(events.Sizes.empty());
    EXPECT_TRUE(events.Ends.empty());

    // A second adapter on the same header; the first one stays connected and still records this
    // drag.
    TListViewEx silent(static_cast<QTableView&>(*rig->View));  // no event assigned
    DragDivider(*rig->Header, 0, {15});
    // 150 set from code plus the drag's 15.
    EXPECT_EQ(rig->Header->sectionSize(0), 165);
    EXPECT_EQ(events.Ends, std::vector<int>{0});
}

}  // namespace orvik::test
