#include "channels/ProcessingWake.h"

#include <atomic>
#include <limits>

#include "platform/Futex.h"

namespace orvik {

namespace {
std::atomic<std::uint32_t> gWakes{0};
std::atomic<std::uint32_t> gSleepers{0};
std::atomic<std::uint64_t> gWakeCalls{0};
}  // namespace

std::uint32_t ProcessingWakeMark() {
    return gWakes.load();
}

bool ProcessingWaitFor(std::uint32_t mark, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (gWakes.load() != mark) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // Sequentially consistent with the waker's add and look: either it sees this sleeper and
        // calls, or the kernel sees the moved word and does not let the thread sleep.
        gSleepers.fetch_add(1);
        platform::FutexWait(gWakes, mark, left);
        gSleepers.fetch_sub(1);
    }
}

void WakeProcessingThread() {
    gWakes.fetch_add(1);
    if (gSleepers.load() == 0) return;
    gWakeCalls.fetch_add(1, std::memory_order_relaxed);
    platform::FutexWake(gWakes, std::numeric_limits<int>::max());
}

std::uint64_t GetProcessingWakeCalls() {
    return gWakeCalls.load(std::memory_order_relaxed);
}

}  // namespace orvik
