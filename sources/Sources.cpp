#include "sources/Sources.h"

#include "sources/AppDevices.h"

namespace orvik {

void RegisterSources() {
    // Each source adds its registration here.
    RegisterServiceDevice();
}

}  // namespace orvik
