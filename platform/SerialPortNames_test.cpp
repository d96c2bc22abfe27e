#include "platform/SerialPortNames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace orvik::platform {

namespace {
namespace fs = std::filesystem;

// A tty class entry as the kernel lays it out: a folder, a "device" link to the device behind it
// (none for a virtual console), the device's "driver" link, and the serial core's "type" attribute.
void AddEntry(const fs::path& root, const std::string& name, const std::string& driver = {},
              const std::string& type = {}) {
    const fs::path entry = root / "class" / name;
    fs::create_directories(entry);
    if (!driver.empty()) {
        const fs::path device = root / "devices" / name;
        fs::create_directories(device);
        fs::create_directories(root / "drivers" / driver);
        fs::create_directory_symlink(root / "drivers" / driver, device / "driver");
        fs::create_directory_symlink(device, entry / "device");
    }
    if (!type.empty()) test::WriteFile((entry / "type").string(), type + "\n");
}
}  // namespace

TEST(SerialPortNames, PortsWithADeviceAreListedSortedAndLegacyPortsWithoutAUartLeftOut) {
    const fs::path root = test::MakeTempDir("sysfs");
    AddEntry(root, "ttyUSB0", "ftdi_sio");
    AddEntry(root, "ttyS0", "serial8250", "4");
    AddEntry(root, "ttyS1", "serial8250", "0");
    AddEntry(root, "tty0");
    AddEntry(root, "ttyACM0", "cdc_acm");
    int error = -1;
    EXPECT_EQ(SerialPortNames((root / "class").string(), &error),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"}));
    EXPECT_EQ(error, 0);
}

TEST(SerialPortNames, AMissingRootGivesNoNamesAndItsErrno) {
    int error = 0;
    EXPECT_TRUE(SerialPortNames(test::MakeTempDir("sysfs") + "/missing", &error).empty());
    EXPECT_EQ(error, ENOENT);
}

}  // namespace orvik::platform
