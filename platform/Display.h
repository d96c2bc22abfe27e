#pragma once
// Whether an X display named as in $DISPLAY ("[host]:N[.S]", "unix:N") accepts a connection, so that
// the desktop shape can say so instead of an abort inside the toolkit.
#include <string>

namespace orvik::platform {

bool CanReachXDisplay(const std::string& display);

}  // namespace orvik::platform
