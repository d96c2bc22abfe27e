#pragma once
// Where exceptions were thrown. Every throw of the process passes through __cxa_throw, which this
// unit takes over: it records the thrower's stack (raw return addresses) under the thrown object's
// address and hands on to the runtime's own. Reports of library errors (std::out_of_range...) show
// that stack, not the reporter's.
#include <cstddef>

namespace orvik::platform {

// Copies the recorded stack of the object (its most-derived address, as thrown), innermost frame
// first, and returns the number of frames; 0 when it is unknown (not thrown, or too many throws ago).
std::size_t FindThrowStack(const void* thrownObject, void** frames, std::size_t maxFrames);

}  // namespace orvik::platform
