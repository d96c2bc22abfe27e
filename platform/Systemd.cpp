/*
 * Talks to systemd's manager over the system bus with blocking sd-bus calls. Requests first go
 * through Connect, which reuses or replaces the object's single connection. Units are addressed by
 * object path: LoadUnit turns a name into the path the property reads need, while starting or
 * stopping a unit gives a job path that JobExists can be asked about. Enabling and disabling
 * change unit files and then reload the manager, and the service list merges two manager calls.
 * Failures of the manager and of the connection both end as one text for the caller.
 */
#include "platform/Systemd.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace orvik::platform {

namespace {
constexpr const char* Destination = "org.freedesktop.systemd1";
constexpr const char* ManagerPath = "/org/freedesktop/systemd1";
constexpr const char* ManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* UnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* ServiceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* JobInterface = "org.freedesktop.systemd1.Job";

// Gives a message back to sd-bus on every way out of a function. Strings read from a message point
// into it, so the owner must live until their last use.
struct TMessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using TMessagePtr = std::unique_ptr<sd_bus_message, TMessageUnref>;

// Owns the error a bus call may fill in. It cannot be copied, as two owners would free the same
// strings.
struct TBusError {
    sd_bus_error E{};
    TBusError() = default;
    TBusError(const TBusError&) = delete;
    TBusError& operator=(const TBusError&) = delete;
    ~TBusError() { sd_bus_error_free(&E); }

    // The peer's error as "name: message"; the system's text for r when there was none.
    std::string Text(int r) const {
        // sd-bus returns negative errno values, so the sign is turned for strerror: -2 gives the
        // text of ENOENT.
        if (!sd_bus_error_is_set(&E)) return std::strerror(-r);
        std::string text = E.name;
        if (E.message && *E.message) text += std::string(": ") + E.message;
        return text;
    }
    // The peer's message alone (its name when it gave none); the system's text for r when there
    // was no peer error.
    std::string Message(int r) const {
        if (!sd_bus_error_is_set(&E)) return std::strerror(-r);
        return E.message && *E.message ? E.message : E.name;
    }
};

// Lets a caller end with its failure in one return statement; a null error means that no text is
// wanted.
bool SystemdFail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// A service that can be started by its name: a template ("name@.service") runs only as an instance.
bool IsStartableServiceName(std::string_view unit) {
    constexpr std::string_view suffix = ".service";
    return unit.size() > suffix.size() && unit.ends_with(suffix) && !unit.ends_with("@.service");
}

// The services the manager holds in memory, less those it only heard of and found no file for.
bool AppendLoadedServices(sd_bus* bus, std::vector<std::string>& found, std::string* error) {
    TBusError e;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus, Destination, ManagerPath, ManagerInterface, "ListUnits", &e.E, &raw, "");
    // Takes ownership before the error check, so the early return frees the message too; raw stays
    // in use below as a plain view of it.
    const TMessagePtr reply(raw);
    if (r < 0) return SystemdFail(error, e.Text(r));
    r = sd_bus_message_enter_container(raw, 'a', "(ssssssouso)");
    // A read gives a positive value for an entry, 0 at the end of the array and a negative errno
    // on failure, so r drives the loop and also tells afterwards how it ended.
    while (r > 0) {
        const char *name = nullptr, *loadState = nullptr, *text = nullptr, *object = nullptr;
        std::uint32_t jobId = 0;
        // Only the first field, the name, and the third, the load state, are wanted. The structure
        // has to be read whole, so the other fields go to variables that are overwritten and not
        // used.
        r = sd_bus_message_read(raw, "(ssssssouso)", &name, &text, &loadState, &text, &text, &text, &object,
                                &jobId, &text, &object);
        if (r > 0 && name && loadState && IsStartableServiceName(name) &&
            std::string_view(loadState) != "not-found")
            found.emplace_back(name);
    }
    // The array is left only after a normal end; a failed read keeps its own error for the text
    // below.
    if (r >= 0) r = sd_bus_message_exit_container(raw);
    if (r < 0) return SystemdFail(error, std::strerror(-r));
    return true;
}

