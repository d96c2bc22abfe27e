#include "drivers/owen/OwenHelper.h"

#include <gtest/gtest.h>

#include <fmt/printf.h>

#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

TBytes Text(const std::string& s) {
    return TBytes(s.begin(), s.end());
}

TEST(OwenFrames, CrcMatchesTheCheckValueAndZeroesAWholeFrame) {
    EXPECT_EQ(TOwenHelper::CalcCRC(Text("123456789")), 0xB581);
    for (const char* frame : {"00 30 D6 81 45 AC", "00 23 D6 81 38 33 31 A5 AE", "00 61 BE AD 01 5C 78"}) {
        SCOPED_TRACE(frame);
        EXPECT_TRUE(TOwenHelper::CheckCRC(Hex(frame)));
        TBytes broken = Hex(frame);
        broken[2] ^= 1;
        EXPECT_FALSE(TOwenHelper::CheckCRC(broken));
    }
    EXPECT_EQ(WithOwenCRC(Hex("00 30 D6 81")), Hex("00 30 D6 81 45 AC"));
}

TEST(OwenFrames, TextFormRoundTrips) {
    struct TCase {
        const char* Frame;
        const char* Text;
    };
    for (const auto& c : std::vector<TCase>{{"00 30 D6 81 45 AC", "#GGJGTMOHKLQS\r"},
                                            {"00 23 D6 81 38 33 31 A5 AE", "#GGIJTMOHJOJJJHQLQU\r"},
                                            {"00 61 BE AD 01 5C 78", "#GGMHRUQTGHLSNO\r"}}) {
        SCOPED_TRACE(c.Frame);
        EXPECT_EQ(TOwenHelper::FrameToAscii(Hex(c.Frame)), Text(c.Text));
        TBytes frame(500);
        std::string error;
        const std::size_t n = TOwenHelper::AsciiToFrame(Text(c.Text), frame, error);
        EXPECT_EQ(error, "");
        frame.resize(n);
        EXPECT_EQ(frame, Hex(c.Frame));
    }
}

TEST(OwenFrames, MalformedTextsAreRefusedWithTheirReason) {
    struct TCase {
        std::string Text;
        std::size_t Capacity;
        std::string Error;
    };
    const std::vector<TCase> cases = {
        {"#\r", 500, "Неверная длина пакета; 2 байт"},
        {"#GGG\r", 500, "Неверная длина пакета; 5 байт"},
        {"!GG\r", 500, "Неверный маркер начала/конца строки (21/ d)"},
        {"#GG\n", 500, "Неверный маркер начала/конца строки (23/ a)"},
        {"#GF\r", 500, "Недопустимый код 46 тетрады в пакете, позиция 2"},
        {"#WG\r", 500, "Недопустимый код 57 тетрады в пакете, позиция 1"},
        // More bytes than the buffer holds.
        {"#" + std::string(1998, 'G') + "\r", 500, "Неверная длина пакета; 2000 байт"},
        {"#" + std::string(8, 'G') + "\r", 3, "Неверная длина пакета; 10 байт"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text.size());
        TBytes frame(c.Capacity);
        std::string error;
        EXPECT_EQ(TOwenHelper::AsciiToFrame(Text(c.Text), frame, error), 0u);
        EXPECT_EQ(error, c.Error);
    }
    // Exactly full is fine.
    TBytes frame(4);
    std::string error;
    EXPECT_EQ(TOwenHelper::AsciiToFrame(Text("#" + std::string(8, 'H') + "\r"), frame, error), 4u);
    EXPECT_EQ(frame, Hex("11 11 11 11"));
}

