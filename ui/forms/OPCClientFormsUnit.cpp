/*
 * Builds the Qt dialogs that edit OPC DA and OPC UA client devices, groups and tags, and registers
 * a creator for each under its device type. Edits are not gathered at the end: each change signal
 * checks its text and writes an accepted value at once into a working object, a clone of the group
 * in the group dialogs and the tag held by the base form in the tag forms. Filling goes the other
 * way, from the object to the controls, with FQuiet set so that the handlers do not write back
 * what is being shown. The tag forms also look up the server connection bound to their device and
 * can take an address from a browse of it. Much of the list handling relies on combo box positions
 * matching the rows of a table or the values of an enumeration.
 */
#include "ui/forms/OPCClientFormsUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/OpcClientCore.h"
#include "foundation/Exceptions.h"
#include "foundation/ScopeGuard.h"
#include "sources/OPCDAClientDevice.h"
#include "sources/OPCUAClientDevice.h"
#include "sources/OPCUAClientItemUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/FormPages.h"
#include "ui/forms/GroupEditUnit.h"
#include "ui/forms/MQTTSNMPFormTables.h"
#include "ui/forms/OPCClientFormTables.h"
#include "ui/main/OPCBrowseFormUnit.h"

namespace orvik {

using forms::AddField;
using forms::AddRow;
using forms::Q;

namespace {
// The value of a number edit's text, or none with the edit marked by the reason.
std::optional<TSettingValue> Checked(QWidget& edit, const TRuleResult& result) {
    // The mark of an earlier refusal goes first, so a text that has become acceptable loses it. A
    // refused text yields none, and the callers then leave the stored value alone.
    MarkValid(edit);
    if (result.Ok()) return result.Value;
    MarkInvalid(edit, result.Message);
    return std::nullopt;
}

// QString::toStdString encodes as UTF-8, which is the form in which the texts reach the rules and
// the objects.
std::string OPCClientFormsText(const QLineEdit& edit) {
    return edit.text().toStdString();
}

// The connection of the device's identifier when it is of the kind; none otherwise.
TOPCServerClient* BoundServer(const TDevice& device, std::uint8_t kind) {
    // Null comes back in three cases: there is no configuration, the device's identifier finds no
    // connection, or the connection is of another kind. The tag forms turn that null into a
    // disabled Select button.
    TConfiguration* config = Configuration();
    TOPCServerClient* server = config ? config->GetOPCServers().Find(device.GetOPCServerID()) : nullptr;
    return server && server->FType == kind ? server : nullptr;
}

// Turns an access type into its position in TagAccessItems, the reverse of the lookup the access
// handlers make. A type the table lacks gives 0, so the box shows the first item while the tag
// keeps its own type until the user picks one.
int AccessItem(TTagAccessType access) {
    for (std::size_t i = 0; i < TagAccessItems.size(); ++i)
        if (TagAccessItems[i].Access == access) return static_cast<int>(i);
    return 0;
}

// Item positions carry meaning for the callers: for the trigger and deadband lists the chosen
// index is cast straight to the enumeration, and in the identifier list 0 stands for a number and
// 1 for a string. Reordering a list of captions would therefore change what is stored.
QComboBox* MakeCombo(std::span<const char* const> items) {
    auto* box = new QComboBox;
    for (const char* item : items) box->addItem(Q(item));
    return box;
}

// The items follow the table row by row, so the handlers can use the chosen index to read the Type
// of the same row. Sorting or filtering the box would break that link.
QComboBox* MakeTypeCombo(std::span<const TOPCDataTypeItem> items) {
    auto* box = new QComboBox;
    for (const TOPCDataTypeItem& item : items) box->addItem(Q(item.Caption));
    return box;
}

// Filled in the order of TagAccessItems, as both AccessItem and the access handlers expect.
QComboBox* MakeAccessCombo() {
    auto* box = new QComboBox;
    for (const TTagAccessItem& item : TagAccessItems) box->addItem(Q(item.Caption));
    return box;
}

QPlainTextEdit* MakeMemo() {
    auto* memo = new QPlainTextEdit;
    // Tab moves on to the next control instead of putting a tab character into the description.
    memo->setTabChangesFocus(true);
    memo->setFixedHeight(memo->fontMetrics().lineSpacing() * 4);
    return memo;
}

// The browse of the connection's top level behind the wait window, then the choice of an item; none
// when the browse failed or was cancelled or no item was chosen.
template <class TItem>
TItem* ChooseItem(QWidget* owner, TOPCServerClient& server, std::unique_ptr<TOPCBrowseForm>& browse) {
    // The dialog is handed out through browse rather than kept local, so that it is still alive
    // while the caller reads the returned item. The caller must not use the pointer after its
    // browse is gone.
    try {
        if (!TOPCUABrowseWaitForm::BrowseOPCServer(owner, server, nullptr, false, false, "")) return nullptr;
    } catch (const std::exception&) {
        // The wait window has told the user already; the form stays as it was.
        return nullptr;
    }
    browse = std::make_unique<TOPCBrowseForm>(owner);
    browse->SetServer(&server);
    if (browse->exec() != QDialog::Accepted) return nullptr;
    // The cast gives null when nothing is selected or the item is of another class, and the
    // callers treat both as no choice.
    return dynamic_cast<TItem*>(browse->GetItem());
}
}  // namespace

TOPCDAClientDeviceForm::TOPCDAClientDeviceForm(QWidget* owner)
    : TTableDeviceForm(owner, OPCDAClientDeviceFormTable()) {}

TOPCUAClientDeviceForm::TOPCUAClientDeviceForm(QWidget* owner)
    : TTableDeviceForm(owner, OPCUAClientDeviceFormTable()) {}

// ---- the group dialogs ----

TOPCGroupEditForm::TOPCGroupEditForm(QWidget* owner, TGroup& group, bool withDeadband)
    : TModalForm(owner), FSourceGroup(group), FGroup(group.CloneSelf()) {
    // The edits work on FGroup, a clone of the group passed in. FSourceGroup is written back to
    // when OK is pressed, so that group has to outlive the dialog.
    setObjectName("OPCGroupEditForm");
    setWindowTitle(Q(OPCClientFormTexts::GroupCaption));
    auto* column = new QVBoxLayout(this);
    MainPanel = new QWidget(this);
    MainPanel->setObjectName("MainPanel");
    auto* rows = new QFormLayout(MainPanel);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    GroupNameEdit = AddField(*rows, "GroupNameEdit", OPCClientFormTexts::GroupName, new QLineEdit);
    // The width of the deadband caption serves as the minimum for the name edit, also in the
    // dialog that has no deadband row.
    GroupNameEdit->setMinimumWidth(
        GroupNameEdit->fontMetrics().horizontalAdvance(Q(OPCClientFormTexts::Deadband)));
    UpdateRateEdit = AddField(*rows, "UpdateRateEdit", OPCClientFormTexts::UpdateRate, new QLineEdit);
    // Without this row DeadbandEdit stays null, which is why the code that fills or connects it
    // tests it first.
    if (withDeadband)
        DeadbandEdit = AddField(*rows, "DeadbandEdit", OPCClientFormTexts::Deadband, new QLineEdit);
    column->addWidget(MainPanel);

    auto* buttonsPanel = new QWidget(this);
    buttonsPanel->setObjectName("ButtonsPanel");
    auto* buttons = new QHBoxLayout(buttonsPanel);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    OKButton = forms::MakeButton("OKButton", OPCClientFormTexts::Ok);
    OKButton->setDefault(true);
    CancelButton = forms::MakeButton("CancelButton", OPCClientFormTexts::Cancel);
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    column->addWidget(buttonsPanel);

    connect(GroupNameEdit, &QLineEdit::textChanged, this, [this] { GroupNameEditChange(); });
    connect(UpdateRateEdit, &QLineEdit::textChanged, this, [this] { UpdateRateEditChange(); });
    if (DeadbandEdit) connect(DeadbandEdit, &QLineEdit::textChanged, this, [this] { DeadbandEditChange(); });
    connect(OKButton, &QPushButton::clicked, this, [this] { OkButtonClick(); });
    connect(CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
}

TOPCGroupEditForm::~TOPCGroupEditForm() = default;

// A cast to a reference throws std::bad_cast when the clone is not a TOPCClientGroup, so a group
// of another class fails as soon as FormShow reads the update rate.
TOPCClientGroup& TOPCGroupEditForm::Working() const {
    return dynamic_cast<TOPCClientGroup&>(*FGroup);
}

// Reaches the direct children of MainPanel, captions as well as edits. The Cancel button is left
// alone, so a read-only dialog can still be closed with it.
void TOPCGroupEditForm::SetReadOnly(bool readOnly) {
    for (QWidget* control : MainPanel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        control->setEnabled(!readOnly);
    OKButton->setEnabled(!readOnly);
}

// Spontaneous show events come from the window system, for example when a minimized window is
// restored. Refilling then would replace a refused text the user is still correcting with the last
// accepted value.
void TOPCGroupEditForm::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) FormShow();
    TModalForm::showEvent(event);
}

// Setting a text emits textChanged, and FQuiet keeps the handlers from storing it again. The guard
// puts back the previous value rather than false, so a fill started while FQuiet was already true
// leaves it true, and it does so on an exception too.
void TOPCGroupEditForm::FormShow() {
    const bool was = std::exchange(FQuiet, true);
    const TScopeGuard restore([this, was] { FQuiet = was; });
    GroupNameEdit->setText(Q(FGroup->GetName()));
    UpdateRateEdit->setText(QString::number(Working().FUpdateRate));
    if (DeadbandEdit) DeadbandEdit->setText(Q(DeadbandText(Working().FDeadBand)));
    // The edits now show what the working copy holds, so marks left by refused texts no longer
    // apply. The handlers could not clear them, since they return at once while FQuiet is set.
    for (QLineEdit* edit : {GroupNameEdit, UpdateRateEdit, DeadbandEdit})
        if (edit) MarkValid(*edit);
}

void TOPCGroupEditForm::GroupNameEditChange() {
    if (FQuiet) return;
    MarkValid(*GroupNameEdit);
    // The name is checked before it is set, and a failed check jumps past SetName. The refused
    // text stays in the edit with the reason as its mark, while FGroup keeps the last accepted
    // name.
    const std::string name = OPCClientFormsText(*GroupNameEdit);
    try {
        TGroupEditForm::CheckName(name);
        FGroup->SetName(name);
    } catch (const Exception& e) {
        MarkInvalid(*GroupNameEdit, e.Message());
    }
}

void TOPCGroupEditForm::UpdateRateEditChange() {
    if (FQuiet) return;
    // A refused text leaves the rate as it was. If 500 was accepted and the next text is refused,
    // the edit shows the refused text with a mark, but OK still copies 500.
    if (auto v = Checked(*UpdateRateEdit, NonNegativeInteger(OPCClientFormsText(*UpdateRateEdit))))
        Working().FUpdateRate = static_cast<std::uint32_t>(std::get<std::int64_t>(*v));
}

// Connected only when the deadband row exists, so DeadbandEdit is not null here. The accepted
// value is a double.
void TOPCGroupEditForm::DeadbandEditChange() {
    if (FQuiet) return;
    if (auto v = Checked(*DeadbandEdit, NonNegativeReal(OPCClientFormsText(*DeadbandEdit))))
        Working().FDeadBand = std::get<double>(*v);
}

// This is the point where the edits reach the caller's group. Leaving through Cancel drops the
// clone and keeps the group as it was.
void TOPCGroupEditForm::OkButtonClick() {
    // Never refused: what was refused never reached the working copy.
    FSourceGroup.Assign(*FGroup);
    accept();
}

// Passing true asks for the deadband row, which the OPC UA dialog goes without.
TOPCDAGroupEditForm::TOPCDAGroupEditForm(QWidget* owner, TGroup& group)
    : TOPCGroupEditForm(owner, group, true) {
    setObjectName("OPCDAGroupEditForm");
}

// The device is kept for OkButtonClick and may be null, in which case the rate is not handed down.
TOPCUAGroupEditForm::TOPCUAGroupEditForm(QWidget* owner, TGroup& group, TDevice* device)
    : TOPCGroupEditForm(owner, group, false), FDevice(device) {
    setObjectName("OPCUAGroupEditForm");
}

void TOPCUAGroupEditForm::OkButtonClick() {
    // The assignment has to come first: HandDownUAGroupRate is given the source group, which holds
    // the old rate until then.
    FSourceGroup.Assign(*FGroup);
    if (FDevice) HandDownUAGroupRate(*FDevice, FSourceGroup);
    accept();
}

// ---- the tag forms ----

QValidator::State TWordSpinBox::validate(QString& input, int& pos) const {
    // QSpinBox calls a number beyond its range invalid, and the edit would then refuse the
    // keystroke. Calling it intermediate lets the text stand so that the change handler can mark
    // it. With the range 0 to 65535, "70000" becomes intermediate, while "7a" stays invalid and
    // cannot be typed. An empty text keeps the answer of the base class.
    const QValidator::State state = QSpinBox::validate(input, pos);
    if (state != QValidator::Invalid) return state;
    bool digits = !input.isEmpty();
    for (QChar c : input) digits = digits && c.isDigit();
    return digits ? QValidator::Intermediate : state;
}

// ---- the OPC DA tag ----

TOPCDAClientTagForm::TOPCDAClientTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTagForm(owner, device, newTag) {
    setObjectName("OPCDAClientTagForm");
    PageControl1 = new QTabWidget(MainPanel);
    PageControl1->setObjectName("PageControl1");
    MainPanel->layout()->addWidget(PageControl1);
    SettingsTabSheet = forms::AddPage(*PageControl1, "SettingsTabSheet", OPCClientFormTexts::SettingsPage);
    QFormLayout* rows = forms::AddFormRows(*SettingsTabSheet);
    MQTTSheet = forms::AddPage(*PageControl1, "MQTTSheet", OPCClientFormTexts::MQTTPage);

    TagNameEdit = AddField(*rows, "TagNameEdit", OPCClientFormTexts::TagName, new QLineEdit);
    TagPathEdit = new QLineEdit;
    TagPathEdit->setObjectName("TagPathEdit");
    SelectButton = forms::MakeButton("SelectButton", OPCClientFormTexts::Select);
    SelectButton->setToolTip(Q(OPCClientFormTexts::SelectHint));
    auto* path = new QHBoxLayout;
    path->addWidget(TagPathEdit, 1);
    path->addWidget(SelectButton);
    rows->addRow(forms::MakeLabel("TagPathEdit", OPCClientFormTexts::Path, TagPathEdit), path);
    TagDataTypeBox =
        AddField(*rows, "TagDataTypeBox", OPCClientFormTexts::DataType, MakeTypeCombo(OPCDADataTypes));
    AccessComboBox = AddField(*rows, "AccessComboBox", OPCClientFormTexts::Access, MakeAccessCombo());
    DescrMemo = AddField(*rows, "DescrMemo", OPCClientFormTexts::TagDescription, MakeMemo());
    OPCUpdateCheckBox = AddRow(*rows, "OPCUpdateCheckBox", new QCheckBox(Q(OPCClientFormTexts::OPCUpdate)));
    OPCUpdateCheckBox->setToolTip(Q(OPCClientFormTexts::OPCUpdateHint));
    // The check box has the longest text in the column, so its preferred width sets the minimum
    // for the name edit.
    TagNameEdit->setMinimumWidth(OPCUpdateCheckBox->sizeHint().width());

    connect(TagNameEdit, &QLineEdit::textChanged, this, [this] {
        if (!FQuiet) OnChangeTagName(*TagNameEdit);
    });
    // Unlike the name, the path is stored as typed, with no check and no mark.
    connect(TagPathEdit, &QLineEdit::textChanged, this, [this] {
        if (!FQuiet) Tag().SetItemID(OPCClientFormsText(*TagPathEdit));
    });
    connect(SelectButton, &QPushButton::clicked, this, [this] { SelectButtonClick(); });
    // The activated signal comes from a choice by the user and not from setCurrentIndex. Code that
    // changes a box itself must therefore write the value to the tag as well, as SelectButtonClick
    // does.
    connect(TagDataTypeBox, &QComboBox::activated, this, &TOPCDAClientTagForm::TagDataTypeBoxChange);
    connect(AccessComboBox, &QComboBox::activated, this, [this](int item) {
        if (!FQuiet && item >= 0) Tag().SetAccessType(TagAccessItems[static_cast<std::size_t>(item)].Access);
    });
    connect(DescrMemo, &QPlainTextEdit::textChanged, this, [this] {
        if (!FQuiet) Tag().SetDescription(DescrMemo->toPlainText().toStdString());
    });
    // The toggled signal also comes from setChecked, so FQuiet is what keeps ShowSettings from
    // writing back here.
    connect(OPCUpdateCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        if (!FQuiet) Tag().FUpdateWithoutChanges = checked;
    });
}

