#pragma once
// The serial ports present on the machine, as the kernel lists them in sysfs. No logging: a failure
// comes back as its errno.
#include <string>
#include <vector>

namespace orvik::platform {

inline constexpr const char* SysfsTtyClass = "/sys/class/tty";

// The "/dev/" path of every entry of the tty class under sysfsRoot that has a device behind it
// (virtual consoles and pseudo terminals have none). Ports of the 8250 driver whose UART type is
// unknown are left out: that driver registers its legacy ports whether or not a UART answers. The
// list is sorted without regard to case, duplicates kept. A root that cannot be read gives an empty
// list and, when error is given, its errno there (0 otherwise).
std::vector<std::string> SerialPortNames(const std::string& sysfsRoot = SysfsTtyClass, int* error = nullptr);

}  // namespace orvik::platform
