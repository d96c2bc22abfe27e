/*
 * Gives TSPT961M a clone of its own class and registers its creator under dtSPT961M.
 */
#include "drivers/heat/SPT961M.h"

#include "core/Config.h"

namespace orvik {

std::unique_ptr<TDevice> TSPT961M::CloneSelf() const {
    return CloneDevice(*this);
}

void RegisterSPT961M() {
    RegisterDeviceCreator(dtSPT961M, [] { return std::make_unique<TSPT961M>(); });
}

}  // namespace orvik
