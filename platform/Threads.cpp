#include "platform/Threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace orvik::platform {

long CurrentThreadId() {
    return static_cast<long>(::syscall(SYS_gettid));
}

int SetCurrentThreadName(const std::string& name) {
    return ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

int AdjustThreadPriority(long threadId, int delta) {
    // -1 is also a valid nice value: only errno tells a failure.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId));
    if (current == -1 && errno != 0) return errno;
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), current + delta) != 0 ? errno : 0;
}

}  // namespace orvik::platform
