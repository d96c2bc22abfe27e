#pragma once
// The main window's commands of the server-wide settings: MQTT brokers and the OPC UA server.
namespace orvik {

// Binds the commands in every main window made from now on (safe to call again).
void RegisterServerSettingsDialogs();

}  // namespace orvik
