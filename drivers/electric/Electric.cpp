/*
 * Registers the electricity meter drivers by calling one registration function per driver in a
 * fixed order; a new driver needs its include and its call added here.
 */
#include "drivers/electric/Electric.h"

#include "drivers/electric/CE30xUnit.h"
#include "drivers/electric/GranElectroUnit.h"
#include "drivers/electric/Mercury.h"
#include "drivers/electric/Mercury200.h"
#include "drivers/electric/Sem3DeviceUnit.h"
#include "drivers/electric/Set4tm.h"

namespace orvik {

void RegisterElectric() {
    // Each meter driver adds its registration here.
    RegisterCE303();
    RegisterGranElectro();
    RegisterMercury230();
    RegisterMercury200();
    RegisterSem3();
    RegisterSet4tm();
}

}  // namespace orvik
