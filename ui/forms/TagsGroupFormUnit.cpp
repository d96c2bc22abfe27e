/*
 * Runs a modal dialog with two poll periods and a poll-once flag. The constructor builds the
 * controls and then connects them: a change in either period edit runs PeriodChange, which marks
 * the text at once, and the check box runs SetPollOnce, which disables both edits while it is
 * checked. The flag has no copy in the form; the check box itself holds it.
 */
#include "ui/forms/TagsGroupFormUnit.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "ui/base/Marks.h"

namespace orvik {

namespace T = TagsGroupTexts;

namespace {
QString Q(const char* text) {
    return QString::fromUtf8(text);
}
}  // namespace

TTagsGroupSettingsForm::TTagsGroupSettingsForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("TagsGroupSettingsForm");
    setWindowTitle(Q(T::Caption));
    auto* column = new QVBoxLayout(this);
    auto* rows = new QFormLayout;
    PeriodEdit = new QLineEdit(this);
    PeriodEdit->setObjectName("PeriodEdit");
    ResPeriodEdit = new QLineEdit(this);
    ResPeriodEdit->setObjectName("ResPeriodEdit");
    rows->addRow(Q(T::Period), PeriodEdit);
    rows->addRow(Q(T::ResPeriod), ResPeriodEdit);
    column->addLayout(rows);
    PollOnceCheckBox = new QCheckBox(Q(T::PollOnce), this);
    PollOnceCheckBox->setObjectName("PollOnceCheckBox");
    column->addWidget(PollOnceCheckBox);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    OkButton = new QPushButton(Q(T::Ok), this);
    OkButton->setObjectName("OkButton");
    OkButton->setDefault(true);
    CancelButton = new QPushButton(Q(T::Cancel), this);
    CancelButton->setObjectName("CancelButton");
    buttons->addWidget(OkButton);
    buttons->addWidget(CancelButton);
    column->addLayout(buttons);

    // textChanged also fires for text set from code, unlike textEdited, so a period filled in by a
    // caller is checked and marked just like a typed one.
    connect(PeriodEdit, &QLineEdit::textChanged, this, [this] { PeriodChange(*PeriodEdit); });
    connect(ResPeriodEdit, &QLineEdit::textChanged, this, [this] { PeriodChange(*ResPeriodEdit); });
    connect(PollOnceCheckBox, &QCheckBox::toggled, this, [this](bool checked) { SetPollOnce(checked); });
    connect(OkButton, &QPushButton::clicked, this, [this] { accept(); });
    connect(CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
}

// Serves both callers and the box's own toggled signal. When the value differs, setChecked emits
// toggled and this method runs again inside itself; there setChecked finds the value already set
// and emits nothing, which ends the recursion. When the value is unchanged no signal comes, so the
// edits must be set here directly.
void TTagsGroupSettingsForm::SetPollOnce(bool value) {
    PollOnceCheckBox->setChecked(value);
    PeriodEdit->setEnabled(!value);
    ResPeriodEdit->setEnabled(!value);
}

bool TTagsGroupSettingsForm::GetPollOnce() const {
    return PollOnceCheckBox->isChecked();
}

void TTagsGroupSettingsForm::PeriodChange(QLineEdit& edit) {
    try {
        // The negative check throws so that it shares the catch below with an Exception from the
        // conversion: "-5" converts but is marked with the NegativePeriod text, while "0" passes.
        if (StrToInt(edit.text().toStdString()) < 0) throw Exception(T::NegativePeriod);
        MarkValid(edit);
    } catch (const Exception& e) {
        MarkInvalid(edit, e.Message());
    }
}

}  // namespace orvik
