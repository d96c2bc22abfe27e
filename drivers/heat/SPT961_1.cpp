/*
 * Registers a creator for dtSPT961_1 and clones through CloneDevice, which receives the concrete
 * class.
 */
#include "drivers/heat/SPT961_1.h"

#include "core/Config.h"

namespace orvik {

std::unique_ptr<TDevice> TSPT961_1::CloneSelf() const {
    return CloneDevice(*this);
}

void RegisterSPT961_1() {
    RegisterDeviceCreator(dtSPT961_1, [] { return std::make_unique<TSPT961_1>(); });
}

}  // namespace orvik
