#include "ui/forms/sources/MQTTFormsUnit.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>

#include <string_view>

#include "servers/MQTTDevice.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/common/FormPages.h"
#include "ui/forms/sources/MQTTSNMPFormTables.h"

namespace orvik {

using forms::Q;

TMQTTDeviceForm::TMQTTDeviceForm(QWidget* owner) : TTableDeviceForm(owner, MQTTDeviceFormTable()) {}

// ---- the tag ----

TMQTTTagForm::TMQTTTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTableTagForm(owner, device, newTag, MQTTTagFormTable(), "PageControl1") {
    setObjectName("MQTTTagForm");
    auto* defaults = qobject_cast<QFormLayout*>(FindContainer(TagFormNames::MQTTDefaultBox)->layout());
    defaults->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // One of the two stands in the row: the list for a flag, the edit for the rest.
    DefaultValueEdit = new QLineEdit;
    DefaultValueEdit->setObjectName("DefaultValueEdit");
    DefaultValueBox = new QComboBox;
    DefaultValueBox->setObjectName("DefaultValueBox");
    for (const char* item : MQTTFormTexts::BoolItems) DefaultValueBox->addItem(Q(item));
    auto* value = new QHBoxLayout;
    value->addWidget(DefaultValueEdit, 1);
    value->addWidget(DefaultValueBox, 1);
    DefaultValueLabel = new QLabel(Q(MQTTFormTexts::DefaultValue));
    DefaultValueLabel->setObjectName("DefaultValueLabel");
    DefaultValueLabel->setBuddy(DefaultValueEdit);
    defaults->addRow(DefaultValueLabel, value);
    forms::KeepRowsAtTop(FindContainer("SettingsSheet"));

    connect(DefaultValueEdit, &QLineEdit::textChanged, this, &TMQTTTagForm::DefaultValueEditChange);
    connect(DefaultValueBox, &QComboBox::activated, this, &TMQTTTagForm::DefaultValueBoxChange);
}

void TMQTTTagForm::PrimaryInit() {
    SetTag(std::make_unique<TMQTTDeviceTag>());
}

TMQTTDeviceTag& TMQTTTagForm::Tag() const {
    return static_cast<TMQTTDeviceTag&>(GetTag());
}

void TMQTTTagForm::ShowSettings() {
    // A write-only tag has no default.
    if (Tag().GetWriteOnly()) Tag().GetSettingsTable().SetText(&Tag(), "endef", "False");
    TTableTagForm::ShowSettings();
    ShowDefaultValueControls();
}

void TMQTTTagForm::ShowDefaultValueControls() {
    const forms::TQuietFill quiet{DefaultValueEdit, DefaultValueBox};
    TMQTTDeviceTag& tag = Tag();
    const bool editable = !GetReadOnly();
    const bool on = tag.FEnableDefault;
    // What the controls show is the default: one switched on without a value takes the value shown
    // for none (also when the form opens on a tag stored so), or the tag would start with none.
    if (on && tag.FDefaultValue.IsNull()) tag.FDefaultValue = MQTTDefaultForNull(tag.GetVarType());
    DefaultValueLabel->setVisible(on);
    DefaultValueEdit->setEnabled(editable && on);
    DefaultValueBox->setEnabled(editable && on);
    const bool flag = tag.GetVarType() == varBoolean;
    DefaultValueBox->setVisible(flag && on);
    DefaultValueEdit->setVisible(!flag && on);
    MarkValid(*DefaultValueBox);
    if (flag) {
        DefaultValueBox->setCurrentIndex(MQTTDefaultFlagItem(tag.FDefaultValue));
    } else {
        DefaultValueEdit->setText(Q(MQTTDefaultText(tag.FDefaultValue, tag.GetVarType())));
        MarkValid(*DefaultValueEdit);
    }
}

void TMQTTTagForm::SetReadOnly(bool readOnly) {
    TTableTagForm::SetReadOnly(readOnly);
    ShowDefaultValueControls();
}

bool TMQTTTagForm::ProcessOkButtonClick() {
    TMQTTDeviceTag& tag = Tag();
    // Checked before the rest is applied, so a refused OK leaves the tag as it was.
    if (tag.FEnableDefault) {
        if (const std::string refusal = MQTTDefaultRefusal(tag.FDefaultValue, tag.GetVarType());
            !refusal.empty()) {
            // On the control that shows it: a flag's stored default that is no flag shows as "False".
            MarkInvalid(tag.GetVarType() == varBoolean ? static_cast<QWidget&>(*DefaultValueBox)
                                                       : static_cast<QWidget&>(*DefaultValueEdit),
                        refusal);
            return false;
        }
    }
    return TTableTagForm::ProcessOkButtonClick();
}

void TMQTTTagForm::FieldChanged(const TTagFieldRow& row) {
    const std::string_view name = row.Name;
    if (name == TagFormNames::MQTTAccess) {
        // The access may have switched the default off.
        GetPanel().Fill([this](std::size_t i) {
            return std::string_view(GetTable().Fields[i].Name) == TagFormNames::MQTTEnableDefault;
        });
    }
    if (name == TagFormNames::MQTTDataType || name == TagFormNames::MQTTAccess ||
        name == TagFormNames::MQTTEnableDefault)
        ShowDefaultValueControls();
    // The panel's payload types follow the tag's type (its directions follow the access in every form).
    if (name == TagFormNames::MQTTDataType) RefillMQTTPanel();
}

void TMQTTTagForm::DefaultValueEditChange() {
    MarkValid(*DefaultValueEdit);
    // As typed: the tag converts it to its type when it takes the default at the start of a run.
    Tag().GetSettingsTable().SetText(&Tag(), "defval", DefaultValueEdit->text().toStdString());
}

void TMQTTTagForm::DefaultValueBoxChange(int item) {
    if (item < 0) return;
    MarkValid(*DefaultValueBox);
    // A flag's default is kept as a flag, not as the text the table would make of it.
    Tag().FDefaultValue = TVariant(item != 0);
}

void RegisterMQTTForms() {
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtMQTT, TDeviceForm::FormCreator<TMQTTDeviceForm>());
        TTagForm::AddFormCreator(dtMQTT, TTagForm::FormCreator<TMQTTTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
