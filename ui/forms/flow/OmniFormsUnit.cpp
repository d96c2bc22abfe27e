/*
 * Builds the two dialogs for dtOmni devices and their tags on top of table-driven base forms, and
 * registers their creators. On the tag form a typed address goes through SetOmniAddress into the
 * working tag; only then are the type box and the size row brought up to date from that tag, so
 * they follow what was accepted. A type the user picks goes straight into the tag and on to the
 * size row. The device form leaves the saving to its base class, checking the ID before it and
 * writing the ID after it.
 */
#include "ui/forms/flow/OmniFormsUnit.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <string_view>

#include "drivers/enron/OmniDevice.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/common/FormPages.h"
#include "ui/forms/common/TagFormParts.h"
#include "ui/forms/flow/OmniSpBusTables.h"

namespace orvik {

using forms::Q;

namespace {
constexpr std::uint32_t NewTagPeriod = 10000;
}  // namespace

// ---- device ----

TOmniDeviceForm::TOmniDeviceForm(QWidget* owner) : TTableDeviceForm(owner, OmniDeviceFormTable()) {}

// The check stands before the base class call so that a refused ID, such as 255, stops OK before
// the other fields are written.
bool TOmniDeviceForm::ProcessOkButtonClick() {
    // The ID is written as it is typed and once more on OK; a number it refuses keeps the form open.
    const TFieldRow& row = *FindField(GetTable(), "IDEdit");
    auto* edit = findChild<QLineEdit*>(row.Name);
    const TRuleResult id = ApplyRule(row, edit->text().toStdString());
    // Text that is no number passes here: OK then closes the form and the device keeps its last
    // valid ID.
    if (!id.Ok() && !id.Unparsed) {
        MarkInvalid(*edit, id.Message);
        return false;
    }
    if (!TTableDeviceForm::ProcessOkButtonClick()) return false;
    if (id.Ok()) WriteField(row, *GetDevice(), nullptr, *id.Value);
    return true;
}

// ---- tag ----

namespace {
// The cast gives null for a missing owner or one that is not an Enron device; both count as not
// Modicon.
bool OmniModicon(const TTag& tag) {
    const auto* device = dynamic_cast<const TEnronDevice*>(tag.GetOwner());
    return device && device->FModicon;
}

// A string's register count is chosen in the first registers only; every other type has its own.
bool OmniSizeEditable(const TTag& tag) {
    const auto& reg = static_cast<const TModbusRegister&>(tag);
    return reg.IsString() && OmniStringSizeEditable(reg.FAddr);
}
}  // namespace

const TTagFormTable& OmniTagFormTable() {
    // Built on the first call and shared by the forms afterwards, so the rows must not hold
    // anything that belongs to one form or tag.
    static const TTagFormTable table = [] {
        using namespace TagFormPartsTexts;
        const char* page = "SettingsSheet";
        TTagFormTable t;
        t.Caption = TagFormTexts::Caption;
        t.Pages = {
            {page, SettingsPage}, {"ScaleSheet", ScalePage, false, true}, {"MQTTSheet", MQTTPage, true}};
        // The count the type gives is shown; a typed one goes through the setting's range.
        TTagFieldRow size;
        size.Page = page;
        size.Name = "TagDataSizeEdit";
        size.Kind = TFieldKind::fkInteger;
        size.Caption = OmniFormTexts::Size;
        size.Apply = TApplyMode::amImmediate;
        size.Binding.Key = "size";
        size.Rule = TFieldRule::NonNegative();
        size.Binding.Get = [](const TTag& tag) {
            return TSettingValue(std::int64_t{static_cast<const TModbusRegister&>(tag).GetRegsCount()});
        };
        size.Enabled = &OmniSizeEditable;
        // Hands the stored count back to the setter, so that SetRegsCount also sees a count the
        // user typed.
        size.AfterChange = [](TTag& tag) {
            auto& reg = static_cast<TModbusRegister&>(tag);
            reg.SetRegsCount(reg.FRegsCount);
        };
        // Name has to stay the first row: the form's constructor inserts the address and the type
        // at positions 1 and 2, right below it.
        t.Fields = {TagRows::Name(page, Name),
                    std::move(size),
                    TagRows::Access(page, "AccessBox", AccessLabel),
                    TagRows::Description(page, OmniFormTexts::Description),
                    tagparts::PeriodRow(page, "TagPeriodEdit", Period, "period"),
                    tagparts::PeriodRow(page, "ResTagPeriodEdit", OmniFormTexts::ResPeriod, "rperiod"),
                    TagRows::OPCUpdate(page, OPCUpdate, OPCUpdateHint),
                    TagRows::PollOnce(page, PollOnce, PollOnceHint)};
        return t;
    }();
    return table;
}

TOmniTagForm::TOmniTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTableTagForm(owner, device, newTag, OmniTagFormTable(), "PageControl1") {
    setObjectName("OmniTagForm");
    TagAddressEdit = new QLineEdit;
    TagAddressEdit->setObjectName("TagAddressEdit");
    TagDataTypeBox = new QComboBox;
    TagDataTypeBox->setObjectName("TagDataTypeBox");
    // Items are added in table order, so a box index is also an index into DataTypes;
    // TagDataTypeBoxChange relies on that.
    for (const OmniFormTexts::TDataTypeItem& item : OmniFormTexts::DataTypes)
        TagDataTypeBox->addItem(Q(item.Caption));
    TagDataTypeBox->setCurrentIndex(OmniFormTexts::OtherDataTypeItem);
    // The address decides the rest: it follows the name.
    QWidget& page = *FindContainer("SettingsSheet");
    AddressLabel = tagparts::InsertRow(page, 1, OmniFormTexts::Address, TagAddressEdit);
    DataTypeLabel = tagparts::InsertRow(page, 2, OmniFormTexts::DataType, TagDataTypeBox);
    forms::KeepRowsAtTop(FindContainer("SettingsSheet"));

    connect(TagAddressEdit, &QLineEdit::textChanged, this, &TOmniTagForm::TagAddressEditChange);
    // Qt emits activated for a user's choice only, so setCurrentIndex can show a type without
    // writing it to the tag.
    connect(TagDataTypeBox, &QComboBox::activated, this, &TOmniTagForm::TagDataTypeBoxChange);
}

void TOmniTagForm::PrimaryInit() {
    auto tag = std::make_unique<TOmniTag>();
    tag->SetPeriod(0, NewTagPeriod);
    tag->SetPeriod(1, NewTagPeriod);
    tag->FSpaceType = msRHR;
    tag->FDataFormat = TModbusFormat::mf_None;
    tag->SetVarType(varWord);
    tag->FAddr = tag->FWriteAddr = 1;
    SetTag(std::move(tag));
}

TModbusRegister& TOmniTagForm::Tag() const {
    return static_cast<TModbusRegister&>(GetTag());
}

bool TOmniTagForm::Modicon() const {
    return OmniModicon(GetTag());
}

void TOmniTagForm::ShowSettings() {
    {
        // setText emits textChanged, which would send the tag's own address back through
        // SetOmniAddress while the form is being filled.
        const forms::TQuietFill quiet{TagAddressEdit, TagDataTypeBox};
        TagAddressEdit->setText(Q(Tag().AddrToString(false, false)));
        MarkValid(*TagAddressEdit);
        SetDataTypeControl();
        EnableControlsByAddress();
    }
    TTableTagForm::ShowSettings();
}

void TOmniTagForm::SetDataTypeControl() {
    TagDataTypeBox->setCurrentIndex(OmniDataTypeItem(Tag().GetVarType()));
}

void TOmniTagForm::EnableControlsByAddress() {
    const TOmniTypeControls controls = OmniTypeControls(Tag().FAddr, Modicon());
    TagDataTypeBox->setEnabled(controls.Editable && !GetReadOnly());
    // Shows the type the address set; the tag's type is not touched here.
    if (controls.ShownItem) TagDataTypeBox->setCurrentIndex(*controls.ShownItem);
}

void TOmniTagForm::ShowSize() {
    const TTagFormTable& table = GetTable();
    GetPanel().Fill(
        [&](std::size_t row) { return std::string_view(table.Fields[row].Name) == "TagDataSizeEdit"; });
    // The Enabled rule of the size row depends on type and address, so it is evaluated again.
    GetPanel().RefreshStates();
}

void TOmniTagForm::TagAddressEditChange() {
    // An empty string means the address was accepted and is already in the tag. On a refusal the
    // type box and the size stay as they were, since they still match the tag.
    if (const std::string refusal = SetOmniAddress(Tag(), TagAddressEdit->text().toStdString(), Modicon());
        !refusal.empty()) {
        MarkInvalid(*TagAddressEdit, refusal);
        return;
    }
    EnableControlsByAddress();
    ShowSize();
    MarkValid(*TagAddressEdit);
}

void TOmniTagForm::TagDataTypeBoxChange(int item) {
    if (item >= 0 && item < static_cast<int>(OmniFormTexts::DataTypes.size()))
        Tag().SetVarType(OmniFormTexts::DataTypes[static_cast<std::size_t>(item)].Type);
    ShowSize();
}

void TOmniTagForm::SetReadOnly(bool readOnly) {
    TTableTagForm::SetReadOnly(readOnly);
    for (QWidget* control : std::initializer_list<QWidget*>{TagAddressEdit, AddressLabel, DataTypeLabel})
        control->setEnabled(!readOnly);
    // The type box cannot just follow readOnly: leaving read-only mode at address 4500 must still
    // keep it locked as String.
    EnableControlsByAddress();
}

void RegisterOmniForms() {
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtOmni, TDeviceForm::FormCreator<TOmniDeviceForm>());
        TTagForm::AddFormCreator(dtOmni, TTagForm::FormCreator<TOmniTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
