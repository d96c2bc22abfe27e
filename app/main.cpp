// The server program: chooses its shape and runs until stopped.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/RegisterAll.h"
#include "com/Apartments.h"
#include "core/AppRunner.h"
#include "platform/StopSignals.h"
#include "servers/OpcRegistration.h"
#include "servers/OpcUtils.h"
#include "sources/OPCDAClientUnit.h"
#include "ui/main/window/RegisterUi.h"

namespace {
inline constexpr const char* RegistrationFailed = "orvik: %s\n";
}  // namespace

int main(int argc, char** argv) {
    // Before anything else and before any thread: a stop asked for during the start waits for the
    // run's watcher instead of killing the process half-started.
    orvik::platform::TakeStopSignals();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string program = !ec && !self.empty() ? self.string() : std::string(argv[0]);
    // The OPC DA client side: COM for the starting thread and the process's client security, set
    // before the server's own setting (which is then refused, as intended).
    orvik::CoInitialize();
    orvik::InitialiseClientSecurity();
    const orvik::TOPCDAClientNameScope opcClientName;  // what the connections tell OPC DA servers
    try {
        orvik::RegisterAll();
        orvik::RegisterUi();
    } catch (const std::exception& e) {
        // A clash of registrations (two forms for one device type) ends the start, naming it.
        std::fprintf(stderr, RegistrationFailed, e.what());
        orvik::CoUninitialize();
        return 1;
    }
    // The OPC server's registration switches write or remove its keys and end the program.
    if (const auto status = orvik::HandleOpcRegistrationSwitches(program, arguments)) {
        orvik::CoUninitialize();
        return *status;
    }
    const int status = orvik::RunOrvik(program, arguments);
    // No client may come in while the process goes, and no callback thread is left in a client.
    orvik::EndOpcServer(std::chrono::seconds(5));
    orvik::CoUninitialize();
    return status;
}