// The services installed on disk, loaded or not, in any enablement state: the unit files' names.
bool AppendServiceUnitFiles(sd_bus* bus, std::vector<std::string>& found, std::string* error) {
    TBusError e;
    sd_bus_message* raw = nullptr;
    int r =
        sd_bus_call_method(bus, Destination, ManagerPath, ManagerInterface, "ListUnitFiles", &e.E, &raw, "");
    const TMessagePtr reply(raw);
    if (r < 0) return SystemdFail(error, e.Text(r));
    r = sd_bus_message_enter_container(raw, 'a', "(ss)");
    while (r > 0) {
        const char *path = nullptr, *state = nullptr;
        r = sd_bus_message_read(raw, "(ss)", &path, &state);
        // This goes back to the loop test, so an end or a failure leaves the loop there, while a
        // missing path alone moves on to the next entry.
        if (r <= 0 || !path) continue;
        std::string_view name(path);
        // Keeps what follows the last slash: "/usr/lib/systemd/system/ssh.service" becomes
        // "ssh.service". A text without a slash stays whole.
        if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
            name.remove_prefix(slash + 1);
        if (IsStartableServiceName(name)) found.emplace_back(name);
    }
    if (r >= 0) r = sd_bus_message_exit_container(raw);
    if (r < 0) return SystemdFail(error, std::strerror(-r));
    return true;
}
}  // namespace

TSystemdManager::~TSystemdManager() {
    if (FBus) sd_bus_flush_close_unref(FBus);
}

bool TSystemdManager::Connect(std::string* error) {
    // A pointer that is set does not prove a working connection, so sd-bus is asked for its state
    // as well.
    if (FBus && sd_bus_is_open(FBus) > 0) return true;
    // A connection the bus dropped is replaced, so a long-lived manager object recovers.
    if (FBus) FBus = sd_bus_flush_close_unref(FBus);
    // Opened into a local, so a failed open leaves FBus null and the next call tries again.
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) return SystemdFail(error, std::strerror(-r));
    FBus = bus;
    // A command must fail with systemd's refusal rather than wait for a password prompt.
    sd_bus_set_allow_interactive_authorization(FBus, 0);
    return true;
}

bool TSystemdManager::Open(std::string* error) {
    return Connect(error);
}

// Success does not mean that the unit's file was found: a unit can load and still have the load
// state "not-found", with the reason in LoadError.
bool TSystemdManager::LoadUnit(const std::string& name, std::string* path, std::string* error) {
    if (!Connect(error)) return false;
    TBusError e;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(FBus, Destination, ManagerPath, ManagerInterface, "LoadUnit", &e.E, &raw, "s",
                               name.c_str());
    const TMessagePtr reply(raw);
    if (r < 0) return SystemdFail(error, e.Message(r));
    const char* object = nullptr;
    r = sd_bus_message_read(raw, "o", &object);
    if (r < 0) return SystemdFail(error, std::strerror(-r));
    // Copied while reply still holds the message that object points into.
    if (path) *path = object;
    return true;
}

bool TSystemdManager::GetUnitText(const std::string& path, const char* property, std::string* value,
                                  std::string* error) {
    if (!Connect(error)) return false;
    TBusError e;
    char* text = nullptr;
    const int r =
        sd_bus_get_property_string(FBus, Destination, path.c_str(), UnitInterface, property, &e.E, &text);
    if (r < 0) return SystemdFail(error, e.Message(r));
    if (value) *value = text;
    // sd-bus allocates this text for the caller, so it is freed here, after the copy.
    std::free(text);
    return true;
}

// The property is a pair of error name and message; only the message is handed on.
bool TSystemdManager::GetLoadError(const std::string& path, std::string* message, std::string* error) {
    if (!Connect(error)) return false;
    TBusError e;
    sd_bus_message* raw = nullptr;
    int r =
        sd_bus_get_property(FBus, Destination, path.c_str(), UnitInterface, "LoadError", &e.E, &raw, "(ss)");
    const TMessagePtr reply(raw);
    if (r < 0) return SystemdFail(error, e.Message(r));
    const char* name = nullptr;
    const char* text = nullptr;
    r = sd_bus_message_read(raw, "(ss)", &name, &text);
    if (r < 0) return SystemdFail(error, std::strerror(-r));
    if (message) *message = text;
    return true;
}

// The first property that cannot be read ends the call, so on false startUs may already be written
// while stopUs is not. No error text is given, hence the null for Connect.
bool TSystemdManager::GetServiceTimeouts(const std::string& path, std::uint64_t* startUs,
                                         std::uint64_t* stopUs) {
    if (!Connect(nullptr)) return false;
    for (auto [property, out] :
         {std::pair{"TimeoutStartUSec", startUs}, std::pair{"TimeoutStopUSec", stopUs}}) {
        TBusError e;
        std::uint64_t value = 0;
        // The type code 't' means an unsigned 64-bit integer and must match value, since sd-bus
        // writes through an untyped pointer.
        if (sd_bus_get_property_trivial(FBus, Destination, path.c_str(), ServiceInterface, property, &e.E,
                                        't', &value) < 0)
            return false;
        if (out) *out = value;
    }
    return true;
}

bool TSystemdManager::StartUnit(const std::string& name, std::string* job, std::string* error) {
    return QueueJob("StartUnit", name, job, error);
}

