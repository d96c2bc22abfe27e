// The Owen and Televac simulators on their pseudo-terminals, answering the frames their protocols
// document byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/PtyLine.h"
#include "tests/support/PtySim.h"
#include "tests/support/TestPeers.h"

namespace orvik::test {
namespace {

using namespace std::chrono_literals;

// A simulator with a raw client on its pty.
class TSim {
public:
    TSim(const std::string& program, const std::vector<std::string>& arguments, const std::string& name)
        : FSim(program, name, arguments), FLine(FSim.Path()) {}
    bool Open() const { return FLine.Open(); }
    std::string WaitLine(const std::string& prefix) const { return FSim.WaitLine(prefix); }
    TBytes Exchange(const TBytes& request) { return FLine.Exchange(request, 5s); }
    TBytes Quiet(const TBytes& request) { return FLine.Quiet(request); }

private:
    TPtySim FSim;
    TPtyLine FLine;
};

TBytes Text(const std::string& s) {
    return TBytes(s.begin(), s.end());
}

TEST(OwenSim, AnswersTheDocumentedFrames) {
    TSim sim(ORVIK_OWEN_SIM, {"--name", "138", "--seconds", "120"}, "owen-sim");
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
        TSim sim(ORVIK_OWEN_SIM, arguments, "owen-sim");
        ASSERT_TRUE(sim.Open());
        const TBytes reply =
            c.Reply.empty() ? sim.Quiet(Text("#GGJGTMOHKLQS\r")) : sim.Exchange(Text("#GGJGTMOHKLQS\r"));
        const TBytes expected = Text(c.Reply);
        ASSERT_GE(reply.size(), expected.size());
        EXPECT_EQ(TBytes(reply.begin(), reply.begin() + static_cast<long>(expected.size())), expected);
    }
}

TEST(TelevacSim, AnswersTheDocumentedFrames) {
    TSim sim(ORVIK_TELEVAC_SIM, {"--noise", "--seconds", "120"}, "televac-sim");
    ASSERT_TRUE(sim.Open());
    EXPECT_EQ(sim.Exchange(Hex("02 31 53 31 0D")), Hex("00 FF 02 31 53 32 35 30 33 0D"));
    EXPECT_EQ(sim.Exchange(Hex("02 31 53 35 0D")), Hex("00 FF 02 31 53 31 30 31 30 0D"));
    EXPECT_EQ(sim.Quiet(Hex("02 32 53 31 0D")), TBytes{});  // another address
    EXPECT_EQ(sim.Quiet(Hex("2A 31 53 31 0D")), TBytes{});  // another model

    TSim mx4a(ORVIK_TELEVAC_SIM, {"--model", "mx4a", "--address", "12", "--seconds", "120"}, "televac-sim");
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
        TSim sim(ORVIK_TELEVAC_SIM, arguments, "televac-sim");
        ASSERT_TRUE(sim.Open());
        const std::string reply = c.Reply;
        EXPECT_EQ(reply.empty() ? sim.Quiet(Hex("02 31 53 31 0D")) : sim.Exchange(Hex("02 31 53 31 0D")),
                  Hex(reply));
    }
}

}  // namespace
}  // namespace orvik::test
