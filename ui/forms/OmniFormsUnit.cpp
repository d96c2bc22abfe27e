/*
 * Edits the settings of a device and of its tags in two forms and registers both for the device
 * type dtOmni. The tag form writes accepted edits to the tag as they are made; ShowSettings fills
 * the controls from the tag, with FLoading set so that the change handlers leave the tag alone
 * meanwhile. An accepted address runs EnableControlsByAddress and then ProcessDataType, in that
 * order, because the second adjusts what the first enabled. The device form checks its ID before
 * the base class handles OK and writes it afterwards.
 */
#include "ui/forms/OmniFormsUnit.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include "drivers/enron/OmniDevice.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/OmniSpBusTables.h"
#include "ui/forms/TagFormParts.h"

namespace orvik {

using forms::Q;
using tagparts::AddField;
using tagparts::Named;
using tagparts::TQuiet;

namespace {
// Given to both periods of a new tag, index 0 and index 1.
constexpr std::uint32_t NewTagPeriod = 10000;
}  // namespace

// ---- device ----

TOmniDeviceForm::TOmniDeviceForm(QWidget* owner) : TTableDeviceForm(owner, OmniDeviceFormTable()) {}

bool TOmniDeviceForm::ProcessOkButtonClick() {
    // The ID is written as it is typed and once more on OK; a number it refuses keeps the form open.
    const TFieldRow& row = *FindField(GetTable(), "IDEdit");
    // Both lookups must succeed: the table needs its IDEdit row and the form a line edit under
    // that row's name.
    auto* edit = findChild<QLineEdit*>(row.Name);
    const TRuleResult id = ApplyRule(row, edit->text().toStdString());
    // A text that cannot be parsed at all is not refused here: it passes on to the base class, and
    // no ID is written for it at the end. Only a parsed value that breaks the rule is marked.
    if (!id.Ok() && !id.Unparsed) {
        MarkInvalid(*edit, id.Message);
        return false;
    }
    // The base class may still refuse, so the ID is written only after it has accepted.
    if (!TTableDeviceForm::ProcessOkButtonClick()) return false;
    if (id.Ok()) WriteField(row, *GetDevice(), nullptr, *id.Value);
    return true;
}

// ---- tag ----

TOmniTagForm::TOmniTagForm(QWidget* owner, TDevice& device, bool newTag) : TTagForm(owner, device, newTag) {
    setObjectName("OmniTagForm");
    PageControl1 = new QTabWidget(MainPanel);
    PageControl1->setObjectName("PageControl1");
    MainPanel->layout()->addWidget(PageControl1);
    SettingsSheet = tagparts::AddPage(*PageControl1, "SettingsSheet", TagFormPartsTexts::SettingsPage);
    ScaleSheet = tagparts::AddPage(*PageControl1, "ScaleSheet", TagFormPartsTexts::ScalePage);
    MQTTSheet = tagparts::AddPage(*PageControl1, "MQTTSheet", TagFormPartsTexts::MQTTPage);

    QWidget* sheet = SettingsSheet;
    TagNameEdit = Named<QLineEdit>(sheet, "TagNameEdit");
    TagAddressEdit = Named<QLineEdit>(sheet, "TagAddressEdit");
    TagDataTypeBox = Named<QComboBox>(sheet, "TagDataTypeBox");
    // Items follow the order of DataTypes, because TagDataTypeBoxChange uses the chosen position
    // as an index into that table.
    for (const OmniFormTexts::TDataTypeItem& item : OmniFormTexts::DataTypes)
        TagDataTypeBox->addItem(Q(item.Caption));
    TagDataTypeBox->setCurrentIndex(OmniFormTexts::OtherDataTypeItem);
    TagDataSizeEdit = Named<QLineEdit>(sheet, "TagDataSizeEdit");
    TagDescriptionEdit = Named<QLineEdit>(sheet, "TagDescriptionEdit");
    AccessBox = Named<QComboBox>(sheet, "AccessBox");
    // The position in this list is cast to TTagAccessType and back, so the captions must stand in
    // the order of the enum's values.
    for (const char* access : TagFormPartsTexts::Access) AccessBox->addItem(Q(access));
    TagPeriodEdit = Named<QLineEdit>(sheet, "TagPeriodEdit");
    ResTagPeriodEdit = Named<QLineEdit>(sheet, "ResTagPeriodEdit");
    OPCUpdateCheckBox = tagparts::MakeOPCUpdateBox(sheet);
    PollOnceCheckBox = tagparts::MakePollOnceBox(sheet);

    // Fields start on even rows from 0 to 8, the check boxes take rows 10 and 11, and the empty
    // row 12 stretches, which keeps the fields together at the top.
    auto* grid = new QGridLayout(sheet);
    AddField(*grid, 0, 0, TagFormPartsTexts::Name, TagNameEdit, 2);
    AddField(*grid, 2, 0, OmniFormTexts::Address, TagAddressEdit);
    AddField(*grid, 2, 1, OmniFormTexts::DataType, TagDataTypeBox);
    AddField(*grid, 4, 0, OmniFormTexts::Size, TagDataSizeEdit);
    AddField(*grid, 4, 1, TagFormPartsTexts::AccessLabel, AccessBox);
    AddField(*grid, 6, 0, OmniFormTexts::Description, TagDescriptionEdit, 2);
    AddField(*grid, 8, 0, TagFormPartsTexts::Period, TagPeriodEdit);
    AddField(*grid, 8, 1, OmniFormTexts::ResPeriod, ResTagPeriodEdit);
    grid->addWidget(OPCUpdateCheckBox, 10, 0, 1, 2);
    grid->addWidget(PollOnceCheckBox, 11, 0, 1, 2);
    grid->setRowStretch(12, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->setColumnMinimumWidth(0, 220);
    grid->setColumnMinimumWidth(1, 220);

    connect(TagNameEdit, &QLineEdit::textChanged, this, [this] {
        if (!FLoading) OnChangeTagName(*TagNameEdit);
    });
    connect(TagAddressEdit, &QLineEdit::textChanged, this, &TOmniTagForm::TagAddressEditChange);
    // activated is raised by the user's choice only, not by setCurrentIndex, so showing another
    // type from code does not write it to the tag.
    connect(TagDataTypeBox, &QComboBox::activated, this, &TOmniTagForm::TagDataTypeBoxChange);
    connect(TagDataSizeEdit, &QLineEdit::textChanged, this, &TOmniTagForm::TagDataSizeEditChange);
    connect(TagDescriptionEdit, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!FLoading) Tag().SetDescription(text.toStdString());
    });
    connect(AccessBox, &QComboBox::activated, this, [this](int item) {
        if (!FLoading && item >= 0) Tag().SetAccessType(static_cast<TTagAccessType>(item));
    });
    connect(TagPeriodEdit, &QLineEdit::textChanged, this, [this] {
        if (!FLoading) tagparts::StorePeriod(*TagPeriodEdit, Tag(), 0);
    });
    connect(ResTagPeriodEdit, &QLineEdit::textChanged, this, [this] {
        if (!FLoading) tagparts::StorePeriod(*ResTagPeriodEdit, Tag(), 1);
    });
    connect(OPCUpdateCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        if (!FLoading) Tag().FUpdateWithoutChanges = checked;
    });
    connect(PollOnceCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        // ShowSettings sets the period boxes itself, after the check box.
        if (FLoading) return;
        Tag().FPollOnce = checked;
        EnablePeriodBoxes(!checked);
    });
}

