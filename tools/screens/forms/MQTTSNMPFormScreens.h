#pragma once
// Review pictures of the MQTT and SNMP device and tag forms.
namespace orvik {

void RegisterMQTTSNMPFormScreens();

}  // namespace orvik
