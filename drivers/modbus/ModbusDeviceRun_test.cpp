#include "drivers/modbus/ModbusDevice.h"

#include <gtest/gtest.h>
