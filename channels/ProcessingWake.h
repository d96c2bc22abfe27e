#pragma once
// The device-processing thread's sleep between cycles and what cuts it short: one word the thread
// sleeps on, moved by every channel that ends a task and by a stop. A wake while the thread is awake
// is one atomic add and no system call; a wake of the sleeping thread is one call, and the thread
// takes no lock on waking (a mutex and condition variable cost a second call for that re-lock).
#include <chrono>
#include <cstdint>

namespace orvik {

// The wakes so far: a sleep given this mark ends at once when a wake came after it.
std::uint32_t ProcessingWakeMark();
// Sleeps up to timeout unless a wake comes, or came, after mark; true when one did.
bool ProcessingWaitFor(std::uint32_t mark, std::chrono::milliseconds timeout);
// Ends the processing thread's sleep: a channel ended a task, or the thread is to stop.
void WakeProcessingThread();
// Wake-up calls made to the kernel so far; a wake with nobody asleep makes none (tests).
std::uint64_t GetProcessingWakeCalls();

}  // namespace orvik
