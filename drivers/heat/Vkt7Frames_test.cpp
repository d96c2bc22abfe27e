// Requests and answer decoders of the heat meter, with the bytes the meter exchanges.
#include "drivers/heat/Vkt7Frames.h"

#include <cstring>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drivers/modbus/Modbus.h"
#include "foundation/DateTimeUnit.h"

#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

// Dereferences the result unchecked, so a test may pass at most 42 items.
TBytes List(std::initializer_list<TVkt7ListItem> items) {
    const std::vector<TVkt7ListItem> v(items);
    return *Vkt7ListData(v);
}

// Compares whole frames, CRC included, so a change in byte order, in the zero count or in the data
// layout shows up here. The data comes from the real builders, which tests them together with the
// frame.
TEST(Vkt7Frames, RequestsOfTheExchange) {
    struct Case {
        TVKTAddresType form;
        std::uint8_t fnc;
        std::uint16_t reg;
        TBytes data;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {vatSimple, 16, 0x3FFF, Vkt7StartData(), "01 10 3F FF 00 00 CC 80 00 00 00 60 A8"},
        {vatSimple, 3, 0x3FFE, {}, "01 03 3F FE 00 00 28 2E"},
        {vatSimple, 16, 0x3FFD, Vkt7KindData(6), "01 10 3F FD 00 00 02 06 00 7E E2"},
        {vatSimple, 16, 0x3FFF, List({{57, 1}, {59, 1}}),
         "01 10 3F FF 00 00 0C 39 00 00 40 01 00 3B 00 00 40 01 00 84 01"},
        {vatSimple, 3, 0x3FFC, {}, "01 03 3F FC 00 00 89 EE"},
        {vatSimple, 16, 0x3FFD, Vkt7KindData(4), "01 10 3F FD 00 00 02 04 00 7F 82"},
        {vatSimple, 16, 0x3FFF, List({{0, 2}}), "01 10 3F FF 00 00 06 00 00 00 40 02 00 5C C6"},
        {vatSimple, 16, 0x3FFD, Vkt7KindData(5), "01 10 3F FD 00 00 02 05 00 7E 12"},
        {vatSimple, 16, 0x3FFF, List({{3, 4}}), "01 10 3F FF 00 00 06 03 00 00 40 04 00 5F 55"},
        // The prefix stays out of the CRC.
        {vatFFFF, 3, 0x3FFE, {}, "FF FF 01 03 3F FE 00 00 28 2E"},
        {vatExt, 3, 0x3FFE, {}, "07 01 03 3F FE 00 00 28 2E"},
    };
    // The ext ID 7 is passed for every row but appears on the wire only in the ext row.
    for (const Case& c : cases)
        EXPECT_EQ(MakeVkt7Frame(c.form, 7, 1, c.fnc, c.reg, c.data), Hex(c.wire)) << c.wire;
}

TEST(Vkt7Frames, AListNeverCarriesAWrappedCount) {
    // 42 items take 252 bytes and fit. One more makes 258, which as a single byte would read 2.
    std::vector<TVkt7ListItem> items(42, TVkt7ListItem{1, 4});
    ASSERT_TRUE(Vkt7ListData(items));
    EXPECT_EQ((*Vkt7ListData(items))[0], 252);
    items.push_back({1, 4});
    EXPECT_FALSE(Vkt7ListData(items));
}

TEST(Vkt7Frames, AnswersAreSplitAndBounded) {
    // The first byte is the prefix; the other eight are the frame, CRC included.
    const TBytes ext = Hex("09 01 10 3F FF 00 00 FC 2D");
    const TVkt7Answer a = SplitVkt7Answer(ext, vatExt);
    ASSERT_TRUE(a.CrcOk);
    EXPECT_EQ(*a.Prefix, 9);
    EXPECT_EQ(a.Frame.size(), 8u);
    EXPECT_EQ(*Vkt7EchoRegister(a.Frame), 0x3FFF);
    // The FFFF form's answer carries no prefix.
    EXPECT_TRUE(SplitVkt7Answer(Hex("01 10 3F FF 00 00 FC 2D"), vatFFFF).CrcOk);
    // The last CRC byte is off by one, and that alone must make the answer fail.
    EXPECT_FALSE(SplitVkt7Answer(Hex("01 10 3F FF 00 00 FC 2E"), vatSimple).CrcOk);

    // Nine bytes less the five of framing leave room for exactly the 4 claimed.
    const TBytes good = Hex("01 03 04 66 08 C0 00 35 79");
    ASSERT_TRUE(Vkt7ReadData(good));
    EXPECT_EQ(Vkt7ReadData(good)->size(), 4u);
    // A byte count beyond the frame is refused, not read past.
    const TBytes frame = MakeModbusRTUPacket(Hex("01 03 20 66 08"));
    // The frame claims 32 data bytes but carries 2. Its CRC is correct, so the byte count alone is
    // at fault.
    EXPECT_FALSE(Vkt7ReadData(frame));
}

