/*
 * Launches a child process with a socket pair as its two-way channel and one pipe for its standard
 * output and error, then waits for it, kills it or words its exit status. When a launch succeeds,
 * the near ends pass to the caller through the helper struct; when it fails, that struct's
 * descriptors keep their old values.
 */
#include "opcua/NodeProcess.h"

#include <cstring>

#include <fmt/printf.h>

#include "opcua/NodeLibTexts.h"
#include "platform/Files.h"
#include "platform/LocalSocket.h"

namespace orvik::nodelib {

std::string SpawnHelper(const std::vector<std::string>& args, THelperProcess& helper) {
    int sv[2] = {-1, -1}, out[2] = {-1, -1};
    int failure = platform::MakeStreamSocketPair(sv);
    if (failure == 0) failure = platform::MakePipe(out);
    if (failure != 0) {
        // An end still at -1 was never opened and is skipped.
        for (int fd : {sv[0], sv[1], out[0], out[1]})
            if (fd >= 0) platform::CloseFile(fd);
        return fmt::sprintf(UaLibTexts::ChannelFailed, strerror(failure));
    }
    platform::TProcessOptions options;
    options.Program = args.at(0);
    options.Arguments.assign(args.begin() + 1, args.end());
    options.Stdin = platform::TChildStream::Null();
    options.Stdout = options.Stderr = platform::TChildStream::Descriptor(out[1]);
    options.ExtraDescriptors = {{3, sv[1]}};
    options.DeathSignal = platform::SigKill;
    std::string error;
    const bool started = helper.Process.Start(options, error);
    // The child's ends are closed here even after a good start: while this process held out[1],
    // reading out[0] would never reach end of file.
    platform::CloseFile(sv[1]);
    platform::CloseFile(out[1]);
    if (!started) {
        platform::CloseFile(sv[0]);
        platform::CloseFile(out[0]);
        return error;
    }
    helper.Channel = sv[0];
    helper.Output = out[0];
    return {};
}

platform::TExitStatus ReapHelper(platform::TProcess& process, std::chrono::milliseconds grace) {
    if (!process.Wait(static_cast<int>(grace.count()))) {
        process.Kill(platform::SigKill);
        // Waits again after the kill, so the status read below is that of the ended process.
        process.Wait(-1);
    }
    return process.GetExitStatus();
}

void KillHelper(platform::TProcess& process) {
    process.Kill(platform::SigKill);
}

std::string DescribeExit(const platform::TExitStatus& status) {
    if (status.Exited) return fmt::sprintf(UaLibTexts::ExitCode, status.Code);
    // Signal 0 means no signal ended it, which leaves the state form.
    if (status.Signal != 0) return fmt::sprintf(UaLibTexts::ExitSignal, status.Signal);
    return fmt::sprintf(UaLibTexts::ExitState, status.Code);
}

}  // namespace orvik::nodelib
