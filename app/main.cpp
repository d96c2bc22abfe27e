// The server program: chooses its shape and runs until stopped.
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "app/RegisterAll.h"
#include "core/AppRunner.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    const std::string program = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]);
    orvik::RegisterAll();
    return orvik::RunOrvik(program, arguments);
}
