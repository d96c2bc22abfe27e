/*
 * A single call to RegisterHeat runs the registration function of each heat meter driver in turn.
 * A new driver needs its header included here and its call added to the list, or this call leaves
 * its devices unregistered.
 */
#include "drivers/heat/Heat.h"

#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/BetarDevice.h"
#include "drivers/heat/PulsarDevice.h"
#include "drivers/heat/PulsarModbus.h"
#include "drivers/heat/SPG76x.h"
#include "drivers/heat/SPT961.h"
#include "drivers/heat/SPT961M.h"
#include "drivers/heat/SPT961_1.h"
#include "drivers/heat/SPT961_1M.h"
#include "drivers/heat/SPT962.h"
#include "drivers/heat/SuperFloDevice.h"
#include "drivers/heat/Vkt7Device.h"

namespace orvik {

void RegisterHeat() {
    // Each heat driver adds its registration here.
    RegisterSPT961_1();
    RegisterSPT961_1M();
    RegisterSPT962();
    RegisterSPT961();
    RegisterSPT961M();
    RegisterSPG76x();
    RegisterPulsar();
    RegisterVKT7();
    RegisterBetar();
    RegisterPulsarModbus();
    RegisterSuperFlo();
    RegisterAbak();
}

}  // namespace orvik
