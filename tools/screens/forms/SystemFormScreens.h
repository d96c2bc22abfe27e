#pragma once

namespace orvik {

// The simulation, computer information and service control forms: device-form-simulation,
// device-form-sysinfo, device-form-service, tag-form-simulation, tag-form-sysinfo.
void RegisterSystemFormScreens();
// device-form-<type string> for every device kind with a form that no screen shows yet. Registered
// after every other screen, so the kinds' own pictures keep their names.
void RegisterEveryDeviceFormScreen();

}  // namespace orvik
