/*
 * Builds the Modbus device form from code and keeps its widgets in step with a TModbusDevice and
 * that device's read blocks. Edits travel from a widget signal through a handler straight into the
 * device or the selected blocks, while ShowSettings and ShowBlockSettings carry values the other
 * way with the handlers silenced, so that filling a field is not taken for typing. Numbers pass
 * through CheckNumber and the rows of ModbusNumberFields, found by the edit's object name. The
 * block list stores raw pointers to blocks the device holds, and FSelectedBlocks and
 * FSelectedBlock are taken from it. These pointers therefore have to be dropped before the blocks
 * behind them go away.
 */
#include "ui/forms/modbus/ModbusFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

#include <fmt/printf.h>

#include "core/DevicesUnit.h"
#include "drivers/enron/SPT940Modbus.h"
#include "drivers/modbus/ModbusBlocksUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/ScopeGuard.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/base/Messages.h"
#include "ui/forms/common/ChannelSelection.h"
#include "ui/forms/common/SelectChannelUnit.h"
#include "ui/forms/modbus/ModbusDeviceRules.h"

namespace orvik {

using forms::Q;

namespace {
QWidget* Page(QTabWidget& pages, const char* name, const char* caption) {
    auto* page = new QWidget(&pages);
    page->setObjectName(name);
    pages.addTab(page, Q(caption));
    return page;
}

// The object name is more than a label for number edits: ModbusFormNumberRow uses it to find the
// rule and the setting, so it has to match the name in ModbusNumberFields exactly.
QLineEdit* ModbusFormEdit(QFormLayout& rows, const char* name, const char* caption) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    rows.addRow(forms::MakeLabel(name, caption, edit), edit);
    return edit;
}

QCheckBox* ModbusFormCheck(const char* name, const char* caption) {
    auto* box = new QCheckBox(Q(caption));
    box->setObjectName(name);
    return box;
}

// Item order matters to the callers, since they store what the item's index stands for: CmdBox
// writes index + 1 as the command, and AllTagsComboBox treats index 0 as "bad".
QComboBox* Combo(const char* name, auto items) {
    auto* box = new QComboBox;
    box->setObjectName(name);
    for (const char* item : items) box->addItem(Q(item));
    return box;
}

QString Number(std::int64_t value) {
    return QString::number(value);
}

// A filled edit shows a value that was taken, so no mark.
void Show(QLineEdit& edit, std::int64_t value) {
    // setText emits textChanged when the text differs, so callers silence the edit's handler
    // first, by a signal blocker or by DisableBlockDataUpdate. The silenced handler cannot clear
    // an old mark, which is why it is cleared here.
    edit.setText(Number(value));
    MarkValid(edit);
}

QString ItemText(const TModbusBlock& block) {
    return Q(fmt::sprintf(ModbusFormTexts::BlockItem, block.GetName(), static_cast<int>(block.GetStartReg()),
                          static_cast<int>(block.GetEndReg())));
}

// The item carries the block's address as an integer and does not own the block. An item must
// leave the list before its block is freed, or the pointer returned here dangles.
TModbusBlock* ItemBlock(const QListWidgetItem& item) {
    return reinterpret_cast<TModbusBlock*>(item.data(Qt::UserRole).value<quintptr>());
}

// The field row of a number edit: its rule and the setting it edits.
const TFieldRow& ModbusFormNumberRow(const QLineEdit& edit) {
    // The lookup result is dereferenced without a check, so only edits that have a row in
    // ModbusNumberFields may come here. A new number edit needs its row there before its signal is
    // connected to a number handler.
    return *FindModbusNumberField(edit.objectName().toStdString());
}
}  // namespace

// The pages are created before the Build methods run, because each of those lays its controls out
// on its own TabSheet.
TModbusDeviceForm::TModbusDeviceForm(QWidget* owner) : TDeviceForm(owner) {
    setObjectName("ModbusDeviceForm");
    PageControl = new QTabWidget(MainPanel);
    PageControl->setObjectName("PageControl");
    MainPanel->layout()->addWidget(PageControl);
    TabSheet1 = Page(*PageControl, "TabSheet1", ModbusFormTexts::DevicePage);
    TabSheet2 = Page(*PageControl, "TabSheet2", ModbusFormTexts::BlocksPage);
    TabSheet3 = Page(*PageControl, "TabSheet3", ModbusFormTexts::MorePage);
    TabSheet4 = Page(*PageControl, "TabSheet4", ModbusFormTexts::MQTTPage);
    BuildDevicePage();
    BuildBlocksPage();
    BuildMorePage();
}

