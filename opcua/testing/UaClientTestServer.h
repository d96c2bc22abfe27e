#pragma once
// The foreign OPC UA server of the client tests (opcua/helper/test-server.js) on 127.0.0.1
// at a free port, driven one JSON command a line. Its certificate store is a folder of the test's
// data folder.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/OSUnit.h"
#include "opcua/NodeLib.h"

namespace orvik::test {

class TUaTestServer {
public:
    // options: the script's switches ("--secure", "--deep", "40"); nodeOptions: node's own, before
    // the script.
    explicit TUaTestServer(const std::vector<std::string>& options = {},
                           const std::vector<std::string>& nodeOptions = {})
        : FPort(FreePort()) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string script = GetOPCUAHelperFolder() + "/test-server.js";
        const std::string port = std::to_string(FPort);
        FPki = GetAppDataPath() + "/uatestserver" + std::to_string(FPort);
        std::vector<std::string> args = {"node"};
        args.insert(args.end(), nodeOptions.begin(), nodeOptions.end());
        args.insert(args.end(), {script, "--port", port, "--pki", FPki});
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        FPid = fork();
        if (FPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in[0], 0);
            dup2(out[1], 1);
            execvp("node", argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        FIn = in[1];
        FOut = out[0];
        FReady = Read().value("ready", false);
    }
    ~TUaTestServer() {
        close(FIn);
        close(FOut);
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
    }
    TUaTestServer(const TUaTestServer&) = delete;
    TUaTestServer& operator=(const TUaTestServer&) = delete;

    bool Ready() const { return FReady; }
    std::uint16_t Port() const { return FPort; }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(FPort); }
    // The server's own certificate (PEM), made at its first start.
    std::string CertificateFile() const { return FPki + "/own/certs/certificate.pem"; }

    nlohmann::json Call(const nlohmann::json& command) {
        const std::string line = command.dump() + "\n";
        if (write(FIn, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return {{"ok", false}, {"error", "command not sent"}};
        return Read();
    }
    bool Set(const std::string& node, const nlohmann::json& fields) {
        nlohmann::json command = fields;
        command["cmd"] = "set";
        command["node"] = node;
        return Call(command).value("ok", false);
    }
    nlohmann::json Get(const std::string& node) { return Call({{"cmd", "get"}, {"node", node}})["value"]; }
    bool Stop() { return Call({{"cmd", "stop"}}).value("ok", false); }
    bool Start() { return Call({{"cmd", "start"}}).value("ok", false); }
    // With "--hold-browse": how many Browse requests wait, and answering them (none are held after).
    std::size_t HeldBrowses() { return Call({{"cmd", "held"}}).value("count", std::size_t{0}); }
    bool ReleaseBrowses() { return Call({{"cmd", "release"}}).value("ok", false); }

private:
    static std::uint16_t FreePort() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no free port");
        close(fd);
        return ntohs(a.sin_port);
    }
    nlohmann::json Read() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (;;) {
            std::size_t nl;
            while ((nl = FBuffer.find('\n')) != std::string::npos) {
                std::string answer = FBuffer.substr(0, nl);
                FBuffer.erase(0, nl + 1);
                if (answer.rfind("@@", 0) == 0) return nlohmann::json::parse(answer.substr(2));
            }
            if (std::chrono::steady_clock::now() > deadline) return {{"ok", false}, {"error", "timed out"}};
            pollfd p{FOut, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0) continue;
            char buf[4096];
            ssize_t n = read(FOut, buf, sizeof buf);
            if (n <= 0) return {{"ok", false}, {"error", "server ended"}};
            FBuffer.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::uint16_t FPort;
    std::string FPki;
    pid_t FPid = -1;
    int FIn = -1, FOut = -1;
    std::string FBuffer;
    bool FReady = false;
};

}  // namespace orvik::test
