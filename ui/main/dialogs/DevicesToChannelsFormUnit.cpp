/*
 * Shows the configuration's channels on the left and, on the right, the devices bound to the
 * selected one. Selecting a channel stores its identity in FSelectedChannel and refills the device
 * list; ChannelsUpdated rebuilds both lists and uses that identity to select the same channel
 * again. Channel rows hold identities and are looked up on use, but device rows hold plain
 * pointers. DevicesUpdated therefore has to run whenever the configuration's devices change,
 * before a row is used again. Double-clicking a device passes it to OnShowDevice.
 */
#include "ui/main/dialogs/DevicesToChannelsFormUnit.h"

#include <QHeaderView>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <memory>
#include <string>

#include "channels/Channel.h"
#include "channels/ChannelsList.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/main/dialogs/ChannelsFormUnit.h"
#include "ui/main/dialogs/ChannelsRules.h"

namespace orvik {

using forms::Q;

namespace {
constexpr int DevicesToChannelsFormWidth = 893;
constexpr int DevicesToChannelsFormHeight = 487;
constexpr int ChannelsWidth = 281;
constexpr int MinPortWidth = 30;

QTableWidget* MakeList(QWidget* owner, const char* name, const QStringList& columns) {
    auto* list = new QTableWidget(0, static_cast<int>(columns.size()), owner);
    list->setObjectName(name);
    list->setHorizontalHeaderLabels(columns);
    list->horizontalHeader()->setStretchLastSection(true);
    list->horizontalHeader()->setHighlightSections(false);
    list->verticalHeader()->hide();
    list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 6);
    list->setShowGrid(true);
    list->setWordWrap(false);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Without this a double click would open a cell editor besides reaching the cellDoubleClicked
    // handler.
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    return list;
}

// Whole rows are selected, so whichever cell comes first gives the row; -1 means no selection.
int SelectedRow(const QTableWidget& list) {
    const QList<QTableWidgetItem*> selected = list.selectedItems();
    return selected.isEmpty() ? -1 : selected.first()->row();
}
}  // namespace

TDevicesToChannelsBindsForm::TDevicesToChannelsBindsForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("DevicesToChannelsBindsForm");
    setWindowTitle(Q(DevicesToChannelsFormTexts::Caption));
    resize(DevicesToChannelsFormWidth, DevicesToChannelsFormHeight);

    ChannelsView =
        MakeList(this, "ChannelsView",
                 {Q(DevicesToChannelsFormTexts::NameColumn), Q(DevicesToChannelsFormTexts::AddressColumn),
                  Q(DevicesToChannelsFormTexts::PortColumn)});
    ChannelsView->setColumnWidth(0, 120);
    ChannelsView->setColumnWidth(1, 100);
    ChannelsView->horizontalHeader()->setSectionsClickable(true);
    // "Порт" takes what the two fixed columns leave of the list's width, then fills as it grows.
    ChannelsView->horizontalHeader()->setMinimumSectionSize(MinPortWidth);
    // With a frame 1 pixel wide this is 281 - 120 - 100 - 2 = 59.
    ChannelsView->setColumnWidth(2, ChannelsWidth - 120 - 100 - 2 * ChannelsView->frameWidth());
    // Following the selection rather than the mouse makes moves by keyboard refill the devices
    // too.
    connect(ChannelsView, &QTableWidget::itemSelectionChanged, this, [this] { ChannelsViewClick(); });
    connect(ChannelsView->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        FEditColIndex = column;
        // The direction flips on every click, also when the click picks another column.
        FDescOrder = !FDescOrder;
        Sort();
    });

    DevicesListView = MakeList(
        this, "DevicesListView",
        {Q(DevicesToChannelsFormTexts::DeviceColumn), Q(DevicesToChannelsFormTexts::TypeColumn),
         Q(DevicesToChannelsFormTexts::DescriptionColumn), Q(DevicesToChannelsFormTexts::FullNameColumn)});
    DevicesListView->setColumnWidth(0, 150);
    DevicesListView->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    DevicesListView->setColumnWidth(2, 150);
    DevicesListView->setColumnWidth(3, 250);
    DevicesListView->horizontalHeader()->setSectionsClickable(false);
    connect(DevicesListView, &QTableWidget::cellDoubleClicked, this, [this](int row) {
        // The pointer is kept in column 0 alone, so a double click in whichever column reads it
        // from there.
        const QTableWidgetItem* item = DevicesListView->item(row, 0);
        auto* device =
            item ? reinterpret_cast<TDevice*>(item->data(Qt::UserRole).value<quintptr>()) : nullptr;
        if (device && OnShowDevice) OnShowDevice(device);
    });

    Splitter1 = new QSplitter(Qt::Horizontal, this);
    Splitter1->setObjectName("Splitter1");
    Splitter1->setChildrenCollapsible(false);
    Splitter1->addWidget(ChannelsView);
    Splitter1->addWidget(DevicesListView);
    // Extra width goes to the devices when the window grows; the channel list keeps its own.
    Splitter1->setStretchFactor(1, 1);
    Splitter1->setSizes({ChannelsWidth, DevicesToChannelsFormWidth - ChannelsWidth});
    auto* column = new QVBoxLayout(this);
    column->addWidget(Splitter1);

    // Comes last because it fills both lists, which have to exist by then.
    ChannelsUpdated();
}

