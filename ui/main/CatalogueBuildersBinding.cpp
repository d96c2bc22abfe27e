/*
 * Connects the main window's two commands for adding parameter groups to the catalogue builders,
 * and lends those builders what they need from the window. A command runs a builder, which calls
 * back through the host interface for the tree, the selected node and the dialogs in which the
 * user picks what to build. A cancelled dialog comes back as an empty answer of the call's own
 * kind: no value, null, false or an empty list. Separately, a screen of the counters dialog over a
 * made-up device is registered under a name.
 */
#include "ui/main/CatalogueBuildersBinding.h"

#include <QDialog>
#include <QTreeWidget>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/RegisterAll.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/OpcClientCore.h"
#include "drivers/electric/UPIDeviceUnit.h"
#include "drivers/heat/AbakDevice.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/Screens.h"
#include "ui/forms/AbakFormsPicker.h"
#include "ui/forms/MercGroupsUnit.h"
#include "ui/main/CatalogueBuilders.h"
#include "ui/main/Main.h"
#include "ui/main/OPCBrowseFormUnit.h"
#include "ui/main/UPIReadCountersFormUnit.h"

namespace orvik {

namespace {
// A child of the window: the builders live exactly as long as the window they work in.
class TCatalogueBuildersWiring : public QObject, public ICatalogueBuildHost {
public:
    // FForm must stay declared before FBuilders: members are initialised in that order, and the
    // builders receive this object as their host, whose methods all go through FForm.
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
    // The dialog is gone when this returns, so the group handed back has to belong to something
    // that outlives it, not to the dialog.
    TOPCItemsGroup* ChooseServerGroup(TOPCServerClient& server) override {
        TOPCBrowseForm dialog(&FForm);
        dialog.SetServer(&server);
        dialog.SetTreeOnly(true);
        if (TRegisteredDialog(dialog).Exec() != QDialog::Accepted) return nullptr;
        return dialog.GetGroup();
    }
    bool ReadUspdCounters(TUPIDevice& device) override {
        TUpiReadCountersForm dialog(&FForm, device);
        return TRegisteredDialog(dialog).Exec() == QDialog::Accepted;
    }
    // Cancelling gives an empty list, so the caller sees it exactly as it would see an accepted
    // choice of no groups.
    std::vector<TAbakPickedGroup> ChooseAbakGroups(TAbakDevice& device) override {
        TSelectAbakTagsForm picker(&FForm);
        picker.SetTreeOnly(true);
        picker.SetXParams(device.GetXParams());
        if (TRegisteredDialog(picker).Exec() != QDialog::Accepted) return {};
        return picker.SelectedGroups();
    }

private:
    TMainForm& FForm;
    TCatalogueBuilders FBuilders;
};

// A USPD with a model of two meters as a read would leave it, the first meter ticked.
std::unique_ptr<QWidget> UspdCountersLook() {
    RegisterAll();
    // The device is static because the returned dialog was given it by reference and outlives this
    // function. Another call replaces the device, so a dialog from an earlier call must be gone by
    // then.
    static std::unique_ptr<TDevice> made;
    made = CreateDevice(dtSEM3);
    auto& device = dynamic_cast<TUPIDevice&>(*made);
    auto uspd = std::make_unique<TUpiUspd>();
    uspd->Serial = 123456;
    uspd->ObjectName = "Подстанция №2";
    for (std::uint16_t number : {1, 2}) {
        auto counter = std::make_unique<TUpiCounterUnit>();
        counter->Name = "Меркурий 230";
        counter->Number = number;
        counter->Serial = 40000u + number;
        // AddCounter takes the meter over and hands back a pointer to it, which the groups need as
        // their parent.
        TUpiCounterUnit* meter = uspd->AddCounter(std::move(counter));
        for (const char* name : {"Текущие значения", "Энергия от сброса"}) {
            auto group = std::make_unique<TUpiGroup>(meter);
            group->Name = name;
            TUpiGroup* in = meter->AddGroup(std::move(group));
            for (std::uint16_t channel : {1, 2, 3}) {
                auto c = std::make_unique<TUpiChannel>(in);
                c->Name = std::string(name) + ", канал " + std::to_string(channel);
                c->Number = channel;
                in->AddChannel(std::move(c));
            }
        }
    }
    device.SetUspd(std::move(uspd));
    auto dialog = std::make_unique<TUpiReadCountersForm>(nullptr, device);
    auto* tree = dialog->findChild<QTreeWidget*>("DevicesTreeView");
    tree->topLevelItem(0)->child(0)->setCheckState(0, Qt::Checked);
    tree->expandAll();
    return dialog;
}
}  // namespace

void RegisterCatalogueBuilders() {
    AddMainFormBinder("CatalogueBuilders", [](TMainForm& form) { new TCatalogueBuildersWiring(form); });
}

void RegisterCatalogueBuildersScreens() {
    // Keeps the screen from being registered twice, however often or from however many threads
    // this is called.
    static std::once_flag once;
    std::call_once(once, [] { RegisterScreen("uspd-counters", UspdCountersLook); });
}

}  // namespace orvik
