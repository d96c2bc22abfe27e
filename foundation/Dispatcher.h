#pragma once
// The main-thread dispatcher: what window messages, Synchronize and timers did. The Qt event loop
// implements it in the desktop shape; TPlainDispatcher in the service shape and in tests.
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orvik {

using TTimerId = std::uint64_t;

class IDispatcher {
public:
    virtual ~IDispatcher() = default;
    // Runs the call on the main thread later. False once the loop has quit.
    virtual bool Post(std::function<void()> call) = 0;
    // Runs the call on the main thread and waits for it; inline on the main thread itself. False
    // (and the call not run) once the loop has quit. An exception the call raises comes back to the
    // caller, and Send returns only once no copy of the call can still run, so the call may refer to
    // the caller's stack.
    virtual bool Send(std::function<void()> call) = 0;
    virtual TTimerId StartTimer(std::chrono::milliseconds interval, std::function<void()> call,
                                bool repeat = true) = 0;
    virtual void StopTimer(TTimerId id) = 0;
    // Timers named by the caller, as window timers are (a table handle, say): they repeat until
    // killed, and setting a live id again replaces its call and interval and starts the period
    // afresh. A tick runs only while its timer is still set when the loop comes to it, so a kill
    // (or a replacement) on the main thread drops a tick that already fell due. These ids are apart
    // from StartTimer's. False, and nothing set, once the loop has quit.
    virtual bool SetTimer(std::uint32_t id, std::chrono::milliseconds interval,
                          std::function<void()> call) = 0;
    virtual void KillTimer(std::uint32_t id) = 0;
    virtual bool IsMainThread() const = 0;
    // On the main thread: keeps serving posted calls and timers until done() or the time is up. It
    // may be called inside a posted call or a timer: the wait serves the calls queued before that
    // call as well as later ones. Elsewhere: just waits. True when done() became true.
    virtual bool WaitPumping(const std::function<bool()>& done, std::chrono::milliseconds timeout) = 0;
};

// The process's dispatcher (set once at start, before any thread that posts starts).
IDispatcher* MainDispatcher();
void SetMainDispatcher(IDispatcher* dispatcher);

// The sender named in the report of an error that escaped a posted call or a timer of the loop.
inline constexpr const char* MainLoopThreadName = "MainThread";

// A plain loop: the thread that calls Run (or made it, when it pumps without Run) is the main thread.
// An exception escaping a posted call or a timer is reported (with the list of threads) and ends the
// loop as failed: nothing may reach std::terminate, and a loop in an unknown state serves no more.
class TPlainDispatcher : public IDispatcher {
public:
    TPlainDispatcher();
    ~TPlainDispatcher() override;

    bool Post(std::function<void()> call) override;
    bool Send(std::function<void()> call) override;
    TTimerId StartTimer(std::chrono::milliseconds interval, std::function<void()> call,
                        bool repeat = true) override;
    void StopTimer(TTimerId id) override;
    bool SetTimer(std::uint32_t id, std::chrono::milliseconds interval, std::function<void()> call) override;
    void KillTimer(std::uint32_t id) override;
    bool IsMainThread() const override;
    bool WaitPumping(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;

    // Runs until Quit; the calling thread becomes the main thread.
    void Run();
    void Quit();
    bool GetQuit() const;
    // True once a posted call or a timer raised: the loop quit on an error.
    bool GetFailed() const;
    // Serves what is due now and returns how many calls ran (for loops that own the thread).
    int ProcessPending();

private:
    using Clock = std::chrono::steady_clock;
    struct TTimer {
        std::chrono::milliseconds Interval;
        std::function<void()> Call;
        bool Repeat;
        Clock::time_point Due;
    };
    // StartTimer's numbered timers and SetTimer's named ones share the map but not the ids.
    struct TTimerKey {
        bool Named;
        std::uint64_t Id;
        auto operator<=>(const TTimerKey&) const = default;
    };
    // Runs one due call or timer; false when nothing was due.
    bool RunOne(std::unique_lock<std::mutex>& lock);
    // Runs a call without the lock; an escaping error is reported and quits the loop as failed.
    void Invoke(const std::function<void()>& call);
    Clock::time_point NextDue() const;

    mutable std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::function<void()>> FQueue;
    std::map<TTimerKey, TTimer> FTimers;
    TTimerId FNextTimer = 1;
    bool FQuit = false;
    bool FFailed = false;
    bool FRunning = false;
    std::thread::id FMainThread;
};

}  // namespace orvik
