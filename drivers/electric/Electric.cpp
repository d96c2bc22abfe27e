#include "drivers/electric/Electric.h"

namespace orvik {

void RegisterElectric() {
    // Each meter driver adds its registration here.
}

}  // namespace orvik
