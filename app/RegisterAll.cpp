#include "app/RegisterAll.h"

#include "channels/ChannelsDevice.h"
#include "channels/SNMPChannel.h"
#include "core/ConfigFiles.h"
#include "drivers/cryopump/CryoDevice.h"
#include "drivers/dcon/DCONModules.h"
#include "drivers/electric/Electric.h"
#include "drivers/enron/EnronRegister.h"
#include "drivers/heat/Heat.h"
#include "drivers/meters/VSEDevice.h"
#include "drivers/modbus/ModbusDevice.h"
#include "drivers/modbus/ModbusTasksPool.h"
#include "drivers/owen/OwenDevice.h"
#include "drivers/televac/TelevacDevice.h"
#include "drivers/wake/RT2010Device.h"
#include "servers/MQTT.h"
#include "servers/OPCUAServer.h"
#include "servers/OpcDaServer.h"
#include "servers/OpcRegistration.h"
#include "sources/Sources.h"

namespace orvik {

void RegisterAll() {
    // Every library above core hands its hooks and factories to core here: channels, drivers,
    // servers and sources.
    RegisterConfigFiles();
    RegisterChannelsDevice();
    RegisterSNMPChannel();
    RegisterModbusTasksPool();
    RegisterModbusDevice();
    RegisterEnron();
    RegisterOwen();
    RegisterTelevac();
    RegisterRT2010();
    RegisterCryoPump();
    RegisterDCON();
    RegisterMeters();
    RegisterElectric();
    RegisterHeat();
    RegisterSources();
    RegisterOPCUAServer();
    initOPCDA();
    // The OPC server's identity and its class object, through which clients create it.
    RegisterOPCServer(CLSID_OrvikServer, OpcDaServerVersion, OpcDaServerDescription, OpcItemServer(),
                      OpcDaServerVendor);
    RegisterOpcServerClassObject();
    RegisterOpcServerRunnerHooks();
    RegisterMQTT();
}

}  // namespace orvik
