#pragma once
// Facts and settings of the calling thread that the standard library does not reach. Failures are
// returned as errno values (0: done).
#include <string>

namespace orvik::platform {

// The kernel's id of the calling thread (what /proc/self/task lists). Async-signal-safe.
long CurrentThreadId();
// Names the calling thread; the kernel keeps the first 15 bytes.
int SetCurrentThreadName(const std::string& name);
// Moves a thread's nice value by delta (positive: lower priority). Raising it needs the right to;
// without it the thread stays as it was.
int AdjustThreadPriority(long threadId, int delta);

}  // namespace orvik::platform
