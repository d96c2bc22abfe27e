// The server program: chooses its shape and runs until stopped.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/Program.h"
#include "platform/StopSignals.h"

int main(int argc, char** argv) {
    // Before anything else and before any thread: a stop asked for during the start waits for the
    // run's watcher instead of killing the process half-started.
    orvik::platform::TakeStopSignals();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string program = !ec && !self.empty() ? self.string() : std::string(argv[0]);
    return orvik::RunProgram(program, arguments);
}
