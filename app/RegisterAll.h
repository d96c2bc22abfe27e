#pragma once

namespace orvik {

// Registers every subsystem's hooks and factories with core. Both programs and the end-to-end tests
// call it once, before any thread starts.
void RegisterAll();

}  // namespace orvik
