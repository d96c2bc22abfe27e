// The Modbus simulator's RTU side: the request reader on its own, then the program on a
// pseudo-terminal and dialling out to a socket, both answering with the bytes Modbus prescribes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"
#include "tools/sim/RtuFrames.h"

namespace orvik::test {
namespace {

using namespace std::chrono_literals;
using sim::TClock;

// Registers 0..9 = 1..10, read by unit 1.
const char* const ReadTen = "01 03 00 00 00 0A C5 CD";
const char* const TenAnswer = "01 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A 8F 16";

TEST(RtuRequestReader, SplitsStreamIntoRequestsToItsUnit) {
    struct TStep {
        int AtMs;
        std::string Bytes;
    };
    struct TCase {
        const char* Name;
        std::vector<TStep> Steps;
        int EndMs;  // the last look, when nothing more came
        std::vector<std::string> Frames;
    };
    const auto quiet = static_cast<int>(sim::TRtuRequestReader::Quiet.count());
    const std::vector<TCase> cases = {
        {"two in one chunk",
         {{0, "01 03 00 00 00 0A C5 CD 01 06 00 14 00 2A 48 11"}},
         0,
         {ReadTen, "01 06 00 14 00 2A 48 11"}},
        {"one over three chunks", {{0, "01"}, {1, "03 00 00"}, {2, "00 0A C5 CD"}}, 2, {ReadTen}},
        {"length from the byte count",
         {{0, "01 10 00 00 00 02 04 00 01 00 02 23 AE"}},
         0,
         {"01 10 00 00 00 02 04 00 01 00 02 23 AE"}},
        {"bad CRC skipped", {{0, "01 03 00 00 00 0A C5 CE 01 03 00 00 00 0A C5 CD"}}, 0, {ReadTen}},
        {"other unit skipped", {{0, "02 03 00 00 00 0A C5 FE 01 03 00 00 00 0A C5 CD"}}, 0, {ReadTen}},
        {"unknown function waits for quiet", {{0, "01 2B 0E 01 00 70 77"}}, quiet - 1, {}},
        {"unknown function ends with quiet", {{0, "01 2B 0E 01 00 70 77"}}, quiet, {"01 2B 0E 01 00 70 77"}},
        {"partial dropped after quiet",
         {{0, "01 03 00"}, {quiet, "01 03 00 00 00 0A C5 CD"}},
         quiet,
         {ReadTen}},
        {"garbage dropped after quiet",
         {{0, "FF FF FF"}, {quiet + 1, "01 03 00 00 00 0A C5 CD"}},
         quiet * 2,
         {ReadTen}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        sim::TRtuRequestReader reader(1);
        const auto start = TClock::now();
        std::vector<TBytes> frames;
        auto collect = [&](int atMs) {
            while (auto f = reader.Next(start + std::chrono::milliseconds(atMs))) frames.push_back(*f);
        };
        for (const auto& step : c.Steps) {
            const TBytes bytes = Hex(step.Bytes);
            reader.Add(bytes, start + std::chrono::milliseconds(step.AtMs));
            collect(step.AtMs);
        }
        collect(c.EndMs);
        std::vector<TBytes> expected;
        for (const auto& f : c.Frames) expected.push_back(Hex(f));
        EXPECT_EQ(frames, expected);
    }
}

TEST(RtuFrames, ReadRegistersAnswerHoldsTheRangeOrRefusesIt) {
    std::vector<std::uint16_t> regs(130);
    for (std::size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<std::uint16_t>(0x0100 + i);
    struct TCase {
        unsigned Start, Count;
        std::string Answer;
    };
    const std::vector<TCase> cases = {
        {0, 2, "07 03 04 01 00 01 01"},
        {128, 2, "07 03 04 01 80 01 81"},  // up to the table's end
        {129, 2, "07 83 02"},              // past it
        {0, 0, "07 83 02"},
        {0, 126, "07 83 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Answer);
        EXPECT_EQ(sim::ReadRegistersAnswer(7, regs, c.Start, c.Count), Hex(c.Answer));
    }
    EXPECT_EQ(sim::ReadRegistersAnswer(7, regs, 0, 125).size(), 3u + 250u);
}

// The simulator as a child process with its output in a file; stopped by SIGTERM at the end.
class TSim {
public:
    explicit TSim(const std::vector<std::string>& arguments) {
        FOutput = MakeTempDir("sim") + "/out.txt";
        WriteFile(FOutput, "");  // a repeated test must not find the last run's lines
        FProcess.Start(ORVIK_MODBUS_SIM, arguments, {}, FOutput);
    }
    ~TSim() {
        if (FProcess.Running()) {
            FProcess.Signal(SIGTERM);
            FProcess.Wait(10s);
        }
    }
    // The rest of the line after the prefix, once the whole line is out.
    std::string WaitLine(const std::string& prefix) {
        std::string text;
        const auto deadline = TClock::now() + 10s;
        for (;;) {
            text = ReadFile(FOutput);
            const auto at = text.find(prefix);
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
            if (TClock::now() > deadline) return {};
            std::this_thread::sleep_for(20ms);
        }
    }
    int Stop() {
        FProcess.Signal(SIGTERM);
        return FProcess.Wait(10s);
    }
    TChildProcess& Process() { return FProcess; }
    std::string Output() const { return ReadFile(FOutput); }

private:
    std::string FOutput;
    TChildProcess FProcess;
};

// Writes the request, then reads until count bytes came (or a loose time limit passed).
TBytes Exchange(int fd, const TBytes& request, std::size_t count) {
    if (!request.empty() && write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return {};
    TBytes out;
    const auto deadline = TClock::now() + 10s;
    while (out.size() < count && TClock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        std::uint8_t buffer[256];
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - out.size()));
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

TEST(ModbusSim, AnswersRtuOnPtyWithFixedRegisters) {
    std::string regs;
    for (int i = 0; i < 10; ++i) regs += std::to_string(i) + "=" + std::to_string(i + 1) + (i < 9 ? "," : "");
    TSim sim({"--rtu-pty", "--regs", regs, "--seconds", "120"});
    const std::string path = sim.WaitLine("modbus-sim: pty ");
    ASSERT_FALSE(path.empty()) << sim.Output();
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);

    // Each request is followed by the register read, so a request that must go unanswered shows
    // itself by answering in place of the read.
    struct TCase {
        const char* Name;
        const char* Request;
        const char* Answer;
    };
    for (const auto& c : std::vector<TCase>{
             {"fixed registers, not the pattern", ReadTen, TenAnswer},
             {"address beyond the map", "01 03 10 00 00 01 80 CA", "01 83 02 C0 F1"},
             {"unknown function", "01 2B 0E 01 00 70 77", "01 AB 01 9E F0"},
             {"bad CRC", "01 03 00 00 00 0A C5 CE", ""},
             {"other unit", "02 03 00 00 00 0A C5 FE", ""},
         }) {
        SCOPED_TRACE(c.Name);
        const TBytes answer = Hex(c.Answer);
        EXPECT_EQ(Exchange(fd, Hex(c.Request), answer.size()), answer);
        EXPECT_EQ(Exchange(fd, Hex(ReadTen), Hex(TenAnswer).size()), Hex(TenAnswer));
    }
    close(fd);
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(ModbusSim, DialsOutAndRedialsAfterDrop) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    const std::string regsFile = MakeTempDir("regs") + "/regs.txt";
    WriteFile(regsFile, "# unit 7's registers\n0=1\n\n1 = 513  # two bytes\n");
    TSim sim({"--dial", "127.0.0.1:" + port, "--bind", "127.0.0.2", "--slave", "7", "--regs-file", regsFile,
              "--seconds", "120"});
    const TBytes answer = Hex("07 03 04 00 01 02 01 0D 53");
    // The second round comes after the test hung up: the simulator has to dial again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << sim.Output();
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        char host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        EXPECT_STREQ(host, "127.0.0.2");
        // A request to unit 1 goes first: only unit 7's may be answered.
        EXPECT_EQ(Exchange(fd, Hex(std::string(ReadTen) + " 07 03 00 00 00 02 C4 6D"), answer.size()),
                  answer);
        close(fd);
    }
    EXPECT_NE(sim.WaitLine("modbus-sim: connected 127.0.0.2:"), "");
    close(listener);
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(ModbusSim, MalformedOptionsExitWithUsage) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--port"},
             {"--port", "x"},
             {"--seconds", "-1"},
             {"--regs", "1"},
             {"--regs", "1=65536"},
             {"--regs", "0=1,"},
             {"--regs-file", "/nonexistent/regs.txt"},
             {"--slave", "0"},
             {"--slave", "248"},
             {"--dial", "localhost:1502"},
             {"--dial", "127.0.0.1"},
             {"--bind", "127.0.0.2"},
             {"--rtu-pty", "--dial", "127.0.0.1:1502"},
             {"--verbose"},
         }) {
        SCOPED_TRACE(arguments.front() + (arguments.size() > 1 ? " " + arguments[1] : ""));
        TSim sim(arguments);
        EXPECT_EQ(sim.Process().Wait(10s), 2);
        EXPECT_NE(sim.Output().find("usage: orvik-modbus-sim"), std::string::npos);
    }
}

}  // namespace
}  // namespace orvik::test
