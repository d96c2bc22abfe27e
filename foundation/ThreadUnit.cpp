#include "foundation/ThreadUnit.h"

#include <cstdio>
#include <map>

#include "foundation/Exceptions.h"
#include "platform/Threads.h"

namespace orvik {

namespace {
// The last word of a thread that died of an exception: its name, the message and the stack.
constexpr const char* ThreadDiedText = "Thread \"%s\": %s\n%s";
}  // namespace

void TEvent::SetEvent() {
    // Notified under the lock: a waiter that sees the flag may free the event at once (a write
    // task's owner does), so nothing of it may be touched after the lock is let go.
    std::lock_guard g(FMutex);
    FSignaled = true;
    if (FManualReset)
        FCond.notify_all();
    else
        FCond.notify_one();
}

void TEvent::ResetEvent() {
    std::lock_guard g(FMutex);
    FSignaled = false;
}

bool TEvent::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock g(FMutex);
    if (!FCond.wait_for(g, timeout, [this] { return FSignaled; })) return false;
    if (!FManualReset) FSignaled = false;
    return true;
}

void TEvent::Wait() {
    std::unique_lock g(FMutex);
    FCond.wait(g, [this] { return FSignaled; });
    if (!FManualReset) FSignaled = false;
}

bool TEvent::IsSet() const {
    std::lock_guard g(FMutex);
    return FSignaled;
}

namespace {
std::mutex& HandlerLock() {
    static std::mutex m;
    return m;
}
TThreadExceptionHandler& Handler() {
    static TThreadExceptionHandler h;
    return h;
}
std::mutex& RegistryLock() {
    static std::mutex m;
    return m;
}
std::map<long, std::string>& Registry() {
    static std::map<long, std::string> r;
    return r;
}

void ReportFromStartedThread(const std::string& threadName, std::exception_ptr error) {
    ReportThreadException(threadName, error, false);
}
// Threads started straight through the platform report their escaping errors as the workers do.
[[maybe_unused]] const bool gStartedThreadsReport =
    (platform::SetThreadErrorHook(ReportFromStartedThread), true);

}  // namespace

void ReportThreadException(const std::string& threadName, std::exception_ptr error, bool withThreads) {
    TThreadExceptionHandler h;
    {
        std::lock_guard g(HandlerLock());
        h = Handler();
    }
    if (h) {
        try {
            h(threadName, error, withThreads);
            return;
        } catch (...) {
            // fall through to stderr: the report itself failed
        }
    }
    try {
        std::string stack;
        try {
            std::rethrow_exception(error);
        } catch (const Exception& e) {
            stack = e.StackTrace();
        } catch (...) {
        }
        std::fprintf(stderr, ThreadDiedText, threadName.c_str(), ExceptionMessage(error).c_str(),
                     stack.c_str());
    } catch (...) {
        // nothing is left to tell
    }
}

void SetThreadExceptionHandler(TThreadExceptionHandler handler) {
    std::lock_guard g(HandlerLock());
    Handler() = std::move(handler);
}

std::vector<std::pair<long, std::string>> RegisteredThreads() {
    std::lock_guard g(RegistryLock());
    return {Registry().begin(), Registry().end()};
}

TThreadEx::TThreadEx(std::string threadName) : FThreadName(std::move(threadName)) {}

TThreadEx::~TThreadEx() {
    // A derived class should have joined already; joining here is the last safe resort.
    Terminate();
    WaitFor();
}

void TThreadEx::Start() {
    if (FStarted) return;
    FStarted = true;
    FThread = platform::StartThread(FThreadName, [this] { Run(); });
}

void TThreadEx::WaitFor() {
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

std::exception_ptr TThreadEx::GetFatalException() const {
    std::lock_guard g(FFatalLock);
    return FFatal;
}

void TThreadEx::Run() {
    // Named and given its alternate signal stack by StartThread.
    const long tid = platform::CurrentThreadId();
    if (FLowerPriority) platform::AdjustThreadPriority(tid, 1);
    {
        std::lock_guard g(RegistryLock());
        Registry()[tid] = FThreadName;
    }
    try {
        Execute();
    } catch (...) {
        {
            std::lock_guard g(FFatalLock);
            FFatal = std::current_exception();
        }
        if (FHandleException) ReportThreadException(FThreadName, std::current_exception(), FReportThreads);
    }
    {
        std::lock_guard g(RegistryLock());
        Registry().erase(tid);
    }
    FFinished.store(true);
}

TAuxilThread::TAuxilThread(std::string threadName) : TThreadEx(std::move(threadName)) {
    SetLowerPriority(true);
    FEvent.ResetEvent();
}

TAuxilThread::~TAuxilThread() {
    Terminate();
    FEvent.SetEvent();
    WaitFor();
}

void TAuxilThread::StopThread() {
    Terminate();
    FEvent.SetEvent();
    WaitFor();
}

}  // namespace orvik
