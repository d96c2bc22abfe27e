/*
 * Pins the protocol code to literal bytes, so a change in byte order, field order or checksum
 * shows up as a mismatch. The GranFrames tests cover building requests and checking answers, the
 * GranDecoders tests the step from answer data to values. Frames whose checksum matters are mostly
 * spelled out in full; WithGranCRC builds a few answers where another byte is under test, and
 * those rely on the request tests to prove the checksum itself. No test needs a device or shares
 * state with another.
 */
#include "drivers/electric/GranProtoUnit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;

// The Make functions return arrays of different sizes; as vectors they compare with the literals
// in one way.
TBytes Of(std::span<const std::uint8_t> bytes) {
    return TBytes(bytes.begin(), bytes.end());
}

// The sixth byte is 0 in each row because correction keeps its default. The row with offset 0xFF
// and tariff 2 is the one that would expose those two bytes being swapped or dropped.
TEST(GranFrames, ReadRequestsCarryTheCrcHighByteFirst) {
    struct Case {
        std::uint8_t command, code, offset, tariff;
        TBytes wire;
    };
    for (const auto& c : std::vector<Case>{
             {0x03, 0x14, 0, 0, {0x01, 0x03, 0x14, 0x00, 0x00, 0x00, 0x3A, 0x40}},
             {0x03, 0x18, 0, 0, {0x01, 0x03, 0x18, 0x00, 0x00, 0x00, 0x6A, 0x43}},
             {0x03, 0x33, 0, 0, {0x01, 0x03, 0x33, 0x00, 0x00, 0x00, 0x8E, 0x4A}},
             {0x03, 0x32, 0, 0, {0x01, 0x03, 0x32, 0x00, 0x00, 0x00, 0x72, 0x4B}},
             {0x03, 0x1A, 0, 0, {0x01, 0x03, 0x1A, 0x00, 0x00, 0x00, 0xD2, 0x42}},
             {0x03, 0x19, 0, 0, {0x01, 0x03, 0x19, 0x00, 0x00, 0x00, 0x96, 0x42}},
             {0x03, 0x01, 0, 0, {0x01, 0x03, 0x01, 0x00, 0x00, 0x00, 0x36, 0x44}},
             {0x03, 0x02, 0xFF, 2, {0x01, 0x03, 0x02, 0xFF, 0x02, 0x00, 0x22, 0x75}},
             {0x04, 0x4B, 0, 0, {0x01, 0x04, 0x4B, 0x00, 0x00, 0x00, 0xEE, 0xE7}},
             {0x04, 0x0A, 0, 0, {0x01, 0x04, 0x0A, 0x00, 0x00, 0x00, 0xD2, 0xF3}},
         })
        EXPECT_EQ(Of(MakeGranRequest(1, c.command, c.code, c.offset, c.tariff)), c.wire);
}

TEST(GranFrames, PasswordAndTimeRequests) {
    // The eight characters fill the password field exactly, so neither padding nor cutting takes
    // part here.
    EXPECT_EQ(Of(MakeGranPasswordRequest(1, "35817294")),
              (TBytes{0x01, 0x1F, 0x00, 0x00, 0x33, 0x35, 0x38, 0x31, 0x37, 0x32, 0x39, 0x34, 0x57, 0x1E}));
    // Only the first 8 bytes of a longer password fit.
    EXPECT_EQ(Of(MakeGranPasswordRequest(1, "123456789")),
              (TBytes{0x01, 0x1F, 0x00, 0x00, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x29, 0x60}));
    // A short one is padded with zero bytes.
    const auto shortPassword = MakeGranPasswordRequest(1, "12");
    // The slice skips the 4 header bytes and stops before the CRC, leaving just the password
    // field.
    EXPECT_EQ(TBytes(shortPassword.begin() + 4, shortPassword.begin() + 12),
              (TBytes{0x31, 0x32, 0, 0, 0, 0, 0, 0}));
    // The padding must be covered by the checksum too, not added after it.
    EXPECT_NE(CheckCRC(shortPassword), 0u);

    // The clock argument is ignored for this action, so a default one will do.
    EXPECT_EQ(MakeGranTimeRequest(1, TGranTimeAction::Synchronise, {}),
              (TBytes{0x01, 0x10, 0x20, 0x01, 0x1D, 0xD8}));
    // The year goes out as 2024 - 2000 = 24, which is 0x18.
    EXPECT_EQ(MakeGranTimeRequest(1, TGranTimeAction::Set, {0, 0, 12, 15, 6, 2024}),
              (TBytes{0x01, 0x10, 0x20, 0x02, 0x00, 0x00, 0x0C, 0x0F, 0x06, 0x18, 0x23, 0xFD}));
    // Each time field has a different value, so any two in the wrong order would be noticed.
    const auto correct = MakeGranTimeRequest(1, TGranTimeAction::Correct, {5, 4, 3, 2, 1, 2030});
    ASSERT_EQ(correct.size(), 12u);
    // Starts at the action byte, 0 for Correct, and ends before the CRC; 2030 appears as 30.
    EXPECT_EQ(TBytes(correct.begin() + 3, correct.begin() + 10), (TBytes{0, 5, 4, 3, 2, 1, 30}));
}