void TOmniTagForm::PrimaryInit() {
    auto tag = std::make_unique<TOmniTag>();
    tag->SetPeriod(0, NewTagPeriod);
    tag->SetPeriod(1, NewTagPeriod);
    tag->FSpaceType = msRHR;
    tag->FDataFormat = TModbusFormat::mf_None;
    tag->SetVarType(varWord);
    tag->FAddr = tag->FWriteAddr = 1;
    // Ownership passes to the form here and the local pointer is empty afterwards, so the defaults
    // have to be set before this call.
    SetTag(std::move(tag));
    FLoading = false;
}

// The cast is unchecked: the form must hold a tag derived from TModbusRegister, such as the
// TOmniTag made in PrimaryInit.
TModbusRegister& TOmniTagForm::Tag() const {
    return static_cast<TModbusRegister&>(GetTag());
}

// False for a device that is no TEnronDevice, since the pointer cast then gives null.
bool TOmniTagForm::Modicon() const {
    const auto* device = dynamic_cast<const TEnronDevice*>(&GetDevice());
    return device && device->FModicon;
}

void TOmniTagForm::ShowSettings() {
    // Held to the end of the method: the setters below raise textChanged and toggled, whose
    // handlers would otherwise write to the tag while it is still being shown.
    const TQuiet loading(FLoading);
    TModbusRegister& tag = Tag();
    TagNameEdit->setText(Q(tag.GetName()));
    TagAddressEdit->setText(Q(tag.AddrToString(false, false)));
    // The address handler does nothing now, so a mark left by an earlier refused text has to be
    // cleared here.
    MarkValid(*TagAddressEdit);
    // The tag's own type goes in first; EnableControlsByAddress may then replace it with the item
    // that belongs to the address.
    SetDataTypeControl();
    TagPeriodEdit->setText(QString::number(tag.GetPeriod(0)));
    ResTagPeriodEdit->setText(QString::number(tag.GetPeriod(1)));
    MarkValid(*TagPeriodEdit);
    MarkValid(*ResTagPeriodEdit);
    EnableControlsByAddress();
    ProcessDataType();
    AccessBox->setCurrentIndex(static_cast<int>(tag.GetAccessType()));
    TagDescriptionEdit->setText(Q(tag.GetDescription()));
    OPCUpdateCheckBox->setChecked(tag.FUpdateWithoutChanges);
    PollOnceCheckBox->setChecked(tag.FPollOnce);
    // toggled is not raised when the state stays the same, and its handler returns at once while
    // loading, so the boxes are set directly.
    EnablePeriodBoxes(!PollOnceCheckBox->isChecked());
}

