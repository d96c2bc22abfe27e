#pragma once
// Review pictures of the form bases: the group dialog, the channel panel in a device form and the
// device catalogue.
#include <memory>

#include "core/DeviceTypes.h"

namespace orvik {

void RegisterFormScreens();

class TChannel;
class TConfiguration;
class TDevice;
class TDeviceForm;

// A new device of the type named so, with one group named groupName, added to the configuration.
TDevice* AddScreenDevice(TConfiguration& config, TDeviceType type, const char* name, const char* groupName);

// One serial line, "Линия RS-485", on a configuration the pictures share, made once; that
// configuration is the running one from here on.
TChannel* ScreenLine();
// The form of a new device of the type named so on that line, on its page (the kind's form
// registered by the caller).
std::unique_ptr<TDeviceForm> DeviceFormOnLine(TDeviceType type, const char* name, int page = 0);

}  // namespace orvik
