#pragma once
// Worker-thread bases, the event, and the scoped lock guard every lock of the system is taken with.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvik {

// Critical sections are re-entrant, as the system's locking relies on.
using TCriticalSection = std::recursive_mutex;

// Manual- or auto-reset event over a mutex and a condition variable.
class TEvent {
public:
    explicit TEvent(bool manualReset = true, bool initialState = false)
        : FManualReset(manualReset), FSignaled(initialState) {}
    void SetEvent();
    void ResetEvent();
    // True when signalled within the time; an auto-reset event is consumed by the waiter it wakes.
    bool WaitFor(std::chrono::milliseconds timeout);
    void Wait();
    bool IsSet() const;

private:
    const bool FManualReset;
    mutable std::mutex FMutex;
    std::condition_variable FCond;
    bool FSignaled;
};

// The scoped guard: holds the section from a successful enter to its own destruction.
class ICritSection {
public:
    ICritSection() = default;
    explicit ICritSection(TCriticalSection& section) : FCriticalSection(&section) {}
    ICritSection(const ICritSection&) = delete;
    ICritSection& operator=(const ICritSection&) = delete;
    // Taken many times an exchange: kept inline, so the guard costs no more than the lock.
    ICritSection(ICritSection&& other) noexcept
        : FCriticalSection(other.FCriticalSection), FInSection(other.FInSection) {
        other.FCriticalSection = nullptr;
        other.FInSection = false;
    }
    ICritSection& operator=(ICritSection&& other) noexcept {
        if (this != &other) {
            Release();
            FCriticalSection = other.FCriticalSection;
            FInSection = other.FInSection;
            other.FCriticalSection = nullptr;
            other.FInSection = false;
        }
        return *this;
    }
    ~ICritSection() { Release(); }

    void EnterSection() {
        FCriticalSection->lock();
        FInSection = true;
    }
    bool TryEnterSection() {
        FInSection = FCriticalSection->try_lock();
        return FInSection;
    }
    bool InSection() const { return FInSection; }
    // Leaves the section now (if held) instead of at scope end.
    void Release() {
        if (FInSection && FCriticalSection) FCriticalSection->unlock();
        FInSection = false;
    }

private:
    TCriticalSection* FCriticalSection = nullptr;  // not owned
    bool FInSection = false;
};
using TCritSection = ICritSection;

[[nodiscard]] inline ICritSection EnterLinkCriticalSection(TCriticalSection& section) {
    ICritSection guard(section);
    guard.EnterSection();
    return guard;
}
// Never waits; the guard leaves the section on release only if it was entered.
inline bool TryEnterLinkCriticalSection(TCriticalSection& section, ICritSection& guard) {
    guard = ICritSection(section);
    return guard.TryEnterSection();
}

// Called with the thread's name and the error when a thread with automatic handling (or the main
// loop) lets an exception escape; withThreads asks for the list of the process's threads in the
// report, the thread being its sender. Set once at start by the exception reports; the default
// writes to stderr.
using TThreadExceptionHandler =
    std::function<void(const std::string& threadName, std::exception_ptr error, bool withThreads)>;
void SetThreadExceptionHandler(TThreadExceptionHandler handler);
// Hands an error that escaped the top of a thread to the handler. Never raises.
void ReportThreadException(const std::string& threadName, std::exception_ptr error, bool withThreads);

// Base of every worker thread. Derived classes override Execute and are started with Start() once
// fully constructed (a C++ base cannot start a virtual Execute from its own constructor), and must
// stop and join (WaitFor) in their own destructor before their members go.
class TThreadEx {
public:
    // The name the thread carries in the system (crash reports, /proc); the kernel keeps 15 bytes.
    explicit TThreadEx(std::string threadName);
    TThreadEx(const TThreadEx&) = delete;
    TThreadEx& operator=(const TThreadEx&) = delete;
    virtual ~TThreadEx();

    void Start();
    void Terminate() { FTerminated.store(true); }
    bool GetTerminated() const { return FTerminated.load(); }
    // Joins; harmless when never started or already joined, and from the thread itself (no-op).
    void WaitFor();
    bool GetFinished() const { return FFinished.load(); }
    bool GetStarted() const { return FStarted; }
    const std::string& GetThreadName() const { return FThreadName; }
    // When set, an exception escaping Execute is reported (with its stack) through the handler; when
    // not set it is still caught, since nothing may reach std::terminate. Set by default: a worker
    // (a channel's, the processing thread) that ended unheard would stop its work without a trace.
    void SetHandleException(bool value) { FHandleException = value; }
    // The report of an escaping exception lists the process's threads, this one as its sender.
    void SetReportThreads(bool value) { FReportThreads = value; }
    // One step below normal priority, as auxiliary threads run.
    void SetLowerPriority(bool value) { FLowerPriority = value; }
    std::exception_ptr GetFatalException() const;

protected:
    virtual void Execute() {}

private:
    void Run();
    std::string FThreadName;
    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    bool FStarted = false;
    bool FHandleException = true;
    bool FReportThreads = false;
    bool FLowerPriority = false;
    mutable std::mutex FFatalLock;
    std::exception_ptr FFatal;
};

// A worker with a lock for data shared with its callers, a manual-reset event it waits on between
// passes, and StopThread. Shared ownership (std::shared_ptr) keeps it alive while anybody holds it.
class TAuxilThread : public TThreadEx {
public:
    explicit TAuxilThread(std::string threadName);
    ~TAuxilThread() override;
    // Marks terminated, wakes a waiting Execute and waits for the end.
    virtual void StopThread();

protected:
    TEvent FEvent{true, false};
    TCriticalSection FCritSection;
};

// Names of live worker threads (system thread id -> name), for exception reports.
std::vector<std::pair<long, std::string>> RegisteredThreads();

// An object list with its own lock; owns its objects or not, as chosen at construction.
template <typename T>
class TThreadObjectList {
public:
    explicit TThreadObjectList(bool ownObjects) : FOwnObjects(ownObjects) {}
    TThreadObjectList(const TThreadObjectList&) = delete;
    TThreadObjectList& operator=(const TThreadObjectList&) = delete;
    ~TThreadObjectList() { Clear(); }

    void Add(T* obj) {
        std::lock_guard g(FLock);
        FObjects.push_back(obj);
    }
    void Delete(std::size_t index) {
        std::lock_guard g(FLock);
        if (index >= FObjects.size()) return;
        T* obj = FObjects[index];
        FObjects.erase(FObjects.begin() + static_cast<std::ptrdiff_t>(index));
        if (FOwnObjects) delete obj;
    }
    void Remove(T* obj) {
        std::lock_guard g(FLock);
        for (std::size_t i = 0; i < FObjects.size(); ++i)
            if (FObjects[i] == obj) {
                FObjects.erase(FObjects.begin() + static_cast<std::ptrdiff_t>(i));
                if (FOwnObjects) delete obj;
                return;
            }
    }
    void Clear() {
        std::lock_guard g(FLock);
        if (FOwnObjects)
            for (T* obj : FObjects) delete obj;
        FObjects.clear();
    }
    // Single reads take no lock; walkers hold Lock() for a stable view.
    std::size_t GetCount() const { return FObjects.size(); }
    T* GetItem(std::size_t index) const { return index < FObjects.size() ? FObjects[index] : nullptr; }
    [[nodiscard]] ICritSection Lock() { return EnterLinkCriticalSection(FLock); }

private:
    TCriticalSection FLock;
    std::vector<T*> FObjects;
    const bool FOwnObjects;
};

}  // namespace orvik
