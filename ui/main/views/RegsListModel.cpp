/*
 * Serves the list's cells to Qt views straight from vectors owned by the caller. ShowTags and
 * ShowDevices switch the content inside a model reset and leave at most one source set, which
 * rowCount and data rely on to tell the two apart. RefreshRows then announces changed values, and
 * the view comes back through data to read them afresh.
 */
#include "ui/main/views/RegsListModel.h"

#include <QApplication>
#include <QBrush>
#include <QStyle>

#include "core/TagsUnit.h"

namespace orvik {

namespace {
// Keeps the two bits that tell the kind of quality and drops the detail: 0x44 becomes 0x40,
// uncertain, and 0x18 becomes 0, bad.
constexpr std::uint16_t QualityMask = 0xC0;
constexpr std::uint16_t QualityUncertain = 0x40;
}  // namespace

TRegsListModel::TRegsListModel(QObject* parent) : QAbstractTableModel(parent) {
    // The theme's pictures, or the style's where the theme has none.
    FTagIcon =
        QIcon::fromTheme(QStringLiteral("tag"), QApplication::style()->standardIcon(QStyle::SP_FileIcon));
    FDeviceIcon = QIcon::fromTheme(QStringLiteral("computer"),
                                   QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
}

// The vector is borrowed, not copied: it must stay alive while shown, and a change in its size
// needs another reset so that views learn of it.
void TRegsListModel::ShowTags(const std::vector<TTag*>* tags, std::vector<TDeviceColumn*> columns) {
    beginResetModel();
    FTags = tags;
    FDevices = nullptr;
    FColumns = std::move(columns);
    endResetModel();
}

void TRegsListModel::ShowDevices(const std::vector<TDevice*>* devices, std::vector<TDeviceColumn*> columns) {
    beginResetModel();
    FTags = nullptr;
    FDevices = devices;
    FColumns = std::move(columns);
    endResetModel();
}

void TRegsListModel::Clear() {
    beginResetModel();
    FTags = nullptr;
    FDevices = nullptr;
    FColumns.clear();
    endResetModel();
}

void TRegsListModel::RefreshRows(int first, int last) {
    // Without columns the last index would be column -1, which is not a valid cell. Both row
    // bounds are inclusive.
    if (FColumns.empty() || last < first) return;
    emit dataChanged(index(first, 0), index(last, static_cast<int>(FColumns.size()) - 1),
                     {Qt::DisplayRole, Qt::BackgroundRole, Qt::ForegroundRole});
}

TDeviceColumn* TRegsListModel::Column(int index) const {
    return index >= 0 && static_cast<std::size_t>(index) < FColumns.size()
               ? FColumns[static_cast<std::size_t>(index)]
               : nullptr;
}

int TRegsListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells have no children; this keeps a tree view showing the
    // rows as a flat list.
    if (parent.isValid()) return 0;
    if (FTags) return static_cast<int>(FTags->size());
    if (FDevices) return static_cast<int>(FDevices->size());
    return 0;
}

int TRegsListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

QVariant TRegsListModel::data(const QModelIndex& index, int role) const {
    const TDeviceColumn* column = Column(index.column());
    // An index from before a reset may point past the present rows, so the row is checked before
    // either vector is read.
    if (!index.isValid() || !column || index.row() >= rowCount()) return {};
    const auto row = static_cast<std::size_t>(index.row());
    TTag* tag = FTags ? (*FTags)[row] : nullptr;
    TDevice* device = FDevices ? (*FDevices)[row] : nullptr;
    switch (role) {
        case Qt::DisplayRole: {
            const std::optional<std::string> text = tag ? CellText(tag, *column) : CellText(device, *column);
            return text ? QString::fromStdString(*text) : QString();
        }
        case Qt::DecorationRole:
            if (index.column() != 0) return {};
            return tag ? FTagIcon : FDeviceIcon;
        case Qt::BackgroundRole:
        case Qt::ForegroundRole: {
            // Until a selection callback is set there is no colouring at all, and devices are not
            // coloured either.
            if (!tag || index.column() != 0 || !FSelected || !FSelected(index.row())) return {};
            const std::uint16_t quality = tag->GetQuality() & QualityMask;
            // Bad quality answers both roles, giving white text on red. Uncertain quality sets
            // only the background and leaves the text colour to the view.
            if (quality == 0) return role == Qt::BackgroundRole ? QBrush(Qt::red) : QBrush(Qt::white);
            if (quality == QualityUncertain && role == Qt::BackgroundRole) return QBrush(Qt::yellow);
            return {};
        }
        default:
            return {};
    }
}

QVariant TRegsListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    const TDeviceColumn* column = Column(section);
    return column ? QString::fromStdString(column->Name) : QVariant();
}

}  // namespace orvik
