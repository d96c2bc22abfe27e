#pragma once

namespace orvik {

// The screens "tag-mqtt-panel" and "device-mqtt-panel".
void RegisterMQTTScreens();

}  // namespace orvik
