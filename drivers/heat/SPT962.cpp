/*
 * Supplies the clone of TSPT962 and the creator that RegisterSPT962 ties to dtSPT962.
 */
#include "drivers/heat/SPT962.h"

#include "core/Config.h"

namespace orvik {

std::unique_ptr<TDevice> TSPT962::CloneSelf() const {
    return CloneDevice(*this);
}

void RegisterSPT962() {
    RegisterDeviceCreator(dtSPT962, [] { return std::make_unique<TSPT962>(); });
}

}  // namespace orvik
