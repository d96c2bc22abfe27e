// The Owen and Televac simulators on their pseudo-terminals, answering the frames their protocols
// document byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"

namespace orvik::test {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

class TSim {
public:
    TSim(const std::string& program, const std::vector<std::string>& arguments, const std::string& prefix) {
        FOutput = MakeTempDir("sim") + "/out.txt";
        WriteFile(FOutput, "");
        FProcess.Start(program, arguments, {}, FOutput);
        const std::string path = WaitLine(prefix);
        if (path.empty()) return;
        FFd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (FFd < 0) return;
        termios raw{};
        tcgetattr(FFd, &raw);
        cfmakeraw(&raw);
        tcsetattr(FFd, TCSANOW, &raw);
    }
    ~TSim() {
        if (FFd >= 0) close(FFd);
        if (FProcess.Running()) {
            FProcess.Signal(SIGTERM);
            FProcess.Wait(10s);
        }
    }
    bool Open() const { return FFd >= 0; }
    std::string WaitLine(const std::string& prefix) {
        const auto deadline = TClock::now() + 10s;
        for (;;) {
            const std::string text = ReadFile(FOutput);
            const auto at = text.find(prefix);
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
            if (TClock::now() > deadline) return {};
            std::this_thread::sleep_for(20ms);
        }
    }
    // Sends the request and reads until the line is quiet (loose limits).
    TBytes Exchange(const TBytes& request) {
        if (write(FFd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
        TBytes out;
        const auto deadline = TClock::now() + 5s;
        while (TClock::now() < deadline) {
            pollfd p{FFd, POLLIN, 0};
            if (poll(&p, 1, out.empty() ? 100 : 200) <= 0) {
                if (!out.empty()) break;
                continue;
            }
            std::uint8_t buffer[256];
            const ssize_t n = read(FFd, buffer, sizeof buffer);
            if (n <= 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }
    // Sends the request and expects no answer within a short while.
    TBytes Quiet(const TBytes& request) {
        if (write(FFd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {0};
        pollfd p{FFd, POLLIN, 0};
        if (poll(&p, 1, 300) <= 0) return {};
        std::uint8_t buffer[256];
        const ssize_t n = read(FFd, buffer, sizeof buffer);
        return n > 0 ? TBytes(buffer, buffer + n) : TBytes{};
    }

private:
    std::string FOutput;
    TChildProcess FProcess;
    int FFd = -1;
};

TBytes Text(const std::string& s) {
    return TBytes(s.begin(), s.end());
}

TEST(OwenSim, AnswersTheDocumentedFrames) {
    TSim sim(ORVIK_OWEN_SIM, {"--name", "138", "--seconds", "120"}, "owen-sim: pty ");
    ASSERT_TRUE(sim.Open());
    // Name of address 1: 00 30 D6 81 45 AC -> 00 23 D6 81 38 33 31 A5 AE.
    EXPECT_EQ(sim.Exchange(Text("#GGJGTMOHKLQS\r")), Text("#GGIJTMOHJOJJJHQLQU\r"));
    // Output 3 on: 00 61 BE AD 01 5C 78, echoed.
    EXPECT_EQ(sim.Exchange(Text("#GGMHRUQTGHLSNO\r")), Text("#GGMHRUQTGHLSNO\r"));
    EXPECT_EQ(sim.WaitLine("owen-sim: output "), "3 on");
    // Another address, or a broken CRC: no answer.
    EXPECT_EQ(sim.Quiet(Text("#GIJGTMOHJGLG\r")), TBytes{});  // 02 30 D6 81: address 16
    EXPECT_EQ(sim.Quiet(Text("#GGJGTMOHKLQT\r")), TBytes{});
}

TEST(OwenSim, FaultSwitches) {
    struct TCase {
        std::vector<std::string> Arguments;
        std::string Reply;
    };
    const std::vector<TCase> cases = {
        {{"--name", "138", "--other-hash"}, "#GGIHHIJKIORKQQ\r"},  // 00 21 12 34 28 B4 AA
        {{"--name", "138", "--fault", "bad-crc"}, "#GGIJTMOHJOJJJHQLQV\r"},
        {{"--name", "138", "--fault", "wrong-address"}, "#GGKJTMOHJOJJJH"},  // address 2, the rest as sent
        {{"--name", "138", "--fault", "truncate"}, "#GGIJTMOHJOJJJHQL\r"},
        {{"--fault", "silent"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Arguments.back());
        auto arguments = c.Arguments;
        arguments.insert(arguments.end(), {"--seconds", "120"});
        TSim sim(ORVIK_OWEN_SIM, arguments, "owen-sim: pty ");
        ASSERT_TRUE(sim.Open());
        const TBytes reply =
            c.Reply.empty() ? sim.Quiet(Text("#GGJGTMOHKLQS\r")) : sim.Exchange(Text("#GGJGTMOHKLQS\r"));
        const TBytes expected = Text(c.Reply);
        ASSERT_GE(reply.size(), expected.size());
        EXPECT_EQ(TBytes(reply.begin(), reply.begin() + static_cast<long>(expected.size())), expected);
    }
}

TEST(TelevacSim, AnswersTheDocumentedFrames) {
    TSim sim(ORVIK_TELEVAC_SIM, {"--noise", "--seconds", "120"}, "televac-sim: pty ");
    ASSERT_TRUE(sim.Open());
    EXPECT_EQ(sim.Exchange(Hex("02 31 53 31 0D")), Hex("00 FF 02 31 53 32 35 30 33 0D"));
    EXPECT_EQ(sim.Exchange(Hex("02 31 53 35 0D")), Hex("00 FF 02 31 53 31 30 31 30 0D"));
    EXPECT_EQ(sim.Quiet(Hex("02 32 53 31 0D")), TBytes{});  // another address
    EXPECT_EQ(sim.Quiet(Hex("2A 31 53 31 0D")), TBytes{});  // another model

    TSim mx4a(ORVIK_TELEVAC_SIM, {"--model", "mx4a", "--address", "12", "--seconds", "120"},
              "televac-sim: pty ");
    ASSERT_TRUE(mx4a.Open());
    EXPECT_EQ(mx4a.Exchange(Hex("2A 3C 53 38 0D")), Hex("2A 3C 53 4D 58 34 41 0D"));
}

TEST(TelevacSim, ErrorRepliesAndFaults) {
    struct TCase {
        std::vector<std::string> Arguments;
        const char* Reply;
    };
    const std::vector<TCase> cases = {
        {{"--error", "4"}, "02 31 4E 30 30 30 34 0D"},
        {{"--fault", "bad-end"}, "02 31 53 32 35 30 33 0A"},
        {{"--fault", "wrong-address"}, "02 32 53 32 35 30 33 0D"},
        {{"--fault", "truncate"}, "02 31 53 32 35 30 0D"},
        {{"--fault", "silent"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Reply);
        auto arguments = c.Arguments;
        arguments.insert(arguments.end(), {"--seconds", "120"});
        TSim sim(ORVIK_TELEVAC_SIM, arguments, "televac-sim: pty ");
        ASSERT_TRUE(sim.Open());
        const std::string reply = c.Reply;
        EXPECT_EQ(reply.empty() ? sim.Quiet(Hex("02 31 53 31 0D")) : sim.Exchange(Hex("02 31 53 31 0D")),
                  Hex(reply));
    }
}

}  // namespace
}  // namespace orvik::test
