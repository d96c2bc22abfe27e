#include "app/RegisterAll.h"

namespace orvik {

void RegisterAll() {
    // Each subsystem adds its registration here as it lands.
}

}  // namespace orvik