TEST(GranFrames, CheckCrcGivesTheDataLength) {
    // Frames below two bytes have no room for a CRC and must give 0 without being indexed.
    EXPECT_EQ(CheckCRC(TBytes{}), 0u);
    EXPECT_EQ(CheckCRC(TBytes{0x01}), 0u);
    // Ten bytes less the two of the CRC.
    EXPECT_EQ(CheckCRC(TBytes{0x01, 0x03, 0x14, 0x00, 0x33, 0x2E, 0x32, 0x34, 0x29, 0xCA}), 8u);
    EXPECT_EQ(CheckCRC(TBytes{0x01, 0x03, 0x14, 0x00, 0x33, 0x2E, 0x32, 0x34, 0xCA, 0x29}), 0u);  // swapped
}

TEST(GranFrames, ErrorTexts) {
    EXPECT_EQ(GranErrorToString(0), "");
    EXPECT_EQ(GranErrorToString(2), "Неизвестный параметр");
    EXPECT_EQ(GranErrorToString(3), "Ошибочный аргуменнт");
    EXPECT_EQ(GranErrorToString(7), "Счетчик занят");
    // The first code past the known ones falls to the default branch, which prints the number.
    EXPECT_EQ(GranErrorToString(8), "Неизвестный код: 8");
}