// Lays out the device page first and connects signals last, so the handlers meet finished
// controls. The connected handlers write to the current device at once; there is no separate apply
// step here.
void TModbusDeviceForm::BuildDevicePage() {
    auto* column = new QVBoxLayout(TabSheet1);
    auto* rows = new QFormLayout;
    column->addLayout(rows);
    IDEdit = ModbusFormEdit(*rows, "IDEdit", ModbusFormTexts::ID);
    DeviceNameEdit = ModbusFormEdit(*rows, "DeviceNameEdit", ModbusFormTexts::DeviceName);
    DescrEdit = ModbusFormEdit(*rows, "DescrEdit", ModbusFormTexts::Description);

    ChannelsGroupBox = new QGroupBox(Q(ModbusFormTexts::Channels));
    ChannelsGroupBox->setObjectName("ChannelsGroupBox");
    auto* channels = new QHBoxLayout(ChannelsGroupBox);
    SelectChannelsPanel = new QWidget;
    SelectChannelsPanel->setObjectName("SelectChannelsPanel");
    channels->addWidget(SelectChannelsPanel, 1);
    auto* switches = new QVBoxLayout;
    RTUBoxes = {ModbusFormCheck("RTUOverIPCheckBox", ModbusFormTexts::RTUOverIP),
                ModbusFormCheck("ResRTUOverIPCheckBox", ModbusFormTexts::RTUOverIP)};
    for (QCheckBox* box : RTUBoxes) {
        // A hidden box keeps its place, so the reserve one stays beside its channel.
        QSizePolicy keep = box->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        box->setSizePolicy(keep);
        switches->addWidget(box);
    }
    switches->addStretch();
    channels->addLayout(switches);
    column->addWidget(ChannelsGroupBox);
    EnablePollBox = ModbusFormCheck("EnablePollBox", ModbusFormTexts::EnablePoll);
    column->addWidget(EnablePollBox);
    column->addStretch();

    // textChanged fires on every change of the text, so each intermediate number is checked and,
    // if accepted, stored.
    connect(IDEdit, &QLineEdit::textChanged, this, [this] { DeviceNumberChange(*IDEdit); });
    BindDeviceNameEdit(*DeviceNameEdit);
    connect(DescrEdit, &QLineEdit::textChanged, this,
            [this] { GetDevice()->SetDescription(DescrEdit->text().toStdString()); });
    // Slot 0 is the main channel and slot 1 the reserve one, the same numbering GetChannel,
    // GetRTUOverIP and ShowRTUBox use.
    for (int slot : {0, 1})
        connect(RTUBoxes[slot], &QCheckBox::toggled, this,
                [this, slot](bool checked) { Modbus().SetRTUOverIP(slot, checked); });
    connect(EnablePollBox, &QCheckBox::toggled, this,
            [this](bool checked) { GetDevice()->SetEnablePoll(checked); });
}

