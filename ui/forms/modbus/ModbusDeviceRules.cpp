#include "ui/forms/modbus/ModbusDeviceRules.h"

#include <fmt/printf.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "ui/forms/common/FieldTable.h"

namespace orvik {

TModbusFieldCheck CheckModbusField(std::string_view text, const TModbusFieldRule& rule) {
    TModbusFieldCheck check;
    try {
        check.Value = StringToIntExt(text, rule.OnlyPositive);
    } catch (...) {
        check.Reason = ExceptionMessage(std::current_exception());
        return check;
    }
    if (check.Value < rule.Min || check.Value > rule.Max) {
        check.Reason = rule.Reason ? rule.Reason
                                   : fmt::sprintf(FieldTableTexts::OutOfWidth, static_cast<int>(rule.Min),
                                                  static_cast<int>(rule.Max));
        return check;
    }
    check.Ok = true;
    return check;
}

}  // namespace orvik
