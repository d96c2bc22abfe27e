#pragma once
// Waiting in tests for what another thread or process brings about: polled, with a loose limit.
#include <chrono>
#include <functional>
#include <thread>

namespace orvik::test {

// Polls done every step until it holds; the last look decides once limit has passed.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

}  // namespace orvik::test
