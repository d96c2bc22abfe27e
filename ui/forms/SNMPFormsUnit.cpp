/*
 * Edits an SNMP device and its tags in two forms and registers both for dtSNMP. In the tag form
 * the type, the decoding and the poll-once flag reach the tag as they are chosen, while the OID,
 * periods, access and description are read in ProcessOkButtonClick. A new type refills the decode
 * list, and ProcessDataType derives the tag's value type from type and decoding together. FQuiet
 * is set while ShowSettings fills the controls, and the change handlers then do nothing.
 */
#include "ui/forms/SNMPFormsUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QVBoxLayout>

#include <utility>

#include "foundation/ScopeGuard.h"
#include "sources/SNMPUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/FormPages.h"
#include "ui/forms/MQTTSNMPFormTables.h"

namespace orvik {

using forms::AddField;
using forms::AddRow;
using forms::Q;

namespace {
// Marks the edit by the check of a count or period: red with the reason, or its own look again.
void MarkNumber(QLineEdit& edit, const TRuleResult& result) {
    if (result.Ok())
        MarkValid(edit);
    else
        MarkInvalid(edit, result.Message);
}
}  // namespace

// ---- the device ----

TSNMPDeviceForm::TSNMPDeviceForm(QWidget* owner) : TTableDeviceForm(owner, SNMPDeviceFormTable()) {
    // The base constructor has already built the edits from the table, and each name here must
    // match one of them, since the handler dereferences the pointer it captured.
    for (const char* name : SNMPDeviceFormNames::Numbers) {
        QLineEdit* edit = findChild<QLineEdit*>(name);
        connect(edit, &QLineEdit::textChanged, this, [this, edit] { ParamsCountEditChange(*edit); });
    }
}

void TSNMPDeviceForm::ShowSettings() {
    TTableDeviceForm::ShowSettings();
    // textChanged is not raised when a field is filled with the text it already has, so each
    // number is checked again here.
    for (const char* name : SNMPDeviceFormNames::Numbers) ParamsCountEditChange(*findChild<QLineEdit*>(name));
}

// Changes only the look of the edit; nothing is written to the device from here.
void TSNMPDeviceForm::ParamsCountEditChange(QLineEdit& edit) {
    MarkNumber(edit, NonNegativeNumber(edit.text().toStdString()));
}

// ---- the tag ----

TSNMPTagForm::TSNMPTagForm(QWidget* owner, TDevice& device, bool newTag) : TTagForm(owner, device, newTag) {
    setObjectName("SNMPTagForm");
    PageControl1 = new QTabWidget(MainPanel);
    PageControl1->setObjectName("PageControl1");
    MainPanel->layout()->addWidget(PageControl1);
    SettingsSheet = forms::AddPage(*PageControl1, "SettingsSheet", SNMPFormTexts::SettingsPage);
    QFormLayout* rows = forms::AddFormRows(*SettingsSheet);
    ScaleSheet = forms::AddPage(*PageControl1, "ScaleSheet", SNMPFormTexts::ScalePage);
    MQTTSheet = forms::AddPage(*PageControl1, "MQTTSheet", SNMPFormTexts::MQTTPage);

    TagNameEdit = AddField(*rows, "TagNameEdit", SNMPFormTexts::TagName, new QLineEdit);
    OIDEdit = AddField(*rows, "OIDEdit", SNMPFormTexts::OID, new QLineEdit);
    DataTypeBox = AddField(*rows, "DataTypeBox", SNMPFormTexts::DataType, new QComboBox);
    // Positions follow SNMPTypes, which DataTypeBoxChange and ProcessDataType index by the chosen
    // item.
    for (const TSNMPTypeItem& item : SNMPTypes) DataTypeBox->addItem(Q(item.Caption));
    DecodeBox = AddField(*rows, "DecodeBox", SNMPFormTexts::Decode, new QComboBox);
    // The label is kept because FillDecodeBox hides and shows it together with its box.
    DecodeBoxLabel = qobject_cast<QLabel*>(rows->labelForField(DecodeBox));
    PeriodEdit = AddField(*rows, "PeriodEdit", SNMPFormTexts::Period, new QLineEdit);
    ResPeriodEdit = AddField(*rows, "ResPeriodEdit", SNMPFormTexts::ResPeriod, new QLineEdit);
    AccessBox = AddField(*rows, "AccessBox", SNMPFormTexts::Access, new QComboBox);
    // ShowSettings selects the item by the numeric access value, while OK reads the value from
    // TagAccessItems, so the table must stand in the order of the enum.
    for (const TTagAccessItem& item : TagAccessItems) AccessBox->addItem(Q(item.Caption));
    DescrMemo = AddField(*rows, "DescrMemo", SNMPFormTexts::TagDescription, new QPlainTextEdit);
    // Limits the memo to about four lines of text; a text edit would otherwise grow into the spare
    // height.
    DescrMemo->setMaximumHeight(DescrMemo->fontMetrics().lineSpacing() * 4);
    OPCUpdateCheckBox = AddRow(*rows, "OPCUpdateCheckBox", new QCheckBox(Q(SNMPFormTexts::OPCUpdate)));
    OPCUpdateCheckBox->setToolTip(Q(SNMPFormTexts::OPCUpdateHint));
    PollOnceCheckBox = AddRow(*rows, "PollOnceCheckBox", new QCheckBox(Q(SNMPFormTexts::PollOnce)));
    PollOnceCheckBox->setToolTip(Q(SNMPFormTexts::PollOnceHint));

    connect(TagNameEdit, &QLineEdit::textChanged, this, [this] {
        if (!FQuiet) OnChangeTagName(*TagNameEdit);
    });
    // activated reports the user's choice only, so FillDecodeBox and ShowSettings can set an index
    // without starting these two handlers.
    connect(DataTypeBox, &QComboBox::activated, this, &TSNMPTagForm::DataTypeBoxChange);
    connect(DecodeBox, &QComboBox::activated, this, &TSNMPTagForm::DecodeBoxChange);
    for (QLineEdit* edit : {PeriodEdit, ResPeriodEdit})
        connect(edit, &QLineEdit::textChanged, this, [this, edit] { PeriodEditChange(*edit); });
    connect(PollOnceCheckBox, &QCheckBox::toggled, this, &TSNMPTagForm::PollOnceCheckBoxClick);
}

void TSNMPTagForm::PrimaryInit() {
    SetTag(std::make_unique<TSNMPTag>());
}

// The cast is unchecked: the tag held must be a TSNMPTag, as PrimaryInit creates.
TSNMPTag& TSNMPTagForm::Tag() const {
    return static_cast<TSNMPTag&>(GetTag());
}

void TSNMPTagForm::ShowSettings() {
    // The former value is put back rather than false, so a call made while already quiet stays
    // quiet; the guard does this on every way out.
    const bool was = std::exchange(FQuiet, true);
    const TScopeGuard restore([this, was] { FQuiet = was; });
    TSNMPTag& tag = Tag();
    TagNameEdit->setText(Q(tag.GetName()));
    OIDEdit->setText(Q(tag.FOID));
    DataTypeBox->setCurrentIndex(SNMPTypeItem(tag.FASNType));
    // Fills the list by the tag's type and selects its first item, so the stored decoding has to
    // be selected after it.
    FillDecodeBox();
    // An index past the list selects nothing: with two items, index 2 gives -1, and so does any
    // index when the list is empty.
    DecodeBox->setCurrentIndex(tag.FDecodeIndex < DecodeBox->count() ? tag.FDecodeIndex : -1);
    PeriodEdit->setText(QString::number(tag.GetPeriod(0)));
    ResPeriodEdit->setText(QString::number(tag.GetPeriod(1)));
    // The period handler is quiet here, so marks from earlier texts are cleared directly.
    MarkValid(*PeriodEdit);
    MarkValid(*ResPeriodEdit);
    AccessBox->setCurrentIndex(static_cast<int>(tag.GetAccessType()));
    DescrMemo->setPlainText(Q(tag.GetDescription()));
    // The value type always matches type and decoding once the form is open.
    ProcessDataType();
    OPCUpdateCheckBox->setChecked(tag.FUpdateWithoutChanges);
    PollOnceCheckBox->setChecked(tag.FPollOnce);
    // The poll-once handler ignored the change above, so the boxes are brought in line here.
    EnablePeriodBoxes();
}

// Works from the type stored in the tag, so a new type must be set before the call. A type without
// decodings leaves the list empty with no selection and hides box and label.
void TSNMPTagForm::FillDecodeBox() {
    DecodeBox->clear();
    const std::vector<const char*> items = SNMPDecodeItems(Tag().FASNType);
    for (const char* item : items) DecodeBox->addItem(Q(item));
    DecodeBox->setCurrentIndex(items.empty() ? -1 : 0);
    DecodeBox->setVisible(!items.empty());
    DecodeBoxLabel->setVisible(!items.empty());
}

// Stores the chosen type first and then looks up the value type from type and decode index
// together. Where the lookup gives none, the tag keeps its present value type.
void TSNMPTagForm::ProcessDataType() {
    TSNMPTag& tag = Tag();
    if (const int item = DataTypeBox->currentIndex(); item >= 0)
        tag.SetSNMPDataType(SNMPTypes[static_cast<std::size_t>(item)].Code);
    // The scale panel follows the new type through the tag's event.
    if (const auto type = SNMPValueType(tag.FASNType, tag.FDecodeIndex)) tag.SetVarType(*type);
}

void TSNMPTagForm::EnablePeriodBoxes() {
    const bool enabled = !PollOnceCheckBox->isChecked() && !GetReadOnly();
    PeriodEdit->setEnabled(enabled);
    ResPeriodEdit->setEnabled(enabled);
}

void TSNMPTagForm::SetReadOnly(bool readOnly) {
    TTagForm::SetReadOnly(readOnly);
    for (QWidget* control : SettingsSheet->findChildren<QWidget*>()) control->setEnabled(!readOnly);
    // The loop enables the period boxes whatever the poll-once box says, so they are set once more
    // after it.
    EnablePeriodBoxes();
}

// Stores one period in the tag, at the given index. A refused text marks the edit and leaves the
// tag's period as it was.
bool TSNMPTagForm::ReadPeriod(QLineEdit& edit, int index) {
    const TRuleResult period = NonNegativeNumber(edit.text().toStdString());
    MarkNumber(edit, period);
    if (!period.Ok()) return false;
    Tag().SetPeriod(index, static_cast<std::uint32_t>(std::get<std::int64_t>(*period.Value)));
    return true;
}

bool TSNMPTagForm::ProcessOkButtonClick() {
    TSNMPTag& tag = Tag();
    tag.SetName(TagNameEdit->text().toStdString());
    // The fields below are written only after the base class has accepted.
    if (!TTagForm::ProcessOkButtonClick()) return false;
    tag.FOID = SNMPOIDFromText(OIDEdit->text().toStdString());
    // A negative period is refused as a text that is no number is: its 32-bit pattern is no period.
    const bool periods = ReadPeriod(*PeriodEdit, 0) && ReadPeriod(*ResPeriodEdit, 1);
    // The remaining fields are written even when a period was refused; the refusal only makes the
    // method return false.
    if (const int item = AccessBox->currentIndex(); item >= 0)
        tag.SetAccessType(TagAccessItems[static_cast<std::size_t>(item)].Access);
    tag.SetDescription(DescrMemo->toPlainText().toStdString());
    tag.FUpdateWithoutChanges = OPCUpdateCheckBox->isChecked();
    return periods;
}

// ---- handlers ----

void TSNMPTagForm::DataTypeBoxChange(int item) {
    if (FQuiet) return;
    TSNMPTag& tag = Tag();
    if (item >= 0) tag.SetSNMPDataType(SNMPTypes[static_cast<std::size_t>(item)].Code);
    // The old index belonged to the former type's list, so the decoding is reset before the list
    // is rebuilt for the new type.
    tag.FDecodeIndex = sdString;
    FillDecodeBox();
    ProcessDataType();
}

void TSNMPTagForm::DecodeBoxChange(int item) {
    if (FQuiet) return;
    TSNMPTag& tag = Tag();
    // This value stays when the list is empty or nothing is chosen.
    tag.FDecodeIndex = sdString;
    if (DecodeBox->count() == 0 || item < 0) return;
    tag.FDecodeIndex = static_cast<std::uint8_t>(item);
    ProcessDataType();
}

// Marks only; ReadPeriod stores the number on OK.
void TSNMPTagForm::PeriodEditChange(QLineEdit& edit) {
    if (FQuiet) return;
    MarkNumber(edit, NonNegativeNumber(edit.text().toStdString()));
}

void TSNMPTagForm::PollOnceCheckBoxClick(bool checked) {
    if (FQuiet) return;
    // Written at once, unlike the update flag, which is read on OK.
    Tag().FPollOnce = checked;
    EnablePeriodBoxes();
}

void RegisterSNMPForms() {
    // The static's initializer runs once, so a second call does not add the creators again.
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtSNMP, TDeviceForm::FormCreator<TSNMPDeviceForm>());
        TTagForm::AddFormCreator(dtSNMP, TTagForm::FormCreator<TSNMPTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
