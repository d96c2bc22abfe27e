#pragma once
// The main window's list as a Qt table model over the shown tags or devices: it holds no rows of its
// own and reads a cell only when a view asks for it.
#include <QAbstractTableModel>
#include <QIcon>

#include <functional>
#include <vector>

#include "ui/main/views/RegsList.h"

namespace orvik {

class TRegsListModel : public QAbstractTableModel {
public:
    explicit TRegsListModel(QObject* parent = nullptr);

    // The tag content or the device content (the other list empty), with its columns.
    void ShowTags(const std::vector<TTag*>* tags, std::vector<TDeviceColumn*> columns);
    void ShowDevices(const std::vector<TDevice*>* devices, std::vector<TDeviceColumn*> columns);
    void Clear();
    // Tells the views that these rows' values changed (a refresh tick).
    void RefreshRows(int first, int last);
    // During a run the selected rows' first cell shows a bad or uncertain quality in colour.
    void SetQualityColours(std::function<bool(int row)> selected) { FSelected = std::move(selected); }

    TDeviceColumn* Column(int index) const;
    bool ShowsTags() const { return FTags != nullptr; }
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    const std::vector<TTag*>* FTags = nullptr;
    const std::vector<TDevice*>* FDevices = nullptr;
    std::vector<TDeviceColumn*> FColumns;
    std::function<bool(int)> FSelected;
    QIcon FTagIcon, FDeviceIcon;
};

}  // namespace orvik
