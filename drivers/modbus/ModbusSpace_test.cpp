/*
 * Writes values into a heap-held Modbus image and checks the exact wire bytes, or reads values
 * back from bytes laid down first, so each byte order is pinned from outside and not merely by a
 * round trip. The fixture gives each test a fresh image, whose registers and bits start at zero
 * and whose quality starts at 64. Two byte-level helpers put and fetch raw registers around the
 * typed calls under test. The later tests cover the edges: ranges past address 65535, buffers
 * shorter than their count, bit numbers past a register and an unknown space, where a call must
 * leave the data alone or return a neutral value.
 */
#include "drivers/modbus/ModbusSpace.h"

#include <gtest/gtest.h>

#include <memory>

#include "drivers/modbus/testing/ModbusTestSupport.h"

namespace orvik {

using Bytes = std::vector<std::uint8_t>;

namespace {
// The image is large: one per test, on the heap.
struct ModbusImage : ::testing::Test {
    std::unique_ptr<TModbusSpace> Space = std::make_unique<TModbusSpace>();
    // The count is derived in registers, two bytes each, so this helper suits the register spaces
    // only; in a bit space the count would mean single bits.
    void Put(std::uint16_t address, const Bytes& bytes, TModbusSpaceType space = msRHR) {
        Space->BuffToSpace(address, static_cast<std::uint32_t>(bytes.size() / 2), space, bytes);
    }
    Bytes Get(std::uint16_t address, std::uint32_t registers, TModbusSpaceType space = msRHR) {
        // Filled with 0xEE so that a refused read shows up as 0xEE bytes and cannot pass for
        // registers that really hold zero.
        Bytes out(2 * registers, 0xEE);
        Space->SpaceToBuff(address, registers, space, out);
        return out;
    }
};
// Holds formats of every width on purpose: the loops also pass a format to values it has no rule
// for, where the fallback order must still apply.
constexpr TModbusFormat AllFormats[] = {mf_None,     mf_01,       mf_10,       mf_0123,     mf_1032,
                                        mf_2301,     mf_3210,     mf_01234567, mf_10325476, mf_23016745,
                                        mf_32107654, mf_45670123, mf_54761032, mf_67452301, mf_76543210};
}  // namespace

TEST_F(ModbusImage, ThirtyTwoBitValuesFollowTheFormat) {
    Put(10, {0x41, 0x48, 0x00, 0x00});
    // Without a format the first register is the low word: 41 48 00 00 gives 0x00004148. With
    // mf_3210 the first register is the high word, giving 0x41480000, which is 12.5 as a float.
    EXPECT_EQ(Space->DWordFromSpace(10, msRHR, mf_None), 0x00004148u);
    EXPECT_EQ(Space->DWordFromSpace(10, msRHR, mf_1032), 0x00004148u);
    EXPECT_EQ(Space->DWordFromSpace(10, msRHR, mf_3210), 0x41480000u);
    EXPECT_FLOAT_EQ(Space->FloatFromSpace(10, msRHR, mf_3210), 12.5f);
    EXPECT_EQ(Space->DWordFromSpace(10, msRIR, mf_3210), 0u);  // the other register space is apart

    struct Case {
        TModbusFormat format;
        Bytes wire;
    };
    // Each digit of a format names the value byte at that wire position, 0 being the least
    // significant. For 0x11223344, byte 0 is 0x44 and byte 3 is 0x11, so mf_2301 sends bytes 2, 3,
    // 0, 1: 22 11 44 33.
    for (const auto& c : std::vector<Case>{
             {mf_0123, {0x44, 0x33, 0x22, 0x11}},
             {mf_1032, {0x33, 0x44, 0x11, 0x22}},
             {mf_2301, {0x22, 0x11, 0x44, 0x33}},
             {mf_3210, {0x11, 0x22, 0x33, 0x44}},
             {mf_01, {0x33, 0x44, 0x11, 0x22}},        // no 32-bit rule: as mf_1032
             {mf_76543210, {0x33, 0x44, 0x11, 0x22}},  // likewise
         }) {
        Space->DWordToSpace(0x11223344u, 20, c.format, msRHR);
        EXPECT_EQ(Get(20, 2), c.wire) << ModbusFormatDigits(c.format);
        EXPECT_EQ(Space->DWordFromSpace(20, msRHR, c.format), 0x11223344u);
    }
}

TEST_F(ModbusImage, SixtyFourBitValuesFollowTheFormat) {
    struct Case {
        TModbusFormat format;
        Bytes wire;
    };
    // The same digit rule over eight bytes. A format without a 64-bit rule falls back to the order
    // of mf_10325476: low word first, high byte first within each word.
    for (const auto& c : std::vector<Case>{
             {mf_01234567, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
             {mf_10325476, {0x77, 0x88, 0x55, 0x66, 0x33, 0x44, 0x11, 0x22}},
             {mf_67452301, {0x22, 0x11, 0x44, 0x33, 0x66, 0x55, 0x88, 0x77}},
             {mf_76543210, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
             {mf_45670123, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
             {mf_3210, {0x77, 0x88, 0x55, 0x66, 0x33, 0x44, 0x11, 0x22}},  // no 64-bit rule
         }) {
        Space->UInt64ToSpace(30, msRHR, c.format, 0x1122334455667788ull);
        EXPECT_EQ(Get(30, 4), c.wire) << ModbusFormatDigits(c.format);
    }
    // Writing and reading must choose the same fallback for a format that does not fit the width,
    // or the value would come back scrambled. Negative values also show that the sign survives.
    for (TModbusFormat f : AllFormats) {
        Space->DoubleToSpace(40, msRIR, f, -1234.5625);
        EXPECT_DOUBLE_EQ(Space->DoubleFromSpace(40, msRIR, f), -1234.5625);
        Space->Int64ToSpace(40, msRIR, f, -2);
        EXPECT_EQ(Space->Int64FromSpace(40, msRIR, f), -2);
        Space->IntToSpace(-3, 50, f, msRIR);
        EXPECT_EQ(Space->IntFromSpace(50, msRIR, f), -3);
        Space->FloatToSpace(50, msRIR, f, 0.25f);
        EXPECT_FLOAT_EQ(Space->FloatFromSpace(50, msRIR, f), 0.25f);
    }
}

TEST_F(ModbusImage, SixteenBitValuesAreHighByteFirstExceptWithFormat01) {
    Put(5, {0x12, 0x34});
    for (TModbusFormat f : AllFormats)
        EXPECT_EQ(Space->WordFromSpace(5, msRHR, f), f == mf_01 ? 0x3412 : 0x1234) << ModbusFormatDigits(f);
    // -2 is 0xFFFE, so low byte first puts FE before FF.
    Space->ShortToSpace(-2, 6, mf_01, msRHR);
    EXPECT_EQ(Get(6, 1), (Bytes{0xFE, 0xFF}));
    EXPECT_EQ(Space->ShortFromSpace(6, msRHR, mf_01), -2);
    Space->WordToSpace(0xABCD, 6, mf_None, msRHR);
    EXPECT_EQ(Get(6, 1), (Bytes{0xAB, 0xCD}));
}

TEST_F(ModbusImage, BitsOfARegisterDependOnFormat10) {
    Put(7, {0x00, 0x01});
    // Without a format, bits 0 to 7 lie in the first wire byte and bits 8 to 15 in the second;
    // mf_10 exchanges the two. The 0x01 in the second byte is therefore bit 8 without a format and
    // bit 0 with mf_10.
    EXPECT_FALSE(Space->BitFromSpace(7, 0, mf_None, msRHR));
    EXPECT_TRUE(Space->BitFromSpace(7, 0, mf_10, msRHR));
    EXPECT_TRUE(Space->BitFromSpace(7, 8, mf_None, msRHR));
    EXPECT_FALSE(Space->BitFromSpace(7, 8, mf_10, msRHR));

    Space->BitToSpace(true, 7, mf_10, msRHR, 15);
    // mf_1032 does not count as mf_10 here: bit 1 lands in the first byte as 0x02, joining the
    // 0x80 that bit 15 set under mf_10, which makes 0x82.
    Space->BitToSpace(true, 7, mf_1032, msRHR, 1);
    EXPECT_EQ(Get(7, 1), (Bytes{0x82, 0x01}));
    Space->BitToSpace(false, 7, mf_10, msRHR, 0);
    EXPECT_EQ(Get(7, 1), (Bytes{0x82, 0x00}));
    // A bit number past the register is refused, not shifted.
    Space->BitToSpace(true, 7, mf_10, msRHR, 16);
    EXPECT_EQ(Get(7, 1), (Bytes{0x82, 0x00}));
    EXPECT_FALSE(Space->BitFromSpace(7, 200, mf_10, msRHR));

    // In a bit space the bit number is ignored.
    Space->BitToSpace(true, 9, mf_None, msRC, 5);
    EXPECT_TRUE(Space->BitFromSpace(9, 0, mf_None, msRC));
    EXPECT_FALSE(Space->BitFromSpace(9, 0, mf_None, msRDI));
    EXPECT_EQ(Space->WordFromSpace(9, msRC, mf_None), 0);  // no registers in a bit space
}

TEST_F(ModbusImage, TextsFillAndPadTheirRegisters) {
    // Nonzero bytes beforehand prove that a short text overwrites the rest of its field with
    // zeros.
    Put(100, {1, 2, 3, 4, 5, 6, 7, 8});
    Space->StringToSpace("abc", 100, mstASCII, mf_None, msRHR, 4);
    EXPECT_EQ(Get(100, 4), (Bytes{'a', 'b', 'c', 0, 0, 0, 0, 0}));
    EXPECT_EQ(Space->StringFromSpace(100, 4, mstASCII, mf_None, msRHR), "abc");

    // Four registers hold eight bytes, so the text is cut there and no terminating zero is kept.
    Space->StringToSpace("abcdefghij", 100, mstASCII, mf_None, msRHR, 4);
    EXPECT_EQ(Get(100, 4), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
    EXPECT_EQ(Space->StringFromSpace(100, 4, mstASCII, mf_None, msRHR), "abcdefgh");

    // The 8-bit code page on the wire, one byte a character; mf_10 swaps each register.
    Space->StringToSpace("Жук", 100, mstASCII, mf_10, msRHR, 2);
    // The characters are C6, F3 and EA; swapping within each register gives F3 C6, then the
    // padding zero ahead of EA.
    EXPECT_EQ(Get(100, 2), (Bytes{0xF3, 0xC6, 0x00, 0xEA}));
    EXPECT_EQ(Space->StringFromSpace(100, 2, mstASCII, mf_10, msRHR), "Жук");

    Space->StringToSpace("Ё€😀", 110, mstUnicode, mf_None, msRIR, 5);
    // UTF-16 with the low byte first when there is no format. The emoji needs a surrogate pair,
    // D83D DE00, and so takes two registers; the fifth register is padding.
    EXPECT_EQ(Get(110, 5, msRIR), (Bytes{0x01, 0x04, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
    EXPECT_EQ(Space->StringFromSpace(110, 5, mstUnicode, mf_None, msRIR), "Ё€😀");
    EXPECT_EQ(Space->StringFromSpace(110, 1, mstUnicode, mf_None, msRIR), "Ё");

    EXPECT_EQ(Space->StringFromSpace(110, 5, mstUnicode, mf_None, msRC), "");
}

TEST_F(ModbusImage, QualityIsTheFirstNotGoodItem) {
    EXPECT_EQ(Space->QualityFromSpace(0, 10, msRHR), 64);  // a new image is uncertain
    Space->QualityToSpace(0, 10, msRHR, 192);
    EXPECT_EQ(Space->QualityFromSpace(0, 10, msRHR), 192);
    Space->QualityToSpace(5, 1, msRHR, 64);
    EXPECT_EQ(Space->QualityFromSpace(0, 10, msRHR), 64);
    // Item 2 comes before item 5, so its 24 is reported in place of 64.
    Space->QualityToSpace(2, 1, msRHR, 24);
    EXPECT_EQ(Space->QualityFromSpace(0, 10, msRHR), 24);
    EXPECT_EQ(Space->QualityFromSpace(0, 10, msRIR), 64);
    EXPECT_EQ(Space->QualityFromSpace(0, 10, static_cast<TModbusSpaceType>(7)), 64);

    // A range past the last item looks at the items that exist: good unseen would pass an item never
    // read as good.
    Space->QualityToSpace(65530, 6, msRC, 192);
    EXPECT_EQ(Space->QualityFromSpace(65530, 100, msRC), 192);
    Space->QualityToSpace(65535, 1, msRC, 8);
    EXPECT_EQ(Space->QualityFromSpace(65530, 100, msRC), 8);
    // Setting past the end changes nothing.
    Space->QualityToSpace(65530, 7, msRC, 0);
    // Seven items from 65530 would end at 65536, so the whole write is refused, unlike a read,
    // which is clipped. Only five items are read here because item 65535 still holds 8.
    EXPECT_EQ(Space->QualityFromSpace(65530, 5, msRC), 192);

    Space->SetQualityForAll(8);
    for (auto s : {msRC, msRDI, msRHR, msRIR}) EXPECT_EQ(Space->QualityFromSpace(0, 65535, s), 8);
    Space->Clear();
    EXPECT_EQ(Space->QualityFromSpace(0, 1, msRDI), 64);
}

TEST_F(ModbusImage, CoilsArePackedLeastSignificantBitFirst) {
    // 0xCD is 11001101 in binary, so items 20 to 27 take its bits from the right; items 28 and 29
    // take the low two bits of 0x01. Ten items need two bytes, and the third is surplus.
    Space->BuffToSpace(20, 10, msRC, Bytes{0xCD, 0x01, 0xFF});
    const bool expected[] = {true, false, true, true, false, false, true, true, true, false};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Space->BitFromSpace(static_cast<std::uint16_t>(20 + i), 0, mf_None, msRC), expected[i])
            << i;
    EXPECT_FALSE(Space->BitFromSpace(30, 0, mf_None, msRC));  // only count items

    Bytes out{0x00, 0xFC};
    Space->SpaceToBuff(20, 10, msRC, out);
    // Items 28 and 29 are 1 and 0, so the low two bits of 0xFC become 01 and the byte reads 0xFD.
    EXPECT_EQ(out, (Bytes{0xCD, 0xFD}));  // bits after the tenth left alone
}

// Refused rather than run into spare bytes: a long text there would be read or written past the
// image.
TEST_F(ModbusImage, AccessPastTheImageIsRefusedAndLogged) {
    test::TModbusLogCapture log;
    // Registers 65534 and 65535 are the last two, so this access just fits; its bytes later show
    // whether a refused write touched anything.
    Put(65534, {0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(Space->DWordFromSpace(65534, msRHR, mf_3210), 0x11223344u);

    EXPECT_EQ(Space->DWordFromSpace(65535, msRHR, mf_3210), 0u);
    EXPECT_TRUE(
        log.Contains("Обращение за пределы образа Modbus: пространство 2, адрес 65535, количество 2"));
    // A double takes four registers, and from 65533 the fourth would be 65536, one past the end.
    EXPECT_EQ(Space->DoubleFromSpace(65533, msRIR, mf_None), 0.0);
    EXPECT_EQ(Space->StringFromSpace(65000, 600, mstASCII, mf_None, msRHR), "");

    Space->UInt64ToSpace(65533, msRHR, mf_76543210, ~0ull);
    Space->StringToSpace("long text", 65534, mstASCII, mf_None, msRHR, 3);
    Space->BuffToSpace(65535, 2, msRHR, Bytes{1, 2, 3, 4});
    Space->BuffToSpace(65535, 2, msRC, Bytes{0xFF});
    EXPECT_EQ(Get(65534, 2), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_FALSE(Space->BitFromSpace(65535, 0, mf_None, msRC));

    // A source shorter than its count is refused too.
    Space->BuffToSpace(0, 3, msRHR, Bytes{1, 2, 3, 4});
    // Nine bits need two bytes, so one byte is too short. The write is refused whole: item 0 stays
    // false although its source bit was there.
    Space->BuffToSpace(0, 9, msRC, Bytes{0xFF});
    EXPECT_EQ(Get(0, 2), (Bytes{0, 0, 0, 0}));
    EXPECT_FALSE(Space->BitFromSpace(0, 0, mf_None, msRC));
    // Two registers need four bytes; a three-byte destination must keep its filling, with no
    // partial copy.
    Bytes shortOut(3, 0xEE);
    Space->SpaceToBuff(0, 2, msRHR, shortOut);
    EXPECT_EQ(shortOut, (Bytes{0xEE, 0xEE, 0xEE}));
    EXPECT_TRUE(Space->GetPointerToValue(65535, msRHR, 2).empty());
    EXPECT_EQ(Space->GetPointerToValue(65535, msRHR, 1).size(), 2u);
    EXPECT_GE(log.Lines().size(), 5u);
}

}  // namespace orvik
