#pragma once
// The main-thread dispatcher over the Qt event loop, for the desktop shape and the log viewer. Calls
// reach the loop as queued invokes, so they run wherever the GUI thread serves events: the
// application's loop, a modal dialog's, a pumping wait's. An error escaping a posted call or a timer
// goes to the application object, which reports it and goes on (the plain loop instead quits).
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/Dispatcher.h"

class QObject;
class QTimer;

namespace orvik {

class TQtDispatcher : public IDispatcher {
public:
    // Made on the application object's thread, once the application object exists.
    TQtDispatcher();
    ~TQtDispatcher() override;
    TQtDispatcher(const TQtDispatcher&) = delete;
    TQtDispatcher& operator=(const TQtDispatcher&) = delete;

    bool Post(std::function<void()> call) override;
    bool Send(std::function<void()> call) override;
    TTimerId StartTimer(std::chrono::milliseconds interval, std::function<void()> call,
                        bool repeat = true) override;
    void StopTimer(TTimerId id) override;
    bool SetTimer(std::uint32_t id, std::chrono::milliseconds interval, std::function<void()> call) override;
    void KillTimer(std::uint32_t id) override;
    bool IsMainThread() const override;
    bool WaitPumping(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;

    // Runs the application's event loop until Quit, or until the application quits; its exit code.
    int Run();
    // From any thread: calls queued before it still run while Run's loop serves them, later ones
    // are refused. Without a running loop the queued calls are dropped, which answers their senders.
    void Quit();
    // True once Quit was called or the application's loop has ended.
    bool GetQuit() const;

private:
    struct TTimerKey {
        bool Named;
        std::uint64_t Id;
        auto operator<=>(const TTimerKey&) const = default;
    };
    struct TTimer {
        QTimer* Timer;  // a child of FReceiver
        std::function<void()> Call;
    };
    // Runs on the main thread: at once there, else queued to it.
    void OnMainThread(std::function<void()> step);
    // Main thread only: the timer table and its QTimers.
    void SetTimerHere(TTimerKey key, std::chrono::milliseconds interval, std::function<void()> call,
                      bool repeat);
    void KillTimerHere(TTimerKey key);
    void Tick(TTimerKey key, const QTimer* timer);
    // Runs the oldest queued call (one queued invoke per call).
    void RunNext();
    // The loop is gone: nothing will serve the queue, so it is dropped.
    void LoopEnded();

    std::unique_ptr<QObject> FReceiver;  // on the main thread; every queued invoke goes to it
    mutable std::mutex FLock;
    std::deque<std::function<void()>> FQueue;
    bool FQuit = false;
    bool FRunning = false;
    std::atomic<TTimerId> FNextTimer{1};
    std::map<TTimerKey, TTimer> FTimers;  // main thread only
};

}  // namespace orvik
