/*
 * Ties the six corrector classes to their device types by registering a factory for each, and lets
 * a device copy itself as its own class.
 */
#include "drivers/heat/SPG76x.h"

#include "core/Config.h"

namespace orvik {

namespace {
template <class TModel>
void RegisterModel(TDeviceType type) {
    RegisterDeviceCreator(type, [] { return std::make_unique<TModel>(); });
}
}  // namespace

std::unique_ptr<TDevice> TSPG761::CloneSelf() const {
    // Here *this has the concrete model type, which CloneDevice receives; an override inherited
    // from another model would pass that model's type instead.
    return CloneDevice(*this);
}
std::unique_ptr<TDevice> TSPG761_1::CloneSelf() const {
    return CloneDevice(*this);
}
std::unique_ptr<TDevice> TSPG762::CloneSelf() const {
    return CloneDevice(*this);
}
std::unique_ptr<TDevice> TSPG762_1::CloneSelf() const {
    return CloneDevice(*this);
}
std::unique_ptr<TDevice> TSPG763::CloneSelf() const {
    return CloneDevice(*this);
}
std::unique_ptr<TDevice> TSPG763_1::CloneSelf() const {
    return CloneDevice(*this);
}

void RegisterSPG76x() {
    RegisterModel<TSPG761>(dtSPG761);
    RegisterModel<TSPG761_1>(dtSPG761_1);
    RegisterModel<TSPG762>(dtSPG762);
    RegisterModel<TSPG762_1>(dtSPG762_1);
    RegisterModel<TSPG763>(dtSPG763);
    RegisterModel<TSPG763_1>(dtSPG763_1);
}

}  // namespace orvik
