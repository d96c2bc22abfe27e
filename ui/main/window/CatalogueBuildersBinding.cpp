/*
 * Connects the builders to the real main window. Registration only stores a binder; for a window
 * it creates a wiring object that binds the two commands to its own TCatalogueBuilders and answers
 * as their host, with the window's tree and modal dialogs. A choice dialog that ends in anything
 * but Accepted becomes the empty result the builders take as nothing to build.
 */
#include "ui/main/window/CatalogueBuildersBinding.h"

#include <QDialog>

#include <optional>
#include <string>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/OpcClientCore.h"
#include "drivers/electric/UPIDeviceUnit.h"
#include "drivers/heat/AbakDevice.h"
#include "ui/base/DialogsControl.h"
#include "ui/forms/flow/AbakFormsPicker.h"
#include "ui/forms/meters/MercGroupsUnit.h"
#include "ui/forms/sources/OPCBrowseFormUnit.h"
#include "ui/main/views/UPIReadCountersFormUnit.h"
#include "ui/main/window/CatalogueBuilders.h"
#include "ui/main/window/Main.h"

namespace orvik {

namespace {
// A child of the window: the builders live exactly as long as the window they work in.
class TCatalogueBuildersWiring : public QObject, public ICatalogueBuildHost {
public:
    // The builders get this object while it is still being constructed, so their constructor may
    // only keep the reference and not call the host.
    explicit TCatalogueBuildersWiring(TMainForm& form) : QObject(&form), FForm(form), FBuilders(form, *this) {
        form.BindCommand(TMainCommand::AddAllParamGroups, [this] { FBuilders.AddDeviceAllGroups(); });
        form.BindCommand(TMainCommand::AddParamGroup, [this] { FBuilders.AddDeviceConfigGroup(); });
    }

    TSystemTreeState& Tree() override { return FForm.TreeState(); }
    TTreeNode* SelectedNode() const override { return FForm.SelectedNode(); }
    void SelectNode(TTreeNode* node, bool refresh) override {
        FForm.UpdateFormOnTreeMouseClick(node, refresh);
    }

    std::optional<std::string> ChooseCatalogueGroup(TDevice& device) override {
        TGroupsListForm dialog(&FForm);
        dialog.SetDevice(&device);
        if (TRegisteredDialog(dialog).Exec() != QDialog::Accepted) return std::nullopt;
        // The name is copied into the result before the dialog is destroyed.
        return dialog.GetGroupName();
    }
    bool BrowseServer(TOPCServerClient& server, bool full) override {
        try {
            return TOPCUABrowseWaitForm::BrowseOPCServer(&FForm, server, nullptr, true, full, "");
        } catch (const std::exception&) {
            // The wait window has reported it; nothing is built.
            return false;
        }
    }
    TOPCItemsGroup* ChooseServerGroup(TOPCServerClient& server) override {
        TOPCBrowseForm dialog(&FForm);
        dialog.SetServer(&server);
        dialog.SetTreeOnly(true);
        if (TRegisteredDialog(dialog).Exec() != QDialog::Accepted) return nullptr;
        // The dialog is gone once this returns, so the branch must belong to something that
        // outlives it.
        return dialog.GetGroup();
    }
    bool ReadUspdCounters(TUPIDevice& device) override {
        TUpiReadCountersForm dialog(&FForm, device);
        return TRegisteredDialog(dialog).Exec() == QDialog::Accepted;
    }
    std::vector<TAbakPickedGroup> ChooseAbakGroups(TAbakDevice& device) override {
        TSelectAbakTagsForm picker(&FForm);
        picker.SetTreeOnly(true);
        // The picker shows the parameter base of this very device, so the picked groups refer to
        // its data.
        picker.SetXParams(device.GetXParams());
        if (TRegisteredDialog(picker).Exec() != QDialog::Accepted) return {};
        return picker.SelectedGroups();
    }

private:
    TMainForm& FForm;
    TCatalogueBuilders FBuilders;
};
}  // namespace

void RegisterCatalogueBuilders() {
    // The pointer need not be kept: the QObject parent set in the constructor deletes the object
    // with the window.
    AddMainFormBinder("CatalogueBuilders", [](TMainForm& form) { new TCatalogueBuildersWiring(form); });
}

}  // namespace orvik
