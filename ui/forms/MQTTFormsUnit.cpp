/*
 * Shows and edits an MQTT device and its tags. The device form only hands a table to its base,
 * while the tag form builds its controls in the constructor, fills them from the tag in
 * ShowSettings and writes each user change straight back to the tag. Fills run with FQuiet set, so
 * the handlers they trigger do not write shown values back. A change of type or access also
 * redraws the default-value controls and refills the MQTT panel, because both depend on it.
 */
#include "ui/forms/MQTTFormsUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QVBoxLayout>

#include <utility>

#include "foundation/ScopeGuard.h"
#include "servers/MQTTDevice.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/FormPages.h"
#include "ui/forms/MQTTSNMPFormTables.h"

namespace orvik {

using forms::AddField;
using forms::AddRow;
using forms::Q;

TMQTTDeviceForm::TMQTTDeviceForm(QWidget* owner) : TTableDeviceForm(owner, MQTTDeviceFormTable()) {}

// ---- the tag ----

TMQTTTagForm::TMQTTTagForm(QWidget* owner, TDevice& device, bool newTag) : TTagForm(owner, device, newTag) {
    // Builds the controls and connects them last; the tag's values are not read here but in
    // ShowSettings.
    setObjectName("MQTTTagForm");
    PageControl1 = new QTabWidget(MainPanel);
    PageControl1->setObjectName("PageControl1");
    MainPanel->layout()->addWidget(PageControl1);
    SettingsSheet = forms::AddPage(*PageControl1, "SettingsSheet", MQTTFormTexts::SettingsPage);
    QFormLayout* rows = forms::AddFormRows(*SettingsSheet);
    // This page gets no rows here: GetMQTTFormParent gives it out as the parent for the MQTT
    // panel.
    MQTTSheet = forms::AddPage(*PageControl1, "MQTTSheet", MQTTFormTexts::MQTTPage);

    TagNameEdit = AddField(*rows, "TagNameEdit", MQTTFormTexts::TagName, new QLineEdit);
    TagDescriptionEdit = AddField(*rows, "TagDescriptionEdit", MQTTFormTexts::TagDescription, new QLineEdit);
    DataFormatBox = AddField(*rows, "DataFormatBox", MQTTFormTexts::DataType, new QComboBox);
    // An item's position is its index in MQTTDataTypes; MQTTDataTypeItem and DataFormatBoxChange
    // both count on it.
    for (const TMQTTDataTypeItem& item : MQTTDataTypes) DataFormatBox->addItem(Q(item.Caption));
    OPCUpdateCheckBox = AddRow(*rows, "OPCUpdateCheckBox", new QCheckBox(Q(MQTTFormTexts::OPCUpdate)));
    OPCUpdateCheckBox->setToolTip(Q(MQTTFormTexts::OPCUpdateHint));
    AccessComboBox = AddField(*rows, "AccessComboBox", MQTTFormTexts::Access, new QComboBox);
    // The handler uses the position as an index into TagAccessItems while ShowSettings uses the
    // access type's number as the position, so that table must stay in the order of the access
    // type's values.
    for (const TTagAccessItem& item : TagAccessItems) AccessComboBox->addItem(Q(item.Caption));

    DefaultValueGroupBox =
        AddRow(*rows, "DefaultValueGroupBox", new QGroupBox(Q(MQTTFormTexts::DefaultGroup)));
    auto* defaults = new QFormLayout(DefaultValueGroupBox);
    defaults->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    EnableDefaultValueBox =
        AddRow(*defaults, "EnableDefaultValueBox", new QCheckBox(Q(MQTTFormTexts::EnableDefault)));
    // One of the two stands in the row: the list for a flag, the edit for the rest.
    DefaultValueEdit = new QLineEdit;
    DefaultValueEdit->setObjectName("DefaultValueEdit");
    DefaultValueBox = new QComboBox;
    DefaultValueBox->setObjectName("DefaultValueBox");
    // The first item stands for false and the second for true, as MQTTDefaultFlagItem and
    // DefaultValueBoxChange read them.
    for (const char* item : MQTTFormTexts::BoolItems) DefaultValueBox->addItem(Q(item));
    auto* value = new QHBoxLayout;
    value->addWidget(DefaultValueEdit, 1);
    value->addWidget(DefaultValueBox, 1);
    DefaultValueLabel = new QLabel(Q(MQTTFormTexts::DefaultValue));
    DefaultValueLabel->setObjectName("DefaultValueLabel");
    DefaultValueLabel->setBuddy(DefaultValueEdit);
    defaults->addRow(DefaultValueLabel, value);
    TagNameEdit->setMinimumWidth(OPCUpdateCheckBox->sizeHint().width());

    connect(TagNameEdit, &QLineEdit::textChanged, this, [this] {
        if (!FQuiet) OnChangeTagName(*TagNameEdit);
    });
    connect(TagDescriptionEdit, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!FQuiet) Tag().SetDescription(text.toStdString());
    });
    // A combo box emits activated just for a choice by the user, whereas toggled and textChanged
    // also fire when the program sets a value; those are the ones that make FQuiet necessary.
    connect(DataFormatBox, &QComboBox::activated, this, &TMQTTTagForm::DataFormatBoxChange);
    connect(OPCUpdateCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        if (!FQuiet) Tag().FUpdateWithoutChanges = checked;
    });
    connect(AccessComboBox, &QComboBox::activated, this, &TMQTTTagForm::AccessComboBoxChange);
    connect(EnableDefaultValueBox, &QCheckBox::toggled, this, &TMQTTTagForm::EnableDefaultValueBoxClick);
    connect(DefaultValueEdit, &QLineEdit::textChanged, this, &TMQTTTagForm::DefaultValueEditChange);
    connect(DefaultValueBox, &QComboBox::activated, this, &TMQTTTagForm::DefaultValueBoxChange);
}