TEST(OwenFrames, HeadersAddressesAndSizes) {
    struct TCase {
        std::uint16_t Address;
        std::uint8_t AddressSize;
        bool Request;
        std::uint8_t DataSize;
        std::uint16_t Hash;
        const char* Header;
    };
    for (const auto& c : std::vector<TCase>{{1, 11, true, 0, 0xD681, "00 30 D6 81"},
                                            {1, 8, true, 0, 0xD681, "01 10 D6 81"},
                                            {3, 11, false, 1, 0xBEAD, "00 61 BE AD"},
                                            {0x7FF, 11, true, 0, 0x0233, "FF F0 02 33"},
                                            {0x1FF, 8, false, 15, 0x8784, "FF 0F 87 84"}}) {
        SCOPED_TRACE(c.Header);
        const auto header = MakeOwenHeader(c.Address, c.AddressSize, c.Request, c.DataSize, c.Hash);
        EXPECT_EQ(TBytes(header.begin(), header.end()), Hex(c.Header));
    }
    const TBytes reply = Hex("00 23 D6 81 38 33 31 A5 AE");
    EXPECT_EQ(TOwenHelper::BlockDataSize(reply), 3);
    EXPECT_EQ(OwenFrameHash(reply), 0xD681);
    EXPECT_TRUE(TOwenHelper::PacketSizeCorrect(reply, 7));
    EXPECT_FALSE(TOwenHelper::PacketSizeCorrect(reply, 6));

    std::string error;
    EXPECT_TRUE(TOwenHelper::IsPacketsForSameDevice(reply, Hex("00 30 D6 81"), error));
    EXPECT_FALSE(TOwenHelper::IsPacketsForSameDevice(reply, Hex("00 50 D6 81"), error));
    EXPECT_EQ(error, "Несовпадение адресов устройства в отправленном и принятом пакетах");
    error.clear();
    EXPECT_FALSE(TOwenHelper::IsPacketsForSameDevice(reply, Hex("01 30 D6 81"), error));
    EXPECT_FALSE(error.empty());
}

TEST(OwenFrames, ValueDecoders) {
    EXPECT_EQ(DecodeOwenString(Hex("76 65 64")), TVariant("dev"));
    EXPECT_EQ(DecodeOwenString(Hex("38 33 31 00 41")), TVariant("138"));
    EXPECT_EQ(DecodeOwenString(Hex("")), TVariant(""));
    EXPECT_EQ(DecodeOwenString(Hex("C0 C1")), TVariant("БА"));  // project code page

    EXPECT_EQ(DecodeOwenInteger(Hex("FF"), false), TVariant(std::int8_t{-1}));
    EXPECT_EQ(DecodeOwenInteger(Hex("FF FE"), false), TVariant(std::int16_t{-2}));
    EXPECT_EQ(DecodeOwenInteger(Hex("00 01 00 00"), false), TVariant(std::int32_t{65536}));
    EXPECT_EQ(DecodeOwenInteger(Hex("FF FF FF FF FF FF FF FF"), false), TVariant(std::int64_t{-1}));
    EXPECT_EQ(DecodeOwenInteger(Hex("FF FE"), true), TVariant(std::uint16_t{0xFFFE}));
    EXPECT_TRUE(DecodeOwenInteger(Hex("01 02 03"), false).IsNull());
    EXPECT_TRUE(DecodeOwenInteger(Hex(""), false).IsNull());

    EXPECT_EQ(DecodeOwenFloat32(Hex("41 C8 00 00")), TVariant(25.0));
    EXPECT_EQ(DecodeOwenFloat32(Hex("41 C8 00 00 99")), TVariant(25.0));
    EXPECT_TRUE(DecodeOwenFloat32(Hex("41 C8 00")).IsNull());

    EXPECT_EQ(DecodeOwenBool(Hex("00")), TVariant(false));
    EXPECT_EQ(DecodeOwenBool(Hex("02")), TVariant(true));
    EXPECT_TRUE(DecodeOwenBool(Hex("")).IsNull());
}

TEST(OwenFrames, NetworkErrorTexts) {
    EXPECT_EQ(DecodeOwenNetError(0x00), "Безошибочный прием кадра");
    EXPECT_EQ(DecodeOwenNetError(0x05), "Неверно задано положение точки (прификсированной точке)");
    EXPECT_EQ(DecodeOwenNetError(0x35), DecodeOwenNetError(0x36));
    EXPECT_EQ(DecodeOwenNetError(0x53),
              "Ответ из дочерней сети не может быть ретранслирован в материнскую сеть.");
    EXPECT_EQ(DecodeOwenNetError(0x01), "Неизвестны код ошибки");
    EXPECT_EQ(DecodeOwenNetError(0xFF), "Неизвестны код ошибки");
}

}  // namespace
}  // namespace orvik
