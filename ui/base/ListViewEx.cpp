/*
 * Watches the mouse on a header's viewport and turns a divider drag into begin, width and end
 * callbacks. A left press on a divider stores its column in FResizing, sectionResized reports
 * widths only for that column, and the release clears it. The header still does the resizing
 * itself, because the filter lets every event through.
 */
#include "ui/base/ListViewEx.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QStyle>
#include <QTableView>
#include <QTreeView>

#include <utility>

namespace orvik {

TListViewEx::TListViewEx(QTableView& view) : TListViewEx(*view.horizontalHeader()) {}

TListViewEx::TListViewEx(QTreeView& view) : TListViewEx(*view.header()) {}

TListViewEx::TListViewEx(QHeaderView& header) : FHeader(header) {
    // Mouse events of a scroll area arrive at its viewport, so the filter sits there and not on
    // the header.
    FHeader.viewport()->installEventFilter(this);
    connect(&FHeader, &QHeaderView::sectionResized, this, [this](int column, int, int width) {
        // Only a drag's widths: a resize from code or a double click on a divider raises nothing.
        if (FResizing == column && OnColumnResizing) OnColumnResizing(column, width);
    });
}

// With columns 80 and 100 wide and a grip of 4, position 179 lies near the end of column 1 and
// gives 1, while 82 lies near its start and gives 0.
int TListViewEx::DividerAt(int position) const {
    int visual = FHeader.visualIndexAt(position);
    if (visual == -1) return -1;
    const int column = FHeader.logicalIndex(visual);
    const int start = FHeader.sectionViewportPosition(column);
    const int grip = FHeader.style()->pixelMetric(QStyle::PM_HeaderGripMargin, nullptr, &FHeader);
    bool atStart = position < start + grip;
    bool atEnd = position > start + FHeader.sectionSize(column) - grip;
    // Right to left, a section's leading edge is on its right, so the two sides change roles.
    if (FHeader.orientation() == Qt::Horizontal && FHeader.isRightToLeft()) std::swap(atStart, atEnd);
    if (atEnd) return column;
    if (!atStart) return -1;
    // The divider at a column's start belongs to the shown column before it.
    while (--visual >= 0) {
        const int before = FHeader.logicalIndex(visual);
        if (!FHeader.isSectionHidden(before)) return before;
    }
    return -1;
}

bool TListViewEx::eventFilter(QObject* watched, QEvent* event) {
    if (watched != FHeader.viewport()) return false;
    if (event->type() == QEvent::MouseButtonPress) {
        const auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() != Qt::LeftButton || FResizing != -1) return false;
        const QPoint at = press->position().toPoint();
        const int column = DividerAt(FHeader.orientation() == Qt::Horizontal ? at.x() : at.y());
        // Columns the user cannot resize by hand start no drag.
        if (column == -1 || FHeader.sectionResizeMode(column) != QHeaderView::Interactive) return false;
        FResizing = column;
        if (OnColumnBeginResize) OnColumnBeginResize(column);
    } else if (event->type() == QEvent::MouseButtonRelease) {
        const auto* release = static_cast<QMouseEvent*>(event);
        if (release->button() != Qt::LeftButton || FResizing == -1) return false;
        // The header sized the column on the last move; the release changes no width.
        const int column = std::exchange(FResizing, -1);
        if (OnColumnResized) OnColumnResized(column);
    }
    return false;
}

}  // namespace orvik
