#pragma once
// The base of every device settings form, the registry that finds a device type's form, and the one
// way callers run such a form.
//
// A form edits a working copy of the device that it owns, so Cancel needs no undo: the caller copies
// the device in after creation and takes the copy back only after OK (RunDeviceForm). A derived form
// builds its controls in its constructor, then the creation steps run (MakeForm): PrimaryInit makes the
// working copy and the caption, the channel panel and the MQTT binding panel are embedded where the
// form names their parents, and SetReadOnly applies the flag. Every showing refills the controls from
// the working copy (ShowSettings).
#include <functional>
#include <memory>
#include <string>

#include "core/DeviceTypes.h"
#include "ui/base/ModalForm.h"
#include "ui/forms/common/FormRegistry.h"

class QLineEdit;
class QPushButton;

namespace orvik {

class TDevice;
class TEmbeddedForm;
class TSelectChannelForm;

namespace DeviceFormTexts {
inline constexpr const char* Caption = "Настройки ";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
inline constexpr const char* NoWorkingCopy = "The form of the device type %s made no working copy";
}  // namespace DeviceFormTexts

class TDeviceForm : public TModalForm {
public:
    // Makes the form of a device type: owner, the type asked for, read-only.
    using TCreateFormFunc =
        std::function<std::unique_ptr<TDeviceForm>(QWidget* owner, TDeviceType type, bool readOnly)>;

    // Registers the form of a type; a type that has one already raises, naming the type. Called from
    // the form units' Register functions, which RegisterUi runs before any window exists.
    static void AddFormCreator(TDeviceType type, TCreateFormFunc creator);
    // The type's form, made by its creator; none (and nothing shown) when no form serves the type.
    static std::unique_ptr<TDeviceForm> CreateDeviceForm(QWidget* owner, TDeviceType type, bool readOnly);
    static TFormRegistry<TCreateFormFunc>& FormCreators();

    // The creator of a form class: constructs it with the owner, then runs the creation steps.
    template <class TForm>
    static std::unique_ptr<TDeviceForm> MakeForm(QWidget* owner, TDeviceType type, bool readOnly) {
        std::unique_ptr<TDeviceForm> form = std::make_unique<TForm>(owner);
        form->Create(type, readOnly);
        return form;
    }
    template <class TForm>
    static TCreateFormFunc FormCreator() {
        return &MakeForm<TForm>;
    }

    ~TDeviceForm() override;

    // The working copy (property Device), owned by the form.
    TDevice* GetDevice() const { return FDevice.get(); }
    // Hands the working copy over; only right before the form is freed.
    std::unique_ptr<TDevice> TakeDevice();
    bool GetReadOnly() const { return FReadOnly; }

    // Why the device may not take the name (empty: it may): the device name rule (NameRules).
    static std::string CheckName(const std::string& name);

    // Fills the controls from the working copy; runs at every showing.
    virtual void ShowSettings() = 0;
    // Stores the flag; OK is enabled exactly when the form is editable. A derived form calls this, then
    // disables the controls of its own pages that change settings (lists stay browsable).
    virtual void SetReadOnly(bool readOnly);
    // Whether OK may close the form: here the name check, which marks the name edit when it fails. A
    // form that copies its controls on OK calls this first and returns false at once when it fails.
    virtual bool ProcessOkButtonClick();

protected:
    explicit TDeviceForm(QWidget* owner);

    // Where the channel panel and the MQTT binding panel go; none: no such panel.
    virtual QWidget* GetChannelsFormParent() { return nullptr; }
    virtual QWidget* GetMQTTFormParent() { return nullptr; }
    // Makes the working copy of the class serving the type (SetDevice) and sets the caption.
    virtual void PrimaryInit(TDeviceType type) = 0;
    // Embeds the channel panel in GetChannelsFormParent (none without one). A form that follows the
    // chosen channels calls this and, when editable, subscribes to the panel's change events.
    virtual TSelectChannelForm* CreateSelectChannelForm(bool readOnly);
    // Embeds the device MQTT binding panel in GetMQTTFormParent (none without one).
    TEmbeddedForm* CreateMQTTSettingsForm(bool readOnly);

    void SetDevice(std::unique_ptr<TDevice> device);
    // The shared handler of a form's device name edit: normal colours and no hint, the text into the
    // working copy whatever it is, and the mark with CheckName's reason for a refused name.
    void OnDeviceNameEditChange(QLineEdit& edit);
    // Connects the edit's every change to OnDeviceNameEditChange; the base marks this edit when a
    // showing or an OK finds the name refused.
    void BindDeviceNameEdit(QLineEdit& edit);

    // The derived form's controls go into MainPanel's layout (a vertical box without margins).
    QWidget* MainPanel;
    QWidget* ButtonsPanel;
    QPushButton* OkButton;
    QPushButton* CancelButton;

    void showEvent(QShowEvent* event) override;

private:
    // The creation steps that follow the constructors (they call virtual operations).
    void Create(TDeviceType type, bool readOnly);
    void OkButtonClick();
    void CancelButtonClick();
    // The name edit shows the mark exactly while the shown name is refused; nothing is written.
    void MarkShownName();

    std::unique_ptr<TDevice> FDevice;
    bool FReadOnly = false;
    QLineEdit* FNameEdit = nullptr;  // a child of the form
    bool FNameMarked = false;        // the edit shows a name refusal
};

// How a caller runs a type's form.
struct TDeviceFormCall {
    // Copied into the working copy before the first showing: the device to edit, or a template.
    const TDevice* Source = nullptr;
    bool ReadOnly = false;
    // In the dialog register while shown, so a run start closes it (a form shown during a run is not).
    bool Registered = true;
    // The caller's own rules on the edited copy after each OK (the owner group may be set here for
    // the full-name check): false means the caller told the user, and the form is shown again with the
    // edits. Unset: every OK is taken.
    std::function<bool(TDevice& edited)> Check;
};
enum class TDeviceFormEnd { NoForm, Cancelled, Accepted };
struct TDeviceFormOutcome {
    TDeviceFormEnd End = TDeviceFormEnd::NoForm;
    // After OK: the edited working copy, handed over (assign it back, or add it as a new device).
    std::unique_ptr<TDevice> Device;
};
// Creates the type's form, copies the source in, shows it (registered) until it is cancelled or an OK
// passes the caller's check, and frees it. No form for the type: nothing is shown.
TDeviceFormOutcome RunDeviceForm(QWidget* owner, TDeviceType type, const TDeviceFormCall& call);

}  // namespace orvik
