#include "drivers/heat/Heat.h"

namespace orvik {

void RegisterHeat() {
    // Each heat driver adds its registration here.
}

}  // namespace orvik
