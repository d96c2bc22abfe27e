#pragma once
// The node-opcua client of the OPC UA tests (platform/opcua/helper/test-client.js), driven one JSON
// command a line; it only ever connects to 127.0.0.1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/opcua/NodeLib.h"

namespace orvik::test {

class TUaClient {
public:
    TUaClient() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string script = GetOPCUAHelperFolder() + "/test-client.js";
        FPid = fork();
        if (FPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in[0], 0);
            dup2(out[1], 1);
            execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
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
        if (write(FIn, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {{"ok", false}};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (;;) {
            std::size_t nl;
            while ((nl = FBuffer.find('\n')) != std::string::npos) {
                std::string answer = FBuffer.substr(0, nl);
                FBuffer.erase(0, nl + 1);
                if (answer.rfind("@@", 0) == 0) return nlohmann::json::parse(answer.substr(2));
            }
            if (std::chrono::steady_clock::now() > deadline) return {{"ok", false}, {"error", "client timed out"}};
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

}  // namespace orvik::test
