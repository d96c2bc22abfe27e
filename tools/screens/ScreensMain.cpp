// orvik_screens <folder>: builds every registered window and writes <folder>/<name>.png for review.
// The status is 1 when a window could not be built or written.
// orvik_screens --check [folder]: prints every fault the screen checker finds, one line each, and
// with a folder writes the pictures there too; the status is 1 when there is a fault.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/screens/EveryScreen.h"
#include "tools/screens/ScreenCheck.h"
#include "tools/screens/Screens.h"
#include "ui/base/Application.h"

namespace {
inline constexpr const char* Usage = "usage: orvik_screens <folder> | orvik_screens --check [folder]\n";
inline constexpr const char* CheckSwitch = "--check";
inline constexpr const char* Written = "orvik_screens: %zu of %zu screens written to %s\n";
inline constexpr const char* Failure = "orvik_screens: %s\n";
inline constexpr const char* FaultLine = "%s\n";
inline constexpr const char* Checked = "orvik_screens: %zu faults in %zu screens\n";

int WriteEveryScreen(const std::string& folder) {
    const std::vector<std::string> failures = orvik::WriteScreens(folder);
    for (const std::string& failure : failures) std::fprintf(stderr, Failure, failure.c_str());
    const std::size_t total = orvik::RegisteredScreens().size();
    std::printf(Written, total - failures.size(), total, folder.c_str());
    return failures.empty() ? 0 : 1;
}

int CheckEveryScreen() {
    const std::vector<std::string> faults = orvik::CheckRegisteredScreens();
    for (const std::string& fault : faults) std::printf(FaultLine, fault.c_str());
    std::fprintf(stderr, Checked, faults.size(), orvik::RegisteredScreens().size());
    return faults.empty() ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    // Qt takes its own switches (-platform…) out of the arguments first.
    orvik::TOrvikApplication app(argc, argv);
    const bool check = argc >= 2 && std::strcmp(argv[1], CheckSwitch) == 0;
    if (check ? argc > 3 : argc != 2) {
        std::fputs(Usage, stderr);
        return 2;
    }
    orvik::RegisterEveryScreen();
    if (!check) return WriteEveryScreen(argv[1]);
    const int written = argc == 3 ? WriteEveryScreen(argv[2]) : 0;
    const int checked = CheckEveryScreen();
    return written != 0 ? written : checked;
}
