#pragma once

namespace orvik {

// Puts the Omni, PR6100 and SPT940 devices into the configuration's factory.
void RegisterEnron();

}  // namespace orvik