void TOPCDAClientTagForm::PrimaryInit() {
    setWindowTitle(Q(OPCClientFormTexts::DATagCaption));
    // The tag set here fixes the class that Tag() casts to, so it has to be in place before the
    // methods that call Tag() run.
    SetTag(std::make_unique<TOPCDAClientTag>());
}

TOPCDAClientTag& TOPCDAClientTagForm::Tag() const {
    // The cast is unchecked. It holds as long as the base form is given tags of this class and no
    // other.
    return static_cast<TOPCDAClientTag&>(GetTag());
}

void TOPCDAClientTagForm::SetTagType() {
    // The index goes to the box as it comes. Qt shows no item for an index of -1.
    TagDataTypeBox->setCurrentIndex(OPCDataTypeItem(OPCDADataTypes, Tag().GetVarType()));
}

void TOPCDAClientTagForm::ShowAccess() {
    AccessComboBox->setCurrentIndex(AccessItem(Tag().GetAccessType()));
}

void TOPCDAClientTagForm::ShowSettings() {
    // The connection is looked up afresh on each fill, because the button and the browse depend on
    // the device's current identifier.
    FOPCServer = BoundServer(GetDevice(), TOPCServerClient::OPCDA);
    SelectButton->setEnabled(FOPCServer && !GetReadOnly());
    const bool was = std::exchange(FQuiet, true);
    const TScopeGuard restore([this, was] { FQuiet = was; });
    TOPCDAClientTag& tag = Tag();
    TagNameEdit->setText(Q(tag.GetName()));
    MarkValid(*TagNameEdit);
    TagPathEdit->setText(Q(tag.GetItemID()));
    ShowAccess();
    DescrMemo->setPlainText(Q(tag.GetDescription()));
    OPCUpdateCheckBox->setChecked(tag.FUpdateWithoutChanges);
    SetTagType();
}

