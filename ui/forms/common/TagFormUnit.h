#pragma once
// The base of every tag settings form, the registry that finds the tag form of a device's type, and
// ShowTagForm, the one way the main window edits a tag or adds one.
//
// A form edits a working tag that it owns, so Cancel needs no undo: ShowTagForm copies the tag in,
// and copies the working tag back only after an OK whose full name is free, and only when no run has
// started meanwhile. A derived form builds its controls in its constructor, then the creation steps
// run (MakeForm): PrimaryInit makes the working tag, the scale and MQTT panels are embedded where the
// form names their parents, and SetReadOnly applies the flag. Every showing refills the controls.
#include <functional>
#include <memory>
#include <string>

#include "core/DeviceTypes.h"
#include "core/NameRules.h"
#include "ui/base/ModalForm.h"
#include "ui/forms/common/FormRegistry.h"

class QLineEdit;
class QPushButton;

namespace orvik {

class TDevice;
class TEmbeddedForm;
class TGroup;
class TTag;

namespace TagFormTexts {
inline constexpr const char* Caption = "Настройки тега";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
inline constexpr const char* InvalidName = NameRulesTexts::InvalidTagName;
inline constexpr const char* UnknownType = "Неизвестный тип устройства: %s";
inline constexpr const char* TagExistsBefore = "Тег с именем ";
inline constexpr const char* TagExistsAfter = " уже существует!";
inline constexpr const char* NoWorkingTag = "The tag form of the device type %s made no working tag";
}  // namespace TagFormTexts

class TTagForm : public TModalForm {
public:
    // Makes the tag form of a device: owner, the device, the tag to edit (none: a new tag), read-only.
    using TCreateFormFunc =
        std::function<std::unique_ptr<TTagForm>(QWidget* owner, TDevice& device, TTag* tag, bool readOnly)>;

    // Registers the form of a device type; a type that has one already raises, naming the type.
    static void AddFormCreator(TDeviceType type, TCreateFormFunc creator);
    static TFormRegistry<TCreateFormFunc>& FormCreators();
    // The form of the device's type; none, with error set to the reason, when no form serves it.
    static std::unique_ptr<TTagForm> CreateTagForm(QWidget* owner, TDevice& device, TTag* tag, bool readOnly,
                                                   std::string& error);
    // The form on a copy of tag (none: a new tag) that belongs to group and device, as ShowTagForm
    // fills it before showing; none, with error set, when no form serves the device's type.
    static std::unique_ptr<TTagForm> CreateTagFormOn(QWidget* owner, TDevice& device, TGroup* group,
                                                     const TTag* tag, bool readOnly, std::string& error);
    // Edits tag, or adds a tag when tag is none (then created receives the device's new tag, which
    // the caller names, puts in group and adds to the device). The working tag belongs to group and
    // device while shown. True exactly when a tag was written.
    static bool ShowTagForm(QWidget* owner, TDevice& device, TGroup* group, TTag* tag, bool readOnly,
                            std::unique_ptr<TTag>* created = nullptr);

    // The creator of a form class: constructs it, then runs the creation steps.
    template <class TForm>
    static std::unique_ptr<TTagForm> MakeForm(QWidget* owner, TDevice& device, TTag* tag, bool readOnly) {
        std::unique_ptr<TTagForm> form = std::make_unique<TForm>(owner, device, tag == nullptr);
        form->Create(readOnly);
        return form;
    }
    template <class TForm>
    static TCreateFormFunc FormCreator() {
        return &MakeForm<TForm>;
    }

    ~TTagForm() override;

    // The working tag, owned by the form.
    TTag& GetTag() const { return *FTag; }
    TDevice& GetDevice() const { return FDevice; }
    bool GetNewTag() const { return FNewTag; }
    bool GetReadOnly() const { return FReadOnly; }

    // Why the tag may not take the name (empty: it may): the tag name rule (NameRules).
    static std::string CheckTagName(const std::string& name);
    // Every tag form's name edit carries this object name: the base marks it when a showing or an OK
    // finds the name refused.
    static constexpr const char* NameEditName = "TagNameEdit";

    // Fills the controls from the working tag; runs at every showing.
    virtual void ShowSettings() = 0;
    // Stores the flag; OK is enabled exactly when the form is editable. A derived form calls this,
    // then disables its own settings controls.
    virtual void SetReadOnly(bool readOnly);
    // Whether OK may close the form: here the name check, which marks the name edit when it fails.
    virtual bool ProcessOkButtonClick();

protected:
    TTagForm(QWidget* owner, TDevice& device, bool newTag);

    // Where the MQTT and scale panels go; none: no such panel.
    virtual QWidget* GetMQTTFormParent() { return nullptr; }
    virtual QWidget* GetScaleFormParent() { return nullptr; }
    // Makes the working tag (SetTag) of the class the device kind's tags have.
    virtual void PrimaryInit() = 0;

    void SetTag(std::unique_ptr<TTag> tag);
    // The working tag, none before PrimaryInit made it.
    TTag* WorkingTag() const { return FTag.get(); }
    // The shared handler of a form's tag name edit: normal colours and no hint, the text into the
    // working tag whatever it is, and the mark with CheckTagName's reason for a name CheckTagName
    // refuses; false for such a name.
    bool OnChangeTagName(QLineEdit& edit);
    // The MQTT panel shows the working tag again: what it offers follows the tag's type and access.
    void RefillMQTTPanel();

    // The derived form's controls go into MainPanel's layout (a vertical box without margins).
    QWidget* MainPanel;
    QWidget* ButtonsPanel;
    QPushButton* OkButton;
    QPushButton* CancelButton;

    void showEvent(QShowEvent* event) override;

private:
    void Create(bool readOnly);
    void CreateScaleSettingsForm(bool readOnly);
    void CreateMQTTSettingsForm(bool readOnly);
    void OkButtonClick();
    // The name edit (NameEditName) shows the mark exactly while the shown name is refused; nothing is
    // written.
    void MarkShownName();

    TDevice& FDevice;  // not owned
    bool FNewTag;
    bool FReadOnly = false;
    bool FNameMarked = false;  // the name edit shows a name refusal
    std::unique_ptr<TTag> FTag;
    // Kept to be freed before the working tag they edit.
    TEmbeddedForm* FScaleForm = nullptr;
    TEmbeddedForm* FMQTTForm = nullptr;
};

}  // namespace orvik
