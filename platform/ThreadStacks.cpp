#include "platform/ThreadStacks.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace orvik::platform {

namespace {
// The frames a signal handler adds below the interrupted point (handler, trampoline...), room for.
constexpr std::size_t kHandlerFrames = 16;

std::mutex gInstallLock;
std::atomic<int> gAskSignal{0};
// The thread asked now (its id), the one taking its stack (minus its id), or 0. A thread answers only
// when it is the one asked, so an answer that comes after its wait ran out writes nothing.
std::atomic<long> gAsked{0};
// The id of the thread whose frames are ready.
std::atomic<long> gDone{0};
std::atomic<bool> gAsking{false};
void* gThreadStackFrames[MaxThreadStackFrames];
std::size_t gCount = 0;

std::uintptr_t InterruptedPc(const void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (!uc) return 0;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

void OnAsked(int, siginfo_t*, void* context) {
    const int savedErrno = errno;
    const long self = static_cast<long>(::syscall(SYS_gettid));
    long expected = self;
    if (gAsked.compare_exchange_strong(expected, -self)) {
        gCount = TakeStackFromSignal(context, gThreadStackFrames, MaxThreadStackFrames);
        gDone.store(self);
    }
    errno = savedErrno;
}

long long NowMs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void Nap() {
    timespec d{0, 1000000};
    ::nanosleep(&d, nullptr);
}

enum class TAnswer { Taken, None, Stuck };

// Asks one thread and copies its frames; Stuck when it began to answer and did not finish, after
// which the shared room may still be written and no other thread is asked.
TAnswer AskThread(long tid, long long until, int waitMs, void** frames, std::size_t& count) {
    gDone.store(0);
    gAsked.store(tid);
    if (::syscall(SYS_tgkill, static_cast<long>(::getpid()), tid, gAskSignal.load()) != 0) {
        gAsked.store(0);
        return TAnswer::None;
    }
    for (;;) {
        if (gDone.load() == tid) break;
        if (NowMs() >= until) {
            long expected = tid;
            if (gAsked.compare_exchange_strong(expected, 0)) return TAnswer::None;
            // It is taking its stack this moment: that is short.
            const long long writing = NowMs() + waitMs;
            while (gDone.load() != tid && NowMs() < writing) Nap();
            if (gDone.load() != tid) return TAnswer::Stuck;
            break;
        }
        Nap();
    }
    count = gCount;
    for (std::size_t i = 0; i < count; ++i) frames[i] = gThreadStackFrames[i];
    gAsked.store(0);
    gDone.store(0);
    return TAnswer::Taken;
}

// Whether the room is free: an answer left stuck by an earlier asking may have ended since.
bool RoomFree() {
    const long asked = gAsked.load();
    if (asked == 0) return true;
    if (asked < 0 && gDone.load() == -asked) {
        gAsked.store(0);
        gDone.store(0);
        return true;
    }
    return false;
}
}  // namespace

bool InstallThreadStackSignal() {
    std::lock_guard g(gInstallLock);
    if (gAskSignal.load() != 0) return true;
    // The unwinder loads what it needs on its first use, which a handler could not do.
    void* warm[4];
    backtrace(warm, 4);
    // A real-time signal the C library and the sanitizers leave alone; queued, so none is lost.
    const int signal = SIGRTMIN + 3;
    struct sigaction action {};
    action.sa_sigaction = OnAsked;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, nullptr) != 0) return false;
    gAskSignal.store(signal);
    return true;
}

std::size_t TakeStackFromSignal(const void* context, void** frames, std::size_t maxFrames) {
    void* all[MaxThreadStackFrames + kHandlerFrames];
    const int count = backtrace(all, static_cast<int>(MaxThreadStackFrames + kHandlerFrames));
    // The stack starts where the signal came.
    int first = 0;
    const std::uintptr_t pc = InterruptedPc(context);
    for (int i = 0; i < count && pc != 0; ++i)
        if (reinterpret_cast<std::uintptr_t>(all[i]) == pc) {
            first = i;
            break;
        }
    std::size_t n = 0;
    for (int i = first; i < count && n < maxFrames; ++i) frames[n++] = all[i];
    return n;
}

void ForEachThreadStack(TThreadStackVisitor visit, void* context, int waitMs, int totalMs) {
    const long long end = NowMs() + totalMs;
    bool owner = false;
    for (;;) {
        bool expected = false;
        owner = gAsking.compare_exchange_strong(expected, true);
        if (owner || NowMs() >= end) break;
        Nap();
    }
    bool mayAsk = owner && gAskSignal.load() != 0 && RoomFree();
    const long self = static_cast<long>(::syscall(SYS_gettid));

    // On the stack: a caller that gave up waiting for another asking lists the threads beside it.
    alignas(8) char listing[2048];
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        for (;;) {
            const ssize_t got = ::syscall(SYS_getdents64, dir, listing, sizeof(listing));
            if (got <= 0) break;
            for (ssize_t offset = 0; offset < got;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(listing + offset);
                offset += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] < '0' || name[0] > '9') continue;
                long tid = 0;
                for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
                // "/proc/self/task/<tid>/comm"
                char path[64] = "/proc/self/task/";
                std::size_t used = 16;
                for (const char* c = name; *c && used < 40; ++c) path[used++] = *c;
                for (const char* c = "/comm"; *c; ++c) path[used++] = *c;
                path[used] = '\0';
                char comm[32];
                std::size_t commSize = 0;
                const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    const ssize_t n = ::read(fd, comm, sizeof(comm));
                    if (n > 0) commSize = static_cast<std::size_t>(n);
                    ::close(fd);
                }
                while (commSize > 0 && comm[commSize - 1] == '\n') --commSize;

                void* frames[MaxThreadStackFrames];
                TThreadStack thread;
                thread.Id = tid;
                thread.Name = comm;
                thread.NameSize = commSize;
                thread.Frames = frames;
                if (tid == self) {
                    thread.IsCaller = true;
                    const int n = backtrace(frames, static_cast<int>(MaxThreadStackFrames));
                    thread.Count = n > 0 ? static_cast<std::size_t>(n) : 0;
                    thread.Answered = true;
                } else if (mayAsk && NowMs() < end) {
                    const long long until = NowMs() + waitMs < end ? NowMs() + waitMs : end;
                    const TAnswer answer = AskThread(tid, until, waitMs, frames, thread.Count);
                    thread.Answered = answer == TAnswer::Taken;
                    if (answer == TAnswer::Stuck) mayAsk = false;
                }
                visit(thread, context);
            }
        }
        ::close(dir);
    }
    if (owner) gAsking.store(false);
}

}  // namespace orvik::platform