void TOPCDAClientTagForm::SetReadOnly(bool readOnly) {
    TTagForm::SetReadOnly(readOnly);
    // SelectButton sits in a nested layout, but its parent widget is still the page, so this loop
    // reaches it too. Its state is set again afterwards, or leaving read-only mode would enable it
    // with no connection to browse.
    for (QWidget* control : SettingsTabSheet->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        control->setEnabled(!readOnly);
    SelectButton->setEnabled(FOPCServer && !readOnly);
}

void TOPCDAClientTagForm::TagDataTypeBoxChange(int item) {
    if (FQuiet) return;
    // The tag gets its new type before the MQTT panel is refilled, so the refill finds the type
    // just chosen.
    if (item >= 0) Tag().SetVarType(OPCDADataTypes[static_cast<std::size_t>(item)].Type);
    RefillMQTTPanel();
}

void TOPCDAClientTagForm::SelectButtonClick() {
    if (!FOPCServer) return;
    std::unique_ptr<TOPCBrowseForm> browse;
    const TOPCItem* item = ChooseItem<TOPCItem>(this, *FOPCServer, browse);
    if (!item) return;
    // FQuiet is not set here, so the edit's own handler stores the path in the tag. The name and
    // the description further down travel the same way.
    TagPathEdit->setText(Q(item->FItemID));
    // An existing tag takes just the path. Its name, type, access and description stay as the user
    // has them.
    if (!GetNewTag()) return;
    TagNameEdit->setText(Q(item->FBrowseID));
    TOPCDAClientTag& tag = Tag();
    // Type and access are written to the tag directly, since changing the boxes from code does not
    // emit activated. The boxes are then set from the tag.
    tag.SetVarType(item->FDataType);
    tag.SetAccessType(item->FAccessType);
    {
        const bool was = std::exchange(FQuiet, true);
        const TScopeGuard restore([this, was] { FQuiet = was; });
        SetTagType();
        ShowAccess();
    }
    DescrMemo->setPlainText(Q(item->FDescription));
    RefillMQTTPanel();
}

// ---- the OPC UA tag ----

TOPCUAClientTagForm::TOPCUAClientTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTagForm(owner, device, newTag) {
    setObjectName("OPCUAClientTagForm");
    PageControl1 = new QTabWidget(MainPanel);
    PageControl1->setObjectName("PageControl1");
    MainPanel->layout()->addWidget(PageControl1);
    SettingsTabSheet = forms::AddPage(*PageControl1, "SettingsTabSheet", OPCClientFormTexts::SettingsPage);
    QFormLayout* rows = forms::AddFormRows(*SettingsTabSheet);
    MQTTSheet = forms::AddPage(*PageControl1, "MQTTSheet", OPCClientFormTexts::MQTTPage);
    AddSettSheet = forms::AddPage(*PageControl1, "AddSettSheet", OPCClientFormTexts::AddPage);
    QFormLayout* more = forms::AddFormRows(*AddSettSheet);

    TagNameEdit = AddField(*rows, "TagNameEdit", OPCClientFormTexts::TagName, new QLineEdit);
    AddressGroupBox = AddRow(*rows, "AddressGroupBox", new QGroupBox(Q(OPCClientFormTexts::Address)));
    auto* address = new QFormLayout(AddressGroupBox);
    address->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    IdentTypeBox = AddField(*address, "IdentTypeBox", OPCClientFormTexts::IdentType,
                            MakeCombo(OPCClientFormTexts::IdentTypes));
    // Position 1 is the string identifier, matching the mapping in ShowSettings and
    // IdentTypeBoxChange.
    IdentTypeBox->setCurrentIndex(1);
    NamespaceEdit = AddField(*address, "NamespaceEdit", OPCClientFormTexts::Namespace, new TWordSpinBox);
    // The range is that of the 16-bit FNameSpace field.
    NamespaceEdit->setRange(0, 0xFFFF);
    IdentEdit = new QLineEdit;
    IdentEdit->setObjectName("IdentEdit");
    SelectButton = forms::MakeButton("SelectButton", OPCClientFormTexts::Select);
    SelectButton->setToolTip(Q(OPCClientFormTexts::SelectHint));
    auto* ident = new QHBoxLayout;
    ident->addWidget(IdentEdit, 1);
    ident->addWidget(SelectButton);
    address->addRow(forms::MakeLabel("IdentEdit", OPCClientFormTexts::Ident, IdentEdit), ident);
    TagDataTypeBox =
        AddField(*rows, "TagDataTypeBox", OPCClientFormTexts::DataType, MakeTypeCombo(OPCUADataTypes));
    TagDataTypeBox->setCurrentIndex(0);
    AccessComboBox = AddField(*rows, "AccessComboBox", OPCClientFormTexts::Access, MakeAccessCombo());
    DescrMemo = AddField(*rows, "DescrMemo", OPCClientFormTexts::TagDescription, MakeMemo());
    OPCUpdateCheckBox = AddRow(*rows, "OPCUpdateCheckBox", new QCheckBox(Q(OPCClientFormTexts::OPCUpdate)));
    OPCUpdateCheckBox->setToolTip(Q(OPCClientFormTexts::OPCUpdateHint));
    TagNameEdit->setMinimumWidth(OPCUpdateCheckBox->sizeHint().width());

    SamplingPeriodEdit = AddField(*more, "SamplingPeriodEdit", OPCClientFormTexts::Sampling, new QLineEdit);
    QueueSizeEdit = AddField(*more, "QueueSizeEdit", OPCClientFormTexts::QueueSize, new QLineEdit);
    DeleteOldCheckBox = AddRow(*more, "DeleteOldCheckBox", new QCheckBox(Q(OPCClientFormTexts::DeleteOld)));
    EnableFilterBox = AddRow(*more, "EnableFilterBox", new QCheckBox(Q(OPCClientFormTexts::EnableFilter)));
    FilterGroupBox = AddRow(*more, "FilterGroupBox", new QGroupBox);
    auto* filter = new QFormLayout(FilterGroupBox);
    filter->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    TriggerBox =
        AddField(*filter, "TriggerBox", OPCClientFormTexts::Trigger, MakeCombo(OPCClientFormTexts::Triggers));
    TriggerBox->setCurrentIndex(1);
    DeadbandGroupBox = AddRow(*filter, "DeadbandGroupBox", new QGroupBox(Q(OPCClientFormTexts::DeadbandBox)));
    auto* deadband = new QFormLayout(DeadbandGroupBox);
    deadband->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    DeadbandTypeBox = AddField(*deadband, "DeadbandTypeBox", OPCClientFormTexts::DeadbandType,
                               MakeCombo(OPCClientFormTexts::DeadbandTypes));
    DeadbandValueEdit =
        AddField(*deadband, "DeadbandValueEdit", OPCClientFormTexts::DeadbandValue, new QLineEdit);

    connect(TagNameEdit, &QLineEdit::textChanged, this, [this] {
        if (!FQuiet) OnChangeTagName(*TagNameEdit);
    });
    // The edit's own signal: the box tells only of values it accepts.
    connect(NamespaceEdit->Edit(), &QLineEdit::textChanged, this, [this] { NamespaceEditChange(); });
    connect(IdentTypeBox, &QComboBox::activated, this, &TOPCUAClientTagForm::IdentTypeBoxChange);
    connect(IdentEdit, &QLineEdit::textChanged, this, [this] {
        if (!FQuiet) IdentEditChange();
    });
    connect(SelectButton, &QPushButton::clicked, this, [this] { SelectButtonClick(); });
    connect(TagDataTypeBox, &QComboBox::activated, this, &TOPCUAClientTagForm::TagDataTypeBoxChange);
    connect(AccessComboBox, &QComboBox::activated, this, [this](int item) {
        if (!FQuiet && item >= 0) Tag().SetAccessType(TagAccessItems[static_cast<std::size_t>(item)].Access);
    });
    connect(DescrMemo, &QPlainTextEdit::textChanged, this, [this] {
        if (!FQuiet) Tag().SetDescription(DescrMemo->toPlainText().toStdString());
    });
    connect(OPCUpdateCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        if (!FQuiet) Tag().FUpdateWithoutChanges = checked;
    });
    connect(SamplingPeriodEdit, &QLineEdit::textChanged, this, [this] { SamplingPeriodEditChange(); });
    connect(QueueSizeEdit, &QLineEdit::textChanged, this, [this] { QueueSizeEditChange(); });
    // As with the other check boxes, setChecked emits toggled, so the test of FQuiet is needed
    // during a fill.
    connect(DeleteOldCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        if (!FQuiet) Tag().FDiscardOldest = checked;
    });
    connect(EnableFilterBox, &QCheckBox::toggled, this, [this](bool checked) {
        if (FQuiet) return;
        // The flag is stored first, because ShowFilterControls reads it from the tag and not from
        // the box.
        Tag().FEnableFilter = checked;
        ShowFilterControls();
    });
    // The position is cast straight to TUAChangeTrigger, so the captions must stay in the order of
    // its values.
    connect(TriggerBox, &QComboBox::activated, this, [this](int item) {
        if (!FQuiet && item >= 0) Tag().FChangeTrigger = static_cast<TUAChangeTrigger>(item);
    });
    connect(DeadbandTypeBox, &QComboBox::activated, this, &TOPCUAClientTagForm::DeadbandTypeBoxChange);
    connect(DeadbandValueEdit, &QLineEdit::textChanged, this, [this] { DeadbandValueEditChange(); });
}

