#pragma once

namespace orvik {
// The PR6100 and Owen tag forms and the Owen device form, for review.
void RegisterInstrumentFormScreens();
}  // namespace orvik
