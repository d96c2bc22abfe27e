/*
 * Fixes the device type to dtSEM3 before the inherited initialisation runs, and supplies the
 * factory with a matching creator.
 */
#include "drivers/electric/Sem3DeviceUnit.h"

#include "core/Config.h"

namespace orvik {

void TSem3Device::SpecificInit() {
    FDeviceType = dtSEM3;
    TUPIDevice::SpecificInit();
}

std::unique_ptr<TDevice> TSem3Device::CloneSelf() const {
    return CloneDevice(*this);
}

void RegisterSem3() {
    RegisterDeviceCreator(dtSEM3, [] { return std::make_unique<TSem3Device>(); });
}

}  // namespace orvik
