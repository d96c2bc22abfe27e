/*
 * Lets TSPT961_1M be built from dtSPT961_1M after registration, and copied through a base pointer.
 */
#include "drivers/heat/SPT961_1M.h"

#include "core/Config.h"

namespace orvik {

std::unique_ptr<TDevice> TSPT961_1M::CloneSelf() const {
    return CloneDevice(*this);
}

void RegisterSPT961_1M() {
    RegisterDeviceCreator(dtSPT961_1M, [] { return std::make_unique<TSPT961_1M>(); });
}

}  // namespace orvik
