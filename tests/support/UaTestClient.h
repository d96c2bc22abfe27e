#pragma once
// The node-opcua client of the OPC UA tests (opcua/helper/test-client.js), driven one JSON
// command a line; it only ever connects to 127.0.0.1. A store ("pki") it is given takes the
// certificate made once per test build, or the one named by "certificate" where a test needs
// clients told apart. Also: finding the library's helper processes.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "opcua/NodeLib.h"
#include "tests/support/TestSupport.h"

namespace orvik::test {

class TUaClient {
public:
    // The error of a command that never reached the client.
    static constexpr const char* NotSent = "command not sent";

    TUaClient() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string script = GetOPCUAHelperFolder() + "/test-client.js";
        // Its certificates are made once per test build.
        const std::string shared = BuildSharedDir("ua-test-client");
        FPid = fork();
        if (FPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in[0], 0);
            dup2(out[1], 1);
            execlp("node", "node", script.c_str(), "--shared", shared.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        FIn = in[1];
        FOut = out[0];
    }
    ~TUaClient() {
        close(FIn);
        close(FOut);
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
    }
    nlohmann::json Call(const nlohmann::json& command) {
        const std::string line = command.dump() + "\n";
        if (write(FIn, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return {{"ok", false}, {"error", NotSent}};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (;;) {
            std::size_t nl;
            while ((nl = FBuffer.find('\n')) != std::string::npos) {
                std::string answer = FBuffer.substr(0, nl);
                FBuffer.erase(0, nl + 1);
                if (answer.rfind("@@", 0) == 0) return nlohmann::json::parse(answer.substr(2));
            }
            if (std::chrono::steady_clock::now() > deadline)
                return {{"ok", false}, {"error", "client timed out"}};
            pollfd p{FOut, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0) continue;
            char buf[4096];
            ssize_t n = read(FOut, buf, sizeof buf);
            if (n <= 0) return {{"ok", false}, {"error", "client ended"}};
            FBuffer.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t FPid = -1;
    int FIn = -1, FOut = -1;
    std::string FBuffer;
};

// The helper processes (helper.js) this test process has started and not yet reaped.
inline std::vector<pid_t> HelperChildren() {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
        if (ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("helper.js") != std::string::npos)
            out.push_back(pid);
    }
    if (d) closedir(d);
    return out;
}

}  // namespace orvik::test
