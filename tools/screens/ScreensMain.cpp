// orvik_screens <folder>: builds every registered window and writes <folder>/<name>.png for review.
// The status is 1 when a window could not be built or written.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/screens/EveryScreen.h"
#include "tools/screens/Screens.h"
#include "ui/base/Application.h"

namespace {
inline constexpr const char* Usage = "usage: orvik_screens <folder>\n";
inline constexpr const char* Written = "orvik_screens: %zu of %zu screens written to %s\n";
inline constexpr const char* Failure = "orvik_screens: %s\n";
}  // namespace

int main(int argc, char** argv) {
    // Qt takes its own switches (-platform…) out of the arguments first.
    orvik::TOrvikApplication app(argc, argv);
    if (argc != 2) {
        std::fputs(Usage, stderr);
        return 2;
    }
    const std::string folder = argv[1];
    orvik::RegisterEveryScreen();
    const std::vector<std::string> failures = orvik::WriteScreens(folder);
    for (const std::string& failure : failures) std::fprintf(stderr, Failure, failure.c_str());
    const std::size_t total = orvik::RegisteredScreens().size();
    std::printf(Written, total - failures.size(), total, folder.c_str());
    return failures.empty() ? 0 : 1;
}