// Each case breaks one thing, in the order the function checks them. Qualities 24, 12 and 192
// stand for communication failure, device failure and good. The last two cases are refusals: not
// failed, yet not to be repeated, whether the meter sets the top bit of the command (0x83) or only
// a status.
TEST(GranFrames, AnswerCheck) {
    struct Case {
        TBytes answer;
        std::uint8_t id;
        std::uint16_t quality;
        bool failed, noRepeat;
        std::string message;
    };
    // Header, the text "3.24" and the CRC; reused below with address 2 to provoke the mismatch.
    const TBytes good{0x01, 0x03, 0x14, 0x00, 0x33, 0x2E, 0x32, 0x34, 0x29, 0xCA};
    for (const auto& c : std::vector<Case>{
             {good, 1, 192, false, false, ""},
             {{}, 1, 24, true, false, "Устройство не отвечает"},
             {{0x01, 0x03, 0x14, 0xFF, 0x20},
              1,
              24,
              true,
              false,
              "Некорректный пакет, размер меньше минимального 5 < 6"},
             {{0x01, 0x03, 0x14, 0x00, 0x33, 0x2E, 0x32, 0x34, 0x29, 0xCB},
              1,
              24,
              true,
              false,
              "Несовпадение контрольной суммы"},
             {good, 2, 24, true, false, "Пришел ответ от устройства с другим номером!"},
             {WithGranCRC(TBytes{0x01, 0x04, 0x14, 0x00}), 1, 12, true, false,
              "Несовпадение кодов команды в запросе и ответе!"},
             {WithGranCRC(TBytes{0x01, 0x03, 0x15, 0x00}), 1, 12, true, false,
              "Несовпадение кодов параметров в запросе и ответе!"},
             {{0x01, 0x83, 0x14, 0x02, 0xF1, 0x7E},
              1,
              12,
              false,
              true,
              "Устройство ответило кодом ошибки \"Неизвестный параметр\"!"},
             {WithGranCRC(TBytes{0x01, 0x03, 0x14, 0x04}), 1, 12, false, true,
              "Устройство ответило кодом ошибки \"Несанкционированный доступ\"!"},
         }) {
        const TGranResponse r = CheckGranAnswer(c.answer, c.id, 0x03, 0x14);
        EXPECT_EQ(r.Quality, c.quality) << c.message;
        EXPECT_EQ(r.Failed, c.failed) << c.message;
        EXPECT_EQ(r.NoRepeat, c.noRepeat) << c.message;
        EXPECT_EQ(r.Message, c.message);
    }
    // The header and CRC are cut off, leaving bytes 4 to 7.
    EXPECT_EQ(CheckGranAnswer(good, 1, 0x03, 0x14).Data, (TBytes{0x33, 0x2E, 0x32, 0x34}));
    // Three data bytes pass the frame check; the size is the decoder's business.
    EXPECT_EQ(
        CheckGranAnswer(TBytes{0x01, 0x03, 0x14, 0x00, 0x33, 0x2E, 0x32, 0x8A, 0x57}, 1, 3, 0x14).Data.size(),
        3u);
    // An answer with no data.
    const TGranResponse done = CheckGranAnswer(TBytes{0x01, 0x10, 0x20, 0x00, 0xDD, 0x19}, 1, 0x10, 0x20);
    // Six bytes are the minimum: a header with status 0 and a CRC count as success even without
    // data.
    EXPECT_EQ(done.Quality, 192);
    EXPECT_TRUE(done.Data.empty());
    // The refusal comes in the status byte alone here, as the command is echoed without its top
    // bit.
    const TGranResponse refused = CheckGranAnswer(TBytes{0x01, 0x1F, 0x00, 0x04, 0xDD, 0x31}, 1, 0x1F, 0x00);
    EXPECT_EQ(refused.Status, 4);
    EXPECT_FALSE(refused.Failed);
    EXPECT_EQ(CheckGranAnswer(TBytes{0x01, 0x1F, 0x00, 0x00, 0x1E, 0x30}, 1, 0x1F, 0x00).Quality, 192);
}

TEST(GranDecoders, VersionKprAndRatios) {
    EXPECT_EQ(DecodeGranVersion(TBytes{0x33, 0x2E, 0x32, 0x34}),
              (std::pair<std::string, double>{"3.24", 3.24}));
    // The number drops the trailing zero, so "5.10" equals 5.1; only the text tells them apart.
    EXPECT_EQ(DecodeGranVersion(TBytes{0x35, 0x2E, 0x31, 0x30}).second, 5.1);
    // The zero byte ends the text, so the "10" after it must not reach the number.
    EXPECT_EQ(DecodeGranVersion(TBytes{0x36, 0x00, 0x31, 0x30}).first, "6");
    EXPECT_THROW(DecodeGranVersion(TBytes{0x33, 0x2C, 0x32, 0x34}), Exception);  // "3,24"
    // A leading zero byte leaves an empty text, which has to raise rather than give 0.
    EXPECT_THROW(DecodeGranVersion(TBytes{0x00, 0x00, 0x00, 0x00}), Exception);

    // Low bytes come first: E8 03 is 0x03E8, or 1000, and 0A 00 is 10.
    const TGranKpr kpr = DecodeGranKpr(TBytes{0xE8, 0x03, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00});
    EXPECT_EQ(kpr.Kpr, 1000u);
    EXPECT_EQ(kpr.Ke, 10u);
    EXPECT_EQ(DecodeGranRatio(TBytes{0x00, 0x00, 0x80, 0x3F}, true), 1.0);
    // The same bytes as above read as an integer, 0x3F800000, show that the flag alone picks the
    // reading.
    EXPECT_EQ(DecodeGranRatio(TBytes{0x00, 0x00, 0x80, 0x3F}, false), 1065353216.0);
    EXPECT_EQ(DecodeGranRatio(TBytes{0x28, 0x00, 0x00, 0x00}, false), 40.0);
}

