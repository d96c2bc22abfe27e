/*
 * Thin wrappers around the futex system call, which is made directly because the C library offers
 * no function for it.
 */
#include "platform/Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace orvik::platform {

// The kernel compares a plain 32-bit integer at this address, so the atomic may hold no extra
// bytes or hidden lock.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel reads the word itself");

void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::int64_t timeoutNs) {
    timespec relative{};
    timespec* limit = nullptr;
    if (timeoutNs >= 0) {
        relative.tv_sec = static_cast<time_t>(timeoutNs / 1'000'000'000);
        // The limit is relative: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
        relative.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
        limit = &relative;
    }
    // EAGAIN (the word changed), EINTR and ETIMEDOUT all mean "look again".
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, limit,
              nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
              0);
}

}  // namespace orvik::platform
