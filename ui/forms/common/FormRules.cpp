/*
 * Scans names without changing them; the stricter check adds a non-blank test to the dot rule.
 */
#include "ui/forms/common/FormRules.h"

namespace orvik {

bool IsValidObjectName(std::string_view name) {
    return name.find('.') == std::string_view::npos;
}

bool IsValidDeviceOrTagName(std::string_view name) {
    return name.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos && IsValidObjectName(name);
}

}  // namespace orvik
