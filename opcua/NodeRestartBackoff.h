#pragma once
// The pause before a helper that ended is started again: one second, doubling up to a minute, and
// one second again once a helper has served for a minute. Shared by the server's helper and the
// clients' helper. Not locked: its owner's lock guards it.
#include <algorithm>
#include <chrono>

namespace orvik::nodelib {

class TRestartBackoff {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds First{1000};
    static constexpr std::chrono::milliseconds Max{60000};
    static constexpr std::chrono::minutes StableRun{1};

    // A helper is up from now on.
    void Started(TClock::time_point now = TClock::now()) {
        FStartedAt = now;
        FUp = true;
    }
    // The pause before the next start, once a helper ended or a start failed. Only the end of a
    // helper that was up counts its time up: failed starts after a long run keep doubling.
    std::chrono::milliseconds Next(TClock::time_point now = TClock::now()) {
        if (FUp && now - FStartedAt >= StableRun) FNext = First;
        FUp = false;
        const auto delay = FNext;
        FNext = std::min(FNext * 2, Max);
        return delay;
    }

private:
    std::chrono::milliseconds FNext{First};
    TClock::time_point FStartedAt{};
    bool FUp = false;
};

}  // namespace orvik::nodelib