void TOPCUAClientTagForm::PrimaryInit() {
    setWindowTitle(Q(OPCClientFormTexts::UATagCaption));
    SetTag(std::make_unique<TOPCUAClientTag>());
}

TOPCUAClientTag& TOPCUAClientTagForm::Tag() const {
    // Unchecked, as in the OPC DA form: the base form must hold a TOPCUAClientTag, which
    // PrimaryInit sees to.
    return static_cast<TOPCUAClientTag&>(GetTag());
}

void TOPCUAClientTagForm::SetTagType() {
    // A type the list lacks keeps the item shown, and the tag its type.
    const int item = OPCDataTypeItem(OPCUADataTypes, Tag().GetVarType());
    if (item >= 0) TagDataTypeBox->setCurrentIndex(item);
}

void TOPCUAClientTagForm::ShowAccess() {
    AccessComboBox->setCurrentIndex(AccessItem(Tag().GetAccessType()));
}

void TOPCUAClientTagForm::ShowFilterControls() {
    // Hiding the group does not touch the trigger or the deadband in the tag, so ticking the box
    // again brings back the same settings.
    FilterGroupBox->setVisible(Tag().FEnableFilter);
}

void TOPCUAClientTagForm::ShowSettings() {
    FOPCServer = BoundServer(GetDevice(), TOPCServerClient::OPCUA);
    SelectButton->setEnabled(FOPCServer && !GetReadOnly());
    const bool was = std::exchange(FQuiet, true);
    const TScopeGuard restore([this, was] { FQuiet = was; });
    TOPCUAClientTag& tag = Tag();
    TagNameEdit->setText(Q(tag.GetName()));
    NamespaceEdit->setValue(tag.FNameSpace);
    // Any identifier type other than uaitString is shown as a number.
    IdentTypeBox->setCurrentIndex(tag.FIdentType == uaitString ? 1 : 0);
    IdentEdit->setText(Q(tag.FIdent));
    ShowAccess();
    DescrMemo->setPlainText(Q(tag.GetDescription()));
    OPCUpdateCheckBox->setChecked(tag.FUpdateWithoutChanges);
    SetTagType();
    SamplingPeriodEdit->setText(QString::number(tag.FSamplingInterval));
    QueueSizeEdit->setText(QString::number(tag.FQueueSize));
    DeleteOldCheckBox->setChecked(tag.FDiscardOldest);
    EnableFilterBox->setChecked(tag.FEnableFilter);
    TriggerBox->setCurrentIndex(tag.FChangeTrigger);
    DeadbandTypeBox->setCurrentIndex(tag.FDeadbandType);
    // Read from the box, so it must follow the line that sets the deadband type. Position 0 leaves
    // the value edit disabled; a higher one enables it unless the form is read-only.
    DeadbandValueEdit->setEnabled(DeadbandTypeBox->currentIndex() > 0 && !GetReadOnly());
    DeadbandValueEdit->setText(Q(DeadbandText(tag.FDeadbandValue)));
    ShowFilterControls();
    // The handlers were quiet during the fill, so marks from earlier refusals are cleared here.
    // The list type is spelled out because a spin box and line edits share no deduced type.
    for (QWidget* edit : std::initializer_list<QWidget*>{
             TagNameEdit, NamespaceEdit, IdentEdit, SamplingPeriodEdit, QueueSizeEdit, DeadbandValueEdit})
        MarkValid(*edit);
}

