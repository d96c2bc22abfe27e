#include "platform/Threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/FatalSignals.h"

namespace orvik::platform {

namespace {
// The last word of a thread whose error had nowhere else to go.
constexpr const char* ThreadDiedText = "Thread \"%s\": %s\n";
constexpr const char* UnknownErrorText = "unknown exception";

std::atomic<TThreadErrorHook> gErrorHook{nullptr};

void ReportEscaped(const std::string& name, std::exception_ptr error) noexcept {
    if (const TThreadErrorHook hook = gErrorHook.load()) {
        try {
            hook(name, error);
            return;
        } catch (...) {
            // the report itself failed: standard error is left
        }
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, ThreadDiedText, name.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, ThreadDiedText, name.c_str(), UnknownErrorText);
    }
}
}  // namespace

long CurrentThreadId() {
    return static_cast<long>(::syscall(SYS_gettid));
}

int SetCurrentThreadName(const std::string& name) {
    return ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void SetThreadErrorHook(TThreadErrorHook hook) {
    gErrorHook.store(hook);
}

void RunStartedThread(const std::string& name, void (*run)(void*), void* body) {
    if (!name.empty()) SetCurrentThreadName(name);
    TThreadSignalStack signalStack;
    try {
        run(body);
    } catch (...) {
        // Nothing may reach std::terminate: the thread ends, the process goes on.
        ReportEscaped(name, std::current_exception());
    }
}

int AdjustThreadPriority(long threadId, int delta) {
    // -1 is also a valid nice value: only errno tells a failure.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId));
    if (current == -1 && errno != 0) return errno;
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), current + delta) != 0 ? errno : 0;
}

}  // namespace orvik::platform
