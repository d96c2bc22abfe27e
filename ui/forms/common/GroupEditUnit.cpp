/*
 * Runs the modal dialog that renames a group. ShowGroupForm picks a creator by the device's type,
 * builds the form and blocks until it closes. The form works on a clone: each text change goes
 * into the clone and refreshes the mark, and only an OK with an accepted name assigns the clone
 * back to the caller's group. That group must outlive the form, which refers to it throughout.
 */
#include "ui/forms/common/GroupEditUnit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/NameRules.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/Marks.h"

namespace orvik {

namespace {
QString GroupEditQ(const char* text) {
    return QString::fromUtf8(text);
}

std::unique_ptr<TModalForm> MakeGroupEditForm(QWidget* owner, TDevice* /*device*/, TGroup& group,
                                              bool /*readOnly: nothing here changes a running device*/) {
    return std::make_unique<TGroupEditForm>(owner, group);
}
}  // namespace

// The static is built on the first call, already holding the dtNone entry, so registration may
// start at any time. ShowGroupForm dereferences that fallback without a check, so the entry must
// stay.
TFormRegistry<TGroupEditForm::TCreateGroupFormFunc>& TGroupEditForm::FormCreators() {
    static TFormRegistry<TCreateGroupFormFunc> registry(dtNone, MakeGroupEditForm);
    return registry;
}

void TGroupEditForm::AddFormCreator(TDeviceType type, TCreateGroupFormFunc creator) {
    FormCreators().Add(type, std::move(creator));
}

bool TGroupEditForm::ShowGroupForm(QWidget* owner, TDevice* device, TGroup& group, bool readOnly) {
    const TCreateGroupFormFunc* creator = device ? FormCreators().Find(device->GetDeviceType()) : nullptr;
    if (!creator) creator = FormCreators().Find(dtNone);
    std::unique_ptr<TModalForm> form = (*creator)(owner, device, group, readOnly);
    // The registering temporary lives until the end of this statement, so it covers the whole run
    // of the dialog.
    return TRegisteredDialog(*form).Exec() == QDialog::Accepted;
}

TGroupEditForm::TGroupEditForm(QWidget* owner, TGroup& group)
    : TModalForm(owner), FSource(group), FGroup(group.CloneSelf()) {
    setObjectName("GroupEditForm");
    SetFixedBorder(true);
    setWindowTitle(GroupEditQ(GroupEditTexts::Caption));
    auto* column = new QVBoxLayout(this);
    auto* label = new QLabel(GroupEditQ(GroupEditTexts::NameLabel), this);
    label->setObjectName("GroupNameLabel");
    GroupNameEdit = new QLineEdit(this);
    GroupNameEdit->setObjectName("GroupNameEdit");
    // One and a half times the label's width in whole pixels: a 101 pixel label gives 303 / 2 =
    // 151.
    GroupNameEdit->setMinimumWidth(GroupNameEdit->fontMetrics().horizontalAdvance(label->text()) * 3 / 2);
    label->setBuddy(GroupNameEdit);
    column->addWidget(label);
    column->addWidget(GroupNameEdit);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    OKButton = new QPushButton(GroupEditQ(GroupEditTexts::Ok), this);
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    CancelButton = new QPushButton(GroupEditQ(GroupEditTexts::Cancel), this);
    CancelButton->setObjectName("CancelButton");
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    column->addLayout(buttons);

    connect(GroupNameEdit, &QLineEdit::textChanged, this, [this] { GroupNameEditChange(); });
    connect(OKButton, &QPushButton::clicked, this, [this] { OkButtonClick(); });
    connect(CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
}

TGroupEditForm::~TGroupEditForm() = default;

void TGroupEditForm::CheckName(const std::string& name) {
    // An empty refusal means the name is accepted; otherwise its text becomes the exception's
    // message and, through MarkName, the mark's.
    if (const std::string refusal = NameRefusal(TNameKind::nkGroup, name); !refusal.empty())
        throw Exception(refusal);
}

bool TGroupEditForm::MarkName(QLineEdit& edit) {
    // Clears the earlier mark first, so a corrected name ends up unmarked.
    MarkValid(edit);
    try {
        CheckName(edit.text().toStdString());
        return true;
    } catch (const Exception& e) {
        MarkInvalid(edit, e.Message());
        return false;
    }
}

bool TGroupEditForm::NameTakenAtOk(QLineEdit& edit) {
    return MarkName(edit);
}

void TGroupEditForm::OnChangeNameEdit(QLineEdit& edit) {
    // The clone takes even a refused name; the check at OK keeps it from the source.
    FGroup->SetName(edit.text().toStdString());
    MarkName(edit);
}

void TGroupEditForm::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, such as restoring a minimised window,
    // and must not refill the field.
    if (!event->spontaneous()) FormShow();
    TModalForm::showEvent(event);
}

void TGroupEditForm::FormShow() {
    const QSignalBlocker filling(GroupNameEdit);
    GroupNameEdit->setText(QString::fromStdString(FGroup->GetName()));
    // Filling is quiet: a group that came with a refused name (a file's blank one) shows its mark at once.
    MarkName(*GroupNameEdit);
}

void TGroupEditForm::GroupNameEditChange() {
    OnChangeNameEdit(*GroupNameEdit);
}

void TGroupEditForm::OkButtonClick() {
    if (!NameTakenAtOk(*GroupNameEdit)) return;
    // Assigned before accept, so the caller's group is already updated when the dialog reports
    // success.
    FSource.Assign(*FGroup);
    accept();
}

}  // namespace orvik