void TOPCUAClientTagForm::SetGroupBoxReadOnly(QWidget& box, bool readOnly) {
    // Group boxes are entered, not disabled themselves, since a disabled parent would disable
    // everything inside it whatever its own state. From AddSettSheet the walk goes through
    // FilterGroupBox and DeadbandGroupBox down to DeadbandValueEdit.
    for (QWidget* control : box.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (qobject_cast<QGroupBox*>(control))
            SetGroupBoxReadOnly(*control, readOnly);
        else
            control->setEnabled(!readOnly);
    }
}

void TOPCUAClientTagForm::SetReadOnly(bool readOnly) {
    TTagForm::SetReadOnly(readOnly);
    SetGroupBoxReadOnly(*SettingsTabSheet, readOnly);
    SetGroupBoxReadOnly(*AddSettSheet, readOnly);
    // The walk above treats all controls alike, so two are decided again: Select also needs a
    // connection, and the deadband value also needs a type other than position 0. Moved before the
    // walk, these lines would be overruled by it.
    SelectButton->setEnabled(FOPCServer && !readOnly);
    DeadbandValueEdit->setEnabled(DeadbandTypeBox->currentIndex() > 0 && !readOnly);
}

void TOPCUAClientTagForm::NamespaceEditChange() {
    if (FQuiet) return;
    // The text is read instead of value(), because a number outside the range stays in the edit
    // without becoming the box's value.
    if (auto v = Checked(*NamespaceEdit, WordNumber(NamespaceEdit->cleanText().toStdString())))
        Tag().FNameSpace = static_cast<std::uint16_t>(std::get<std::int64_t>(*v));
}

