/*
 * Produces a main window picture by running the real copy and paste commands on a small
 * configuration. The groups and devices are put in place first, then the window is created, the
 * outer group is selected, and the clipboard copies and pastes. Configuration and hooks are
 * static, since the window goes on using them after the builder has returned.
 */
#include "tools/screens/main/ClipboardScreens.h"

#include <QTreeView>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/RegisterAll.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/GroupUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "tools/screens/Screens.h"
#include "tools/screens/main/MainScreens.h"
#include "ui/main/window/ClipboardBinding.h"
#include "ui/main/window/ClipboardEngine.h"
#include "ui/main/window/Main.h"

namespace orvik {

namespace {
// Hooks that do nothing and report no clients, so the main window can be built without an OPC
// server.
class TClipboardScreensNoOpc : public IOpcHooks {
public:
    int ClientsCount() override { return 0; }
    void SetClientsCount(int) override {}
    void ClearSpace() override {}
    void ShutdownAll(const std::string&) override {}
};

// Device group "F" with a device and the subgroup "G" with another, copied into itself.
std::unique_ptr<QWidget> PastedGroupLook() {
    static TConfiguration config;
    static TClipboardScreensNoOpc opc;
    RegisterAll();
    RegisterClipboardCommands();
    // The configuration survives from one build to the next. Without clearing it, a second build
    // would add to the groups, devices and pasted copies of the first.
    config.Clear();
    SetConfiguration(&config);
    auto folder = [&](const char* name, TDeviceGroup* parent) {
        auto made = std::make_unique<TDeviceGroup>();
        made->SetName(name);
        made->SetParent(parent);
        // Taken before the move, so the caller can use the group as a parent or owner once the
        // list owns it.
        TDeviceGroup* g = made.get();
        config.GetGroupsList().Add(std::move(made));
        return g;
    };
    // F has to exist before G, because G takes it as its parent.
    TDeviceGroup* f = folder("F", nullptr);
    TDeviceGroup* g = folder("G", f);
    for (const auto& [name, owner] : {std::pair{"Счётчик1", f}, std::pair{"Насос2", g}}) {
        auto device = std::make_unique<TModbusDevice>();
        device->Init();
        device->SetName(name);
        device->SetOwner(owner);
        auto group = std::make_unique<TGroup>(true);
        group->SetName("Регистры");
        device->GetGroups().Add(std::move(group));
        config.GetDevices().Add(std::move(device));
    }
    config.GetDevices().UpdateTagsNames();
    auto form = std::make_unique<TMainForm>(opc);
    // Copy and Paste take no arguments, so the group must be selected first. With the selection
    // unchanged between them, F is both what is copied and where it is pasted.
    form->UpdateFormOnTreeMouseClick(form->TreeState().Find(f), true);
    form->GetClipboard()->Copy();
    form->GetClipboard()->Paste();
    // Expanded after the paste, so that the new branches are opened too.
    form->SystemTreeView()->expandAll();
    return form;
}
}  // namespace

void RegisterClipboardScreens() {
    static std::once_flag once;
    std::call_once(
        once, [] { RegisterScreen("main-window-pasted-group", PastedGroupLook, MainWindowAllowances()); });
}

}  // namespace orvik
