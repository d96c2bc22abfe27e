/*
 * Links the main form's MQTT and OPC UA settings commands to their editors. Each editor gets a
 * callback that marks the configuration as changed, so the main form keeps that state.
 */
#include "ui/main/ServerSettingsDialogs.h"

#include "ui/main/MQTTBrokersForm.h"
#include "ui/main/Main.h"
#include "ui/main/OPCUASettingsForm.h"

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
