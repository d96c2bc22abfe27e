/*
 * Answers questions about the machine, the account and processes through direct system calls,
 * turning failures into false or an empty string.
 */
#include "platform/HostInfo.h"

#include <malloc.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace orvik::platform {

bool GetKernelInfo(TKernelInfo& info) {
    struct utsname u {};
    if (::uname(&u) != 0) return false;
    info.SysName = u.sysname;
    info.Release = u.release;
    info.Version = u.version;
    return true;
}

std::string GetHostName() {
    char name[256] = {};
    // Passing one byte less keeps the last zero of the buffer, so the name is terminated even if
    // cut.
    if (::gethostname(name, sizeof(name) - 1) != 0) return {};
    return name;
}

std::string GetEffectiveUserName() {
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof(buf), &result) != 0 || !result) return {};
    return pw.pw_name;
}

long CurrentProcessId() {
    return static_cast<long>(::getpid());
}

bool ProcessExists(long processId) {
    // For kill, 0 and negative numbers address process groups, not one process.
    if (processId <= 0) return false;
    // Signal 0 only probes. EPERM means that the process exists but belongs to someone else.
    return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno != ESRCH;
}

std::string SignalName(int signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    return abbrev ? std::string("SIG") + abbrev : std::string();
}

void ReleaseFreeHeap() {
    ::malloc_trim(0);
}

}  // namespace orvik::platform
