/*
 * Checks the frame functions against fixed wire bytes, with no device or port involved. Requests
 * are compared byte for byte, escaping is run there and back, and answers go through
 * CheckSPbusAnswer into ReadSPbusGroups as a caller would chain them. The expected frames include
 * their CRC, so a change in layout, escaping or checksum shows up as a different byte string.
 */
#include "drivers/heat/SPbusFrames.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

// Comparing hex text instead of vectors makes a failed expectation print both frames in readable
// form.
std::string SPbusFramesHexText(const TBytes& bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) text += fmt::format("{}{:02X}", text.empty() ? "" : " ", b);
    return text;
}

TEST(SPbusFrames, CrcIsXmodemFromTheThirdByteSentHighFirst) {
    // The two leading bytes are arbitrary, since the CRC skips them. What remains is "123456789",
    // the customary check input, for which CRC-16/XMODEM gives 0x31C3.
    TBytes check{0xAA, 0xBB};
    for (const char c : std::string("123456789")) check.push_back(static_cast<std::uint8_t>(c));
    const std::uint16_t crc = CalcSPbusCRC(check);
    EXPECT_EQ(crc, 0xC331);  // 0x31C3 swapped
    check.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    check.push_back(static_cast<std::uint8_t>(crc >> 8));
    EXPECT_EQ((TBytes{check.end() - 2, check.end()}), Hex("31 C3"));
    EXPECT_TRUE(CheckSPbusCRC(check));
    // Lengths 0 to 2 leave nothing to sum. They have to fail the check even though zeros would
    // otherwise leave the register at 0.
    for (std::size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(CalcSPbusCRC(TBytes(n, 0)), 0xFFFF) << n;
        EXPECT_FALSE(CheckSPbusCRC(TBytes(n, 0))) << n;
    }
}

TEST(SPbusFrames, RequestsCarryTheirBytes) {
    struct Case {
        std::uint8_t fnc;
        std::optional<TSPbusAddress> address;
        TBytes data, wire;
    };
    TBytes param8, params, serial, array, writeParam, writeElem;
    AddSPbusPointer(param8, 0, 8);
    // Copied before the second pointer is added, so param8 stays a request for one parameter while
    // params asks for two.
    params = param8;
    AddSPbusPointer(params, 1, 156);
    // A negative parameter number is sent with its minus sign, as 2D 32.
    AddSPbusPointer(serial, 0, -2);
    AddSPbusArrayPointer(array, 0, 13, 0, 3);
    AddSPbusPointer(writeParam, 1, 104);
    AddSPbusValue(writeParam, "25.5");
    AddSPbusArrayPointer(writeElem, 1, 115, 1, 1);
    AddSPbusValue(writeElem, "2.5");
    for (const Case& c : std::vector<Case>{
             {0x1D, std::nullopt, param8, Hex("10 01 10 1F 1D 10 02 09 30 09 38 0C 10 03 6A CC")},
             {0x1D, std::nullopt, params,
              Hex("10 01 10 1F 1D 10 02 09 30 09 38 0C 09 31 09 31 35 36 0C 10 03 8E 87")},
             {0x1D, std::nullopt, serial, Hex("10 01 10 1F 1D 10 02 09 30 09 2D 32 0C 10 03 F8 13")},
             {0x0C, std::nullopt, array,
              Hex("10 01 10 1F 0C 10 02 09 30 09 31 33 09 30 09 33 0C 10 03 BA B3")},
             // The function code 0x03 goes without DLE, the ETX with it.
             {0x03, std::nullopt, writeParam,
              Hex("10 01 10 1F 03 10 02 09 31 09 31 30 34 0C 09 32 35 2E 35 0C 10 03 45 BB")},
             {0x14, std::nullopt, writeElem,
              Hex("10 01 10 1F 14 10 02 09 31 09 31 31 35 09 31 09 31 0C 09 32 2E 35 0C 10 03 CA 3D")},
             {0x1D, TSPbusAddress{3, 5}, param8,
              Hex("10 01 03 05 10 1F 1D 4F 52 56 49 4B 10 02 09 30 09 38 0C 10 03 D5 EB")},
         }) {
        const TBytes wire = MakeSPbusRequest(c.fnc, c.address, c.data);
        EXPECT_EQ(SPbusFramesHexText(wire), SPbusFramesHexText(c.wire));
    }
    // An address of 0x10 goes as it is.
    const TBytes wire = MakeSPbusRequest(0x1D, TSPbusAddress{0x10, 5}, param8);
    // Wire index 2 holds the address without a DLE in front. The comparison stops after the
    // function code, so the data and CRC are left out.
    EXPECT_EQ((TBytes{wire.begin(), wire.begin() + 7}), Hex("10 01 10 05 10 1F 1D"));
}

TEST(SPbusFrames, TransparencyRoundTripsAndStopsAtALoneDle) {
    // A DLE inside a value goes twice and comes back once.
    const TBytes logical = Hex("01 1F 03 02 09 31 10 0C 03");
    // Index 2 holds the function 0x03, which stays single, while the closing 0x03 gets a DLE. The
    // 0x0C passes unescaped because FF is not a control byte here.
    const TBytes stuffed = SetDLEStuffing(logical, true);
    EXPECT_EQ(stuffed, Hex("10 01 10 1F 03 10 02 09 31 10 10 0C 10 03"));
    EXPECT_EQ(RemoveDLESymbols(stuffed, true), logical);
    // The 0x10 at index 1 is sent single, so the reverse step must recognise it by position and
    // not as an escape.
    const TBytes addressed = Hex("01 10 05 1F 7F 02 03");
    EXPECT_EQ(RemoveDLESymbols(SetDLEStuffing(addressed, false), false), addressed);
    // The closing 10 has no byte behind it and disappears, while everything in front of it is
    // kept.
    EXPECT_EQ(RemoveDLESymbols(Hex("10 01 10 1F 03 31 10"), true), Hex("01 1F 03 31"));
}

