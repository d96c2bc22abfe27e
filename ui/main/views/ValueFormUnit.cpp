/*
 * Shows a modal form for one tag's value and turns what was entered into a TVariant.
 * TValueEntry::Ask builds the form, binds the tag and runs it; its getters then read the same
 * form. SetTag must come before the form is shown, since it decides which of the two inputs is
 * visible, and the tag must outlive the form, which keeps only a pointer to it.
 */
#include "ui/main/views/ValueFormUnit.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <exception>

#include "core/TagsUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/main/dialogs/SmallDialogsRules.h"

namespace orvik {

using forms::MakeOkCancelRow;
using forms::Q;

namespace {
constexpr int FieldWidth = 220;

// A Boolean tag offers "TRUE" unless its value is known to be false.
bool ShowsTrue(TTag& tag) {
    try {
        // The stored value: a Boolean tag's value as clients see it is never empty.
        const TVariant raw = tag.GetRawValue();
        // The empty and null tests come first, so an unset tag gives true without its value being
        // converted.
        return raw.IsEmpty() || raw.IsNull() || tag.GetValue().AsBool();
    } catch (const std::exception&) {
        return true;
    }
}

std::string ValueText(TTag& tag) {
    try {
        return VarToStr(tag.GetValue());
    } catch (const std::exception&) {
        return {};
    }
}
}  // namespace

TValueForm::TValueForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("ValueForm");
    setWindowTitle(Q(ValueFormTexts::Caption));
    SetFixedBorder(true);
    auto* column = new QVBoxLayout(this);
    ValNameLabel = new QLabel(this);
    ValNameLabel->setObjectName("ValNameLabel");
    column->addWidget(ValNameLabel);
    ValEdit = new QLineEdit(Q(ValueFormTexts::DefaultValue), this);
    ValEdit->setObjectName("ValEdit");
    ValEdit->setMinimumWidth(FieldWidth);
    column->addWidget(ValEdit);
    ValBox = new QComboBox(this);
    ValBox->setObjectName("ValBox");
    // SetTag selects by position, 0 for true and 1 for false, so this order must match it.
    ValBox->addItems({Q(ValueFormTexts::True), Q(ValueFormTexts::False)});
    ValBox->setMinimumWidth(FieldWidth);
    column->addWidget(ValBox);
    column->addLayout(
        MakeOkCancelRow(*this, "BitBtn1", ValueFormTexts::Ok, "BitBtn2", ValueFormTexts::Cancel));
}

void TValueForm::SetTag(TTag& tag) {
    FTag = &tag;
    ValNameLabel->setText(Q(tag.GetName()));
    const bool boolean = tag.GetVarType() == varBoolean;
    ValBox->setVisible(boolean);
    ValEdit->setVisible(!boolean);
    if (boolean)
        ValBox->setCurrentIndex(ShowsTrue(tag) ? 0 : 1);
    else
        ValEdit->setText(Q(ValueText(tag)));
}

void TValueForm::showEvent(QShowEvent* event) {
    TModalForm::showEvent(event);
    // Spontaneous show events come from the window system, such as a restore after minimising;
    // selecting again then would let the next key wipe a half-typed value.
    if (event->spontaneous()) return;
    if (ValEdit->isVisibleTo(this)) {
        ValEdit->setFocus();
        ValEdit->selectAll();
    } else {
        ValBox->setFocus();
    }
}

TVariant TValueForm::GetValue() const {
    // Without a tag there is no type to convert to, so the result is an empty variant.
    if (!FTag) return {};
    return ValueFromText(GetTextValue(), FTag->GetVarType(), FTag->FEnableScale);
}

std::string TValueForm::GetTextValue() const {
    const bool boolean = FTag && FTag->GetVarType() == varBoolean;
    return (boolean ? ValBox->currentText() : ValEdit->text()).toStdString();
}

TValueEntry::~TValueEntry() = default;

bool TValueEntry::Ask(TTag& tag) {
    // Replaces the form of the previous question. The new one outlives exec() so the getters can
    // read it, even after Cancel, so callers must check the result first.
    FForm = std::make_unique<TValueForm>(FOwner);
    FForm->SetTag(tag);
    return FForm->exec() == QDialog::Accepted;
}

TVariant TValueEntry::GetValue() {
    return FForm ? FForm->GetValue() : TVariant();
}

std::string TValueEntry::GetTextValue() {
    return FForm ? FForm->GetTextValue() : std::string();
}

}  // namespace orvik
