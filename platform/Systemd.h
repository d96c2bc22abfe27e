#pragma once
// systemd's manager on the system bus (D-Bus, through sd-bus): what systemctl does for a unit,
// without running systemctl. DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus.
#include <cstdint>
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

    // One unit watched and commanded. The calls below report only the D-Bus error's message (what
    // systemd says, e.g. "Unit x.service not found."), or the system's text when the bus could not
    // be reached. The unit name travels as a typed argument; nothing interactive is asked for.
    bool Open(std::string* error = nullptr);
    // The unit's object path, the unit loaded if it was not.
    bool LoadUnit(const std::string& name, std::string* path, std::string* error = nullptr);
    // A text property of the unit ("LoadState", "ActiveState").
    bool GetUnitText(const std::string& path, const char* property, std::string* value,
                     std::string* error = nullptr);
    // The message of the unit's "LoadError".
    bool GetLoadError(const std::string& path, std::string* message, std::string* error = nullptr);
    // A service's start and stop time-outs in microseconds; false for a unit that gives none.
    bool GetServiceTimeouts(const std::string& path, std::uint64_t* startUs, std::uint64_t* stopUs);
    // Mode "replace"; job takes the queued job's path.
    bool StartUnit(const std::string& name, std::string* job, std::string* error = nullptr);
    bool StopUnit(const std::string& name, std::string* job, std::string* error = nullptr);
    // Whether the job is still queued: its object answers while it is.
    bool JobExists(const std::string& job);
    // The services of the computer ("*.service"), sorted, each once: those the manager has loaded
    // and those installed as unit files, loaded or not. Templates ("name@.service") and units whose
    // load state is "not-found" (named by another unit, never installed) are left out. names is
    // left as it was when either call fails.
    bool ListServiceUnits(std::vector<std::string>* names, std::string* error = nullptr);

private:
    bool Connect(std::string* error);
    bool ChangeUnitFiles(const char* method, const std::vector<std::string>& names,
                         const std::vector<int>& flags, std::string* error);
    // A call without arguments; unknownIsDone takes "no such method" as success.
    bool CallManager(const char* method, bool unknownIsDone, std::string* error);
    bool QueueJob(const char* method, const std::string& name, std::string* job, std::string* error);

    sd_bus* FBus = nullptr;
};

}  // namespace orvik::platform