TEST(SPbusFrames, AnswerChecks) {
    const TBytes good = Hex("10 01 10 1F 03 10 02 09 30 09 38 0C 09 31 32 33 34 35 0C 10 03 DD B5");
    struct Case {
        TBytes received;
        bool addressed;
        std::uint8_t id;
        TSPbusCheck result;
        std::uint8_t fnc;
    };
    TBytes badCrc = good;
    // One flipped bit in the last CRC byte is enough to spoil the frame.
    badCrc.back() ^= 1;
    TBytes leading = Hex("FF FF");
    leading.insert(leading.end(), good.begin(), good.end());
    const TBytes from7 =
        Hex("10 01 05 07 10 1F 03 4F 52 56 49 4B 10 02 09 30 09 38 0C 09 31 32 33 34 35 0C 10 03 6E 65");
    // Good CRC, no function code.
    TBytes shortFrame = Hex("10 01 10 1F");
    // The CRC is computed here so that the frame passes that check and fails on length: unescaped
    // it is 01 1F, two bytes, with the function expected at index 2.
    const std::uint16_t crc = CalcSPbusCRC(shortFrame);
    shortFrame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    shortFrame.push_back(static_cast<std::uint8_t>(crc >> 8));
    for (const Case& c : std::vector<Case>{
             {good, false, 0, TSPbusCheck::scOk, 0x03},
             {leading, false, 0, TSPbusCheck::scOk, 0x03},
             {badCrc, false, 0, TSPbusCheck::scBadCRC, 0},
             {Hex("FF FF FF"), false, 0, TSPbusCheck::scBadCRC, 0},
             {{}, false, 0, TSPbusCheck::scNoAnswer, 0},
             {from7, true, 3, TSPbusCheck::scOtherAddress, 0},
             {Hex("10 01 05 03 10 1F 03 4F 52 56 49 4B 10 02 09 30 09 38 0C 09 31 32 33 34 35 0C 10 03 68 "
                  "94"),
              true, 3, TSPbusCheck::scOk, 0x03},
             {Hex("10 01 10 1F 7F 10 02 10 03 D6 54"), false, 0, TSPbusCheck::scOk, 0x7F},
             {shortFrame, false, 0, TSPbusCheck::scShort, 0},
         }) {
        const TSPbusAnswer answer = CheckSPbusAnswer(c.received, c.addressed, c.id);
        EXPECT_EQ(answer.Result, c.result) << SPbusFramesHexText(c.received);
        EXPECT_EQ(answer.Fnc, c.fnc) << SPbusFramesHexText(c.received);
    }
    // The sender is reported even when the answer is refused for coming from 7 instead of 3.
    EXPECT_EQ(CheckSPbusAnswer(from7, true, 3).Sender, 7);
    // The data still starts with STX and ends with ETX; the group reader skips both because they
    // lie outside an HT to FF group.
    const auto groups = ReadSPbusGroups(CheckSPbusAnswer(good, false, 0).Data);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], (std::vector<std::string>{"0", "8"}));
    EXPECT_EQ(groups[1], (std::vector<std::string>{"12345"}));
}

TEST(SPbusFrames, FieldsAreBoundedAndNumbersChecked) {
    // Units after the value; a group cut off by the end of the data is dropped; a long field is cut.
    TBytes data = Hex("02 09 31 09 31 35 36 0C 09 34 35 2E 36 09 43 0C 09");
    const std::string longText(150, '7');
    data.insert(data.end(), longText.begin(), longText.end());
    const auto groups = ReadSPbusGroups(data);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1], (std::vector<std::string>{"45.6", "C"}));
    // Unlike the group above, this one is closed by an FF, so it is kept and its 150 characters
    // are cut to the limit.
    TBytes longGroup = Hex("09");
    longGroup.insert(longGroup.end(), longText.begin(), longText.end());
    longGroup.push_back(0x0C);
    EXPECT_EQ(ReadSPbusGroups(longGroup).at(0).at(0).size(), SPbus::MaxFieldLength);

    // The fourth field, the element count, is not read and raises no error.
    const TSPbusPointer good = ReadSPbusPointer({"1", "-2", "4", "3"});
    EXPECT_EQ(good.Channel, 1);
    EXPECT_EQ(good.Param, -2);
    EXPECT_EQ(good.Index, 4);
    EXPECT_TRUE(good.Errors.empty());
    const TSPbusPointer bad = ReadSPbusPointer({"x", "", "?"});
    EXPECT_EQ(bad.Channel, 0);
    EXPECT_EQ(bad.Param, 0);
    // Messages come in the order of the fields, one for each of the three that failed.
    EXPECT_EQ(bad.Errors,
              (std::vector<std::string>{SPbusTexts::BadChannel, SPbusTexts::BadParam, SPbusTexts::BadIndex}));
}

}  // namespace
}  // namespace orvik
