/*
 * Gathers the registration calls of the data sources in RegisterSources, so one call makes their
 * device types known. A new source needs its include and its call added here.
 */
#include "sources/Sources.h"

#include "sources/AppDevices.h"

#include "sources/SysInfoDeviceUnit.h"

#include "sources/SNMPUnit.h"

#include "sources/SimulationUnit.h"

#include "sources/OPCUAClientDevice.h"

#include "sources/OPCDAClientDevice.h"
#include "sources/OPCDAClientUnit.h"

namespace orvik {

void RegisterSources() {
    // Each source adds its registration here.
    RegisterSysInfoDevice();
    RegisterSNMPDevice();
    RegisterServiceDevice();
    RegisterSimulation();
    RegisterOPCUAClient();
    RegisterOPCUAClientDevice();
    RegisterOPCDAClient();
    RegisterOPCDAClientDevice();
}

}  // namespace orvik
