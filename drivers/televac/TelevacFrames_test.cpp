#include "drivers/televac/TelevacFrames.h"

#include <gtest/gtest.h>

#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

TEST(TelevacFrames, Requests) {
    struct TCase {
        std::uint8_t Start, Address, Mode;
        const char* Bytes;
    };
    for (const auto& c : std::vector<TCase>{{0x02, 1, '1', "02 31 53 31 0D"},
                                            {0x2A, 1, '1', "2A 31 53 31 0D"},
                                            {0x02, 12, '5', "02 3C 53 35 0D"}}) {
        const auto request = MakeTelevacRequest(c.Start, c.Address, 'S', c.Mode);
        EXPECT_EQ(TBytes(request.begin(), request.end()), Hex(c.Bytes)) << c.Bytes;
    }
}

TEST(TelevacFrames, RepliesAreFoundAfterNoiseAndChecked) {
    struct TCase {
        const char* Bytes;
        std::uint8_t Address;
        TTelevacCheck Result;
        std::string Message;
    };
    const std::vector<TCase> cases = {
        {"00 FF 02 31 53 32 35 30 33 0D", 1, TTelevacCheck::tcOk, ""},
        {"02 31 53 32 35 30 33 0D 99", 1, TTelevacCheck::tcOk, ""},
        {"02 31 53 32 35 30 33", 1, TTelevacCheck::tcShort,
         "Несоответствие длины принятого пакета, ожидается 8, принято 7 байт"},
        {"FF FF FF", 1, TTelevacCheck::tcShort,
         "Несоответствие длины принятого пакета, ожидается 8, принято 0 байт"},
        {"02 31 53 32 35 30 33 0A", 1, TTelevacCheck::tcBadFormat, "Некорректный формат пакета"},
        {"02 32 53 32 35 30 33 0D", 1, TTelevacCheck::tcOtherAddress, "Чужой пакет, ожидается 1, поступил 2"},
        {"02 3C 53 32 35 30 33 0D", 12, TTelevacCheck::tcOk, ""},
        {"2A 31 53 32 35 30 33 0D", 1, TTelevacCheck::tcShort,
         "Несоответствие длины принятого пакета, ожидается 8, принято 0 байт"},  // another model's start code
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bytes);
        const TTelevacReply reply = CheckTelevacReply(Hex(c.Bytes), 0x02, c.Address);
        EXPECT_EQ(reply.Result, c.Result);
        EXPECT_EQ(reply.Message(c.Address), c.Message);
        if (c.Result == TTelevacCheck::tcOk) {
            EXPECT_EQ(reply.Frame[0], 0x02);
        }
    }
}

TEST(TelevacFrames, StateDecodingByMode) {
    const auto decode = [](char mode, const char* data, std::uint8_t offset = 0) {
        return DecodeTelevacState(
            static_cast<std::uint8_t>(mode),
            std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(data), 4), offset);
    };
    EXPECT_DOUBLE_EQ(decode('1', "2503").AsDouble(), 0.0025);
    EXPECT_DOUBLE_EQ(decode('1', "2513").AsDouble(), 2500.0);
    EXPECT_DOUBLE_EQ(decode('1', "1000").AsDouble(), 1.0);
    EXPECT_EQ(decode('2', "0001"), TVariant(true));
    EXPECT_EQ(decode('6', "1110"), TVariant(false));
    const std::vector<bool> flags = {true, false, true, false};
    for (std::uint8_t i = 0; i < 4; ++i) {
        EXPECT_EQ(decode('5', "1010", i), TVariant(flags[i]));
        EXPECT_EQ(decode('7', "1010", i), TVariant(flags[i]));
    }
    EXPECT_EQ(decode('8', "CC10"), TVariant("CC10"));
    EXPECT_EQ(decode('9', std::string("V2\0\0", 4).c_str()), TVariant("V2"));
    EXPECT_TRUE(decode('3', "0000").IsNull());
    EXPECT_FALSE(TelevacModeKnown('3'));
    EXPECT_TRUE(TelevacModeKnown('9'));

    EXPECT_EQ(TelevacErrorText('4'), "Вакуумметр занят");
    EXPECT_EQ(TelevacErrorText('1'), "Недопустимая команда");
    EXPECT_EQ(TelevacErrorText('5'), "Вакуумметр в неконтролируемом состоянии");
    EXPECT_EQ(TelevacErrorText('9'), "Неизвестный код ошибки: 57");
}

}  // namespace
}  // namespace orvik
