/*
 * Builds the counters dialog over a sample model, with no device being read. The model is put into
 * a newly created device, the dialog is opened on that device, and one meter is ticked through the
 * dialog's own tree.
 */
#include "tools/screens/main/CatalogueBuildersScreens.h"

#include <QTreeWidget>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/RegisterAll.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "drivers/electric/UPIDeviceUnit.h"
#include "drivers/electric/testing/UpiModels.h"
#include "tools/screens/Screens.h"
#include "ui/main/views/UPIReadCountersFormUnit.h"

namespace orvik {

namespace {
// A USPD with a model of two meters as a read would leave it, the first meter ticked.
std::unique_ptr<QWidget> UspdCountersLook() {
    RegisterAll();
    static std::unique_ptr<TDevice> made;
    // Static because the dialog refers to the device after this function returns. A new build
    // replaces the device and destroys the earlier one, so an earlier dialog must be gone by then.
    made = CreateDevice(dtSEM3);
    auto& device = dynamic_cast<TUPIDevice&>(*made);
    std::unique_ptr<TUpiUspd> uspd = test::MakeTwoMeterUspd(123456, ", канал ", 40000);
    uspd->ObjectName = "Подстанция №2";
    device.SetUspd(std::move(uspd));
    auto dialog = std::make_unique<TUpiReadCountersForm>(nullptr, device);
    auto* tree = dialog->findChild<QTreeWidget*>("DevicesTreeView");
    // The first child of the first root is the first meter. The tree must already be filled, which
    // the dialog's constructor has to have done by this point.
    tree->topLevelItem(0)->child(0)->setCheckState(0, Qt::Checked);
    tree->expandAll();
    return dialog;
}
}  // namespace

void RegisterCatalogueBuildersScreens() {
    static std::once_flag once;
    std::call_once(once, [] { RegisterScreen("uspd-counters", UspdCountersLook); });
}

}  // namespace orvik
