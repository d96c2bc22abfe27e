#pragma once
// What the Modbus device form decides about a typed number, apart from its widgets: each field's
// range and the reason a text is refused. A number is refused whole, never cut to the width of its
// property (an ID above 255 or an address above 65535 would reach another slave or register).
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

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

// A field's rule: negatives refused as such (the conversion's own text) or taken as any other number;
// Min to Max inclusive, else Reason (formatted with Min and Max when it holds "%d").
struct TModbusFieldRule {
    bool OnlyPositive = false;
    std::int64_t Min = 0;
    std::int64_t Max = 0;
    const char* Reason = nullptr;
};

namespace ModbusDeviceRules {
// "Modbus ID": one byte.
inline constexpr TModbusFieldRule ID{true, 0, 255, nullptr};
// The start, end and count of a block: 16-bit (the block itself refuses ranges it cannot carry).
inline constexpr TModbusFieldRule Address{false, 0, 65535, nullptr};
inline constexpr TModbusFieldRule RegsCount{false, 1, 125, ModbusDeviceRulesTexts::RegsCount};
inline constexpr TModbusFieldRule BitsCount{false, 1, 2000, ModbusDeviceRulesTexts::BitsCount};
inline constexpr TModbusFieldRule RegsBreak{false, 1, 125, ModbusDeviceRulesTexts::RegsBreak};
inline constexpr TModbusFieldRule BitsBreak{false, 1, 2000, ModbusDeviceRulesTexts::BitsBreak};
// Periods and try settings are 32-bit; the conversion takes no more than that.
inline constexpr std::int64_t Max32 = std::numeric_limits<std::int32_t>::max();
inline constexpr TModbusFieldRule Period{false, 1, Max32, ModbusDeviceRulesTexts::Period};
inline constexpr TModbusFieldRule TryCount{false, 1, Max32, ModbusDeviceRulesTexts::TryCount};
inline constexpr TModbusFieldRule TryDelay{false, 0, Max32, ModbusDeviceRulesTexts::TryDelay};
}  // namespace ModbusDeviceRules

struct TModbusFieldCheck {
    bool Ok = false;
    std::int64_t Value = 0;
    std::string Reason;  // empty when taken
};
// The text under the rule; a rule without a reason of its own gives the shared range text
// "Значение должно быть в диапазоне от %d до %d".
TModbusFieldCheck CheckModbusField(std::string_view text, const TModbusFieldRule& rule);

}  // namespace orvik
