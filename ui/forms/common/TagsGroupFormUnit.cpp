/*
 * Builds a modal dialog with two period edits and a poll-once box and keeps them consistent as
 * they change. Every text change, typed or set by the caller, goes through PeriodChange, which
 * only marks the edit and does not hold OK. The caller therefore has to check the texts again
 * after the dialog is accepted.
 */
#include "ui/forms/common/TagsGroupFormUnit.h"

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

namespace {
QString TagsGroupFormQ(const char* text) {
    return QString::fromUtf8(text);
}
}  // namespace

TTagsGroupSettingsForm::TTagsGroupSettingsForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("TagsGroupSettingsForm");
    SetFixedBorder(true);
    setWindowTitle(TagsGroupFormQ(TagsGroupTexts::Caption));
    auto* column = new QVBoxLayout(this);
    auto* rows = new QFormLayout;
    PeriodEdit = new QLineEdit(this);
    PeriodEdit->setObjectName("PeriodEdit");
    ResPeriodEdit = new QLineEdit(this);
    ResPeriodEdit->setObjectName("ResPeriodEdit");
    rows->addRow(TagsGroupFormQ(TagsGroupTexts::Period), PeriodEdit);
    rows->addRow(TagsGroupFormQ(TagsGroupTexts::ResPeriod), ResPeriodEdit);
    column->addLayout(rows);
    PollOnceCheckBox = new QCheckBox(TagsGroupFormQ(TagsGroupTexts::PollOnce), this);
    PollOnceCheckBox->setObjectName("PollOnceCheckBox");
    column->addWidget(PollOnceCheckBox);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    OkButton = new QPushButton(TagsGroupFormQ(TagsGroupTexts::Ok), this);
    OkButton->setObjectName("OkButton");
    OkButton->setDefault(true);
    CancelButton = new QPushButton(TagsGroupFormQ(TagsGroupTexts::Cancel), this);
    CancelButton->setObjectName("CancelButton");
    buttons->addWidget(OkButton);
    buttons->addWidget(CancelButton);
    column->addLayout(buttons);

    connect(PeriodEdit, &QLineEdit::textChanged, this, [this] { PeriodChange(*PeriodEdit); });
    connect(ResPeriodEdit, &QLineEdit::textChanged, this, [this] { PeriodChange(*ResPeriodEdit); });
    // SetPollOnce(true) on a clear box calls setChecked, which emits toggled and enters
    // SetPollOnce again. There the box already has the value, so no further signal follows and the
    // recursion ends. This way a click and a call from code both update the edits.
    connect(PollOnceCheckBox, &QCheckBox::toggled, this, [this](bool checked) { SetPollOnce(checked); });
    connect(OkButton, &QPushButton::clicked, this, [this] { accept(); });
    connect(CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
}

void TTagsGroupSettingsForm::SetPollOnce(bool value) {
    PollOnceCheckBox->setChecked(value);
    PeriodEdit->setEnabled(!value);
    ResPeriodEdit->setEnabled(!value);
}

bool TTagsGroupSettingsForm::GetPollOnce() const {
    return PollOnceCheckBox->isChecked();
}

// "-5" converts and is refused by the throw, "0" passes, and text that StrToInt rejects with an
// Exception lands in the same handler, so the mark carries the message of whichever check failed.
void TTagsGroupSettingsForm::PeriodChange(QLineEdit& edit) {
    try {
        if (StrToInt(edit.text().toStdString()) < 0) throw Exception(TagsGroupTexts::NegativePeriod);
        MarkValid(edit);
    } catch (const Exception& e) {
        MarkInvalid(edit, e.Message());
    }
}

}  // namespace orvik
