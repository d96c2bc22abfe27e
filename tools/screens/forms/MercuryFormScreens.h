#pragma once

namespace orvik {
// The Mercury 230 device form on its "Разное" page, the SET-family device form and the Mercury 230
// tag form, for review.
void RegisterMercuryFormScreens();
}  // namespace orvik