void TOmniTagForm::SetDataTypeControl() {
    TagDataTypeBox->setCurrentIndex(OmniDataTypeItem(Tag().GetVarType()));
}

// Starts with both controls disabled and enables them only when the address allows a change and
// the form is not read-only. ProcessDataType may change the size box again afterwards.
void TOmniTagForm::EnableControlsByAddress() {
    TagDataTypeBox->setEnabled(false);
    TagDataSizeEdit->setEnabled(false);
    const TOmniTypeControls controls = OmniTypeControls(Tag().FAddr, Modicon());
    if (controls.Editable && !GetReadOnly()) {
        TagDataTypeBox->setEnabled(true);
        TagDataSizeEdit->setEnabled(true);
    }
    // Shows the type the address set; the tag's type is not touched here.
    if (controls.ShownItem) TagDataTypeBox->setCurrentIndex(*controls.ShownItem);
}

// Sets the size box by the tag's type: for a non-string it is disabled, for a string it is enabled
// where the address allows it, and otherwise it keeps the state from EnableControlsByAddress. The
// text becomes the tag's current register count in each case.
void TOmniTagForm::ProcessDataType() {
    if (!Tag().IsString())
        TagDataSizeEdit->setEnabled(false);
    else if (OmniStringSizeEditable(Tag().FAddr) && !GetReadOnly())
        TagDataSizeEdit->setEnabled(true);
    // This also runs from the address and type handlers, when FLoading is false. Without the
    // blocker the new text would go through TagDataSizeEditChange and be written back to the tag.
    const QSignalBlocker quiet(TagDataSizeEdit);
    TagDataSizeEdit->setText(QString::number(Tag().GetRegsCount()));
    MarkValid(*TagDataSizeEdit);
}

void TOmniTagForm::EnablePeriodBoxes(bool enabled) {
    tagparts::EnablePeriods(*TagPeriodEdit, *ResTagPeriodEdit, enabled && !GetReadOnly());
}

void TOmniTagForm::TagAddressEditChange() {
    if (FLoading) return;
    // An empty result means the address was accepted. On a refusal the type and size boxes keep
    // the state they had before.
    if (const std::string refusal = SetOmniAddress(Tag(), TagAddressEdit->text().toStdString(), Modicon());
        !refusal.empty()) {
        MarkInvalid(*TagAddressEdit, refusal);
        return;
    }
    EnableControlsByAddress();
    ProcessDataType();
    MarkValid(*TagAddressEdit);
}

void TOmniTagForm::TagDataTypeBoxChange(int item) {
    if (FLoading) return;
    // An item outside the table leaves the type as it was; the size box is refreshed either way.
    if (item >= 0 && item < static_cast<int>(OmniFormTexts::DataTypes.size()))
        Tag().SetVarType(OmniFormTexts::DataTypes[static_cast<std::size_t>(item)].Type);
    ProcessDataType();
}

void TOmniTagForm::TagDataSizeEditChange() {
    if (FLoading) return;
    TEditNumber edit(*TagDataSizeEdit);
    std::int64_t count = 0;
    // A text that gives no number ends here, before the tag is touched.
    if (!StringToIntExt(edit, count, true)) return;
    TModbusRegister& tag = Tag();
    // Through the table's range, as loading the tag would check it.
    if (const std::string refusal = tag.GetSettingsTable().SetText(&tag, "size", std::to_string(count));
        !refusal.empty()) {
        MarkInvalid(*TagDataSizeEdit, refusal);
        return;
    }
    // The setter gets the field as it stands after the table's SetText, not the typed count.
    tag.SetRegsCount(tag.FRegsCount);
}

void TOmniTagForm::SetReadOnly(bool readOnly) {
    TTagForm::SetReadOnly(readOnly);
    // findChildren searches the whole tree below the page, so nested controls are reached as well.
    for (QWidget* control : SettingsSheet->findChildren<QWidget*>()) control->setEnabled(!readOnly);
}

void RegisterOmniForms() {
    // The initializer of a local static runs on the first call only, and since C++11 this holds
    // for calls from several threads too.
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtOmni, TDeviceForm::FormCreator<TOmniDeviceForm>());
        TTagForm::AddFormCreator(dtOmni, TTagForm::FormCreator<TOmniTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