// Each row is one record: value bytes, quality, state. In the first, 66 08 is 2150, which 2
// decimals turn into 21.5. The two rows with 40 E2 01 00 show the same bytes read with decimals
// and as unsigned. The flag rows share quality 0x18 and differ in state, which decides between 192
// and 24.
TEST(Vkt7Frames, ValuesBySizeDecimalsAndFlags) {
    struct Case {
        std::string data;
        TVkt7Element element;
        TVariant value;
        std::uint16_t quality;
    };
    // The float row is built from the bits of 1.5, low byte first, to match the order in which the
    // decoder reads them.
    float f = 1.5f;
    std::uint32_t fbits;
    std::memcpy(&fbits, &f, 4);
    const std::vector<Case> cases = {
        {"66 08 C0 00", {2, 2, false}, TVariant(21.5), 192},
        {"9A FF 18 00", {2, 1, false}, TVariant(-10.2), 24},
        {"40 E2 01 00 C0 00", {4, 3, false}, TVariant(123.456), 192},
        {"40 E2 01 00 C0 00", {4, 0, true}, TVariant(static_cast<std::uint32_t>(123456)), 192},
        {fmt::format("{:02X} {:02X} {:02X} {:02X} C0 00", fbits & 0xFF, fbits >> 8 & 0xFF, fbits >> 16 & 0xFF,
                     fbits >> 24),
         {4, 0, false},
         TVariant(1.5),
         192},
        {"2A 18 00", {1, 0, false}, TVariant(true), 192},
        {"2A 18 FF", {1, 0, false}, TVariant(true), 192},
        {"20 18 05", {1, 0, false}, TVariant(false), 24},
        {"01 02 03 C0 00", {3, 0, false}, TVariant(), 64},
    };
    for (const Case& c : cases) {
        const std::vector<TVkt7Element> elements{c.element};
        const auto values = Vkt7DecodeValues(Hex(c.data), elements);
        ASSERT_TRUE(values) << c.data;
        EXPECT_EQ((*values)[0].Quality, c.quality) << c.data;
        // An empty value is tested before its type is looked at. Doubles are compared with a
        // tolerance for rounding, other types by their text.
        if (c.value.IsEmpty())
            EXPECT_TRUE((*values)[0].Value.IsEmpty()) << c.data;
        else if (c.value.Type() == varDouble)
            EXPECT_DOUBLE_EQ((*values)[0].Value.AsDouble(), c.value.AsDouble()) << c.data;
        else
            EXPECT_EQ(VarToStr((*values)[0].Value), VarToStr(c.value)) << c.data;
    }
    const std::vector<TVkt7Element> one{{2, 2, false}};
    // One byte too many is refused: the element accounts for 4 bytes and 5 are given.
    EXPECT_FALSE(Vkt7DecodeValues(Hex("66 08 C0 00 00"), one));
}

TEST(Vkt7Frames, InformationAndDates) {
    // The zero at offset 8 ends the text after ABC although more letters follow it.
    const TBytes info = Hex("23 00 01 00 02 41 42 43 00 45 46 47 48 07 1A 03");
    EXPECT_EQ(Vkt7InfoValue(info, 0).AsString(), "2.3");
    EXPECT_EQ(Vkt7InfoValue(info, 1).AsInt64(), 1);
    EXPECT_EQ(Vkt7InfoValue(info, 3).AsInt64(), 2);
    EXPECT_EQ(Vkt7InfoValue(info, 5).AsString(), "ABC");
    EXPECT_EQ(Vkt7InfoValue(info, 13).AsInt64(), 7);
    EXPECT_EQ(Vkt7InfoValue(info, 15).AsInt64(), 3);
    // Offset 2 is the second byte of the word at offset 1, not a field of its own.
    EXPECT_TRUE(Vkt7InfoValue(info, 2).IsEmpty());

    // The bytes are day 14, month 12, year 26, hour 9, minute 30, second 45. Without seconds the
    // 30 must not get through, so minute 0 is expected.
    const TDateTimeParts hour = Vkt7Date(Hex("0E 0C 1A 09 1E 2D"), false).AsDateTime().Decode();
    EXPECT_EQ(std::tuple(hour.Year, hour.Month, hour.Day, hour.Hour, hour.Minute),
              std::tuple(2026, 12, 14, 9, 0));
    // The two trailing zero bytes check that a longer answer is accepted.
    const TDateTimeParts full = Vkt7Date(Hex("0E 0C 1A 09 1E 2D 00 00"), true).AsDateTime().Decode();
    EXPECT_EQ(std::tuple(full.Minute, full.Second), std::tuple(30, 45));
    // Day 32 of month 13 cannot be encoded and must give an empty value, not an exception.
    EXPECT_TRUE(Vkt7Date(Hex("20 0D 1A 09"), false).IsEmpty());
}

}  // namespace
}  // namespace orvik
