#include "opcua/NodeProcess.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/printf.h>

#include "opcua/NodeLibTexts.h"

namespace orvik::nodelib {

std::string SpawnHelper(const std::vector<std::string>& args, THelperProcess& helper) {
    int sv[2] = {-1, -1}, out[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        const std::string reason = fmt::sprintf(UaLibTexts::ChannelFailed, strerror(errno));
        for (int fd : {sv[0], sv[1], out[0], out[1]})
            if (fd >= 0) close(fd);
        return reason;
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
    close(sv[1]);
    close(out[1]);
    if (!started) {
        close(sv[0]);
        close(out[0]);
        return error;
    }
    helper.Channel = sv[0];
    helper.Output = out[0];
    return {};
}

platform::TExitStatus ReapHelper(platform::TProcess& process, std::chrono::milliseconds grace) {
    if (!process.Wait(static_cast<int>(grace.count()))) {
        process.Kill(platform::SigKill);
        process.Wait(-1);
    }
    return process.GetExitStatus();
}

void KillHelper(platform::TProcess& process) {
    process.Kill(platform::SigKill);
}

std::string DescribeExit(const platform::TExitStatus& status) {
    if (status.Exited) return fmt::sprintf(UaLibTexts::ExitCode, status.Code);
    if (status.Signal != 0) return fmt::sprintf(UaLibTexts::ExitSignal, status.Signal);
    return fmt::sprintf(UaLibTexts::ExitState, status.Code);
}

std::string ResolveBinary(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

bool IsReadable(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

}  // namespace orvik::nodelib
