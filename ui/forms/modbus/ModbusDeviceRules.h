#pragma once
// What the Modbus device form decides about a typed number, apart from its widgets: each number edit
// as a field row, the form's rule over the stored setting it edits (the device's own, or the shown
// block's), checked by the binder's one field check. A number is refused whole, never cut to the width
// of its setting (an ID above 255 or an address above 65535 would reach another slave or register).
#include <string_view>
#include <vector>

#include "ui/forms/common/FieldTable.h"

namespace orvik {

namespace ModbusDeviceRulesTexts {
inline constexpr const char* RegsCount = "Регистров должно быть от 1 до 125 включительно";
inline constexpr const char* BitsCount = "Битов должно быть от 1 до 2000 включительно";
inline constexpr const char* RegsBreak = "Разрыв в регистрах должен быть от 1 до 125 включительно";
inline constexpr const char* BitsBreak = "Разрыв в битах должен быть от 1 до 2000 включительно";
inline constexpr const char* Period = "Период опроса не может быть менее 1 мс";
inline constexpr const char* TryCount = "Количество отказов не может быть менее 1";
inline constexpr const char* TryDelay = "Ожидание после отказа не может быть менее 0 мс";
}  // namespace ModbusDeviceRulesTexts

// The form's number edits: "IDEdit" and the block building limits over the device's settings; the
// shown block's "StartRegEdit", "EndRegEdit", "CountEdit", periods and tries over the block the form's
// list selected (DeviceScope::SelectedBlock). Every change is written at once.
const std::vector<TFieldRow>& ModbusNumberFields();
// The row of the edit of that object name; null when the form has none.
const TFieldRow* FindModbusNumberField(std::string_view name);

}  // namespace orvik
