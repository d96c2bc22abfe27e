#include "drivers/enron/EnronRegister.h"

#include "drivers/enron/OmniDevice.h"
#include "drivers/enron/ProstarUnit.h"
#include "drivers/enron/SPT940Modbus.h"

namespace orvik {

void RegisterEnron() {
    RegisterOmniDevice();
    RegisterProstarPR6100();
    RegisterSPT940Modbus();
}

}  // namespace orvik