void TOPCUAClientTagForm::IdentTypeBoxChange(int item) {
    if (FQuiet || item < 0) return;
    // The type must be stored before IdentEditChange runs, as that method interprets the text by
    // the type in the tag.
    Tag().FIdentType = item == 0 ? uaitNumber : uaitString;
    // The stored identifier follows the new type.
    IdentEditChange();
}

void TOPCUAClientTagForm::IdentEditChange() {
    TOPCUAClientTag& tag = Tag();
    // The identifier currently in the tag goes in along with the type and the text, and the result
    // is stored even when it comes with a message. So here, unlike in the other edits, a marked
    // text can still change the tag. FQuiet is tested by the callers that need it, not here.
    const TIdentResult result = UAIdentFromText(tag.FIdentType, OPCClientFormsText(*IdentEdit), tag.FIdent);
    MarkValid(*IdentEdit);
    if (!result.Message.empty()) MarkInvalid(*IdentEdit, result.Message);
    tag.FIdent = result.Ident;
}

void TOPCUAClientTagForm::TagDataTypeBoxChange(int item) {
    if (FQuiet) return;
    if (item >= 0) Tag().SetVarType(OPCUADataTypes[static_cast<std::size_t>(item)].Type);
    RefillMQTTPanel();
}

void TOPCUAClientTagForm::SamplingPeriodEditChange() {
    if (FQuiet) return;
    if (auto v = Checked(*SamplingPeriodEdit, NonNegativeInteger(OPCClientFormsText(*SamplingPeriodEdit))))
        Tag().FSamplingInterval = static_cast<std::uint32_t>(std::get<std::int64_t>(*v));
}

