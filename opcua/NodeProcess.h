#pragma once
// Starting, waiting for and killing the helper process. What the library asks of the helper's
// process is here, on top of the platform's child-process unit.
#include <chrono>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace orvik::nodelib {

// A started helper: its process, this end of its channel (a stream socket that is the helper's
// fd 3) and the read end of its standard output and error.
struct THelperProcess {
    platform::TProcess Process;
    int Channel = -1;
    int Output = -1;
};

// Runs args[0] with args, standard input from /dev/null. The helper is killed when the calling
// thread ends, so the caller calls this from a thread that lives exactly as long as the helper.
// Empty on success, else why it failed.
std::string SpawnHelper(const std::vector<std::string>& args, THelperProcess& helper);
// Waits up to grace for the helper to end, then kills it; how it ended.
platform::TExitStatus ReapHelper(platform::TProcess& process, std::chrono::milliseconds grace);
// Safe while another thread waits in ReapHelper.
void KillHelper(platform::TProcess& process);
// How the helper ended as the log lines give it ("код 1", "сигнал 9").
std::string DescribeExit(const platform::TExitStatus& status);

}  // namespace orvik::nodelib
