#include "app/Program.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "app/RegisterAll.h"
#include "com/Apartments.h"
#include "core/AppRunner.h"
#include "servers/OpcRegistration.h"
#include "servers/OpcUtils.h"
#include "sources/OPCDAClientUnit.h"
#include "ui/main/window/RegisterUi.h"

namespace orvik {

int RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
    // The OPC DA client side: COM for the starting thread and the process's client security, set
    // before the server's own setting (which is then refused, as intended).
    CoInitialize();
    InitialiseClientSecurity();
    const TOPCDAClientNameScope opcClientName;  // what the connections tell OPC DA servers
    try {
        RegisterAll();
        RegisterUi();
    } catch (const std::exception& e) {
        // A clash of registrations (two forms for one device type) ends the start, naming it.
        std::fprintf(stderr, ProgramTexts::RegistrationFailed, e.what());
        CoUninitialize();
        return 1;
    }
    // The OPC server's registration switches write or remove its keys and end the program.
    if (const auto status = HandleOpcRegistrationSwitches(program, arguments)) {
        CoUninitialize();
        return *status;
    }
    const int status = RunOrvik(program, arguments);
    // No client may come in while the process goes, and no callback thread is left in a client.
    EndOpcServer(std::chrono::seconds(5));
    CoUninitialize();
    return status;
}

}  // namespace orvik
