#include "tests/support/DbusMock.h"

#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/TestSupport.h"

namespace orvik::test {

namespace {

// The control interface that dbusmock adds to its objects, beside the interfaces being imitated.
constexpr const char* MockInterface = "org.freedesktop.DBus.Mock";

// Returns the first executable match along PATH, or an empty string if there is none. An empty
// entry, as in the middle of "/usr/local/bin::/bin", stands for the current directory.
std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

const std::string& DaemonProgram() {
    // Searched once per process; later changes to PATH have no effect.
    static const std::string program = FindProgram("dbus-daemon");
    return program;
}

// The Debian package installs the module for the system's interpreter, which need not be the
// first python3 on PATH.
const std::string& MockPython() {
    static const std::string python = [] {
        for (const std::string& candidate : {std::string("/usr/bin/python3"), FindProgram("python3")}) {
            if (candidate.empty() || ::access(candidate.c_str(), X_OK) != 0) continue;
            TChildProcess probe;
            // Importing the module in a child process is the test: exit code 0 means this
            // interpreter has it. The result, even an empty one, is kept, so the slow probe is not
            // repeated.
            probe.Start(candidate, {"-c", "import dbusmock"}, {}, "/dev/null");
            if (probe.Wait(std::chrono::seconds(60)) == 0) return candidate;
        }
        return std::string();
    }();
    return python;
}

// Owns the strings sd-bus may put into an error. Copying is disabled because two copies would free
// the same strings.
struct TBusError {
    sd_bus_error E{};
    TBusError() = default;
    TBusError(const TBusError&) = delete;
    TBusError& operator=(const TBusError&) = delete;
    ~TBusError() { sd_bus_error_free(&E); }
};

// Follows the sd-bus convention that a negative result is an errno value with its sign flipped. An
// error sent by the peer is preferred, as its name and message say more than the errno text. Since
// this throws, callers that hold a message without a handler around them release it before
// calling.
void Check(int r, const std::string& what, const TBusError* e = nullptr) {
    if (r >= 0) return;
    std::string text = what + ": ";
    if (e && sd_bus_error_is_set(&e->E))
        text += std::string(e->E.name) + " " + (e->E.message ? e->E.message : "");
    else
        text += std::strerror(-r);
    throw std::runtime_error(text);
}

// T must be the C type that sd-bus writes for the given type code, because the call stores through
// an untyped pointer. For strings the result points into the message and lasts no longer than it
// does.
template <typename T>
T ReadBasic(sd_bus_message* m, char type) {
    T value{};
    Check(sd_bus_message_read_basic(m, type, &value), "read");
    return value;
}

// One value of any type as text (see TMockCall).
std::string ReadValue(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    // Peeking leaves the read position alone. It also yields the signature inside a container,
    // which is needed to enter it.
    Check(sd_bus_message_peek_type(m, &type, &contents), "peek");
    switch (type) {
        case 'a':
        case 'v':
        case 'r':
        case 'e': {
            Check(sd_bus_message_enter_container(m, type, contents), "enter");
            std::string out;
            // A variant holds exactly one value and adds no brackets of its own: a variant with 5
            // inside becomes "5".
            if (type == 'v') {
                out = ReadValue(m);
            } else {
                out = type == 'a' ? "[" : "(";
                // The at-end call returns 0 while elements remain. A dictionary mapping a to 1 is
                // an array of entries and comes out as "[(a, 1)]"; an empty array gives "[]".
                for (bool first = true; sd_bus_message_at_end(m, 0) == 0; first = false)
                    out += (first ? "" : ", ") + ReadValue(m);
                out += type == 'a' ? "]" : ")";
            }
            // Without leaving the container, the next read would not continue after it.
            Check(sd_bus_message_exit_container(m), "exit");
            return out;
        }
        case 'b':
            // sd-bus stores a boolean as an int, so reading into a bool would overrun it.
            return ReadBasic<int>(m, type) ? "true" : "false";
        case 's':
        case 'o':
        case 'g':
            return ReadBasic<const char*>(m, type);
        case 'y':
            // The byte is promoted to int, so 65 becomes "65" and not the letter A.
            return std::to_string(ReadBasic<std::uint8_t>(m, type));
        case 'n':
            return std::to_string(ReadBasic<std::int16_t>(m, type));
        case 'q':
            return std::to_string(ReadBasic<std::uint16_t>(m, type));
        case 'i':
            return std::to_string(ReadBasic<std::int32_t>(m, type));
        case 'u':
            return std::to_string(ReadBasic<std::uint32_t>(m, type));
        case 'x':
            return std::to_string(ReadBasic<std::int64_t>(m, type));
        case 't':
            return std::to_string(ReadBasic<std::uint64_t>(m, type));
        case 'd':
            // std::to_string writes six decimals, so 12.5 is reported as "12.500000"; expected
            // texts must allow for that.
            return std::to_string(ReadBasic<double>(m, type));
        default:
            throw std::runtime_error(std::string("unexpected D-Bus type ") + type);
    }
}

}  // namespace

// An empty result means the mock can be used. The daemon is checked first, so without it no
// interpreter is probed.
const std::string& TDbusMock::Unavailable() {
    static const std::string reason = [] {
        if (DaemonProgram().empty()) return std::string("dbus-daemon is not installed (package dbus)");
        if (MockPython().empty())
            return std::string("no python3 with the dbusmock module (package python3-dbusmock)");
        return std::string();
    }();
    return reason;
}

TDbusMock::TDbusMock(const std::string& templateName, std::string busName, std::string objectPath)
    : FBusName(std::move(busName)), FObjectPath(std::move(objectPath)) {
    // Thrown before anything has been started, so there is nothing to undo.
    if (!Unavailable().empty()) throw std::runtime_error(Unavailable());
    // Gives each instance in the process a different folder name, and with it a socket of its own.
    static std::atomic<int> counter{0};
    FFolder = MakeTempDir("dbus" + std::to_string(counter++));
    const std::string socket = FFolder + "/bus";
    FAddress = "unix:path=" + socket;
    // A bus of its own: no service activation, no system policy, anyone may own any name.
    WriteFile(FFolder + "/bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>" +
                  FAddress +
                  "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n");
    // A destructor does not run for an object whose constructor throws, so the handler has to call
    // Stop itself.
    try {
        const std::string daemonLog = FFolder + "/daemon.log";
        FDaemon.Start(DaemonProgram(),
                      {"--config-file=" + FFolder + "/bus.conf", "--nofork", "--print-address"}, {},
                      daemonLog);
        // The address is printed once the socket listens.
        if (!WaitForText(daemonLog, "unix:path=", std::chrono::seconds(20)))
            throw std::runtime_error("dbus-daemon did not start: " + ReadFile(daemonLog));

        sd_bus* bus = nullptr;
        Check(sd_bus_new(&bus), "sd_bus_new");
        FBus = bus;
        Check(sd_bus_set_address(FBus, FAddress.c_str()), "sd_bus_set_address");
        // Marks the peer as a message bus, which makes sd-bus register with it and obtain a unique
        // name on start.
        Check(sd_bus_set_bus_client(FBus, 1), "sd_bus_set_bus_client");
        Check(sd_bus_start(FBus), "connect to " + FAddress);

        // A template picks the system or the session bus; both name the private one here.
        FMock.Start(MockPython(), {"-m", "dbusmock", "--template", templateName},
                    {{"DBUS_SYSTEM_BUS_ADDRESS", FAddress}, {"DBUS_SESSION_BUS_ADDRESS", FAddress}},
                    FFolder + "/mock.log");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            TBusError e;
            sd_bus_message* reply = nullptr;
            // The daemon itself answers this question, so it can be asked before the mock is
            // ready.
            Check(sd_bus_call_method(FBus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameHasOwner", &e.E, &reply, "s",
                                     FBusName.c_str()),
                  "NameHasOwner", &e);
            int owned = 0;
            const int r = sd_bus_message_read(reply, "b", &owned);
            // Released before the result is checked, so that a throw does not leak the reply.
            sd_bus_message_unref(reply);
            Check(r, "NameHasOwner reply");
            if (owned) break;
            // A mock that has died is reported at once with its log, instead of after the full 60
            // seconds.
            if (!FMock.Running()) throw std::runtime_error("dbusmock ended at start: " + GetLog());
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("dbusmock did not take " + FBusName + ": " + GetLog());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } catch (...) {
        Stop();
        throw;
    }
}

TDbusMock::~TDbusMock() {
    Stop();
}

// The connection is closed while the daemon is still there to take the flushed messages. Each step
// is guarded, so this also works after a partial start, and FBus becomes null so that a second
// call skips it.
void TDbusMock::Stop() {
    if (FMock.Running()) {
        FMock.Signal(SIGTERM);
        FMock.Wait(std::chrono::seconds(10));
    }
    if (FBus) FBus = sd_bus_flush_close_unref(FBus);
    if (FDaemon.Running()) {
        FDaemon.Signal(SIGTERM);
        FDaemon.Wait(std::chrono::seconds(10));
    }
}

// The code argument is Python that the mock runs when the method is called. The signatures use
// D-Bus notation: "s" for one string, an empty one for no values.
void TDbusMock::AddMethod(const std::string& interface, const std::string& name,
                          const std::string& inSignature, const std::string& outSignature,
                          const std::string& code) {
    TBusError e;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(FBus, FBusName.c_str(), FObjectPath.c_str(), MockInterface, "AddMethod",
                                     &e.E, &reply, "sssss", interface.c_str(), name.c_str(),
                                     inSignature.c_str(), outSignature.c_str(), code.c_str());
    // On failure reply is still null, which unref accepts.
    sd_bus_message_unref(reply);
    Check(r, "AddMethod " + name, &e);
}

// Arguments are sent as strings, one 's' each, so two of them give the signature "ss". The reply's
// contents are discarded; a failure throws.
void TDbusMock::Call(const std::string& interface, const std::string& name,
                     const std::vector<std::string>& args) {
    sd_bus_message* raw = nullptr;
    Check(sd_bus_message_new_method_call(FBus, &raw, FBusName.c_str(), FObjectPath.c_str(), interface.c_str(),
                                         name.c_str()),
          "call " + name);
    TBusError e;
    sd_bus_message* reply = nullptr;
    int r = 0;
    // The first failed append stops further ones and the call itself. The result is kept in r
    // until both messages have been released.
    for (const std::string& arg : args)
        if (r >= 0) r = sd_bus_message_append_basic(raw, 's', arg.c_str());
    if (r >= 0) r = sd_bus_call(FBus, raw, 0, &e.E, &reply);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(raw);
    Check(r, name, &e);
}

// The reply is an array of (time, method, arguments) records. The time is read to move past it and
// then dropped. A call of Add with "x" and 5 becomes method Add with arguments "x" and "5".
std::vector<TMockCall> TDbusMock::GetCalls() {
    TBusError e;
    sd_bus_message* reply = nullptr;
    Check(sd_bus_call_method(FBus, FBusName.c_str(), FObjectPath.c_str(), MockInterface, "GetCalls", &e.E,
                             &reply, ""),
          "GetCalls", &e);
    std::vector<TMockCall> calls;
    try {
        Check(sd_bus_message_enter_container(reply, 'a', "(tsav)"), "calls");
        while (sd_bus_message_at_end(reply, 0) == 0) {
            Check(sd_bus_message_enter_container(reply, 'r', "tsav"), "call");
            std::uint64_t time = 0;
            const char* method = nullptr;
            Check(sd_bus_message_read(reply, "ts", &time, &method), "call head");
            TMockCall call{method, {}};
            Check(sd_bus_message_enter_container(reply, 'a', "v"), "arguments");
            while (sd_bus_message_at_end(reply, 0) == 0) call.Args.push_back(ReadValue(reply));
            // Exits mirror the entries, innermost first: the argument array, then the record
            // around it.
            Check(sd_bus_message_exit_container(reply), "arguments");
            Check(sd_bus_message_exit_container(reply), "call");
            calls.push_back(std::move(call));
        }
    } catch (...) {
        // ReadValue and Check can throw midway, and the reply would leak without this.
        sd_bus_message_unref(reply);
        throw;
    }
    sd_bus_message_unref(reply);
    return calls;
}

// Empties the mock's record, so that the next GetCalls returns just the calls made after this
// point.
void TDbusMock::ClearCalls() {
    TBusError e;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(FBus, FBusName.c_str(), FObjectPath.c_str(), MockInterface, "ClearCalls",
                                     &e.E, &reply, "");
    sd_bus_message_unref(reply);
    Check(r, "ClearCalls", &e);
}

// Returns what the mock process has written so far; the constructor adds it to its own error
// texts.
std::string TDbusMock::GetLog() const {
    return ReadFile(FFolder + "/mock.log");
}

}  // namespace orvik::test
