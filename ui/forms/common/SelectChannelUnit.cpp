/*
 * Lets the user assign a device its main and reserve channels, choose how it switches between them
 * and open the connection settings of a serial channel. Slot 0 is the main channel and slot 1 the
 * reserve, and the same number goes to the device, the widget list and the handlers. ShowSettings
 * rebuilds FChannels and both boxes together, because item 0 means no channel and item n means
 * FChannels[n - 1]. A user's choice is written into the device at once, and the slot's event is
 * raised after it.
 */
#include "ui/forms/common/SelectChannelUnit.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

#include "channels/Channel.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "ui/forms/common/ChannelSelection.h"
#include "ui/forms/common/DeviceCommPortFormUnit.h"

namespace orvik {

namespace {
QString SelectChannelQ(const char* text) {
    return QString::fromUtf8(text);
}

QLabel* SelectChannelMakeLabel(QWidget* panel, const char* name, const char* caption) {
    auto* label = new QLabel(SelectChannelQ(caption), panel);
    label->setObjectName(name);
    return label;
}

QComboBox* MakeBox(QWidget* panel, const char* name) {
    auto* box = new QComboBox(panel);
    box->setObjectName(name);
    // Every box gets the same minimum width, measured from one switch mode's text plus four
    // average characters, whatever it is later filled with.
    box->setMinimumWidth(
        box->fontMetrics().horizontalAdvance(SelectChannelQ(SelectChannelTexts::SwitchModes[1])) +
        4 * box->fontMetrics().averageCharWidth());
    return box;
}

QPushButton* MakeButton(QWidget* panel, const char* name) {
    auto* button = new QPushButton(SelectChannelQ(SelectChannelTexts::Connection), panel);
    button->setObjectName(name);
    button->setFixedWidth(
        button->fontMetrics().horizontalAdvance(SelectChannelQ(SelectChannelTexts::Connection)) +
        4 * button->fontMetrics().averageCharWidth());
    // A hidden button keeps its place, so the boxes do not change width with the chosen channel.
    QSizePolicy keep = button->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    button->setSizePolicy(keep);
    return button;
}
}  // namespace

// Only borrows the widgets, which belong to the form as its Qt children.
TSelectChannelForm::TChannelInfo::TChannelInfo(int index, QComboBox* box, QPushButton* button, QLabel* label)
    : FIndex(index), FChannelBox(box), FConnectionButton(button), FChannelLabel(label) {}

void TSelectChannelForm::TChannelInfo::SetVisible(bool visible) {
    FChannelLabel->setVisible(visible);
    FChannelBox->setVisible(visible);
    FConnectionButton->setVisible(visible);
}

TSelectChannelForm::TSelectChannelForm(QWidget* owner, QWidget& parent, TDevice& device, bool readOnly)
    : TEmbeddedForm(owner, parent), FOwner(owner), FDevice(&device), FReadOnly(readOnly) {
    setObjectName("SelectChannelForm");
    Label2 = SelectChannelMakeLabel(this, "Label2", SelectChannelTexts::MainChannel);
    ChannelsBox = MakeBox(this, "ChannelsBox");
    ConnectionButton = MakeButton(this, "ConnectionButton");
    Label3 = SelectChannelMakeLabel(this, "Label3", SelectChannelTexts::ReserveChannel);
    ResChannelsBox = MakeBox(this, "ResChannelsBox");
    ResConnectionButton = MakeButton(this, "ResConnectionButton");
    SwitchLabel = SelectChannelMakeLabel(this, "SwitchLabel", SelectChannelTexts::SwitchMode);
    SwitchModeBox = MakeBox(this, "SwitchModeBox");
    // The items must keep the numeric order of TChannelSwitch, as the index is cast to that type
    // and back.
    for (const char* mode : SelectChannelTexts::SwitchModes) SwitchModeBox->addItem(SelectChannelQ(mode));

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(Label2, 0, 0);
    grid->addWidget(ChannelsBox, 0, 1);
    grid->addWidget(ConnectionButton, 0, 2);
    grid->addWidget(Label3, 1, 0);
    grid->addWidget(ResChannelsBox, 1, 1);
    grid->addWidget(ResConnectionButton, 1, 2);
    grid->addWidget(SwitchLabel, 2, 0);
    grid->addWidget(SwitchModeBox, 2, 1);
    grid->setColumnStretch(1, 1);

    // The index given here must equal the position in the list, because ChannelsBoxChange looks
    // the entry up by slot.
    FInfoList.emplace_back(0, ChannelsBox, ConnectionButton, Label2);
    FInfoList.emplace_back(1, ResChannelsBox, ResConnectionButton, Label3);
    for (const TChannelInfo& info : FInfoList) {
        const int slot = info.FIndex;
        // QComboBox sends activated only when the user picks an item, so filling the boxes from
        // code writes nothing to the device. The slot is captured by value and does not depend on
        // the loop's reference.
        connect(info.FChannelBox, &QComboBox::activated, this,
                [this, slot](int item) { ChannelsBoxChange(slot, item); });
        connect(info.FConnectionButton, &QPushButton::clicked, this,
                [this, slot] { ConnectionButtonClick(slot); });
    }
    connect(SwitchModeBox, &QComboBox::activated, this, [this](int item) { SwitchModeBoxChange(item); });
}

void TSelectChannelForm::showEvent(QShowEvent* event) {
    // A show event from the window system, such as restoring a minimized window, does not rebuild
    // the lists.
    if (!event->spontaneous()) ShowSettings();
    TEmbeddedForm::showEvent(event);
}

void TSelectChannelForm::ShowSettings() {
    // Cleared along with the boxes so that items and channels stay matched. Without a
    // configuration the list remains empty and each box offers just the unused entry.
    FChannels.clear();
    for (const TChannelInfo& info : FInfoList) info.FChannelBox->clear();
    if (Configuration()) FChannels = OfferedChannels(Configuration()->GetChannels(), *FDevice);
    for (const TChannelInfo& info : FInfoList) {
        info.FChannelBox->addItem(SelectChannelQ(SelectChannelTexts::NotUsed));
        for (TChannel* channel : FChannels)
            info.FChannelBox->addItem(QString::fromStdString(channel->GetName()));
        const int item = SelectSlotItem(*FDevice, info.FIndex, FChannels);
        info.FChannelBox->setCurrentIndex(item);
        // Item 0 has no connection to set up, so the button needs a channel from the list that is
        // also serial.
        info.FConnectionButton->setVisible(item > 0 && IsSerialChannel(FDevice->GetChannel(info.FIndex)));
    }
    SetSwitchVisible(SwitchModeShown(*FDevice));
    SwitchModeBox->setCurrentIndex(static_cast<int>(FDevice->GetChanelSwitch()));
    for (QWidget* control :
         {static_cast<QWidget*>(Label2), static_cast<QWidget*>(ChannelsBox),
          static_cast<QWidget*>(ConnectionButton), static_cast<QWidget*>(Label3),
          static_cast<QWidget*>(ResChannelsBox), static_cast<QWidget*>(ResConnectionButton),
          static_cast<QWidget*>(SwitchLabel), static_cast<QWidget*>(SwitchModeBox)})
        control->setEnabled(!FReadOnly);
}

// Both the button and the switch mode are hidden first, and only the branches that need them show
// them again. Picking item 2 assigns FChannels[1]; picking item 0 removes the channel and leaves
// both hidden.
void TSelectChannelForm::ChannelsBoxChange(int slot, int item) {
    const TChannelInfo& info = FInfoList[slot];
    info.FConnectionButton->setVisible(false);
    SetSwitchVisible(false);
    if (item == 0) {
        FDevice->SetChannel(slot, nullptr);
    } else if (item > 0 && item <= static_cast<int>(FChannels.size())) {
        TChannel* channel = FChannels[item - 1];
        FDevice->SetChannel(slot, channel);
        // Must come after SetChannel, since the answer is worked out from the device as it now
        // stands.
        SetSwitchVisible(SwitchModeShown(*FDevice));
        if (IsSerialChannel(channel)) {
            info.FConnectionButton->setVisible(true);
            // A slot on its own line starts it from the channel's (the port name is the channel's
            // alone); a slot on the channel's line keeps its own as it was.
            if (!FDevice->GetChannelUse(slot))
                FDevice->GetOwnConnSettings(slot).Assign(ChannelComSettings(channel));
        }
    }
    // The event is optional. Its argument is read back from the device, so an item outside the
    // list, which changes nothing, still reports the channel the slot already had.
    const auto& changed = slot == 0 ? OnMainChannelChangedEvent : OnResChannelChangedEvent;
    if (changed) changed(FDevice->GetChannel(slot));
}

void TSelectChannelForm::SwitchModeBoxChange(int item) {
    // Keeps an index such as -1, Qt's value for no item, from being cast to a switch mode.
    if (item >= 0 && item < static_cast<int>(SelectChannelTexts::SwitchModes.size()))
        FDevice->SetChanelSwitch(static_cast<TChannelSwitch>(item));
}

void TSelectChannelForm::ConnectionButtonClick(int slot) {
    // The window opens over the form's own owner, kept from the constructor, and not over this
    // embedded panel.
    ShowDeviceCommPortForm(FOwner, *FDevice, slot);
}

void TSelectChannelForm::SetSwitchVisible(bool visible) {
    SwitchLabel->setVisible(visible);
    SwitchModeBox->setVisible(visible);
}

}  // namespace orvik
