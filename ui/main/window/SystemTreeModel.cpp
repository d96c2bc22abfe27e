/*
 * Answers Qt's questions about the tree from the nodes of TSystemTreeState and passes the state's
 * changes on to the views. An index carries its node as a raw pointer, so NodeOf and IndexOf
 * translate between the two and the other methods build on them. The model keeps no copy of the
 * tree, only the two icons.
 */
#include "ui/main/window/SystemTreeModel.h"

#include <QApplication>
#include <QStyle>

namespace orvik {

TSystemTreeModel::TSystemTreeModel(TSystemTreeState& state, QObject* parent)
    : QAbstractItemModel(parent), FState(state) {
    // The theme's pictures, or the style's where the theme has none.
    FGroupIcon =
        QIcon::fromTheme(QStringLiteral("folder"), QApplication::style()->standardIcon(QStyle::SP_DirIcon));
    FDeviceIcon = QIcon::fromTheme(QStringLiteral("computer"),
                                   QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
    FState.SetObserver(this);
}

TSystemTreeModel::~TSystemTreeModel() {
    // The state lives on after the model, so it must not keep reporting to a destroyed observer.
    FState.SetObserver(nullptr);
}

TTreeNode* TSystemTreeModel::NodeOf(const QModelIndex& index) {
    return index.isValid() ? static_cast<TTreeNode*>(index.internalPointer()) : nullptr;
}

// Searches the parent's children for the row, so the index is right for the tree as it stands now;
// call it again after a change instead of keeping the result.
QModelIndex TSystemTreeModel::IndexOf(const TTreeNode* node) const {
    // The root is the one top-level row; an invalid index stands for above it.
    if (!node) return {};
    return createIndex(node->Row(), 0, const_cast<TTreeNode*>(node));
}

QModelIndex TSystemTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    // The invisible top has exactly one child, the root at row 0; rowCount gives the matching 1.
    if (!parent.isValid()) return row == 0 ? createIndex(0, 0, FState.Root()) : QModelIndex();
    TTreeNode* node = NodeOf(parent);
    if (static_cast<std::size_t>(row) >= node->Children.size()) return {};
    return createIndex(row, 0, node->Children[static_cast<std::size_t>(row)].get());
}

QModelIndex TSystemTreeModel::parent(const QModelIndex& child) const {
    TTreeNode* node = NodeOf(child);
    // The root has no parent node, so its parent is the invalid index.
    if (!node || !node->Parent) return {};
    return IndexOf(node->Parent);
}

int TSystemTreeModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return 1;
    // By Qt's convention only column 0 has children.
    if (parent.column() != 0) return 0;
    return static_cast<int>(NodeOf(parent)->Children.size());
}

int TSystemTreeModel::columnCount(const QModelIndex&) const {
    return 1;
}

QVariant TSystemTreeModel::data(const QModelIndex& index, int role) const {
    const TTreeNode* node = NodeOf(index);
    if (!node) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:  // the whole text, however narrow the tree
            return QString::fromStdString(node->Text);
        case Qt::DecorationRole:
            // Image is 0 for groups and 1 for devices, as TSystemTreeState sets it when it makes
            // the nodes.
            if (node->Image == 0) return FGroupIcon;
            if (node->Image == 1) return FDeviceIcon;
            return {};
        case ObjectRole:
            return QVariant::fromValue(node->Object);
        default:
            return {};
    }
}

Qt::ItemFlags TSystemTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// Qt refuses a move that changes nothing, and MoveNode returns before reporting one, so
// endMoveRows always has its begin. Moving row 0 before row 3 arrives here as from 0, to 3.
void TSystemTreeModel::BeginMove(TTreeNode* parent, int from, int to) {
    const QModelIndex p = IndexOf(parent);
    // Qt names the row the moved one goes before, counted before the move.
    beginMoveRows(p, from, from, p, to);
}

void TSystemTreeModel::Changed(TTreeNode* node) {
    const QModelIndex i = IndexOf(node);
    emit dataChanged(i, i);
}

}  // namespace orvik
