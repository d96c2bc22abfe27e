#pragma once

namespace orvik {

// The screens "device-form-modbus" (the device page) and "device-form-modbus-blocks" (the poll blocks).
void RegisterModbusFormScreens();

}  // namespace orvik
