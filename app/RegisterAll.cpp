#include "app/RegisterAll.h"

#include "core/ConfigFiles.h"
#include "drivers/modbus/ModbusDevice.h"
#include "drivers/modbus/ModbusTasksPool.h"
#include "servers/MQTT.h"
#include "servers/OPCUAServer.h"

namespace orvik {

void RegisterAll() {
    // Each subsystem adds its registration here as it lands.
    RegisterConfigFiles();
    RegisterModbusTasksPool();
    RegisterModbusDevice();
    RegisterOPCUAServer();
    RegisterMQTT();
}

}  // namespace orvik
