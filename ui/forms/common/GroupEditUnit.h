#pragma once
// The group settings dialog and the registry that finds a device type's group dialog. TGroupEditForm
// edits only the name and is the fallback (dtNone) for every type without a dialog of its own and for
// groups that belong to no device (device folders); the fallback is in the registry from its first use.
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
class TGroup;

namespace GroupEditTexts {
inline constexpr const char* Caption = "Настройки группы";
inline constexpr const char* NameLabel = "Введите название группы";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
}  // namespace GroupEditTexts

class TGroupEditForm : public TModalForm {
public:
    // Makes the dialog that edits group (the device it belongs to, or none; read-only). The dialog
    // writes its result into the group itself when it ends with OK.
    using TCreateGroupFormFunc = std::function<std::unique_ptr<TModalForm>(QWidget* owner, TDevice* device,
                                                                           TGroup& group, bool readOnly)>;

    // A type that has a dialog already raises, naming the type (dtNone always has this one).
    static void AddFormCreator(TDeviceType type, TCreateGroupFormFunc creator);
    // Runs the group dialog of the device's type (the dtNone one without a device or a dialog of the
    // type's own), registered while shown; true exactly when it ended with OK. The name's uniqueness
    // is the caller's to check afterwards.
    static bool ShowGroupForm(QWidget* owner, TDevice* device, TGroup& group, bool readOnly);
    static TFormRegistry<TCreateGroupFormFunc>& FormCreators();

    TGroupEditForm(QWidget* owner, TGroup& group);
    ~TGroupEditForm() override;

    // Raises the group name rule's reason (NameRules): a ".", nothing, blanks only, or over the bound.
    static void CheckName(const std::string& name);
    // The mark of every group dialog's name edit (this one's and the kinds' own): normal colours and
    // no hint for a name CheckName takes, the reason otherwise. True when the name passes.
    static bool MarkName(QLineEdit& edit);
    // OK's check in every group dialog, as the device and tag forms check: a refused name keeps the
    // form open with no message (the mark says why), so the group never takes a name other than the
    // one shown; Esc and the close box still end it as Cancel.
    static bool NameTakenAtOk(QLineEdit& edit);

protected:
    // The shared name handler: the text goes into the working copy whatever it is, as the device and
    // tag forms take theirs, and a refused name marks the edit.
    void OnChangeNameEdit(QLineEdit& edit);
    void showEvent(QShowEvent* event) override;

private:
    void FormShow();
    void GroupNameEditChange();
    void OkButtonClick();

    TGroup& FSource;  // not owned
    // The working copy: a group of the source's class, named as the source was.
    std::unique_ptr<TGroup> FGroup;
    QLineEdit* GroupNameEdit;
    QPushButton* OKButton;
    QPushButton* CancelButton;
};

}  // namespace orvik
