#pragma once
// Runs a cleanup step when the scope ends on either path, normal return or exception, unless dismissed.
#include <utility>

namespace orvik {

template <class F>
class TScopeGuard {
public:
    explicit TScopeGuard(F f) : FF(std::move(f)) {}
    ~TScopeGuard() {
        if (FActive) FF();
    }
    void Dismiss() { FActive = false; }
    TScopeGuard(const TScopeGuard&) = delete;
    TScopeGuard& operator=(const TScopeGuard&) = delete;

private:
    F FF;
    bool FActive = true;
};

}  // namespace orvik