TEST(GranDecoders, MixedValuesByTypeAndIndex) {
    // 80 25 is 0x2580, or 9600. With six bytes in all, a 4-byte value at index 4 would need eight,
    // and index 6 is the first past the end.
    const TBytes data{0x80, 0x25, 0x00, 0x00, 0x08, 0x01};  // port block: 9600, then bytes
    struct Case {
        TVarType type;
        int index;
        TGranFit fit;
        double value;
    };
    for (const auto& c : std::vector<Case>{
             {varWord, 0, TGranFit::Value, 9600},
             {varByte, 4, TGranFit::Value, 8},
             {varLongWord, 0, TGranFit::Value, 9600},
             {varLongWord, 4, TGranFit::Outside, 0},  // past the data
             {varByte, 6, TGranFit::Outside, 0},
             {varByte, -1, TGranFit::Outside, 0},
             {varOleStr, 0, TGranFit::OtherType, 0},  // not the meter's: left alone
         }) {
        TVariant value;
        EXPECT_EQ(DecodeGranMixed(data, c.type, c.index, value), c.fit) << c.type << " " << c.index;
        // In the other outcomes value was never assigned, so there is no number to compare.
        if (c.fit == TGranFit::Value) {
            EXPECT_EQ(value.AsDouble(), c.value);
        }
    }
    TVariant single;
    // The bytes form 0x42480000, exactly 50.0 as a float, so plain equality is enough.
    ASSERT_EQ(DecodeGranMixed(TBytes{0x00, 0x00, 0x48, 0x42}, varSingle, 0, single), TGranFit::Value);
    EXPECT_EQ(single.AsDouble(), 50.0);
}

TEST(GranDecoders, TextClockAndEnergy) {
    // Windows-1251 up to the first zero byte; all of it when there is none.
    EXPECT_EQ(DecodeGranText(TBytes{0xD1, 0xD1, 0x2D, 0x33, 0x30, 0x31, 0x00, 0x41}), "СС-301");
    EXPECT_EQ(DecodeGranText(TBytes{0x41, 0x42, 0x43}), "ABC");

    const TGranClock clock = DecodeGranClock(TBytes{5, 4, 3, 2, 1, 24});
    EXPECT_EQ(clock.Second, 5u);
    EXPECT_EQ(clock.Month, 1u);
    EXPECT_EQ(clock.Year, 2024u);
    EXPECT_EQ(GranClockToDateTime(clock).Value(), TDateTime::Encode(2024, 1, 2, 3, 4, 5).Value());
    // Month 13 passes through the clock decoder unchanged; the conversion to a date is what
    // raises.
    EXPECT_THROW(GranClockToDateTime(DecodeGranClock(TBytes{0, 0, 0, 1, 13, 24})), Exception);

    // Raw values sit at both ends of the 16 bytes, 1000 at index 0 and 2 at index 12, the last
    // place where four bytes fit.
    TBytes energy(16, 0);
    energy[0] = 0xE8;
    energy[1] = 0x03;
    energy[12] = 0x02;
    EXPECT_DOUBLE_EQ(*DecodeGranEnergy(energy, 0, 1.0, 1.0, 10.0), 10.0);
    // 2 x 2 x 5 x 100 / 1000 = 2, with all three factors different so that a missing one changes
    // the result.
    EXPECT_DOUBLE_EQ(*DecodeGranEnergy(energy, 12, 2.0, 5.0, 100.0), 2.0);
    // 13 + 4 = 17 goes one byte past the end.
    EXPECT_FALSE(DecodeGranEnergy(energy, 13, 1, 1, 1).has_value());
}

}  // namespace
}  // namespace orvik
