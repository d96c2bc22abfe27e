#pragma once
// Sleeping on a 32-bit word of this process and waking its sleepers (the kernel's futex): the
// cheapest hand-over between threads, with no lock to take again on waking.
#include <atomic>
#include <cstdint>

namespace orvik::platform {

// Sleeps while word still holds expected, for at most timeoutNs (negative: no limit). Returns at
// once when the word differs, and may return early for no reason: callers check their state again.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::int64_t timeoutNs);
// Wakes up to count sleepers of word.
void FutexWake(std::atomic<std::uint32_t>& word, int count);

}  // namespace orvik::platform
