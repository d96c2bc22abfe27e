#pragma once

namespace orvik {

// The screens "tag-form-modbus-float" and "tag-form-modbus-bool-hex".
void RegisterModbusTagScreens();

}  // namespace orvik
