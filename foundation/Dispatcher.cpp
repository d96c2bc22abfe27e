#include "foundation/Dispatcher.h"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "foundation/ThreadUnit.h"

namespace orvik {

namespace {
std::atomic<IDispatcher*> gDispatcher{nullptr};
}

IDispatcher* MainDispatcher() {
    return gDispatcher.load();
}
void SetMainDispatcher(IDispatcher* dispatcher) {
    gDispatcher.store(dispatcher);
}

TPlainDispatcher::TPlainDispatcher() : FMainThread(std::this_thread::get_id()) {}

TPlainDispatcher::~TPlainDispatcher() {
    Quit();
    if (MainDispatcher() == this) SetMainDispatcher(nullptr);
}

bool TPlainDispatcher::Post(std::function<void()> call) {
    {
        std::lock_guard g(FLock);
        if (FQuit) return false;
        FQueue.push_back(std::move(call));
    }
    FWake.notify_all();
    return true;
}

bool TPlainDispatcher::Send(std::function<void()> call) {
    if (IsMainThread()) {
        if (GetQuit()) return false;
        call();
        return true;
    }
    struct TState {
        std::mutex Lock;
        std::condition_variable Done;
        bool Finished = false;
        bool Ran = false;
        std::exception_ptr Error;
    };
    // Marks the send finished when the queued call is destroyed: after it ran, or unrun when the
    // loop is gone, so a sender never waits for ever.
    struct TFinisher {
        explicit TFinisher(std::shared_ptr<TState> state) : State(std::move(state)) {}
        TFinisher(const TFinisher&) = delete;
        TFinisher& operator=(const TFinisher&) = delete;
        std::shared_ptr<TState> State;
        ~TFinisher() {
            std::lock_guard g(State->Lock);
            State->Finished = true;
            State->Done.notify_all();
        }
    };
    auto state = std::make_shared<TState>();
    auto finisher = std::make_shared<TFinisher>(state);
    auto wrapped = [state, finisher, call = std::move(call)] {
        try {
            call();
        } catch (...) {
            state->Error = std::current_exception();
        }
        std::lock_guard g(state->Lock);
        state->Ran = true;
    };
    finisher.reset();
    {
        std::lock_guard g(FLock);
        if (FQuit) return false;
        FQueue.push_back(std::move(wrapped));
    }
    FWake.notify_all();
    std::unique_lock g(state->Lock);
    state->Done.wait(g, [&] { return state->Finished; });
    if (!state->Ran) return false;
    if (state->Error) std::rethrow_exception(state->Error);
    return true;
}

TTimerId TPlainDispatcher::StartTimer(std::chrono::milliseconds interval, std::function<void()> call,
                                      bool repeat) {
    TTimerId id;
    {
        std::lock_guard g(FLock);
        id = FNextTimer++;
        FTimers[TTimerKey{false, id}] = TTimer{interval, std::move(call), repeat, Clock::now() + interval};
    }
    FWake.notify_all();
    return id;
}

void TPlainDispatcher::StopTimer(TTimerId id) {
    std::function<void()> stopped;  // destroyed after the lock is let go
    std::lock_guard g(FLock);
    if (auto it = FTimers.find(TTimerKey{false, id}); it != FTimers.end()) {
        stopped = std::move(it->second.Call);
        FTimers.erase(it);
    }
}

bool TPlainDispatcher::SetTimer(std::uint32_t id, std::chrono::milliseconds interval,
                                std::function<void()> call) {
    // The replaced call is destroyed outside the lock: it may own objects whose teardown posts.
    std::function<void()> replaced;
    {
        std::lock_guard g(FLock);
        if (FQuit) return false;
        TTimer& timer = FTimers[TTimerKey{true, id}];
        replaced = std::exchange(timer.Call, std::move(call));
        timer.Interval = interval;
        timer.Repeat = true;
        timer.Due = Clock::now() + interval;
    }
    FWake.notify_all();
    return true;
}

void TPlainDispatcher::KillTimer(std::uint32_t id) {
    std::function<void()> killed;  // destroyed after the lock is let go
    std::lock_guard g(FLock);
    if (auto it = FTimers.find(TTimerKey{true, id}); it != FTimers.end()) {
        killed = std::move(it->second.Call);
        FTimers.erase(it);
    }
}

bool TPlainDispatcher::IsMainThread() const {
    std::lock_guard g(FLock);
    return std::this_thread::get_id() == FMainThread;
}

TPlainDispatcher::Clock::time_point TPlainDispatcher::NextDue() const {
    auto due = Clock::time_point::max();
    for (const auto& [id, t] : FTimers)
        if (t.Due < due) due = t.Due;
    return due;
}

bool TPlainDispatcher::RunOne(std::unique_lock<std::mutex>& lock) {
    if (!FQueue.empty()) {
        auto call = std::move(FQueue.front());
        FQueue.pop_front();
        lock.unlock();
        Invoke(call);
        call = nullptr;  // its captures may post or kill timers: never under the lock
        lock.lock();
        return true;
    }
    // The timer that fell due first, so a short period cannot starve the others. Whether a timer is
    // due is decided here, under the lock, and not when it fell due: a timer killed before the loop
    // comes to it never ticks.
    const auto now = Clock::now();
    auto next = FTimers.end();
    for (auto it = FTimers.begin(); it != FTimers.end(); ++it)
        if (it->second.Due <= now && (next == FTimers.end() || it->second.Due < next->second.Due)) next = it;
    if (next == FTimers.end()) return false;
    auto call = next->second.Call;
    if (next->second.Repeat)
        next->second.Due = now + next->second.Interval;
    else
        FTimers.erase(next);
    lock.unlock();
    Invoke(call);
    call = nullptr;
    lock.lock();
    return true;
}

void TPlainDispatcher::Invoke(const std::function<void()>& call) {
    try {
        call();
        return;
    } catch (...) {
        ReportThreadException(MainLoopThreadName, std::current_exception(), true);
    }
    {
        std::lock_guard g(FLock);
        FFailed = true;
    }
    Quit();
}

int TPlainDispatcher::ProcessPending() {
    std::unique_lock lock(FLock);
    int n = 0;
    // Only what is queued now: a call that posts again runs on the next pass.
    size_t budget = FQueue.size() + FTimers.size();
    while (budget-- > 0 && RunOne(lock)) ++n;
    return n;
}

void TPlainDispatcher::Run() {
    std::unique_lock lock(FLock);
    FMainThread = std::this_thread::get_id();
    FRunning = true;
    while (!FQuit) {
        if (RunOne(lock)) continue;
        const auto due = NextDue();
        if (due == Clock::time_point::max())
            FWake.wait(lock);
        else
            FWake.wait_until(lock, due);
    }
    // Calls queued before the quit still run, so senders are answered.
    while (!FQueue.empty()) RunOne(lock);
    FRunning = false;
}

void TPlainDispatcher::Quit() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard g(FLock);
        FQuit = true;
        // Without a running loop nobody will serve the queue: drop it, which answers senders.
        if (!FRunning) dropped.swap(FQueue);
    }
    FWake.notify_all();
}

bool TPlainDispatcher::GetQuit() const {
    std::lock_guard g(FLock);
    return FQuit;
}

bool TPlainDispatcher::GetFailed() const {
    std::lock_guard g(FLock);
    return FFailed;
}

bool TPlainDispatcher::WaitPumping(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const bool pump = IsMainThread();
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        if (pump) {
            std::unique_lock lock(FLock);
            if (RunOne(lock)) continue;
            const auto due =
                std::min(NextDue(), std::min(deadline, Clock::now() + std::chrono::milliseconds(5)));
            FWake.wait_until(lock, due);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

}  // namespace orvik
