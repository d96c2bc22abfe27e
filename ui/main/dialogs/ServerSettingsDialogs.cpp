/*
 * Connects the main window's MQTT and OPC UA settings commands to their dialogs through a named
 * binder, passing each dialog a callback that marks that window's configuration as changed.
 */
#include "ui/main/dialogs/ServerSettingsDialogs.h"

#include "ui/main/dialogs/MQTTBrokersForm.h"
#include "ui/main/dialogs/OPCUASettingsForm.h"
#include "ui/main/window/Main.h"

namespace orvik {

void RegisterServerSettingsDialogs() {
    AddMainFormBinder("ServerSettingsDialogs", [](TMainForm& form) {
        form.BindCommand(TMainCommand::MQTT, [&form] {
            EditMQTTBrokersSettings(&form, [&form] { form.SetConfigChanged(true); });
        });
        form.BindCommand(TMainCommand::OPCUASettings,
                         [&form] { EditOPCUASettings(&form, [&form] { form.SetConfigChanged(true); }); });
    });
}

}  // namespace orvik
