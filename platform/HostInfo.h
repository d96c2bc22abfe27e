#pragma once
// Facts about the machine and this process. Failures are returned, never logged.
#include <string>

namespace orvik::platform {

struct TKernelInfo {
    std::string SysName;  // "Linux"
    std::string Release;  // "6.1.0-13-amd64"
    std::string Version;  // "#1 SMP PREEMPT_DYNAMIC Debian ..."
};
// False (and nothing filled) when the kernel does not answer.
bool GetKernelInfo(TKernelInfo& info);
// The machine's host name; empty when it cannot be read.
std::string GetHostName();

// The account the process acts as; empty when the user database does not know it.
std::string GetEffectiveUserName();

long CurrentProcessId();
// True unless no process of that id exists (one of another owner counts as existing).
bool ProcessExists(long processId);

// "SIGSEGV" for SIGSEGV...; empty for a number that names no signal.
std::string SignalName(int signal);

// Hands memory the heap holds free back to the system.
void ReleaseFreeHeap();

}  // namespace orvik::platform