// Puts the block list on the left and the panel of the selected block on the right. Panel edits
// act on the list's selection: name, command and addresses on the one shown block, periods, tries
// and flags on all selected blocks.
void TModbusDeviceForm::BuildBlocksPage() {
    auto* column = new QVBoxLayout(TabSheet2);
    BlocksGroupBox = new QGroupBox(Q(ModbusFormTexts::Blocks));
    BlocksGroupBox->setObjectName("BlocksGroupBox");
    auto* group = new QHBoxLayout(BlocksGroupBox);
    auto* list = new QVBoxLayout;
    BlockListBox = new QListWidget;
    BlockListBox->setObjectName("BlockListBox");
    BlockListBox->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->addWidget(BlockListBox, 1);
    auto* buttons = new QHBoxLayout;
    AddBlockButton = forms::MakeButton("AddBlockButton", ModbusFormTexts::AddBlock);
    RemoveBlockButton = forms::MakeButton("RemoveBlockButton", ModbusFormTexts::RemoveBlock);
    buttons->addWidget(AddBlockButton);
    buttons->addWidget(RemoveBlockButton);
    list->addLayout(buttons);
    group->addLayout(list, 1);

    BlockPanel = new QWidget;
    BlockPanel->setObjectName("BlockPanel");
    auto* fields = new QVBoxLayout(BlockPanel);
    fields->setContentsMargins(0, 0, 0, 0);
    auto* rows = new QFormLayout;
    fields->addLayout(rows);
    BlockNameEdit = ModbusFormEdit(*rows, "BlockNameEdit", ModbusFormTexts::BlockName);
    CmdBox = Combo("CmdBox", ModbusFormTexts::Commands);
    auto* cmdLabel = forms::MakeLabel("CmdBox", ModbusFormTexts::Command, CmdBox);
    cmdLabel->setObjectName("Label2");
    rows->addRow(cmdLabel, CmdBox);
    // The index in AddressEdits is the "which" of AddressChange: 0 start, 1 end, 2 count.
    // Reordering this list would send typed numbers to the wrong setter.
    AddressEdits = {ModbusFormEdit(*rows, "StartRegEdit", ModbusFormTexts::StartReg),
                    ModbusFormEdit(*rows, "EndRegEdit", ModbusFormTexts::EndReg),
                    ModbusFormEdit(*rows, "CountEdit", ModbusFormTexts::Count)};
    PeriodEdit = ModbusFormEdit(*rows, "PeriodEdit", ModbusFormTexts::Period);
    ResPeriodEdit = ModbusFormEdit(*rows, "ResPeriodEdit", ModbusFormTexts::ResPeriod);
    TryCountEdit = ModbusFormEdit(*rows, "TryCountEdit", ModbusFormTexts::TryCount);
    TryDelayEdit = ModbusFormEdit(*rows, "TryDelayEdit", ModbusFormTexts::TryDelay);
    EnableBlockCheckBox = ModbusFormCheck("EnableBlockCheckBox", ModbusFormTexts::EnableBlock);
    FixedBlockCheckBox = ModbusFormCheck("FixedBlockCheckBox", ModbusFormTexts::FixedBlock);
    EnableOPCCheckBox = ModbusFormCheck("EnableOPCCheckBox", ModbusFormTexts::EnableOPC);
    for (QCheckBox* box : {EnableBlockCheckBox, FixedBlockCheckBox, EnableOPCCheckBox})
        fields->addWidget(box);
    fields->addStretch();
    group->addWidget(BlockPanel);
    column->addWidget(BlocksGroupBox, 1);

    RecalcBlocksButton = forms::MakeButton("RecalcBlocksButton", ModbusFormTexts::RecalcBlocks);
    auto* recalc = new QHBoxLayout;
    recalc->addWidget(RecalcBlocksButton);
    recalc->addStretch();
    column->addLayout(recalc);

    connect(BlockListBox, &QListWidget::itemSelectionChanged, this, [this] { ShowBlockSettings(); });
    // The filter lets the form see the Delete key while the list has focus; eventFilter turns it
    // into RemoveBlockClick.
    BlockListBox->installEventFilter(this);
    connect(AddBlockButton, &QPushButton::clicked, this, [this] { AddBlockClick(); });
    connect(RemoveBlockButton, &QPushButton::clicked, this, [this] { RemoveBlockClick(); });
    connect(RecalcBlocksButton, &QPushButton::clicked, this, [this] { RecalcBlocksClick(); });

    connect(BlockNameEdit, &QLineEdit::textChanged, this, [this] { BlockNameChange(); });
    // activated comes only from a user's choice, unlike currentIndexChanged, so ShowBlockSettings
    // can set the index without a signal blocker or a check of the update flag.
    connect(CmdBox, &QComboBox::activated, this, [this](int item) { CmdChange(item); });
    for (int which : {0, 1, 2})
        connect(AddressEdits[which], &QLineEdit::textChanged, this, [this, which] { AddressChange(which); });
    for (QLineEdit* edit : {PeriodEdit, ResPeriodEdit, TryCountEdit, TryDelayEdit})
        connect(edit, &QLineEdit::textChanged, this, [this, edit] { BlocksNumberChange(*edit); });
    connect(EnableBlockCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        BlocksFlagChange([](TBlock& b, bool v) { b.FEnableConfig = v; }, checked);
    });
    connect(EnableOPCCheckBox, &QCheckBox::toggled, this,
            [this](bool checked) { BlocksFlagChange([](TBlock& b, bool v) { b.FEnableOPC = v; }, checked); });
    connect(FixedBlockCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        // The downcast holds because BlocksFlagChange passes only blocks from FSelectedBlocks,
        // which is a list of TModbusBlock.
        BlocksFlagChange([](TBlock& b, bool v) { static_cast<TModbusBlock&>(b).FFixed = v; }, checked);
        // The address fields follow the fixed state.
        ShowBlockSettings();
    });
}

