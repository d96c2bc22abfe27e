/*
 * Lets Qt views show the tree while TSystemTreeState stays the owner of the nodes. Qt's read calls
 * go straight to the nodes, and the state's reports, received through the private ITreeObserver
 * base, become Qt's begin and end calls. The state has to outlive the model, whose destructor
 * still calls it.
 */
#pragma once
// The configuration tree as a Qt item model over TSystemTreeState: each index's internal pointer is
// its node; the node's device or group is under ObjectRole.
#include <QAbstractItemModel>
#include <QIcon>

#include "ui/main/window/SystemTreeState.h"

namespace orvik {

class TSystemTreeModel : public QAbstractItemModel, private ITreeObserver {
public:
    // The value is an untyped pointer, so a reader has to know the node's kind before casting it.
    static constexpr int ObjectRole = Qt::UserRole + 1;

    explicit TSystemTreeModel(TSystemTreeState& state, QObject* parent = nullptr);
    ~TSystemTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    QModelIndex IndexOf(const TTreeNode* node) const;
    static TTreeNode* NodeOf(const QModelIndex& index);

private:
    // Each Begin has to come before the nodes change and its End after, since Qt adjusts its
    // persistent indexes between the two.
    void BeginReset() override { beginResetModel(); }
    void EndReset() override { endResetModel(); }
    void BeginInsert(TTreeNode* parent, int row) override { beginInsertRows(IndexOf(parent), row, row); }
    void EndInsert() override { endInsertRows(); }
    void BeginRemove(TTreeNode* parent, int first, int last) override {
        beginRemoveRows(IndexOf(parent), first, last);
    }
    void EndRemove() override { endRemoveRows(); }
    void BeginMove(TTreeNode* parent, int from, int to) override;
    void EndMove() override { endMoveRows(); }
    void Changed(TTreeNode* node) override;

    TSystemTreeState& FState;
    QIcon FGroupIcon, FDeviceIcon;
};

}  // namespace orvik
