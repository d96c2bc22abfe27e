#pragma once
// A private D-Bus bus with a python-dbusmock service on it, for code that talks to system
// services over D-Bus. The bus is a dbus-daemon of the test's own (socket in the test's folder);
// the mock takes it for its system bus, as the code under test does once
// DBUS_SYSTEM_BUS_ADDRESS names it (test::TSavedEnv). Both processes stop with the object.
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

struct sd_bus;

namespace orvik::test {

// One call the mock recorded: the method and its arguments as text (strings as they are,
// Booleans "true"/"false", numbers in decimal, arrays "[a, b]").
struct TMockCall {
    std::string Method;
    std::vector<std::string> Args;
    bool operator==(const TMockCall&) const = default;
};

class TDbusMock {
public:
    // Why no mock can run on this machine (no dbus-daemon, no python with dbusmock); empty when
    // one can. Tests skip with it.
    static const std::string& Unavailable();

    // Starts the bus and "python3 -m dbusmock --template <templateName>" on it, and waits until
    // busName is owned. Raises std::runtime_error when either does not come up.
    TDbusMock(const std::string& templateName, std::string busName, std::string objectPath);
    TDbusMock(const TDbusMock&) = delete;
    TDbusMock& operator=(const TDbusMock&) = delete;
    ~TDbusMock();

    // "unix:path=..." of the private bus.
    const std::string& GetAddress() const { return FAddress; }
    // The mock's AddMethod: code is python run on each call (it may set "ret" or raise
    // dbus.exceptions.DBusException); an empty interface means the main one.
    void AddMethod(const std::string& interface, const std::string& name, const std::string& inSignature,
                   const std::string& outSignature, const std::string& code);
    // Calls a method of the mock object whose arguments are all strings (its own added helpers).
    void Call(const std::string& interface, const std::string& name, const std::vector<std::string>& args);
    // Calls of the added methods since the start or the last ClearCalls, in order.
    std::vector<TMockCall> GetCalls();
    void ClearCalls();
    // What the mock printed (its call log and python's errors).
    std::string GetLog() const;

private:
    void Stop();

    std::string FBusName, FObjectPath, FFolder, FAddress;
    TChildProcess FDaemon, FMock;
    sd_bus* FBus = nullptr;  // the test's own connection to the private bus
};

}  // namespace orvik::test
