#include "drivers/heat/Heat.h"

#include "drivers/heat/PulsarDevice.h"
#include "drivers/heat/SPT961_1.h"

namespace orvik {

void RegisterHeat() {
    // Each heat driver adds its registration here.
    RegisterSPT961_1();
    RegisterPulsar();
}

}  // namespace orvik
