// DCON frames: checksum, reply check and the value texts of the modules, with the bytes modules send.
#include "drivers/dcon/DCON.h"

#include <gtest/gtest.h>

namespace orvik::dcon {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(DCONFrames, RequestIsCommandChecksumAndCarriageReturn) {
    EXPECT_EQ(MakeDCONFrame("#01"), (std::vector<std::uint8_t>{0x23, 0x30, 0x31, 0x38, 0x34, 0x0D}));
    struct TCase {
        const char* Command;
        const char* Frame;
    };
    for (const TCase& c : std::vector<TCase>{
             {"$01C1", "$01C1F9\r"}, {"@01DO01", "@01DO0195\r"}, {"@0104", "@010405\r"}, {"", "00\r"}})
        EXPECT_EQ(MakeDCONFrame(c.Command), Bytes(c.Frame)) << c.Command;
}

TEST(DCONFrames, ReplyCheckIsExactAndNeedsFourCharacters) {
    struct TCase {
        std::string Reply;
        bool Good;
    };
    for (const TCase& c : std::vector<TCase>{
             {">+05.123-00.500+10.000" + CalcDCONCRC(">+05.123-00.500+10.000") + "\r", true},
             {"!0182\r", true},
             {"!0182\n", true},  // the terminator is not looked at
             {"!01e2\r", false},
             {"!0100e2\r", false},  // right value, lower case
             {"!0100E2\r", true},
             {"!0100E3\r", false},
             {"82\r", false},  // three characters
             {"", false},
             {"!\x82\r", false},
         })
        EXPECT_EQ(CheckDCONCRC(c.Reply), c.Good) << c.Reply;
    // The lower-case form of a real reading's checksum.
    const std::string body = ">+05.123-00.500+10.000";
    std::string crc = CalcDCONCRC(body);
    ASSERT_EQ(crc, "2C");
    EXPECT_FALSE(CheckDCONCRC(body + "2c\r"));
}

TEST(DCONFrames, BodyAndTailNeverReachPastTheChecksum) {
    EXPECT_EQ(ReplyBody("!0100E2\r"), "0100");
    EXPECT_EQ(ReplyBody(">12AB\r"), "12");
    EXPECT_EQ(ReplyBody("!AB\r"), "");
    EXPECT_EQ(ReplyBody("AB\r"), "");
    EXPECT_EQ(ReplyTail("!01123XX\r", 3), "123");
    EXPECT_EQ(ReplyTail("!01XX\r", 3), "");
    EXPECT_EQ(ReplyTail("!0XX\r", 3), "");
}

TEST(DCONFrames, RealValuesSplitAtSigns) {
    const auto values = DecodeRealValues("+05.123-00.500+10.000");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_DOUBLE_EQ(*values[0], 5.123);
    EXPECT_DOUBLE_EQ(*values[1], -0.5);
    EXPECT_DOUBLE_EQ(*values[2], 10.0);
    // A value that does not convert is a gap, the others still count.
    const auto gap = DecodeRealValues("+1.5-xx+2");
    ASSERT_EQ(gap.size(), 3u);
    EXPECT_FALSE(gap[1]);
    EXPECT_DOUBLE_EQ(*gap[2], 2.0);
    EXPECT_TRUE(DecodeRealValues("").empty());
    for (const char* bad : {"+", "-", "+inf", "+nan", "+1,5", "+ "}) EXPECT_FALSE(ParseDecimal(bad)) << bad;
    EXPECT_DOUBLE_EQ(*ParseDecimal("-00012.5"), -12.5);
}

TEST(DCONFrames, HexValuesAreSigned16BitBigEndian) {
    const auto values = DecodeHexValues("FFFF7FFF8000");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(*values[0], -1);
    EXPECT_EQ(*values[1], 32767);
    EXPECT_EQ(*values[2], -32768);
    const auto partial = DecodeHexValues("0001ZZZZ12");
    ASSERT_EQ(partial.size(), 3u);
    EXPECT_EQ(*partial[0], 1);
    EXPECT_FALSE(partial[1]);
    EXPECT_FALSE(partial[2]);  // a short group at the end
    EXPECT_FALSE(ParseHexPair("123"));
    EXPECT_EQ(*ParseHexPair("0a05"), (std::array<std::uint8_t, 2>{0x0A, 0x05}));
}

}  // namespace
}  // namespace orvik::dcon