// Builds the page of device-wide options: link-loss handling, write commands and the limits used
// in block building. The four number edits share DeviceNumberChange, which tells them apart by
// object name.
void TModbusDeviceForm::BuildMorePage() {
    auto* column = new QVBoxLayout(TabSheet3);
    auto* rows = new QFormLayout;
    column->addLayout(rows);
    AllTagsComboBox = Combo("AllTagsComboBox", ModbusFormTexts::AllTagsItems);
    rows->addRow(forms::MakeLabel("AllTagsComboBox", ModbusFormTexts::NoLink, AllTagsComboBox),
                 AllTagsComboBox);
    Use05CmdBox = ModbusFormCheck("Use05CmdBox", ModbusFormTexts::Use05Cmd);
    Use06CmdBox = ModbusFormCheck("Use06CmdBox", ModbusFormTexts::Use06Cmd);
    WritePollBox = ModbusFormCheck("WritePollBox", ModbusFormTexts::WritePoll);
    for (QCheckBox* box : {Use05CmdBox, Use06CmdBox, WritePollBox}) column->addWidget(box);
    auto* sizes = new QFormLayout;
    column->addLayout(sizes);
    RegsCountEdit = ModbusFormEdit(*sizes, "RegsCountEdit", ModbusFormTexts::RegsCount);
    BitsCountEdit = ModbusFormEdit(*sizes, "BitsCountEdit", ModbusFormTexts::BitsCount);
    RegsBreakEdit = ModbusFormEdit(*sizes, "RegsBreakEdit", ModbusFormTexts::RegsBreak);
    BitsBreakEdit = ModbusFormEdit(*sizes, "BitsBreakEdit", ModbusFormTexts::BitsBreak);
    IgnoreModbusTCPLengthBox =
        ModbusFormCheck("IgnoreModbusTCPLengthBox", ModbusFormTexts::IgnoreModbusTCPLength);
    column->addWidget(IgnoreModbusTCPLengthBox);
    column->addStretch();

    // Item 0 stores true and any other item false; ShowSettings maps it back the same way, true to
    // index 0 and false to index 1.
    connect(AllTagsComboBox, &QComboBox::activated, this,
            [this](int item) { GetDevice()->FAllTagsBad = item == 0; });
    connect(Use05CmdBox, &QCheckBox::toggled, this, [this](bool checked) { Modbus().FUse05Cmd = checked; });
    connect(Use06CmdBox, &QCheckBox::toggled, this, [this](bool checked) { Modbus().FUse06Cmd = checked; });
    connect(WritePollBox, &QCheckBox::toggled, this,
            [this](bool checked) { GetDevice()->FPollAfterWrite = checked; });
    connect(IgnoreModbusTCPLengthBox, &QCheckBox::toggled, this,
            [this](bool checked) { Modbus().FIgnoreModbusTCPLength = checked; });
    for (QLineEdit* edit : {RegsCountEdit, BitsCountEdit, RegsBreakEdit, BitsBreakEdit})
        connect(edit, &QLineEdit::textChanged, this, [this, edit] { DeviceNumberChange(*edit); });
}

// The cast is unchecked: the form must hold a device, and that device must be a TModbusDevice or
// derived from it, as the ones PrimaryInit creates are.
TModbusDevice& TModbusDeviceForm::Modbus() const {
    return static_cast<TModbusDevice&>(*GetDevice());
}

// Creates the device for the chosen type and hands its ownership to the form. Both types share
// this form and differ here only in the device class and the window title.
void TModbusDeviceForm::PrimaryInit(TDeviceType type) {
    // SetDevice below replaces the device, so pointers to the previous device's blocks are
    // forgotten first.
    FSelectedBlock = nullptr;
    FSelectedBlocks.clear();
    const bool spt940 = type == dtSPT40Modbus;
    std::unique_ptr<TModbusDevice> device;
    if (spt940)
        device = std::make_unique<TSPT940Modbus>();
    else
        device = std::make_unique<TModbusDevice>();
    device->Init();
    SetDevice(std::move(device));
    setWindowTitle(Q(spt940 ? ModbusFormTexts::SPT940Caption : ModbusFormTexts::ModbusCaption));
}

