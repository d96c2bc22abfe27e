#pragma once
// The server program's start: what main runs, callable from the tests that start the program in
// their own process.
#include <string>
#include <vector>

namespace orvik {

namespace ProgramTexts {
// On standard error when two registrations clash.
inline constexpr const char* RegistrationFailed = "orvik: %s\n";
}  // namespace ProgramTexts

// Registers every library and the windows, handles the OPC server's registration switches, then
// runs in the shape the arguments and the environment choose until stopped; the exit status.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace orvik
