#include "platform/SerialPortNames.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

namespace orvik::platform {

namespace {
namespace fs = std::filesystem;

constexpr const char* DevFolder = "/dev/";
constexpr const char* LegacyDriver = "serial8250";

// The UART type the serial core gives the port: its sysfs attribute, else TIOCGSERIAL on the device;
// none when neither answers.
std::optional<int> UartType(const fs::path& entry, const std::string& devicePath) {
    std::ifstream attribute(entry / "type");
    std::string text;
    if (attribute && std::getline(attribute, text)) {
        int type = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), type);
        if (ec == std::errc() && end != text.data()) return type;
    }
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    serial_struct info{};
    const bool read = ::ioctl(fd, TIOCGSERIAL, &info) == 0;
    ::close(fd);
    if (!read) return std::nullopt;
    return info.type;
}

bool LegacyPortWithoutUart(const fs::path& entry, const std::string& devicePath) {
    std::error_code error;
    const fs::path driver = fs::read_symlink(entry / "device" / "driver", error);
    if (error || driver.filename() != LegacyDriver) return false;
    // A port whose type cannot be learnt is offered: the user tells it by trying it.
    const std::optional<int> type = UartType(entry, devicePath);
    return type && *type == PORT_UNKNOWN;
}

std::string LowerAscii(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}
}  // namespace

std::vector<std::string> SerialPortNames(const std::string& sysfsRoot, int* error) {
    if (error) *error = 0;
    std::vector<std::string> names;
    std::error_code failure;
    fs::directory_iterator entries(sysfsRoot, failure);
    if (failure) {
        if (error) *error = failure.value();
        return names;
    }
    for (const fs::directory_entry& entry : entries) {
        std::error_code missing;
        if (!fs::exists(entry.path() / "device", missing)) continue;
        // The kernel writes a "/" of a device name as "!" in sysfs.
        std::string name = entry.path().filename().string();
        std::replace(name.begin(), name.end(), '!', '/');
        std::string devicePath = DevFolder + name;
        if (LegacyPortWithoutUart(entry.path(), devicePath)) continue;
        names.push_back(std::move(devicePath));
    }
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return LowerAscii(a) < LowerAscii(b);
    });
    return names;
}

}  // namespace orvik::platform
