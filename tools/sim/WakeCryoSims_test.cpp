// The RT-2010 (WAKE) and cryopump simulators on their pseudo-terminals: the frames their protocols
// document, byte for byte, and the fault switches.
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

TBytes Text(const std::string& s) {
    return TBytes(s.begin(), s.end());
}

TEST(WakeSim, AnswersTheDocumentedFramesAndFaults) {
    {
        TPtySim sim(ORVIK_WAKE_SIM, "wake-sim", {"--seconds", "60"});
        TPtyLine line(sim.Path());
        ASSERT_TRUE(line.Open());
        EXPECT_EQ(line.Exchange(Hex("C0 81 03 00 D3")),
                  Hex("C0 01 03 0B 52 54 2D 32 30 31 30 20 76 31 00 B6"));
        EXPECT_EQ(line.Exchange(Hex("C0 81 0B 00 A5")), Hex("C0 01 0B 07 59 30 12 03 15 06 24 9C"));
        EXPECT_EQ(line.Exchange(Hex("C0 81 02 06 4F 52 56 49 4B 00 C1")),
                  Hex("C0 01 02 06 4F 52 56 49 4B 00 C1"));
        EXPECT_TRUE(line.Exchange(Hex("C0 82 03 00 37")).empty());  // another address: quiet
    }
    struct Case {
        const char* fault;
        TBytes answer;
    };
    for (const auto& c : std::vector<Case>{
             {"silence", {}},
             {"badcrc", Hex("C0 01 02 00 4D")},
             {"wrongaddr", Hex("C0 02 02 00 F3")},
             {"truncated", Hex("C0 01 02 00")},
             {"badstuff", Hex("C0 01 DB DE 02 00 17")},
         }) {
        TPtySim sim(ORVIK_WAKE_SIM, "wake-sim", {"--fault", c.fault, "--seconds", "60"});
        TPtyLine line(sim.Path());
        ASSERT_TRUE(line.Open());
        // An empty echo (N = 0) keeps the frames short.
        EXPECT_EQ(line.Exchange(Hex("C0 81 02 00 17")), c.answer) << c.fault;
    }
}

TEST(CryoSim, AnswersTheDocumentedFramesAndFaults) {
    {
        TPtySim sim(ORVIK_CRYO_SIM, "cryo-sim", {"--noise", "--seconds", "60"});
        TPtyLine line(sim.Path());
        ASSERT_TRUE(line.Open());
        EXPECT_EQ(line.Exchange(Hex("24 50 30 31 4A 68 0D")), Text("\x01\x7F$A+15.500G\r"));
        EXPECT_EQ(line.Exchange(Text("$P01A1S\r")), Text("\x01\x7F$A0\r"));
        EXPECT_TRUE(sim.WaitOutput("cryo-sim: A1", 60s));
    }
    struct Case {
        const char* fault;
        std::string answer;
    };
    for (const auto& c : std::vector<Case>{
             {"silence", ""},
             {"badcrc", "$A+15.500F\r"},
             {"wrongaddr", ""},
             {"truncated", "$A+15.500G"},
         }) {
        TPtySim sim(ORVIK_CRYO_SIM, "cryo-sim", {"--fault", c.fault, "--seconds", "60"});
        TPtyLine line(sim.Path());
        ASSERT_TRUE(line.Open());
        EXPECT_EQ(line.Exchange(Text("$P01Jh\r")), Text(c.answer)) << c.fault;
    }
    TPtySim sim(ORVIK_CRYO_SIM, "cryo-sim", {"--error", "--seconds", "60"});
    TPtyLine line(sim.Path());
    ASSERT_TRUE(line.Open());
    const TBytes reply = line.Exchange(Text("$P01Jh\r"));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[1], 'E');
}

}  // namespace
}  // namespace orvik::test