// Hooks the channel panel so that a change of channel updates the matching RTU box. A read-only
// panel gets no handlers, and a null panel is passed on as it is.
TSelectChannelForm* TModbusDeviceForm::CreateSelectChannelForm(bool readOnly) {
    TSelectChannelForm* panel = TDeviceForm::CreateSelectChannelForm(readOnly);
    if (panel && !readOnly) {
        panel->OnMainChannelChangedEvent = [this](TChannel* channel) { MainChannelChangedEvent(channel); };
        panel->OnResChannelChangedEvent = [this](TChannel* channel) { ResChannelChangedEvent(channel); };
    }
    return panel;
}

void TModbusDeviceForm::MainChannelChangedEvent(TChannel* /*channel: the device's, read again*/) {
    ShowRTUBox(0);
}

void TModbusDeviceForm::ResChannelChangedEvent(TChannel* /*channel: the device's, read again*/) {
    ShowRTUBox(1);
}

// Only visibility changes here. The stored RTU flag and the check mark stay, so they are back when
// a non-serial channel is chosen again.
void TModbusDeviceForm::ShowRTUBox(int slot) {
    // RTU frames over a socket: meaningless on a serial line or with no channel.
    const TChannel* channel = GetDevice()->GetChannel(slot);
    RTUBoxes[slot]->setVisible(channel && !IsSerialChannel(channel));
}

// Fills the pages from the device. The block panel is hidden first and reappears only if
// FillBlocksBox finds a block to select.
void TModbusDeviceForm::ShowSettings() {
    TModbusDevice& device = Modbus();
    BlockPanel->setVisible(false);
    BlockListBox->setSelectionMode(QAbstractItemView::ExtendedSelection);
    {
        // The handlers of these widgets write straight into the device and do not look at the
        // block update flag, so their signals are blocked while the stored values are shown.
        const QSignalBlocker id(IDEdit), name(DeviceNameEdit), descr(DescrEdit), poll(EnablePollBox);
        const QSignalBlocker rtu(RTUBoxes[0]), resRtu(RTUBoxes[1]);
        DeviceNameEdit->setText(Q(device.GetName()));
        DescrEdit->setText(Q(device.GetDescription()));
        Show(*IDEdit, device.FID);
        for (int slot : {0, 1}) {
            RTUBoxes[slot]->setChecked(device.GetRTUOverIP(slot));
            ShowRTUBox(slot);
        }
        EnablePollBox->setChecked(device.GetEnablePoll());
    }
    {
        const QSignalBlocker c5(Use05CmdBox), c6(Use06CmdBox), write(WritePollBox),
            ign(IgnoreModbusTCPLengthBox);
        const QSignalBlocker regs(RegsCountEdit), bits(BitsCountEdit), regsBreak(RegsBreakEdit),
            bitsBreak(BitsBreakEdit);
        Use05CmdBox->setChecked(device.FUse05Cmd);
        Use06CmdBox->setChecked(device.FUse06Cmd);
        WritePollBox->setChecked(device.FPollAfterWrite);
        IgnoreModbusTCPLengthBox->setChecked(device.FIgnoreModbusTCPLength);
        Show(*RegsCountEdit, device.FMaxRegsCount);
        Show(*BitsCountEdit, device.FMaxCoilsCount);
        Show(*RegsBreakEdit, device.FRegsBreak);
        Show(*BitsBreakEdit, device.FBitsBreak);
        AllTagsComboBox->setCurrentIndex(device.FAllTagsBad ? 0 : 1);
    }
    if (!device.GetReadBlocks().GetIsEmpty()) FillBlocksBox();
}

// Rebuilds the list from the device's read blocks and selects the first. Signals are blocked
// during the rebuild, so the panel is refreshed once at the end instead of on each selection
// change.
void TModbusDeviceForm::FillBlocksBox() {
    {
        const QSignalBlocker quiet(BlockListBox);
        BlockListBox->clear();
        for (TBlock* b : Modbus().GetReadBlocks()) {
            // Blocks of another class are left out, since items and the selection are read back as
            // TModbusBlock.
            auto* block = dynamic_cast<TModbusBlock*>(b);
            if (!block) continue;
            auto* item = new QListWidgetItem(ItemText(*block), BlockListBox);
            item->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(block)));
        }
        if (BlockListBox->count() > 0) BlockListBox->item(0)->setSelected(true);
    }
    // Also with no block left: the panel must not keep blocks that are gone.
    ShowBlockSettings();
}

