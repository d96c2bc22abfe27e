#include "platform/Systemd.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace orvik::platform {

namespace {
constexpr const char* Destination = "org.freedesktop.systemd1";
constexpr const char* ManagerPath = "/org/freedesktop/systemd1";
constexpr const char* ManagerInterface = "org.freedesktop.systemd1.Manager";

struct TMessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using TMessagePtr = std::unique_ptr<sd_bus_message, TMessageUnref>;

struct TBusError {
    sd_bus_error E{};
    TBusError() = default;
    TBusError(const TBusError&) = delete;
    TBusError& operator=(const TBusError&) = delete;
    ~TBusError() { sd_bus_error_free(&E); }

    // The peer's error as "name: message"; the system's text for r when there was none.
    std::string Text(int r) const {
        if (!sd_bus_error_is_set(&E)) return std::strerror(-r);
        std::string text = E.name;
        if (E.message && *E.message) text += std::string(": ") + E.message;
        return text;
    }
};

bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}
}  // namespace

TSystemdManager::~TSystemdManager() {
    if (FBus) sd_bus_flush_close_unref(FBus);
}

bool TSystemdManager::Connect(std::string* error) {
    if (FBus && sd_bus_is_open(FBus) > 0) return true;
    // A connection the bus dropped is replaced, so a long-lived manager object recovers.
    if (FBus) FBus = sd_bus_flush_close_unref(FBus);
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) return Fail(error, std::strerror(-r));
    FBus = bus;
    return true;
}

bool TSystemdManager::EnableUnitFiles(const std::vector<std::string>& names, bool runtime, bool force,
                                      std::string* error) {
    return ChangeUnitFiles("EnableUnitFiles", names, {runtime, force}, error);
}

bool TSystemdManager::DisableUnitFiles(const std::vector<std::string>& names, bool runtime,
                                       std::string* error) {
    return ChangeUnitFiles("DisableUnitFiles", names, {runtime}, error);
}

bool TSystemdManager::Reload(std::string* error) {
    return CallManager("Reload", false, error);
}

bool TSystemdManager::ChangeUnitFiles(const char* method, const std::vector<std::string>& names,
                                      const std::vector<int>& flags, std::string* error) {
    if (!Connect(error)) return false;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(FBus, &raw, Destination, ManagerPath, ManagerInterface, method);
    const TMessagePtr call(raw);
    std::vector<char*> strv;
    for (const std::string& name : names) strv.push_back(const_cast<char*>(name.c_str()));
    strv.push_back(nullptr);
    if (r >= 0) r = sd_bus_message_append_strv(raw, strv.data());
    for (const int& flag : flags)
        if (r >= 0) r = sd_bus_message_append_basic(raw, 'b', &flag);
    if (r < 0) return Fail(error, std::strerror(-r));
    TBusError e;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(FBus, raw, 0, &e.E, &reply);
    sd_bus_message_unref(reply);
    if (r < 0) return Fail(error, e.Text(r));
    // systemctl reloads after changing links so the manager sees the new state at once.
    return CallManager("Reload", true, error);
}

bool TSystemdManager::CallManager(const char* method, bool unknownIsDone, std::string* error) {
    if (!Connect(error)) return false;
    TBusError e;
    sd_bus_message* reply = nullptr;
    const int r =
        sd_bus_call_method(FBus, Destination, ManagerPath, ManagerInterface, method, &e.E, &reply, "");
    sd_bus_message_unref(reply);
    if (r >= 0) return true;
    if (unknownIsDone && sd_bus_error_has_name(&e.E, SD_BUS_ERROR_UNKNOWN_METHOD)) return true;
    return Fail(error, e.Text(r));
}

}  // namespace orvik::platform
