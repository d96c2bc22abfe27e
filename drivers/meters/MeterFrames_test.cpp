// Frames of the IVTM-7M and VSE meters with the bytes the meters use.
#include "drivers/meters/MeterFrames.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik::meters {
namespace {

TEST(IVTM7Frames, RequestCarriesTheAddressInFourHexDigits) {
    EXPECT_EQ(MakeIVTM7Request(1),
              (std::vector<std::uint8_t>{0x24, 0x30, 0x30, 0x30, 0x31, 0x52, 0x52, 0x30, 0x30, 0x30, 0x30,
                                         0x31, 0x30, 0x41, 0x41, 0x0D}));
    const auto far = MakeIVTM7Request(300);
    EXPECT_EQ(std::string(far.begin(), far.begin() + 13), "$012CRR000010");
    EXPECT_TRUE(CheckIVTM7Reply(std::string(far.begin(), far.end())));
}

TEST(IVTM7Frames, FieldsAreLittleEndianHex) {
    const auto full = DecodeIVTM7Reply("!0001RR0000C8410000A04200004841E8030000EE\r");
    ASSERT_TRUE(full);
    ASSERT_EQ(full->size(), 4u);
    EXPECT_DOUBLE_EQ(*(*full)[0], 25.0);
    EXPECT_DOUBLE_EQ(*(*full)[1], 80.0);
    EXPECT_DOUBLE_EQ(*(*full)[2], 12.5);
    EXPECT_DOUBLE_EQ(*(*full)[3], 1000.0);
    EXPECT_TRUE(CheckIVTM7Reply("!0001RR0000C8410000A04200004841E8030000EE\r"));

    struct TCase {
        const char* Reply;
        std::vector<bool> Converted;
    };
    for (const TCase& c : std::vector<TCase>{
             {"!0001RR0000C8410000A042XX\r", {true, true}},
             {"!0001RR0000C8ZZ0000A042XX\r", {false, true}},
             {"!0001RR0000C80000A042XX\r", {true, false}},  // cut by position: 0000C800, then 00A042
             {"!0001RR0000C841 000A042XX\r", {true, false}},
             {"!0001RRXX\r", {}},
             {"!0XX\r", {}},
             {"!", {}},
         }) {
        const auto fields = DecodeIVTM7Reply(c.Reply);
        ASSERT_TRUE(fields) << c.Reply;
        std::vector<bool> converted;
        for (const auto& f : *fields) converted.push_back(f.has_value());
        EXPECT_EQ(converted, c.Converted) << c.Reply;
    }
    EXPECT_FALSE(DecodeIVTM7Reply("?0001RR0000C841XX\r"));
    EXPECT_FALSE(DecodeIVTM7Reply(""));
    EXPECT_FALSE(CheckIVTM7Reply("EE\r"));
}

TEST(VSEFrames, RequestAndReplies) {
    EXPECT_EQ(MakeVSERequest(1), (std::vector<std::uint8_t>{0x06, 0xE6, 0x01, 0x00, 0x06, 0x0D}));
    EXPECT_EQ(MakeVSERequest(300), (std::vector<std::uint8_t>{0x06, 0xE6, 0x2C, 0x01, 0x06, 0xE1}));

    const std::vector<std::uint8_t> full{0x06, 0xE6, 0x01, 0x00, 0x06, 0x00, 0x00, 0x48, 0x41,
                                         0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x50, 0x40, 0x09};
    ASSERT_TRUE(CheckVSEReply(full));
    const auto reading = DecodeVSEReply(full);
    ASSERT_TRUE(reading);
    EXPECT_FLOAT_EQ(reading->Expense, 12.5f);
    EXPECT_EQ(reading->Volume, 1000u);
    ASSERT_TRUE(reading->Running);
    EXPECT_FLOAT_EQ(*reading->Running, 3.25f);

    const std::vector<std::uint8_t> shorter{0x06, 0xE6, 0x01, 0x00, 0x06, 0x00, 0x00,
                                            0x48, 0x41, 0xE8, 0x03, 0x00, 0x00, 0x99};
    ASSERT_TRUE(CheckVSEReply(shorter));
    ASSERT_TRUE(DecodeVSEReply(shorter));
    EXPECT_FALSE(DecodeVSEReply(shorter)->Running);

    std::vector<std::uint8_t> thirteen(shorter.begin(), shorter.end() - 2);
    thirteen.push_back(VSEChecksum(thirteen));
    EXPECT_TRUE(CheckVSEReply(thirteen));
    EXPECT_FALSE(DecodeVSEReply(thirteen));
    EXPECT_FALSE(CheckVSEReply({}));
    EXPECT_FALSE(CheckVSEReply(std::vector<std::uint8_t>{0x06, 0xE6, 0x01, 0x00, 0x06, 0x0E}));
}

}  // namespace
}  // namespace orvik::meters
