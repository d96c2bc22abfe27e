#pragma once
// Stacks of the process's other threads for the reports. No thread can read another's stack, so each
// thread is asked by a signal and takes its own, into room kept ready beforehand; a thread that does
// not answer within the wait (the signal blocked, the thread stopped) is given as such.
#include <cstddef>

namespace orvik::platform {

inline constexpr std::size_t MaxThreadStackFrames = 64;

// Installs the handler of the asking signal (once; later calls do nothing). False when it could not
// be set; then no thread answers.
bool InstallThreadStackSignal();

// One thread as ForEachThreadStack hands it on. Frames are return addresses, innermost first, from the
// point the signal came; for the calling thread, from the point it asked.
struct TThreadStack {
    long Id = 0;
    const char* Name = "";  // as /proc names it, at most 15 bytes
    std::size_t NameSize = 0;
    bool IsCaller = false;
    bool Answered = false;  // false: no stack could be taken
    void* const* Frames = nullptr;
    std::size_t Count = 0;
};
using TThreadStackVisitor = void (*)(const TThreadStack& thread, void* context);

// Asks each thread of the process in turn and hands it to visit, in the order /proc lists them; the
// wait for one thread is at most waitMs, and all threads asked together wait at most totalMs (those
// left then are not asked). One asking at a time: a second waits for the first within its own total.
// Async-signal-safe: the fatal-signal report uses it too, and visit runs on the caller's thread.
void ForEachThreadStack(TThreadStackVisitor visit, void* context, int waitMs, int totalMs);

// The frames of the calling thread from the point a signal interrupted it (the handler's own frames
// left out); context is the handler's third argument. Async-signal-safe once the stack was taken once
// outside a handler (InstallThreadStackSignal does that).
std::size_t TakeStackFromSignal(const void* context, void** frames, std::size_t maxFrames);

}  // namespace orvik::platform
