/*
 * Answers the platform's thread and security calls from two small pieces of state, a mark per
 * thread and one flag for the process, and hands timers to the main dispatcher. A thread's first
 * initialisation fixes its model, and the count must fall back to zero before another model is
 * accepted.
 */
#include "com/Apartments.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "foundation/Dispatcher.h"

namespace orvik {

namespace {

struct TThreadMark {
    int Count = 0;
    DWORD Model = COINIT_APARTMENTTHREADED;
};
thread_local TThreadMark tMark;

std::atomic<bool> gSecuritySet{false};

constexpr std::uint32_t MinTimerMs = 10;           // the platform's shortest timer period
constexpr std::uint32_t MaxTimerMs = 0x7FFFFFFFu;  // and its longest

}  // namespace

HRESULT CoInitialize(void* reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(void* /*reserved*/, DWORD coInit) {
    // Only the model bit is compared, so other flags never cause a mismatch: 0x6 gives 0x2, the
    // apartment model.
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (tMark.Count == 0) {
        tMark.Model = model;
        tMark.Count = 1;
        return S_OK;
    }
    // Tested before the count goes up, so a refused call must not be paired with CoUninitialize.
    if (tMark.Model != model) return RPC_E_CHANGED_MODE;
    ++tMark.Count;
    return S_FALSE;
}

void CoUninitialize() {
    if (tMark.Count > 0) --tMark.Count;
}

bool CoIsThreadInitialized() {
    return tMark.Count > 0;
}

HRESULT CoInitializeSecurity(const void* /*securityDescriptor*/, std::int32_t /*authServiceCount*/,
                             void* /*authServices*/, void* /*reserved1*/, DWORD /*authnLevel*/,
                             DWORD /*impLevel*/, void* /*authList*/, DWORD /*capabilities*/,
                             void* /*reserved3*/) {
    // The exchange is atomic: of several threads calling at once, exactly one sees false and gets
    // S_OK.
    return gSecuritySet.exchange(true) ? RPC_E_TOO_LATE : S_OK;
}

bool SetTimer(std::uint32_t id, std::uint32_t intervalMs, std::function<void()> call) {
    IDispatcher* dispatcher = MainDispatcher();
    if (!dispatcher) return false;
    const auto interval = std::chrono::milliseconds(std::clamp(intervalMs, MinTimerMs, MaxTimerMs));
    return dispatcher->SetTimer(id, interval, std::move(call));
}

void KillTimer(std::uint32_t id) {
    if (IDispatcher* dispatcher = MainDispatcher()) dispatcher->KillTimer(id);
}

}  // namespace orvik
