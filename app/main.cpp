// The server program: chooses its shape and runs until stopped.
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/RegisterAll.h"
#include "core/AppRunner.h"
#include "servers/OpcRegistration.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string program = !ec && !self.empty() ? self.string() : std::string(argv[0]);
    orvik::RegisterAll();
    // The OPC server's registration switches write or remove its keys and end the program.
    if (const auto status = orvik::HandleOpcRegistrationSwitches(program, arguments)) return *status;
    const int status = orvik::RunOrvik(program, arguments);
    // No client may come in while the process goes, and no callback thread is left in a client.
    orvik::EndOpcServer(std::chrono::seconds(5));
    return status;
}
