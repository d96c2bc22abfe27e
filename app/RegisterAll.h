#pragma once

namespace orvik {

// Registers the hooks and factories of every library above core (channels, drivers, servers, sources). Both
// programs and the end-to-end tests call it once, before any thread starts.
void RegisterAll();

}  // namespace orvik
