/*
 * Runs a device settings form from creation to result. Creators are looked up by device type; the
 * new form gets a working copy and its embedded panels, and edits that copy until OK or Cancel.
 * The name is checked on typing, on showing and on OK, and the three checks share one flag for the
 * mark on the name edit. RunDeviceForm ties it together: create, copy the source in, run modally,
 * repeat while the caller's check refuses, then hand the copy over. Typing and OK use the working
 * copy without a null test, so creation must be complete first.
 */
#include "ui/forms/common/DeviceFormUnit.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "core/DevicesUnit.h"
#include "core/NameRules.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/common/DeviceMQTTBindFormUnit.h"
#include "ui/forms/common/SelectChannelUnit.h"

namespace orvik {

// A local static is built on first use, so a registration made during another unit's static
// initialisation still finds the registry constructed.
TFormRegistry<TDeviceForm::TCreateFormFunc>& TDeviceForm::FormCreators() {
    static TFormRegistry<TCreateFormFunc> registry;
    return registry;
}

void TDeviceForm::AddFormCreator(TDeviceType type, TCreateFormFunc creator) {
    FormCreators().Add(type, std::move(creator));
}

std::unique_ptr<TDeviceForm> TDeviceForm::CreateDeviceForm(QWidget* owner, TDeviceType type, bool readOnly) {
    const TCreateFormFunc* creator = FormCreators().Find(type);
    return creator ? (*creator)(owner, type, readOnly) : nullptr;
}

TDeviceForm::TDeviceForm(QWidget* owner) : TModalForm(owner) {
    SetFixedBorder(true);
    setWindowTitle(QString::fromUtf8(DeviceFormTexts::Caption));
    const forms::TFormFrame frame = forms::MakeFormFrame(*this, DeviceFormTexts::Ok, DeviceFormTexts::Cancel);
    MainPanel = frame.MainPanel;
    ButtonsPanel = frame.ButtonsPanel;
    OkButton = frame.OkButton;
    CancelButton = frame.CancelButton;
    connect(OkButton, &QPushButton::clicked, this, [this] { OkButtonClick(); });
    connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
}

TDeviceForm::~TDeviceForm() = default;

void TDeviceForm::Create(TDeviceType type, bool readOnly) {
    SetEnableClose(true);
    FReadOnly = false;
    PrimaryInit(type);
    // Both panels below take *FDevice by reference, so a PrimaryInit that set no device has to
    // stop here, before a null pointer is dereferenced.
    if (!FDevice) throw Exception::Fmt(DeviceFormTexts::NoWorkingCopy, DeviceTypeForMessage(type));
    CreateSelectChannelForm(readOnly);
    CreateMQTTSettingsForm(readOnly);
    // Runs last, so an override finds the embedded panels already made. Until now GetReadOnly
    // answers false even for a read-only form; the steps above get the flag as an argument.
    SetReadOnly(readOnly);
}

std::unique_ptr<TDevice> TDeviceForm::TakeDevice() {
    return std::move(FDevice);
}

std::string TDeviceForm::CheckName(const std::string& name) {
    return NameRefusal(TNameKind::nkDevice, name);
}

void TDeviceForm::SetReadOnly(bool readOnly) {
    FReadOnly = readOnly;
    OkButton->setEnabled(!readOnly);
}

bool TDeviceForm::ProcessOkButtonClick() {
    // Reads the working copy and not the edit, so a form that bound no name edit is checked too.
    const std::string refusal = CheckName(FDevice->GetName());
    if (refusal.empty()) return true;
    // A name the user never touched (emptied elsewhere) gets its mark too: a refused OK always shows why.
    if (FNameEdit) {
        MarkInvalid(*FNameEdit, refusal);
        FNameMarked = true;
    }
    return false;
}

TSelectChannelForm* TDeviceForm::CreateSelectChannelForm(bool readOnly) {
    QWidget* parent = GetChannelsFormParent();
    if (!parent) return nullptr;
    // Shown with its parent; the parent frees it with the form.
    return new TSelectChannelForm(this, *parent, *FDevice, readOnly);
}

TEmbeddedForm* TDeviceForm::CreateMQTTSettingsForm(bool readOnly) {
    QWidget* parent = GetMQTTFormParent();
    if (!parent) return nullptr;
    // Shown with its parent; the parent frees it with the form.
    return new TDeviceMQTTBindForm(this, *parent, *FDevice, readOnly);
}

void TDeviceForm::SetDevice(std::unique_ptr<TDevice> device) {
    FDevice = std::move(device);
}

void TDeviceForm::OnDeviceNameEditChange(QLineEdit& edit) {
    // Unmarking first covers the accepted name: when "ab" replaces "a.b", nothing more is needed
    // and FNameMarked ends false.
    MarkValid(edit);
    const std::string name = edit.text().toStdString();
    FDevice->SetName(name);
    const std::string refusal = CheckName(name);
    FNameMarked = !refusal.empty();
    if (FNameMarked) MarkInvalid(edit, refusal);
}

void TDeviceForm::BindDeviceNameEdit(QLineEdit& edit) {
    FNameEdit = &edit;
    connect(&edit, &QLineEdit::textChanged, this, [this, &edit] { OnDeviceNameEditChange(edit); });
}

void TDeviceForm::MarkShownName() {
    if (!FNameEdit) return;
    const std::string refusal = CheckName(FNameEdit->text().toStdString());
    if (!refusal.empty())
        MarkInvalid(*FNameEdit, refusal);
    else if (FNameMarked)
        MarkValid(*FNameEdit);
    FNameMarked = !refusal.empty();
}

void TDeviceForm::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. Refilling then could drop input not yet in the working copy.
    if (!event->spontaneous()) {
        ShowSettings();
        // Filling is quiet: a device that came with a refused name shows its mark before any OK.
        MarkShownName();
    }
    TModalForm::showEvent(event);
}

void TDeviceForm::OkButtonClick() {
    // A refused OK keeps the form open with no message: the marks are the feedback. It holds nothing
    // else: Esc and the close box still end the form as Cancel.
    if (ProcessOkButtonClick()) accept();
}

void TDeviceForm::CancelButtonClick() {
    Cancel();
}

TDeviceFormOutcome RunDeviceForm(QWidget* owner, TDeviceType type, const TDeviceFormCall& call) {
    TDeviceFormOutcome outcome;
    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(owner, type, call.ReadOnly);
    if (!form) return outcome;
    // Copied once, before the loop: a later round must show the user's edits, not the source
    // again.
    if (call.Source) form->GetDevice()->Assign(*call.Source);
    outcome.End = TDeviceFormEnd::Cancelled;
    for (;;) {
        const int result = call.Registered ? TRegisteredDialog(*form).Exec() : form->exec();
        if (result != QDialog::Accepted) return outcome;
        if (!call.Check || call.Check(*form->GetDevice())) break;
    }
    outcome.End = TDeviceFormEnd::Accepted;
    outcome.Device = form->TakeDevice();
    return outcome;
}

}  // namespace orvik
