#pragma once
// Facts and settings of the calling thread that the standard library does not reach, and the one way
// the program starts a thread. Failures are returned as errno values (0: done).
#include <exception>
#include <string>
#include <thread>
#include <utility>

namespace orvik::platform {

// The kernel's id of the calling thread (what /proc/self/task lists). Async-signal-safe.
long CurrentThreadId();
// Names the calling thread; the kernel keeps the first 15 bytes.
int SetCurrentThreadName(const std::string& name);
// Moves a thread's nice value by delta (positive: lower priority). Raising it needs the right to;
// without it the thread stays as it was.
int AdjustThreadPriority(long threadId, int delta);

// Where an exception that escaped the body of a thread started by StartThread goes. Set once at
// start (the foundation hands it to its thread-exception report); unset, a line goes to standard
// error. Never called with the hook's own exceptions.
using TThreadErrorHook = void (*)(const std::string& threadName, std::exception_ptr error);
void SetThreadErrorHook(TThreadErrorHook hook);

// Runs the body of a thread StartThread started: names the thread (when a name is given), gives it
// an alternate signal stack for its whole life so a stack overflow there is reported as any fatal
// fault, and catches at its top whatever the body lets escape.
void RunStartedThread(const std::string& name, void (*run)(void*), void* body);

// Starts a thread: every thread of the program is started here, so none lacks the alternate signal
// stack. Throws std::system_error as std::thread does when no thread can be made.
template <typename F>
std::thread StartThread(std::string name, F body) {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
        RunStartedThread(
            name, [](void* b) { (*static_cast<F*>(b))(); }, &body);
    });
}

}  // namespace orvik::platform