bool TSystemdManager::StopUnit(const std::string& name, std::string* job, std::string* error) {
    return QueueJob("StopUnit", name, job, error);
}

// Starting and stopping differ only in the method name. The manager answers once the job is
// queued, not when the unit has changed state, so true says nothing about the outcome; a caller
// follows the job path for that.
bool TSystemdManager::QueueJob(const char* method, const std::string& name, std::string* job,
                               std::string* error) {
    if (!Connect(error)) return false;
    TBusError e;
    sd_bus_message* raw = nullptr;
    // "replace" lets the new job take the place of a conflicting one that is already queued.
    int r = sd_bus_call_method(FBus, Destination, ManagerPath, ManagerInterface, method, &e.E, &raw, "ss",
                               name.c_str(), "replace");
    const TMessagePtr reply(raw);
    if (r < 0) return SystemdFail(error, e.Message(r));
    const char* object = nullptr;
    r = sd_bus_message_read(raw, "o", &object);
    if (r < 0) return SystemdFail(error, std::strerror(-r));
    if (job) *job = object;
    return true;
}

// A finished job's object is gone, so reading a property of it fails; the state's text itself is
// not used. A lost bus gives false as well, so false alone does not prove that the job ended.
bool TSystemdManager::JobExists(const std::string& job) {
    if (job.empty() || !Connect(nullptr)) return false;
    TBusError e;
    char* state = nullptr;
    const int r =
        sd_bus_get_property_string(FBus, Destination, job.c_str(), JobInterface, "State", &e.E, &state);
    std::free(state);
    return r >= 0;
}

bool TSystemdManager::ListServiceUnits(std::vector<std::string>* names, std::string* error) {
    if (!Connect(error)) return false;
    std::vector<std::string> found;
    if (!AppendLoadedServices(FBus, found, error) || !AppendServiceUnitFiles(FBus, found, error))
        return false;
    // unique drops only neighbouring equals, so the sort must come first. A service both loaded
    // and installed was found twice: ssh, backup, ssh sorts to backup, ssh, ssh and ends as
    // backup, ssh.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (names) *names = std::move(found);
    return true;
}

bool TSystemdManager::EnableUnitFiles(const std::vector<std::string>& names, bool runtime, bool force,
                                      std::string* error) {
    // The flags go out in this order, runtime before force; disabling has no force flag.
    return ChangeUnitFiles("EnableUnitFiles", names, {runtime, force}, error);
}

bool TSystemdManager::DisableUnitFiles(const std::vector<std::string>& names, bool runtime,
                                       std::string* error) {
    return ChangeUnitFiles("DisableUnitFiles", names, {runtime}, error);
}

bool TSystemdManager::Reload(std::string* error) {
    return CallManager("Reload", false, error);
}

// Builds the message piece by piece: an array of names, then one boolean per flag, which makes
// "asbb" for enabling and "asb" for disabling. False can also come from the reload at the end, and
// the links then stay changed.
bool TSystemdManager::ChangeUnitFiles(const char* method, const std::vector<std::string>& names,
                                      const std::vector<int>& flags, std::string* error) {
    if (!Connect(error)) return false;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(FBus, &raw, Destination, ManagerPath, ManagerInterface, method);
    const TMessagePtr call(raw);
    // sd-bus wants a null-terminated array of char pointers. They point into names, which must
    // stay unchanged until the append has copied the texts.
    std::vector<char*> strv;
    for (const std::string& name : names) strv.push_back(const_cast<char*>(name.c_str()));
    strv.push_back(nullptr);
    if (r >= 0) r = sd_bus_message_append_strv(raw, strv.data());
    // sd-bus reads a boolean through a pointer to int, so the flags are ints and not bools. Once r
    // is negative the remaining appends are skipped and the first error stands.
    for (const int& flag : flags)
        if (r >= 0) r = sd_bus_message_append_basic(raw, 'b', &flag);
    if (r < 0) return SystemdFail(error, std::strerror(-r));
    TBusError e;
    sd_bus_message* reply = nullptr;
    // The 0 selects sd-bus's default time-out.
    r = sd_bus_call(FBus, raw, 0, &e.E, &reply);
    // Nothing in the reply is used. Unref accepts null, so this also holds when the call brought
    // no reply.
    sd_bus_message_unref(reply);
    if (r < 0) return SystemdFail(error, e.Text(r));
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
    // After a change of unit files the links are already in place, so a manager that does not know
    // the call must not turn that into a failure. Other errors are still reported.
    if (unknownIsDone && sd_bus_error_has_name(&e.E, SD_BUS_ERROR_UNKNOWN_METHOD)) return true;
    return SystemdFail(error, e.Text(r));
}

}  // namespace orvik::platform
