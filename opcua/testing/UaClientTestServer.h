/*
 * Runs a Node.js script as a child process and talks to it over two pipes, one JSON command and
 * one answer at a time. The constructor starts the child and waits for its ready line; after that
 * the public commands go through Call, which writes a line and lets Read wait for the answer.
 * Answers are lines that begin with "@@"; other output of the child is dropped. They are matched
 * to commands by order alone, so calls must not overlap.
 */
#pragma once
// The foreign OPC UA server of the client tests (opcua/helper/test-server.js) on 127.0.0.1
// at a free port, driven one JSON command a line. Its certificate store is a folder of the test's
// data folder.
#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/OSUnit.h"
#include "opcua/NodeLib.h"
#include "platform/Files.h"
#include "platform/LocalSocket.h"
#include "platform/Process.h"
#include "tests/support/Mosquitto.h"

namespace orvik::test {

// A pipe that cannot be made throws, but a server that does not start shows only in Ready, so ask
// that first.
class TUaTestServer {
public:
    // options: the script's switches ("--secure", "--deep", "40"); nodeOptions: node's own, before
    // the script.
    explicit TUaTestServer(const std::vector<std::string>& options = {},
                           const std::vector<std::string>& nodeOptions = {})
        : FPort(FreeTcpPort()) {
        int in[2], out[2];
        if (platform::MakePipe(in) != 0 || platform::MakePipe(out) != 0) throw std::runtime_error("pipe");
        const std::string port = std::to_string(FPort);
        // The port in the name keeps the certificate stores of servers on different ports apart.
        FPki = GetAppDataPath() + "/uatestserver" + std::to_string(FPort);
        platform::TProcessOptions run;
        run.Program = "node";
        // The order matters: node takes what stands before the script as its own switches and
        // hands the script what stands after it.
        run.Arguments = nodeOptions;
        run.Arguments.insert(run.Arguments.end(),
                             {GetOPCUAHelperFolder() + "/test-server.js", "--port", port, "--pki", FPki});
        run.Arguments.insert(run.Arguments.end(), options.begin(), options.end());
        run.Stdin = platform::TChildStream::Descriptor(in[0]);
        run.Stdout = platform::TChildStream::Descriptor(out[1]);
        run.DeathSignal = platform::SigKill;
        std::string error;
        const bool started = FProcess.Start(run, error);
        // The parent must give up its copies of the child's ends. While it held out[1] open, the
        // death of the child would bring no end of file on FOut, and Read would wait until its
        // deadline.
        platform::CloseFile(in[0]);
        platform::CloseFile(out[1]);
        FIn = in[1];
        FOut = out[0];
        // A failed or late start gives an answer without "ready", which the default turns into
        // false.
        FReady = started && Read().value("ready", false);
    }
    // The child is killed and reaped by FProcess.
    ~TUaTestServer() {
        // This body runs before the members are destroyed, so the pipes are closed before FProcess
        // deals with the child.
        platform::CloseFile(FIn);
        platform::CloseFile(FOut);
    }
    TUaTestServer(const TUaTestServer&) = delete;
    TUaTestServer& operator=(const TUaTestServer&) = delete;

    bool Ready() const { return FReady; }
    std::uint16_t Port() const { return FPort; }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(FPort); }
    // The server's own certificate (PEM), made at its first start.
    std::string CertificateFile() const { return FPki + "/own/certs/certificate.pem"; }

    nlohmann::json Call(const nlohmann::json& command) {
        // dump without an indent stays on one line and escapes line breaks inside texts, so the
        // added one marks the end of the command.
        const std::string line = command.dump() + "\n";
        std::size_t written = 0;
        // The failure has the shape of an answer, so callers that test "ok" need no separate path.
        if (platform::WriteAll(FIn, line, written) != 0)
            return {{"ok", false}, {"error", "command not sent"}};
        return Read();
    }
    bool Set(const std::string& node, const nlohmann::json& fields) {
        // The fields are copied first, so "cmd" and "node" win over entries of the same name.
        nlohmann::json command = fields;
        command["cmd"] = "set";
        command["node"] = node;
        return Call(command).value("ok", false);
    }
    // An answer without "value", such as a failure, gives a JSON null.
    nlohmann::json Get(const std::string& node) { return Call({{"cmd", "get"}, {"node", node}})["value"]; }
    // Stop and Start are commands to the same running child; FProcess is not touched.
    bool Stop() { return Call({{"cmd", "stop"}}).value("ok", false); }
    bool Start() { return Call({{"cmd", "start"}}).value("ok", false); }
    // With "--hold-browse": how many Browse requests wait, and answering them (none are held after).
    std::size_t HeldBrowses() { return Call({{"cmd", "held"}}).value("count", std::size_t{0}); }
    bool ReleaseBrowses() { return Call({{"cmd", "release"}}).value("ok", false); }

private:
    nlohmann::json Read() {
        // One deadline for the whole answer; lines that are dropped on the way do not extend it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (;;) {
            std::size_t nl;
            // Lines already buffered are used up before waiting for more. With "log\n@@{}\n" in
            // the buffer, "log" is dropped and the empty object is returned.
            while ((nl = FBuffer.find('\n')) != std::string::npos) {
                std::string answer = FBuffer.substr(0, nl);
                FBuffer.erase(0, nl + 1);
                if (answer.rfind("@@", 0) == 0) return nlohmann::json::parse(answer.substr(2));
            }
            if (std::chrono::steady_clock::now() > deadline) return {{"ok", false}, {"error", "timed out"}};
            std::array<platform::TPollItem, 1> item{{{FOut, platform::pwRead, 0}}};
            // The short wait brings the loop back to the deadline check even when the child is
            // silent.
            if (platform::WaitPoll(item, 500) != 0 || item[0].Ready == 0) continue;
            char buf[4096];
            std::size_t got = 0;
            if (platform::ReadSome(FOut, buf, sizeof buf, got) != 0 || got == 0)
                return {{"ok", false}, {"error", "server ended"}};
            FBuffer.append(buf, got);
        }
    }

    std::uint16_t FPort;
    std::string FPki;
    platform::TProcess FProcess;
    int FIn = -1, FOut = -1;
    // Bytes read but not yet used, perhaps half a line; they stay for the next Read.
    std::string FBuffer;
    bool FReady = false;
};

}  // namespace orvik::test
