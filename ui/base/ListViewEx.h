#pragma once
// Column resize events of a table or tree view's header: the press on a divider, each width the drag
// proposes, and the release, each with the column's index. The main window's list stores a column's
// new width at once through them.
#include <QObject>

#include <functional>

class QHeaderView;
class QTableView;
class QTreeView;

namespace orvik {

class TListViewEx : public QObject {
public:
    explicit TListViewEx(QTableView& view);
    explicit TListViewEx(QTreeView& view);

    // Each is optional; an unassigned one is skipped.
    std::function<void(int column)> OnColumnBeginResize;
    // The proposed width in pixels.
    std::function<void(int column, int width)> OnColumnResizing;
    // Raised when the view already holds the column's final width.
    std::function<void(int column)> OnColumnResized;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit TListViewEx(QHeaderView& header);
    // The column whose divider lies under the position, as the header itself finds it; -1 for none.
    int DividerAt(int position) const;

    QHeaderView& FHeader;
    int FResizing = -1;  // the column being dragged
};

}  // namespace orvik