void TMQTTTagForm::PrimaryInit() {
    SetTag(std::make_unique<TMQTTDeviceTag>());
}

// The cast is unchecked. It holds because this form is registered for dtMQTT and PrimaryInit
// creates a TMQTTDeviceTag.
TMQTTDeviceTag& TMQTTTagForm::Tag() const {
    return static_cast<TMQTTDeviceTag&>(GetTag());
}

void TMQTTTagForm::ShowSettings() {
    // The old value is put back instead of a plain false: ShowDefaultValueControls below does the
    // same, and must leave FQuiet set for the lines that follow it.
    const bool was = std::exchange(FQuiet, true);
    const TScopeGuard restore([this, was] { FQuiet = was; });
    TMQTTDeviceTag& tag = Tag();
    TagNameEdit->setText(Q(tag.GetName()));
    TagDescriptionEdit->setText(Q(tag.GetDescription()));
    DataFormatBox->setCurrentIndex(MQTTDataTypeItem(tag.GetVarType()));
    ShowDefaultValueControls();
    AccessComboBox->setCurrentIndex(static_cast<int>(tag.GetAccessType()));
    OPCUpdateCheckBox->setChecked(tag.FUpdateWithoutChanges);
}

void TMQTTTagForm::ShowDefaultValueControls() {
    const bool was = std::exchange(FQuiet, true);
    const TScopeGuard restore([this, was] { FQuiet = was; });
    TMQTTDeviceTag& tag = Tag();
    // Showing changes the tag here, so the order counts: the flag is cleared before it is read
    // into on below.
    if (tag.GetWriteOnly()) tag.FEnableDefault = false;
    const bool editable = !GetReadOnly();
    const bool on = tag.FEnableDefault;
    // The switch depends on the access alone, not on its own state, so a default that is off can
    // be turned on again.
    EnableDefaultValueBox->setEnabled(editable && !tag.GetWriteOnly());
    EnableDefaultValueBox->setChecked(on);
    DefaultValueLabel->setVisible(on);
    DefaultValueEdit->setEnabled(editable && on);
    DefaultValueBox->setEnabled(editable && on);
    const bool flag = tag.GetVarType() == varBoolean;
    DefaultValueBox->setVisible(flag && on);
    DefaultValueEdit->setVisible(!flag && on);
    if (flag) {
        DefaultValueBox->setCurrentIndex(MQTTDefaultFlagItem(tag.FDefaultValue));
    } else {
        // A missing default of a number type appears as "0", yet the tag keeps its null, because
        // FQuiet stops DefaultValueEditChange from storing the shown text.
        DefaultValueEdit->setText(Q(MQTTDefaultText(tag.FDefaultValue, tag.GetVarType())));
        MarkValid(*DefaultValueEdit);
    }
}

