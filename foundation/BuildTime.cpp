// The program's build time, in a unit of its own out of the batches: the compiler cache can never
// reuse a unit that names the time it was compiled, and only this small one is compiled again.
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "foundation/OSUnit.h"

namespace orvik {

std::string GetBuildTime() {
    // __DATE__ is "Mmm dd yyyy"
    static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string date = __DATE__;
    const int month = static_cast<int>(std::string(months).find(date.substr(0, 3)) / 3) + 1;
    const int day = std::atoi(date.substr(4, 2).c_str());
    const int year = std::atoi(date.substr(7, 4).c_str());
    return fmt::format("{:02}.{:02}.{:04} {}", day, month, year, __TIME__);
}

}  // namespace orvik