void TDevicesToChannelsBindsForm::ChannelsUpdated() {
    TConfiguration* config = Configuration();
    TChannel* selected = nullptr;
    {
        // Keeps clearSelection and selectRow below from running ChannelsViewClick in the middle of
        // the rebuild; the devices are filled once, after the block.
        const QSignalBlocker blocker(ChannelsView);
        ChannelsView->clearSelection();
        ChannelsView->setRowCount(0);
        const std::size_t count = config ? config->GetChannels().GetCount() : 0;
        for (std::size_t i = 0; i < count; ++i) {
            TChannel* channel = config->GetChannels().GetChannel(static_cast<long>(i));
            if (!channel) continue;
            const TChannelRow texts = ChannelRow(*channel);
            const int row = ChannelsView->rowCount();
            ChannelsView->insertRow(row);
            ChannelsView->setItem(row, 0, new TChannelCell(0, texts.Name));
            ChannelsView->setItem(row, 1, new TChannelCell(1, texts.Address));
            ChannelsView->setItem(row, 2, new TChannelCell(2, texts.Port));
            // The identity is stored as text, which ChannelOfRow parses back. It sits on the
            // column 0 item, so it moves with its row when the list is sorted.
            ChannelsView->item(row, 0)->setData(Qt::UserRole, Q(channel->GetUniqueNumber().ToString()));
        }
        Sort();
        // Searched only after sorting, since a row number found earlier could belong to another
        // channel by now.
        if (!FSelectedChannel.IsNull())
            for (int row = 0; row < ChannelsView->rowCount(); ++row) {
                TChannel* channel = ChannelOfRow(row);
                if (channel && channel->GetUniqueNumber() == FSelectedChannel) {
                    ChannelsView->selectRow(row);
                    selected = channel;
                    break;
                }
            }
    }
    // The remembered channel is gone or there was none: forget it, and the null passed on leaves
    // the device list empty.
    if (!selected) FSelectedChannel = TGuid();
    FillDevices(selected);
}

void TDevicesToChannelsBindsForm::DevicesUpdated() {
    // Cleared here and not left to FillDevices: with no channel selected ChannelsViewClick returns
    // early, and rows pointing to former devices would remain.
    DevicesListView->setRowCount(0);
    ChannelsViewClick();
}

void TDevicesToChannelsBindsForm::ChannelsViewClick() {
    const int row = SelectedRow(*ChannelsView);
    // Losing the selection changes nothing: the devices shown and the remembered identity stay
    // until another channel is selected.
    if (row < 0) return;
    TChannel* channel = ChannelOfRow(row);
    if (!channel) return;
    FSelectedChannel = channel->GetUniqueNumber();
    FillDevices(channel);
}

// Replaces the device rows with those of the channel. A null channel or an absent configuration
// just empties the list.
void TDevicesToChannelsBindsForm::FillDevices(TChannel* channel) {
    DevicesListView->setRowCount(0);
    TConfiguration* config = Configuration();
    if (!channel || !config) return;
    // The list object lives only until this function returns, while the rows keep its device
    // pointers. The code thus depends on the devices outliving that list.
    const std::unique_ptr<TDevicesList> devices = config->GetDevicesByChannel(channel->GetUniqueNumber());
    for (TDevice* device : *devices) {
        std::string type;
        device->GetDeviceTypeString(type);
        const int row = DevicesListView->rowCount();
        DevicesListView->insertRow(row);
        auto* name = new QTableWidgetItem(Q(device->GetName()));
        name->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(device)));
        DevicesListView->setItem(row, 0, name);
        DevicesListView->setItem(row, 1, new QTableWidgetItem(Q(type)));
        DevicesListView->setItem(row, 2, new QTableWidgetItem(Q(device->GetDescription())));
        DevicesListView->setItem(row, 3, new QTableWidgetItem(Q(device->GetFullName())));
    }
}

// By identity, so a row never reaches a channel that is gone.
TChannel* TDevicesToChannelsBindsForm::ChannelOfRow(int row) const {
    TConfiguration* config = Configuration();
    const QTableWidgetItem* item = ChannelsView->item(row, 0);
    TGuid id;
    // Null is a normal answer here, for an absent configuration, a row without an item or an
    // identity that does not parse, so callers test the result.
    if (!config || !item || !TGuid::TryParse(item->data(Qt::UserRole).toString().toStdString(), id))
        return nullptr;
    return config->GetChannels().GetChannelByUniqueID(id);
}

void TDevicesToChannelsBindsForm::Sort() {
    // ChannelsUpdated calls this with signals already blocked. The blocker restores the state it
    // found, so they stay blocked there after the return.
    const QSignalBlocker blocker(ChannelsView);
    const Qt::SortOrder order = FDescOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    // Sorts once, by TChannelCell's comparison, instead of switching on automatic sorting, which
    // could move a row while ChannelsUpdated is still setting its cells.
    ChannelsView->sortItems(FEditColIndex, order);
    ChannelsView->horizontalHeader()->setSortIndicatorShown(true);
    ChannelsView->horizontalHeader()->setSortIndicator(FEditColIndex, order);
}

}  // namespace orvik