void TOPCUAClientTagForm::QueueSizeEditChange() {
    if (FQuiet) return;
    // The cast keeps the low 16 bits, so the range has to be settled by WordNumber beforehand:
    // 65536 would end up as 0.
    if (auto v = Checked(*QueueSizeEdit, WordNumber(OPCClientFormsText(*QueueSizeEdit))))
        Tag().FQueueSize = static_cast<std::uint16_t>(std::get<std::int64_t>(*v));
}

void TOPCUAClientTagForm::DeadbandTypeBoxChange(int item) {
    if (FQuiet || item < 0) return;
    // The position becomes the enumeration value directly. Choosing position 0 disables the value
    // edit but leaves the stored deadband value in place.
    Tag().FDeadbandType = static_cast<TUADeadbandType>(item);
    DeadbandValueEdit->setEnabled(item > 0 && !GetReadOnly());
}

void TOPCUAClientTagForm::DeadbandValueEditChange() {
    if (FQuiet) return;
    if (auto v = Checked(*DeadbandValueEdit, NonNegativeReal(OPCClientFormsText(*DeadbandValueEdit))))
        Tag().FDeadbandValue = std::get<double>(*v);
}

void TOPCUAClientTagForm::SelectButtonClick() {
    if (!FOPCServer) return;
    std::unique_ptr<TOPCBrowseForm> browse;
    const TOPCUAItem* item = ChooseItem<TOPCUAItem>(this, *FOPCServer, browse);
    if (!item) return;
    NamespaceEdit->setValue(item->FIndex);
    // Written directly too, so the tag is right even when the box already shows this number and
    // emits no change.
    Tag().FNameSpace = item->FIndex;
    {
        // FQuiet covers just the box; the type itself is stored after this block, and before the
        // identifier text, which is read by that type.
        const bool was = std::exchange(FQuiet, true);
        const TScopeGuard restore([this, was] { FQuiet = was; });
        IdentTypeBox->setCurrentIndex(item->FIdType != 0 ? 1 : 0);
    }
    Tag().FIdentType = item->FIdType != 0 ? uaitString : uaitNumber;
    IdentEdit->setText(Q(VarToStr(item->FIdent)));
    // Needed when the text does not change but the type does. If the edit already shows "1001" as
    // a string and the chosen item is the number 1001, setText emits nothing, and this call is
    // what converts the identifier under the new type.
    IdentEditChange();
    TagNameEdit->setText(Q(item->FBrowseID));
    // An existing tag has taken the address and the name by now. The type, access and description
    // of the item go only to a new tag.
    if (!GetNewTag()) return;
    TOPCUAClientTag& tag = Tag();
    tag.SetVarType(item->FDataType);
    tag.SetAccessType(item->FAccessType);
    {
        const bool was = std::exchange(FQuiet, true);
        const TScopeGuard restore([this, was] { FQuiet = was; });
        // A type that the list lacks leaves the box on its former item, although the tag has
        // already received the item's type.
        SetTagType();
        ShowAccess();
    }
    DescrMemo->setPlainText(Q(item->FDescription));
    RefillMQTTPanel();
}

