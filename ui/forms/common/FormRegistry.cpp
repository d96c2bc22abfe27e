/*
 * Builds the type name for registry error messages, with the bare number as the fallback text.
 */
#include "ui/forms/common/FormRegistry.h"

#include <fmt/format.h>

namespace orvik {

std::string DeviceTypeForMessage(TDeviceType type) {
    const int number = static_cast<int>(type);
    if (const auto text = DeviceTypeString(type)) return fmt::format("{} ({})", *text, number);
    return std::to_string(number);
}

}  // namespace orvik