// Rewrites the item texts after a name or address change without rebuilding the list, and sets the
// selection again from FSelectedBlocks. That list has to be current, so callers run
// GetSelectedBlock first.
void TModbusDeviceForm::SetBlocksView() {
    const QSignalBlocker quiet(BlockListBox);
    for (int i = 0; i < BlockListBox->count(); ++i) {
        QListWidgetItem& item = *BlockListBox->item(i);
        const TModbusBlock* block = ItemBlock(item);
        item.setText(ItemText(*block));
        item.setSelected(std::find(FSelectedBlocks.begin(), FSelectedBlocks.end(), block) !=
                         FSelectedBlocks.end());
    }
}

// Reads the selection from the list afresh, in list order rather than in the order of clicking.
void TModbusDeviceForm::GetSelectedBlock() {
    FSelectedBlocks.clear();
    for (int i = 0; i < BlockListBox->count(); ++i)
        if (BlockListBox->item(i)->isSelected()) FSelectedBlocks.push_back(ItemBlock(*BlockListBox->item(i)));
    // With several blocks selected, FSelectedBlock is left as it was. For example, with A selected
    // and B added to it, FSelectedBlocks becomes {A, B} while the panel still shows A. An empty
    // selection sets it to null.
    if (FSelectedBlocks.size() <= 1)
        FSelectedBlock = FSelectedBlocks.empty() ? nullptr : FSelectedBlocks.front();
}

// Shows FSelectedBlock in the panel and sets what may be edited. It is called directly wherever
// the list's signals were blocked, because itemSelectionChanged does not arrive then.
void TModbusDeviceForm::ShowBlockSettings() {
    DisableBlockDataUpdate();
    // The guard turns updates back on at every exit, including the early return for an empty
    // selection.
    const TScopeGuard quiet([this] { EnableBlockDataUpdate(); });
    GetSelectedBlock();
    // "Удалить" acts on the selected blocks.
    RemoveBlockButton->setEnabled(!GetReadOnly() && !FSelectedBlocks.empty());
    if (!FSelectedBlock) {
        BlockPanel->setVisible(false);
        return;
    }
    BlockPanel->setVisible(true);
    const TModbusBlock& block = *FSelectedBlock;
    BlockNameEdit->setText(Q(block.GetName()));
    MarkValid(*BlockNameEdit);
    // The list starts at command 1, so FCmd 3 is shown as index 2, and CmdChange adds the 1 back
    // when storing.
    CmdBox->setCurrentIndex(block.FCmd - 1);
    Show(*AddressEdits[0], block.GetStartReg());
    Show(*AddressEdits[1], block.GetEndReg());
    Show(*AddressEdits[2], block.GetCount());
    Show(*PeriodEdit, block.GetPeriod(0));
    Show(*ResPeriodEdit, block.GetPeriod(1));
    Show(*TryCountEdit, block.FTryCount);
    Show(*TryDelayEdit, block.FTryDelay);
    {
        // The flag alone is not enough for these boxes: the handler of FixedBlockCheckBox calls
        // ShowBlockSettings whatever the flag says, so an unblocked setChecked would enter this
        // method again.
        const QSignalBlocker enable(EnableBlockCheckBox), fixed(FixedBlockCheckBox), opc(EnableOPCCheckBox);
        EnableBlockCheckBox->setChecked(block.FEnableConfig);
        FixedBlockCheckBox->setChecked(block.FFixed);
        EnableOPCCheckBox->setChecked(block.FEnableOPC);
    }
    const bool editable = !GetReadOnly();
    const bool one = FSelectedBlocks.size() < 2;
    BlockNameEdit->setEnabled(editable && one);
    // Command and addresses can be changed only on a single fixed block. Blocks that are not fixed
    // are removed by RecalcBlocksClick and their ranges are left to the device's block building.
    CmdBox->setEnabled(editable && one && block.FFixed);
    for (QLineEdit* edit : AddressEdits) edit->setEnabled(editable && one && block.FFixed);
}

// Passes the shown block's settings to the device as its defaults, which AddBlockClick then
// applies to a new block.
void TModbusDeviceForm::SetBlockDefaultSettings() {
    if (FSelectedBlock) Modbus().SetDeviceDefaultSettingsFromBlock(*FSelectedBlock);
}