void RegisterOPCClientForms() {
    // The initializer of a local static runs once, so repeated calls add no second set of
    // creators, and C++ makes the first call safe against concurrent ones.
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtOPCDAServer, TDeviceForm::FormCreator<TOPCDAClientDeviceForm>());
        TDeviceForm::AddFormCreator(dtOPCUAServer, TDeviceForm::FormCreator<TOPCUAClientDeviceForm>());
        // The device argument is ignored for OPC DA, whose dialog hands nothing down. The
        // read-only state is set after construction, when the controls it reaches exist.
        TGroupEditForm::AddFormCreator(
            dtOPCDAServer,
            [](QWidget* owner, TDevice*, TGroup& group, bool readOnly) -> std::unique_ptr<TModalForm> {
                auto form = std::make_unique<TOPCDAGroupEditForm>(owner, group);
                form->SetReadOnly(readOnly);
                return form;
            });
        // Here the device is passed on, since OK in this dialog hands the group's rate down
        // through it.
        TGroupEditForm::AddFormCreator(
            dtOPCUAServer,
            [](QWidget* owner, TDevice* device, TGroup& group, bool readOnly) -> std::unique_ptr<TModalForm> {
                auto form = std::make_unique<TOPCUAGroupEditForm>(owner, group, device);
                form->SetReadOnly(readOnly);
                return form;
            });
        TTagForm::AddFormCreator(dtOPCDAServer, TTagForm::FormCreator<TOPCDAClientTagForm>());
        TTagForm::AddFormCreator(dtOPCUAServer, TTagForm::FormCreator<TOPCUAClientTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
