#pragma once

namespace orvik {
// The CE303, CC-301 and SEM-3 device forms and the Mercury 200 tag form, for review.
void RegisterElectricMeterFormScreens();
}  // namespace orvik
