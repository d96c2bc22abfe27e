#include "sources/Sources.h"

namespace orvik {

void RegisterSources() {
    // Each source adds its registration here.
}

}  // namespace orvik
