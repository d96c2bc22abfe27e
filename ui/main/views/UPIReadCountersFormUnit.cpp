/*
 * Reads a concentrator's structure in the background and lets the user tick parts of it.
 * UpdateDevicesButtonClick empties the tree and the model and starts the reader; Timer1Timer polls
 * it and, once it has stopped, joins it through DeleteReader and rebuilds the tree with
 * ShowCounters. FItems ties each tree node to its model object, so it must be emptied together
 * with either side. A tick passes through CheckStateChanged to the items below, the boxes above
 * and the channel list, and reaches the model's Selected flags in AddButtonClick.
 */
#include "ui/main/views/UPIReadCountersFormUnit.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include <fmt/printf.h>

#include "drivers/electric/UPIDeviceUnit.h"
#include "drivers/electric/UpiCounterUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Messages.h"

namespace orvik {

using forms::Q;

namespace {
// Sets everything below the node, not the node itself. The caller must block the tree's signals,
// or each change would enter CheckStateChanged again.
void CheckAll(QTreeWidgetItem& node, Qt::CheckState state) {
    for (int i = 0; i < node.childCount(); ++i) {
        node.child(i)->setCheckState(0, state);
        CheckAll(*node.child(i), state);
    }
}

// An item that is not ticked itself but has ticked items below shows a part-ticked box, so a ticked
// channel is seen from its closed meter. A ticked item stays ticked: its own tick is what "Добавить"
// takes, whatever its children say.
void UpiShowTicksBelow(QTreeWidgetItem* node) {
    // Goes from the node up to the root, since each parent's box depends on the child's box
    // settled one step before. With one channel ticked, the channel is passed over, its group
    // finds a ticked child and becomes part-ticked, and the meter and the root follow from that.
    for (; node; node = node->parent()) {
        if (node->checkState(0) == Qt::Checked) continue;
        bool below = false;
        for (int i = 0; i < node->childCount() && !below; ++i)
            below = node->child(i)->checkState(0) != Qt::Unchecked;
        // An item without children that is not ticked ends up empty, so a channel is never
        // part-ticked.
        node->setCheckState(0, below ? Qt::PartiallyChecked : Qt::Unchecked);
    }
}
}  // namespace

TUpiReadCountersForm::TUpiReadCountersForm(QWidget* owner, TUPIDevice& device)
    : TModalForm(owner), FDevice(device) {
    setObjectName("UpiReadCountersForm");
    setWindowTitle(Q(UpiReadCountersTexts::Caption));
    auto* column = new QVBoxLayout(this);
    auto* panels = new QHBoxLayout;
    DevicesTreeView = new QTreeWidget(this);
    DevicesTreeView->setObjectName("DevicesTreeView");
    DevicesTreeView->setHeaderHidden(true);
    DevicesTreeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DevicesTreeView->setMinimumWidth(380);
    panels->addWidget(DevicesTreeView, 1);
    SelectedChannelsGroupBox = new QGroupBox(Q(UpiReadCountersTexts::SelectedChannels), this);
    SelectedChannelsGroupBox->setObjectName("SelectedChannelsGroupBox");
    auto* inBox = new QVBoxLayout(SelectedChannelsGroupBox);
    SelectedChannelsListView = new QTreeWidget(SelectedChannelsGroupBox);
    SelectedChannelsListView->setObjectName("SelectedChannelsListView");
    SelectedChannelsListView->setRootIsDecorated(false);
    SelectedChannelsListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    SelectedChannelsListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    SelectedChannelsListView->setHeaderLabels({Q(UpiReadCountersTexts::NumberColumn),
                                               Q(UpiReadCountersTexts::ChannelColumn),
                                               Q(UpiReadCountersTexts::DeviceColumn)});
    SelectedChannelsListView->setColumnWidth(0, 40);
    SelectedChannelsListView->setColumnWidth(1, 250);
    SelectedChannelsListView->setColumnWidth(2, 150);
    // The three columns make 440 pixels; with 24 to spare the list is at least 464 wide.
    SelectedChannelsListView->setMinimumWidth(40 + 250 + 150 + 24);
    inBox->addWidget(SelectedChannelsListView);
    panels->addWidget(SelectedChannelsGroupBox, 1);
    column->addLayout(panels, 1);
    auto* buttons = new QHBoxLayout;
    UpdateDevicesButton = new QPushButton(Q(UpiReadCountersTexts::Update), this);
    UpdateDevicesButton->setObjectName("UpdateDevicesButton");
    AddButton = new QPushButton(Q(UpiReadCountersTexts::Add), this);
    AddButton->setObjectName("AddButton");
    AddButton->setDefault(true);
    buttons->addWidget(UpdateDevicesButton);
    buttons->addStretch();
    buttons->addWidget(AddButton);
    column->addLayout(buttons);
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    FStatePanel = new QLabel(StatusBar1);
    FStatePanel->setObjectName("StatePanel");
    FStatePanel->setMinimumWidth(50);
    StatusBar1->addWidget(FStatePanel, 1);
    column->addWidget(StatusBar1);
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(TimerInterval);
    resize(920, 440);

    // The reader needs the main channel to reach the concentrator.
    UpdateDevicesButton->setEnabled(FDevice.GetChannel(0) != nullptr);
    connect(UpdateDevicesButton, &QPushButton::clicked, this, [this] { UpdateDevicesButtonClick(); });
    connect(AddButton, &QPushButton::clicked, this, [this] { AddButtonClick(); });
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    // itemChanged comes for changes made by code as well as by the user, so the methods that alter
    // many boxes block the tree's signals.
    connect(DevicesTreeView, &QTreeWidget::itemChanged, this,
            [this](QTreeWidgetItem* node, int c) { CheckStateChanged(node, c); });
    ShowCounters();
}

TUpiReadCountersForm::~TUpiReadCountersForm() {
    // The reader's destructor asks it to stop and waits; its posted calls find the form gone.
    FReader.reset();
}

void TUpiReadCountersForm::ForceClose() {
    if (FReader) {
        // The stop is requested first, then DeleteReader waits for the thread, so this call may
        // block for a while. DeleteReader also allows closing again before the base class closes
        // the form.
        FReader->Terminate();
        DeleteReader();
    }
    TModalForm::ForceClose();
}

void TUpiReadCountersForm::showEvent(QShowEvent* event) {
    if (!FFitted && !event->spontaneous()) {
        FFitted = true;
        FitTreeToRows();
    }
    TModalForm::showEvent(event);
}

void TUpiReadCountersForm::FitTreeToRows() {
    // Tall enough at its first showing for every row it shows (up to two thirds of the screen), so the
    // configuration read is seen whole rather than cut at the bottom of the window.
    int rows = 0;
    // Visits every item and counts those whose ancestors are all expanded. An open root with two
    // closed meters gives 3 rows, whatever the meters contain.
    for (QTreeWidgetItemIterator it(DevicesTreeView); *it; ++it) {
        bool shown = true;
        for (const QTreeWidgetItem* up = (*it)->parent(); up && shown; up = up->parent())
            shown = up->isExpanded();
        if (shown) ++rows;
    }
    // The font height is the lower bound, in case the view gives no usable hint for the row.
    const int row = std::max(DevicesTreeView->sizeHintForRow(0), DevicesTreeView->fontMetrics().height());
    // The frame counts at the top and the bottom: 16 rows of 20 pixels with a frame of 1 need 322.
    int need = rows * row + 2 * DevicesTreeView->frameWidth();
    if (const QScreen* shownOn = screen())
        need = std::min(need, shownOn->availableGeometry().height() * 2 / 3);
    // The minimum is only ever raised here, never lowered.
    DevicesTreeView->setMinimumHeight(std::max(DevicesTreeView->minimumHeight(), need));
}

// Rebuilds the tree from the device's model. Every node starts unticked, so earlier ticks are
// lost.
void TUpiReadCountersForm::ShowCounters() {
    const QSignalBlocker quiet(DevicesTreeView);
    DevicesTreeView->clear();
    SelectedChannelsListView->clear();
    // The keys are the nodes just deleted by clear(); left here, they would be read by
    // AddButtonClick.
    FItems.clear();
    if (!FDevice.GetUspd()) FDevice.SetUspd(std::make_unique<TUpiUspd>());
    TUpiUspd& uspd = *FDevice.GetUspd();
    std::string text;
    FDevice.GetDeviceTypeString(text);
    // A serial of 0 is taken as a model not read yet, and the root shows the device type alone.
    // Otherwise serial 123456 and object "Test object" give "type (123456) - Test object".
    if (uspd.Serial != 0) {
        text = fmt::sprintf(UpiReadCountersTexts::RootSerial, text, uspd.Serial);
        if (!uspd.ObjectName.empty()) text += UpiReadCountersTexts::RootObject + uspd.ObjectName;
    }
    auto node = [this](QTreeWidgetItem* parent, const std::string& caption, TUpiItem& item) {
        auto* made = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(DevicesTreeView);
        made->setText(0, Q(caption));
        made->setCheckState(0, Qt::Unchecked);
        // The map holds plain pointers into the model, so the model's objects must stay in place
        // while the node is in the tree.
        FItems[made] = &item;
        return made;
    };
    QTreeWidgetItem* root = node(nullptr, text, uspd);
    for (const auto& [number, counter] : uspd.Counters) {
        QTreeWidgetItem* meter = node(
            root, fmt::sprintf(UpiReadCountersTexts::Meter, counter->Name, counter->Number, counter->Serial),
            *counter);
        for (const auto& [name, group] : counter->Groups) {
            QTreeWidgetItem* groupNode = node(meter, name, *group);
            for (const std::unique_ptr<TUpiChannel>& channel : group->Channels)
                node(groupNode, channel->Name, *channel);
        }
    }
    // Only the root is opened: the meters are seen, their groups and channels stay folded.
    root->setExpanded(true);
}

void TUpiReadCountersForm::ShowSelectedChannels() {
    SelectedChannelsListView->clear();
    // The Checked flag lets part-ticked items through as well. Those are groups, meters or the
    // root, which the cast below drops, so only ticked channels reach the list.
    for (QTreeWidgetItemIterator it(DevicesTreeView, QTreeWidgetItemIterator::Checked); *it; ++it) {
        const auto found = FItems.find(*it);
        if (found == FItems.end()) continue;
        const auto* channel = dynamic_cast<const TUpiChannel*>(found->second);
        if (!channel) continue;
        // The channel's parent is its group and the group's parent its meter. If a link is
        // missing, the device column stays empty.
        const TUpiCounterUnit* meter = channel->Parent ? channel->Parent->Parent : nullptr;
        auto* row = new QTreeWidgetItem(SelectedChannelsListView);
        row->setText(0, QString::number(channel->Number));
        row->setText(1, Q(channel->Name));
        if (meter)
            row->setText(2, Q(fmt::sprintf(UpiReadCountersTexts::ChannelDevice, meter->Name, meter->Number)));
    }
}

void TUpiReadCountersForm::CheckStateChanged(QTreeWidgetItem* node, int column) {
    if (!node || column != 0) return;
    {
        // Without the block each box set below would call this method again. Only the widget's own
        // signals are held back; its model still tells the view to repaint.
        const QSignalBlocker quiet(DevicesTreeView);
        // A part-ticked box is only shown; clicked, it becomes ticked and ticks everything below.
        if (node->checkState(0) != Qt::PartiallyChecked) CheckAll(*node, node->checkState(0));
        UpiShowTicksBelow(node);
    }
    // Called once, after all the boxes are settled.
    ShowSelectedChannels();
}

// The same button starts a read and stops it; whether FReader exists decides which.
void TUpiReadCountersForm::UpdateDevicesButtonClick() {
    if (FReader) {
        // The timer joins it once it has stopped, and shows what it read by then.
        FReader->Terminate();
        // Disabled until DeleteReader runs, so a stop is asked for only once.
        UpdateDevicesButton->setEnabled(false);
        return;
    }
    {
        const QSignalBlocker quiet(DevicesTreeView);
        // The tree and FItems go before the model is cleared, because FItems points at the model's
        // objects. From here until the reader is joined the form shows nothing of a model that
        // another thread fills.
        DevicesTreeView->clear();
        FItems.clear();
    }
    SelectedChannelsListView->clear();
    if (FDevice.GetUspd()) FDevice.GetUspd()->Clear();
    FReader = std::make_unique<TUpiCountersReader>(&FDevice);
    // Posted to the main thread by the reader: the form may be gone by the time they run.
    QPointer<TUpiReadCountersForm> self(this);
    FReader->SetOnReaderStateChange([self](const std::string& text) {
        if (!self) return;
        // Only stored here: of several texts that arrive between two ticks, the last one is shown.
        self->FStateText = text;
        self->FStateChanged = true;
    });
    FReader->SetOnError([self](const std::string& text) {
        if (!self) return;
        Messages().Warning(self->windowTitle().toStdString(), text);
        // The form and the reader are checked again because the warning may run an event loop,
        // during which either can go away.
        if (self && self->FReader) self->FReader->Terminate();
    });
    // Closing is refused from here until DeleteReader allows it again.
    SetEnableClose(false);
    FReader->Start();
    UpdateDevicesButton->setText(Q(UpiReadCountersTexts::Stop));
    AddButton->setEnabled(false);
    Timer1->start();
}

void TUpiReadCountersForm::Timer1Timer() {
    if (FStateChanged) {
        FStateChanged = false;
        FStatePanel->setText(Q(FStateText));
    }
    // While the reader runs, a tick does no more than show the state text.
    if (FReader && !FReader->GetStopped()) return;
    // The reader is joined before the tree is built, so the model is no longer being written when
    // ShowCounters reads it.
    DeleteReader();
    ShowCounters();
    AddButton->setEnabled(true);
}

void TUpiReadCountersForm::DeleteReader() {
    Timer1->stop();
    // Joined once its body has ended (or when the form must close at once).
    FReader.reset();
    UpdateDevicesButton->setText(Q(UpiReadCountersTexts::Update));
    UpdateDevicesButton->setEnabled(FDevice.GetChannel(0) != nullptr);
    FStatePanel->clear();
    // Drops a text that came after the last tick, so it cannot appear in the panel of the next
    // read.
    FStateChanged = false;
    SetEnableClose(true);
}

void TUpiReadCountersForm::AddButtonClick() {
    // Each flag is written, true or false, so flags left from an earlier use do not survive. A
    // part-ticked item counts as not selected.
    for (const auto& [node, item] : FItems) item->Selected = node->checkState(0) == Qt::Checked;
    accept();
}

}  // namespace orvik
