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
#include "tools/screens/Screens.h"
#include "ui/main/views/UPIReadCountersFormUnit.h"

namespace orvik {

namespace {
// A USPD with a model of two meters as a read would leave it, the first meter ticked.
std::unique_ptr<QWidget> UspdCountersLook() {
    RegisterAll();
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

void RegisterCatalogueBuildersScreens() {
    static std::once_flag once;
    std::call_once(once, [] { RegisterScreen("uspd-counters", UspdCountersLook); });
}

}  // namespace orvik
