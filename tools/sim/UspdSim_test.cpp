// The USPD simulator on its pseudo-terminal: the documented request frames, byte for byte, and
// the answers' layout, access switch and fault switches.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/PtyLine.h"
#include "tests/support/PtySim.h"
#include "tests/support/TestPeers.h"

namespace orvik::test {
namespace {

// CRC-16/MODBUS of all but the last two bytes of a frame.
std::uint16_t Crc(const TBytes& frame) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i + 2 < frame.size(); ++i) {
        crc ^= frame[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// The last two bytes hold the CRC, low byte first.
bool CrcClosesFrame(const TBytes& frame) {
    const std::uint16_t crc = Crc(frame);
    return frame.size() >= 2 && frame[frame.size() - 2] == (crc & 0xFF) && frame.back() == (crc >> 8);
}

const TBytes Info = Hex("55 01 00 0A 00 D0 01 00 0D A0");
const TBytes EmptyPassword = Hex("55 01 00 12 00 E0 00 00 00 00 00 00 00 00 02 00 EF EE");
const TBytes Time = Hex("55 01 00 0A 00 01 04 00 5E C9");

// Status byte of a whole answer.
int Status(const TBytes& a) {
    return a.size() >= 16 ? a[a.size() - 10] : -1;
}

TEST(UspdSim, AnswersTheDocumentedFrames) {
    TPtySim sim(ORVIK_USPD_SIM, "uspd-sim",
                {"--seconds", "60", "--pty", "--password", "pw", "--longest", "200"});
    TPtyLine line(sim.Path());
    ASSERT_TRUE(line.Open()) << sim.Output();
    const TBytes info = line.Exchange(Info);
    ASSERT_EQ(info.size(), 98u);
    EXPECT_EQ(TBytes(info.begin(), info.begin() + 6), Hex("C3 01 00 62 00 D0"));
    EXPECT_EQ(info[86], 0);
    EXPECT_EQ(info[87], 200);  // the longest answer
    EXPECT_EQ(Status(info), 0);
    EXPECT_EQ(TBytes(info.end() - 4, info.end() - 2), Hex("01 00"));  // control code echoed
    EXPECT_TRUE(CrcClosesFrame(info));
    // Closed until the password: status 4; a wrong one gets 7.
    EXPECT_EQ(Status(line.Exchange(Time)), 4);
    EXPECT_EQ(Status(line.Exchange(EmptyPassword)), 7);
    TBytes right = Hex("55 01 00 12 00 E0 70 77 00 00 00 00 00 00 05 00 00 00");
    EXPECT_FALSE(CrcClosesFrame(right));
    EXPECT_TRUE(line.Exchange(right).empty());  // a bad CRC is no request
    const std::uint16_t crc = Crc(right);
    right[16] = static_cast<std::uint8_t>(crc & 0xFF);
    right[17] = static_cast<std::uint8_t>(crc >> 8);
    EXPECT_EQ(Status(line.Exchange(right)), 6);
    const TBytes time = line.Exchange(Time);
    ASSERT_EQ(time.size(), 22u);
    EXPECT_EQ(Status(time), 0);
    EXPECT_EQ(TBytes(time.end() - 4, time.end() - 2), Hex("04 00"));
    // Current values of meter 3, parameters 1 and 9: two floats, the first one set.
    const TBytes current = Hex("55 01 00 18 00 F1 00 03 00 01 00 00 00 00 00 00 00 00 01 01 05 00 AA 31");
    const TBytes values = line.Exchange(current);
    ASSERT_EQ(values.size(), 24u);
    // Unset values read meter * 100 + parameter + 0.5: 301.5 and 309.5.
    EXPECT_EQ(TBytes(values.begin() + 6, values.begin() + 14), Hex("43 96 C0 00 43 9A C0 00"));
}

TEST(UspdSim, FaultSwitches) {
    struct Case {
        std::vector<std::string> switches;
        std::function<bool(const TBytes&)> seen;
    };
    const std::vector<Case> cases{
        {{"--fault", "silence"}, [](const TBytes& a) { return a.empty(); }},
        {{"--fault", "crc"}, [](const TBytes& a) { return a.size() == 22 && !CrcClosesFrame(a); }},
        {{"--fault", "address"},
         [](const TBytes& a) { return a.size() == 22 && a[1] == 2 && CrcClosesFrame(a); }},
        {{"--fault", "truncate"}, [](const TBytes& a) { return a.size() == 17; }},
        {{"--fault", "control"},
         [](const TBytes& a) { return a.size() == 22 && a[18] == 5 && CrcClosesFrame(a); }},
        {{"--fault", "length"},
         [](const TBytes& a) { return a.size() == 22 && a[3] == 23 && CrcClosesFrame(a); }},
        {{"--fault", "function"},
         [](const TBytes& a) { return a.size() == 22 && a[5] == 0x00 && CrcClosesFrame(a); }},
        {{"--status", "2", "--status-func", "0x0001"},
         [](const TBytes& a) { return a.size() == 16 && Status(a) == 2; }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"--seconds", "60", "--pty", "--fault-func", "0x0001"};
        arguments.insert(arguments.end(), c.switches.begin(), c.switches.end());
        TPtySim sim(ORVIK_USPD_SIM, "uspd-sim", arguments);
        TPtyLine line(sim.Path());
        ASSERT_TRUE(line.Open()) << sim.Output();
        EXPECT_EQ(line.Exchange(Info).size(), 98u) << c.switches[1];  // other functions unspoilt
        EXPECT_TRUE(c.seen(line.Exchange(Time, std::chrono::milliseconds(500)))) << c.switches[1];
    }
}

}  // namespace
}  // namespace orvik::test