void TModbusDeviceForm::AddBlockClick() {
    auto made = std::make_unique<TModbusBlock>();
    Modbus().SetBlockDefaultSettings(*made);
    // Set after the defaults, so the new block is fixed whatever they contain. This keeps it
    // through RecalcBlocksClick and makes its address fields editable.
    made->FFixed = true;
    // The raw pointer is taken before the move, as made is null afterwards.
    TModbusBlock* block = made.get();
    Modbus().GetReadBlocks().Add(std::move(made));
    {
        const QSignalBlocker quiet(BlockListBox);
        auto* item = new QListWidgetItem(ItemText(*block), BlockListBox);
        item->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(block)));
        BlockListBox->clearSelection();
        item->setSelected(true);
        // NoUpdate moves only the keyboard position to the new item and leaves the selection made
        // above untouched.
        BlockListBox->setCurrentItem(item, QItemSelectionModel::NoUpdate);
    }
    ShowBlockSettings();
}

void TModbusDeviceForm::RemoveBlockClick() {
    // The button is disabled in read-only mode, but the Delete key reaches this method through
    // eventFilter, so the mode is checked here as well.
    if (GetReadOnly()) return;
    GetSelectedBlock();
    if (FSelectedBlocks.empty()) return;
    if (Messages().Question(windowTitle().toStdString(), ModbusFormTexts::DeleteQuestion) != TAnswer::Yes)
        return;
    DeleteSelectedBlocks();
    ShowBlockSettings();
}

// Returning true consumes the Delete key, so the list does not handle it too. Everything else goes
// on to the base class.
bool TModbusDeviceForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == BlockListBox && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        RemoveBlockClick();
        return true;
    }
    return TDeviceForm::eventFilter(watched, event);
}

// Expects FSelectedBlocks to match the list's selection, as GetSelectedBlock leaves it. Items go
// first and blocks second, so no item is left pointing at a removed block.
void TModbusDeviceForm::DeleteSelectedBlocks() {
    const QSignalBlocker quiet(BlockListBox);
    // Going from the bottom up keeps the remaining indexes valid: taking row 3 does not shift rows
    // 2 to 0. takeItem gives up ownership, so the item is deleted here.
    for (int i = BlockListBox->count() - 1; i >= 0; --i)
        if (BlockListBox->item(i)->isSelected()) delete BlockListBox->takeItem(i);
    for (TModbusBlock* block : FSelectedBlocks) {
        if (block == FSelectedBlock) FSelectedBlock = nullptr;
        Modbus().GetReadBlocks().Remove(block);
    }
    FSelectedBlocks.clear();
}

// Throws away the blocks that are not fixed and has the device build its blocks anew, with the
// fixed ones still in place.
void TModbusDeviceForm::RecalcBlocksClick() {
    // The list and the panel forget the blocks before any of them is freed, also when building fails.
    {
        const QSignalBlocker quiet(BlockListBox);
        BlockListBox->clear();
    }
    FSelectedBlocks.clear();
    FSelectedBlock = nullptr;
    // The guard runs at the end of the scope, after PrepareBlocks or when an exception leaves the
    // method, so the list is filled from whatever blocks the device then holds.
    const TScopeGuard refill([this] { FillBlocksBox(); });
    RemoveUnfixedBlocks(Modbus().GetReadBlocks());
    Modbus().PrepareBlocks();
}

void TModbusDeviceForm::BlockNameChange() {
    if (FBlockUpdateOff) return;
    GetSelectedBlock();
    if (!FSelectedBlock) return;
    // The name is stored as typed, with no check; SetBlocksView then brings the list item's text
    // into line with it.
    FSelectedBlock->SetName(BlockNameEdit->text().toStdString());
    SetBlocksView();
}

void TModbusDeviceForm::CmdChange(int item) {
    GetSelectedBlock();
    // Index -1 means no item is chosen and is skipped, as it would store command 0.
    if (FSelectedBlock && item >= 0) FSelectedBlock->FCmd = static_cast<std::uint8_t>(item + 1);
}

