#include "ui/forms/common/TagFormUnit.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <fmt/printf.h>

#include "core/AppStateUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/NameRules.h"
#include "core/TagsUnit.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/base/Messages.h"
#include "ui/forms/common/MQTTTagSettingsUnit.h"
#include "ui/forms/common/ScaleFormUnit.h"

namespace orvik {

TFormRegistry<TTagForm::TCreateFormFunc>& TTagForm::FormCreators() {
    static TFormRegistry<TCreateFormFunc> registry;
    return registry;
}

void TTagForm::AddFormCreator(TDeviceType type, TCreateFormFunc creator) {
    FormCreators().Add(type, std::move(creator));
}

std::unique_ptr<TTagForm> TTagForm::CreateTagForm(QWidget* owner, TDevice& device, TTag* tag, bool readOnly,
                                                  std::string& error) {
    error.clear();
    const TCreateFormFunc* creator = FormCreators().Find(device.GetDeviceType());
    if (!creator) {
        error = fmt::sprintf(TagFormTexts::UnknownType, GetDeviceTypeString(device.GetDeviceType()));
        return nullptr;
    }
    return (*creator)(owner, device, tag, readOnly);
}

std::unique_ptr<TTagForm> TTagForm::CreateTagFormOn(QWidget* owner, TDevice& device, TGroup* group,
                                                    const TTag* tag, bool readOnly, std::string& error) {
    // A form's creator reads only whether there is a tag: the form edits its own copy.
    std::unique_ptr<TTagForm> form = CreateTagForm(owner, device, const_cast<TTag*>(tag), readOnly, error);
    if (!form) return nullptr;
    TTag& working = form->GetTag();
    if (tag) working.Assign(*tag);
    working.SetGroup(group);
    working.SetOwner(&device);
    return form;
}

bool TTagForm::ShowTagForm(QWidget* owner, TDevice& device, TGroup* group, TTag* tag, bool readOnly,
                           std::unique_ptr<TTag>* created) {
    std::string error;
    std::unique_ptr<TTagForm> form = CreateTagFormOn(owner, device, group, tag, readOnly, error);
    if (!form) {
        if (!error.empty()) Messages().Error(TagFormTexts::Caption, error);
        return false;
    }
    TRegisteredDialog registered(*form);
    TTag& working = form->GetTag();
    for (;;) {
        if (registered.Exec() != QDialog::Accepted) return false;
        std::string fullName = device.GetFullName() + ".";
        if (group) fullName += group->GetFullName() + ".";
        fullName += working.GetName();
        const TTag* found = device.GetTags().FindTagByFullName(fullName);
        if (!found || found == tag) break;
        Messages().Error(TagFormTexts::Caption,
                         TagFormTexts::TagExistsBefore + working.GetName() + TagFormTexts::TagExistsAfter);
    }
    // A run started while the form was open works on the tags as they are.
    if (AppState().GetRunning()) return false;
    if (!tag) {
        if (!created) return false;
        *created = device.CreateTag();
        tag = created->get();
    }
    tag->Assign(working);
    return true;
}

TTagForm::TTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TModalForm(owner), FDevice(device), FNewTag(newTag) {
    SetFixedBorder(true);
    setWindowTitle(QString::fromUtf8(TagFormTexts::Caption));
    const forms::TFormFrame frame = forms::MakeFormFrame(*this, TagFormTexts::Ok, TagFormTexts::Cancel);
    MainPanel = frame.MainPanel;
    ButtonsPanel = frame.ButtonsPanel;
    OkButton = frame.OkButton;
    CancelButton = frame.CancelButton;
    connect(OkButton, &QPushButton::clicked, this, [this] { OkButtonClick(); });
    connect(CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
}

TTagForm::~TTagForm() {
    // The panels edit the working tag: they go first (the scale panel leaves the tag's type event).
    delete FScaleForm;
    delete FMQTTForm;
}

void TTagForm::Create(bool readOnly) {
    SetEnableClose(true);
    FReadOnly = false;
    PrimaryInit();
    if (!FTag)
        throw Exception::Fmt(TagFormTexts::NoWorkingTag, DeviceTypeForMessage(FDevice.GetDeviceType()));
    CreateScaleSettingsForm(readOnly);
    CreateMQTTSettingsForm(readOnly);
    SetReadOnly(readOnly);
}

void TTagForm::CreateScaleSettingsForm(bool readOnly) {
    QWidget* parent = GetScaleFormParent();
    if (!parent) return;
    FScaleForm = new TScaleForm(this, *parent, *FTag, readOnly);
}

void TTagForm::CreateMQTTSettingsForm(bool readOnly) {
    QWidget* parent = GetMQTTFormParent();
    if (!parent) return;
    FMQTTForm = new TMQTTTagSettingsForm(this, *parent, &FDevice, *FTag, FNewTag, readOnly);
}

std::string TTagForm::CheckTagName(const std::string& name) {
    return NameRefusal(TNameKind::nkTag, name);
}

void TTagForm::SetReadOnly(bool readOnly) {
    FReadOnly = readOnly;
    OkButton->setEnabled(!readOnly);
}

bool TTagForm::ProcessOkButtonClick() {
    const std::string refusal = CheckTagName(FTag->GetName());
    if (refusal.empty()) return true;
    // A name the user never touched gets its mark too: a refused OK always shows why.
    if (auto* edit = findChild<QLineEdit*>(NameEditName)) {
        MarkInvalid(*edit, refusal);
        FNameMarked = true;
    }
    return false;
}

void TTagForm::SetTag(std::unique_ptr<TTag> tag) {
    FTag = std::move(tag);
}

bool TTagForm::OnChangeTagName(QLineEdit& edit) {
    MarkValid(edit);
    const std::string name = edit.text().toStdString();
    FTag->SetName(name);
    const std::string refusal = CheckTagName(name);
    FNameMarked = !refusal.empty();
    if (!FNameMarked) return true;
    MarkInvalid(edit, refusal);
    return false;
}

void TTagForm::RefillMQTTPanel() {
    if (FMQTTForm) static_cast<TMQTTTagSettingsForm*>(FMQTTForm)->Fill();
}

void TTagForm::MarkShownName() {
    auto* edit = findChild<QLineEdit*>(NameEditName);
    if (!edit) return;
    const std::string refusal = CheckTagName(edit->text().toStdString());
    if (!refusal.empty())
        MarkInvalid(*edit, refusal);
    else if (FNameMarked)
        MarkValid(*edit);
    FNameMarked = !refusal.empty();
}

void TTagForm::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        ShowSettings();
        // Filling is quiet: a tag that came with a refused name shows its mark before any OK.
        MarkShownName();
        // A new tag takes the device's broker and naming even when its MQTT page is never opened.
        if (FMQTTForm) static_cast<TMQTTTagSettingsForm*>(FMQTTForm)->ShowSettings();
    }
    TModalForm::showEvent(event);
}

void TTagForm::OkButtonClick() {
    const bool accepted = ProcessOkButtonClick();
    if (accepted && FMQTTForm) static_cast<TMQTTTagSettingsForm*>(FMQTTForm)->UpdateTopics();
    // A refused OK keeps the form open with no message: the marks are the feedback. It holds nothing
    // else: Esc and the close box still end the form as Cancel.
    if (accepted) accept();
}

}  // namespace orvik
