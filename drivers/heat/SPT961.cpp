/*
 * Makes TSPT961 creatable by its type code once RegisterSPT961 runs, and clonable through TDevice.
 */
#include "drivers/heat/SPT961.h"

#include "core/Config.h"

namespace orvik {

std::unique_ptr<TDevice> TSPT961::CloneSelf() const {
    return CloneDevice(*this);
}

void RegisterSPT961() {
    RegisterDeviceCreator(dtSPT961, [] { return std::make_unique<TSPT961>(); });
}

}  // namespace orvik