void TMQTTTagForm::SetReadOnly(bool readOnly) {
    TTagForm::SetReadOnly(readOnly);
    // This enables or disables the whole page at once, including the default-value controls, which
    // may have to stay disabled. The call after it sets those right again from the tag, so it must
    // come second.
    for (QWidget* control : SettingsSheet->findChildren<QWidget*>()) control->setEnabled(!readOnly);
    ShowDefaultValueControls();
}

// ---- handlers ----

void TMQTTTagForm::DataFormatBoxChange(int item) {
    if (FQuiet || item < 0) return;
    TMQTTDeviceTag& tag = Tag();
    const TVarType was = tag.GetVarType();
    const TVarType type = MQTTDataTypes[static_cast<std::size_t>(item)].Type;
    tag.SetVarType(type);
    // Picking the current type again leaves the default untouched; going on would wipe a text or
    // flag default, since MQTTDefaultAfterTypeChange drops those.
    if (type == was) return;
    tag.FDefaultValue = MQTTDefaultAfterTypeChange(tag.FDefaultValue, was, type);
    ShowDefaultValueControls();
    // The panel's payload types follow the tag's type.
    RefillMQTTPanel();
}

void TMQTTTagForm::AccessComboBoxChange(int item) {
    if (FQuiet || item < 0) return;
    // One choice sets three things: the tag's access type and its two MQTT directions, subscribe
    // and publish.
    const TTagAccessItem& access = TagAccessItems[static_cast<std::size_t>(item)];
    TMQTTDeviceTag& tag = Tag();
    tag.SetAccessType(access.Access);
    tag.ChangeMQTT([&](TTagMQTT& m) {
        m.FMQTTSubscribe = access.Subscribe;
        m.FMQTTPublish = access.Publish;
    });
    // The new access may be write-only, in which case this call turns the default off.
    ShowDefaultValueControls();
    RefillMQTTPanel();
}

void TMQTTTagForm::EnableDefaultValueBoxClick(bool checked) {
    if (FQuiet) return;
    // FDefaultValue stays as it is when the switch goes off, so switching on again brings the
    // former default back into view.
    Tag().FEnableDefault = checked;
    ShowDefaultValueControls();
}

void TMQTTTagForm::DefaultValueEditChange() {
    if (FQuiet) return;
    MarkValid(*DefaultValueEdit);
    // As typed: the tag converts it to its type when it takes the default at the start of a run.
    Tag().FDefaultValue = TVariant(DefaultValueEdit->text().toStdString());
}

void TMQTTTagForm::DefaultValueBoxChange(int item) {
    if (FQuiet || item < 0) return;
    Tag().FDefaultValue = TVariant(item != 0);
}

// The initialiser of the static runs once, which is what keeps repeated calls from adding the
// creators again.
void RegisterMQTTForms() {
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtMQTT, TDeviceForm::FormCreator<TMQTTDeviceForm>());
        TTagForm::AddFormCreator(dtMQTT, TTagForm::FormCreator<TMQTTTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