// Takes one typed address or count in two stages: the row's rule checks the text, then the block's
// setter checks the range. A refusal at either stage marks the edit with its message and leaves
// the other fields alone.
void TModbusDeviceForm::AddressChange(int which) {
    if (FBlockUpdateOff) return;
    QLineEdit& edit = *AddressEdits[which];
    MarkValid(edit);
    GetSelectedBlock();
    if (!FSelectedBlock) return;
    const TRuleResult check = CheckNumber(edit);
    if (!check.Ok()) {
        MarkInvalid(edit, check.Message);
        return;
    }
    // The block's own setters, not the setting: each moves the address that depends on it.
    const std::int64_t value = std::get<std::int64_t>(*check.Value);
    TModbusBlock& block = *FSelectedBlock;
    try {
        if (which == 0)
            block.SetStartReg(value);
        else if (which == 1)
            block.SetStopReg(value);
        else
            block.SetCount(value);
    } catch (const Exception& e) {
        // The block refuses a range it cannot carry and stays as it was.
        MarkInvalid(edit, e.Message());
        return;
    }
    // Filling the dependent edit would fire its textChanged and run AddressChange for it, calling
    // a second setter on the same block. Updates stay off until the guard ends.
    DisableBlockDataUpdate();
    const TScopeGuard quiet([this] { EnableBlockDataUpdate(); });
    // A new end changes the count; a new start or count changes the end. The edit being typed in
    // is never rewritten, so the cursor keeps its place.
    if (which == 1)
        Show(*AddressEdits[2], block.GetCount());
    else
        Show(*AddressEdits[1], block.GetEndReg());
    SetBlocksView();
}

// Checks the text against the edit's row and the setting that row is bound to, without writing
// anything. Block rows are resolved on FSelectedBlock, device rows on the device itself.
TRuleResult TModbusDeviceForm::CheckNumber(const QLineEdit& edit) {
    const TFieldRow& row = ModbusFormNumberRow(edit);
    return ApplyRule(row, edit.text().toStdString(),
                     FindBoundSetting(row, *GetDevice(), static_cast<TBlock*>(FSelectedBlock)).Row);
}

// Checks the number once, against the shown block, and then writes it to every selected block.
// With three blocks selected, a period of 500 goes to all three, while a period of 0 is below the
// minimum of 1 and goes to none.
void TModbusDeviceForm::BlocksNumberChange(QLineEdit& edit) {
    if (FBlockUpdateOff) return;
    MarkValid(edit);
    GetSelectedBlock();
    const TRuleResult check = CheckNumber(edit);
    if (!check.Ok()) {
        MarkInvalid(edit, check.Message);
        return;
    }
    for (TModbusBlock* block : FSelectedBlocks)
        WriteField(ModbusFormNumberRow(edit), *GetDevice(), static_cast<TBlock*>(block), *check.Value);
    SetBlockDefaultSettings();
}

// Applies one flag to every selected block. The setter is a plain function pointer, so the lambdas
// passed in cannot capture anything and receive the value as an argument.
void TModbusDeviceForm::BlocksFlagChange(void (*store)(TBlock&, bool), bool checked) {
    if (FBlockUpdateOff) return;
    GetSelectedBlock();
    for (TModbusBlock* block : FSelectedBlocks) store(*block, checked);
    SetBlockDefaultSettings();
}

// Stores an accepted number in the device and marks a refused one, leaving the last accepted value
// in place. Typing 1250 into RegsCountEdit stores 1, 12 and 125 in turn; 1250 exceeds the limit of
// 125, so the setting stays at 125.
void TModbusDeviceForm::DeviceNumberChange(QLineEdit& edit) {
    MarkValid(edit);
    const TRuleResult check = CheckNumber(edit);
    if (check.Ok())
        WriteField(ModbusFormNumberRow(edit), *GetDevice(), nullptr, *check.Value);
    else
        MarkInvalid(edit, check.Message);
}

void TModbusDeviceForm::SetReadOnly(bool readOnly) {
    TDeviceForm::SetReadOnly(readOnly);
    // The block list and the group holding it stay usable, so blocks can still be browsed.
    for (QWidget* page : {TabSheet1, TabSheet2, TabSheet3})
        for (QWidget* control : page->findChildren<QWidget*>()) {
            // Qt disables the children of a disabled widget, so the list's ancestors are skipped
            // along with the list. Its inner widgets are skipped too, which keeps scrolling and
            // selecting possible.
            if (control == BlockListBox || BlockListBox->isAncestorOf(control) ||
                control->isAncestorOf(BlockListBox))
                continue;
            control->setEnabled(!readOnly);
        }
    // The loop enables or disables controls wholesale; this call restores the finer rules for the
    // name, command, address fields and the remove button, which depend on the selection.
    ShowBlockSettings();
}

// Registers the form for both device types. The static initialiser runs once, so calling this
// again does not add the creators a second time.
void RegisterModbusDeviceForm() {
    static const bool registered = [] {
        for (TDeviceType type : {dtModbus, dtSPT40Modbus})
            TDeviceForm::AddFormCreator(type, TDeviceForm::FormCreator<TModbusDeviceForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
