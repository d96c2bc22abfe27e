#include "ui/forms/modbus/ModbusDeviceRules.h"

#include <cstdint>
#include <limits>

namespace orvik {

namespace {
TFieldRow ModbusNumberRow(const char* name, TFieldBinding::TScope scope, const char* key,
                          TFieldRule rule = {}) {
    TFieldRow row = KeyedRow(nullptr, name, TFieldKind::fkInteger, nullptr, key, TApplyMode::amImmediate,
                             std::move(rule));
    row.Binding.Scope = scope;
    return row;
}
}  // namespace

const std::vector<TFieldRow>& ModbusNumberFields() {
    static const std::vector<TFieldRow> rows = [] {
        using namespace ModbusDeviceRulesTexts;
        using Rule = TFieldRule;
        constexpr TFieldBinding::TScope device = nullptr;
        constexpr TFieldBinding::TScope block = &DeviceScope::SelectedBlock;
        // A period or a try setting above 32 bits is refused with the field's own text, as a low one.
        constexpr std::int64_t max32 = std::numeric_limits<std::int32_t>::max();
        return std::vector<TFieldRow>{
            // A negative ID is refused as such, a large one by the setting's byte.
            ModbusNumberRow("IDEdit", device, "id", Rule::NonNegative()),
            ModbusNumberRow("RegsCountEdit", device, "maxregs", Rule::Range(1, 125, RegsCount)),
            ModbusNumberRow("BitsCountEdit", device, "maxbits", Rule::Range(1, 2000, BitsCount)),
            ModbusNumberRow("RegsBreakEdit", device, "regsbreak", Rule::Range(1, 125, RegsBreak)),
            ModbusNumberRow("BitsBreakEdit", device, "bitsbreak", Rule::Range(1, 2000, BitsBreak)),
            // The addresses take the width of their 16-bit settings; the block itself refuses a range
            // it cannot carry.
            ModbusNumberRow("StartRegEdit", block, "startreg"),
            ModbusNumberRow("EndRegEdit", block, "endreg"),
            ModbusNumberRow("CountEdit", block, "count"),
            ModbusNumberRow("PeriodEdit", block, "period", Rule::Range(1, max32, Period)),
            ModbusNumberRow("ResPeriodEdit", block, "rperiod", Rule::Range(1, max32, Period)),
            ModbusNumberRow("TryCountEdit", block, "trycount", Rule::Range(1, max32, TryCount)),
            ModbusNumberRow("TryDelayEdit", block, "trydelay", Rule::Range(0, max32, TryDelay)),
        };
    }();
    return rows;
}

const TFieldRow* FindModbusNumberField(std::string_view name) {
    for (const TFieldRow& row : ModbusNumberFields())
        if (name == row.Name) return &row;
    return nullptr;
}

}  // namespace orvik
