#pragma once
// systemd's manager on the system bus (D-Bus, through sd-bus): what systemctl does for a unit,
// without running systemctl. DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus.
#include <string>
#include <vector>

struct sd_bus;

namespace orvik::platform {

// One connection, opened at the first call and kept for the object's life. Each call returns
// false with a text in error: the D-Bus error's name and message when the manager refused, or
// the system's text when the bus could not be reached.
class TSystemdManager {
public:
    TSystemdManager() = default;
    TSystemdManager(const TSystemdManager&) = delete;
    TSystemdManager& operator=(const TSystemdManager&) = delete;
    ~TSystemdManager();

    // As "systemctl enable" and "systemctl disable": the unit files' links change, then the
    // manager reloads (a manager that has no reload call is taken as not needing one).
    bool EnableUnitFiles(const std::vector<std::string>& names, bool runtime = false, bool force = true,
                         std::string* error = nullptr);
    bool DisableUnitFiles(const std::vector<std::string>& names, bool runtime = false,
                          std::string* error = nullptr);
    // As "systemctl daemon-reload".
    bool Reload(std::string* error = nullptr);

private:
    bool Connect(std::string* error);
    bool ChangeUnitFiles(const char* method, const std::vector<std::string>& names,
                         const std::vector<int>& flags, std::string* error);
    // A call without arguments; unknownIsDone takes "no such method" as success.
    bool CallManager(const char* method, bool unknownIsDone, std::string* error);

    sd_bus* FBus = nullptr;
};

}  // namespace orvik::platform
