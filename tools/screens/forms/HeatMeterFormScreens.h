#pragma once

namespace orvik {

// The screens of the heat and water meter forms; repeated calls register once.
void RegisterHeatMeterFormScreens();

}  // namespace orvik
