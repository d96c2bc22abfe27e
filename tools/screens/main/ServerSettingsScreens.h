#pragma once
// Review pictures of the MQTT brokers dialog and the OPC UA settings dialog.
namespace orvik {

void RegisterServerSettingsScreens();

}  // namespace orvik
