#pragma once
// Test peer for the log socket: a Python client (an implementation independent of ours) that
// connects, optionally writes, and prints every message it receives as one hex line.
#include <chrono>
#include <cstdint>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Dispatcher.h"
#include "tests/support/TestSupport.h"

namespace orvik::test {

inline constexpr const char* kPipePeerScript = R"(import socket, sys
path, count, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.settimeout(30)
try:
    s.connect(path)
except PermissionError:
    print("denied")
    sys.exit(0)
if mode == "write":
    s.send(b"hello")
n = 0
while count < 0 or n < count:
    try:
        m = s.recv(1 << 20)
    except socket.timeout:
        print("timeout")
        break
    except ConnectionResetError:
        print("closed")
        break
    if not m:
        print("closed")
        break
    print(m.hex(), flush=True)
    n += 1
)";

inline std::string PipePeerScriptPath() {
    const std::string path = TempRoot() + "/pipe_peer.py";
    WriteFile(path, kPipePeerScript);
    return path;
}

inline std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// One run of the peer on a thread of its own, so the test's main thread keeps pumping.
class TPipePeer {
public:
    // count < 0: read until the server closes. mode "write": send one message first. prefix: put
    // before the interpreter (e.g. setpriv ...).
    TPipePeer(const std::string& socketPath, int count, const std::string& mode = "-",
              const std::string& prefix = "") {
        const std::string command = prefix + " /usr/bin/python3 " + PipePeerScriptPath() + " '" + socketPath +
                                    "' " + std::to_string(count) + " " + mode + " 2>&1";
        FResult = std::async(std::launch::async, [command] { return RunCommand(command); });
    }
    ~TPipePeer() {
        if (FResult.valid()) FResult.wait();
    }
    bool Wait(IDispatcher& dispatcher, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const bool done = dispatcher.WaitPumping(
            [this] { return FResult.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            timeout);
        if (done) FOutput = FResult.get();
        return done;
    }
    const std::string& Output() const { return FOutput; }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(FOutput);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The received messages (lines that are not a closing word).
    std::vector<std::vector<std::uint8_t>> Messages() const {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& line : Lines())
            if (line != "closed" && line != "timeout" && line != "denied") out.push_back(FromHex(line));
        return out;
    }

private:
    std::future<std::string> FResult;
    std::string FOutput;
};

}  // namespace orvik::test
