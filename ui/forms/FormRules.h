#pragma once
// Rules the settings forms share, apart from their widgets.
#include <string_view>

namespace orvik {

namespace FormRulesTexts {
inline constexpr const char* InvalidName = "Некорректное имя!";
}  // namespace FormRulesTexts

// A device's or group's name: anything without a "." (the separator of full names); an empty name
// passes, its uniqueness is the caller's concern.
bool IsValidObjectName(std::string_view name);

}  // namespace orvik
