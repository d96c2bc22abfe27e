/*
 * Gives the editing commands their Qt forms and ties them to the main window's actions. The
 * registered binder first hands the window its dialogs, then binds each command to a method of
 * that window. A triggered action runs the method, which comes back through IEditDialogs to open a
 * form over the owner window and gets the outcome in the commands' own types, free of Qt.
 */
#include "ui/main/window/EditCommandsBinding.h"

#include <QLineEdit>
#include <QObject>

#include <memory>

#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FormWidgets.h"
#include "ui/forms/common/DeviceFormUnit.h"
#include "ui/forms/common/GroupEditUnit.h"
#include "ui/forms/common/SelectDeviceUnit.h"
#include "ui/forms/common/TagFormUnit.h"
#include "ui/forms/common/TagsGroupFormUnit.h"
#include "ui/forms/flow/AbakFormsPicker.h"
#include "ui/main/window/EditCommands.h"
#include "ui/main/window/Main.h"

namespace orvik {

namespace {
// A child of the window, so it lives exactly as long as the window that runs its forms.
class TQtEditDialogs : public QObject, public IEditDialogs {
public:
    explicit TQtEditDialogs(QWidget& owner) : QObject(&owner), FOwner(owner) {}

    TDeviceType ChooseDeviceType() override { return GetDeviceType(&FOwner); }

    TDeviceFormResult RunDeviceForm(TDeviceType type, const TDeviceFormRequest& request) override {
        TDeviceFormCall call;
        call.Source = request.Source;
        call.ReadOnly = request.ReadOnly;
        call.Registered = request.Registered;
        call.Check = request.Check;
        // The qualifier is needed: inside this class the plain name finds this method and hides
        // the free function.
        TDeviceFormOutcome outcome = orvik::RunDeviceForm(&FOwner, type, call);
        TDeviceFormResult result;
        // Any end other than Accepted and Cancelled is passed on as NoForm.
        result.End = outcome.End == TDeviceFormEnd::Accepted    ? TEditFormEnd::Accepted
                     : outcome.End == TDeviceFormEnd::Cancelled ? TEditFormEnd::Cancelled
                                                                : TEditFormEnd::NoForm;
        result.Device = std::move(outcome.Device);
        return result;
    }

    bool ShowGroupForm(TDevice* device, TGroup& group, bool readOnly) override {
        return TGroupEditForm::ShowGroupForm(&FOwner, device, group, readOnly);
    }

    bool ShowTagForm(TDevice& device, TGroup* group, TTag* tag, bool readOnly,
                     std::unique_ptr<TTag>* created) override {
        return TTagForm::ShowTagForm(&FOwner, device, group, tag, readOnly, created);
    }

    std::optional<TTagsGroupSettingsEntry> AskTagsGroupSettings(
        const TTagsGroupSettingsEntry& preset) override {
        TTagsGroupSettingsForm form(&FOwner);
        form.GetPeriodEdit().setText(forms::Q(preset.Period));
        form.GetResPeriodEdit().setText(forms::Q(preset.ResPeriod));
        form.SetPollOnce(preset.PollOnce);
        // TRegisteredDialog enters the form in the dialog register for the time it is shown.
        if (TRegisteredDialog(form).Exec() != QDialog::Accepted) return std::nullopt;
        TTagsGroupSettingsEntry entry;
        entry.PollOnce = form.GetPollOnce();
        // Read while the form still exists, and passed on as typed: whether the periods are usable
        // numbers is decided in ChangeTagsGroupSettings, after the dialog has closed.
        entry.Period = form.GetPeriodEdit().text().toStdString();
        entry.ResPeriod = form.GetResPeriodEdit().text().toStdString();
        return entry;
    }

    std::vector<TXParam*> ChooseAbakParams(TXParams* base, const std::vector<TXParam*>& disabled) override {
        TSelectAbakTagsForm picker(&FOwner);
        picker.SetMultiSelect(true);
        picker.SetXParams(base);
        picker.DisabledParams() = disabled;
        // An empty result stands for Cancel as well as for OK with nothing chosen, so a caller
        // cannot tell the two apart.
        if (TRegisteredDialog(picker).Exec() != QDialog::Accepted) return {};
        return picker.ParamsList();
    }

private:
    QWidget& FOwner;
};
}  // namespace

IEditDialogs& MakeEditDialogs(QWidget& owner) {
    // No delete is needed: the constructor passes owner to QObject as parent, and Qt destroys
    // children with their parent. The reference must not be used after that.
    return *new TQtEditDialogs(owner);
}

void RegisterEditCommands() {
    AddMainFormBinder("EditCommands", [](TMainForm& form) {
        // Comes before the bindings because commands that need a dialog return without doing
        // anything while none is set. The lambdas below hold the form by reference, so they may
        // run just as long as it exists.
        form.SetEditDialogs(&MakeEditDialogs(form));
        form.BindCommand(TMainCommand::AddDevice, [&form] { form.ManualAddDevice(); });
        form.BindCommand(TMainCommand::EditDevice, [&form] { form.EditDeviceCommand(); });
        form.BindCommand(TMainCommand::ShowDeviceSettings,
                         [&form] { form.ShowDevice(form.GetSelectedDevice()); });
        form.BindCommand(TMainCommand::AddGroup, [&form] { form.AddGroup(); });
        form.BindCommand(TMainCommand::EditGroup, [&form] { form.EditGroup(); });
        form.BindCommand(TMainCommand::DeleteGroup, [&form] { form.DeleteGroup(); });
        form.BindCommand(TMainCommand::DeleteAllGroupsAndTags, [&form] { form.DeleteAllGroupsAndTags(); });
        form.BindCommand(TMainCommand::AddTag, [&form] { form.ManualAddTag(); });
        // Passing false means Cancel leaves the tag in place; removal on Cancel is for a fresh
        // duplicate.
        form.BindCommand(TMainCommand::EditTag, [&form] { form.EditTagSettings(false); });
        form.BindCommand(TMainCommand::DuplicateTag, [&form] { form.DublicateTag(); });
        form.BindCommand(TMainCommand::DeleteTags, [&form] { form.ManualRemoveTag(); });
        form.BindCommand(TMainCommand::ChangeTagsGroupSettings, [&form] { form.ChangeTagsGroupSettings(); });
    });
}

}  // namespace orvik
