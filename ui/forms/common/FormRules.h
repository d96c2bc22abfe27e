#pragma once
// Rules the settings forms share, apart from their widgets.
#include <string_view>

namespace orvik {

namespace FormRulesTexts {
inline constexpr const char* InvalidName = "Некорректное имя!";
}  // namespace FormRulesTexts

// Anything without a "." (the separator of full names); an empty name passes, uniqueness is the
// caller's concern.
bool IsValidObjectName(std::string_view name);

// A device's, group's or tag's name: a valid object name with something in it besides blanks. An
// empty tag name gives a full name ending in "." that the OPC servers cannot publish, an empty device
// name gives its tags full names starting with one, and an empty group name one with an empty step
// that a saved file cannot bring back; a name of blanks shows as a blank node in the tree, which the
// user cannot tell from none.
bool IsValidDeviceOrTagName(std::string_view name);

}  // namespace orvik
