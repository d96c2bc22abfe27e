// The SET-4TM family protocol as bytes: requests, the answer check and the decoders.
#include "drivers/electric/Set4tmFrames.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "drivers/modbus/Modbus.h"
#include "drivers/modbus/ModbusSpace.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/DateTimeUnit.h"

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;
// Stands for a read without an S part: the serial number request ends after 08 00, while S 0x50
// adds one byte and S 0x0210 adds two, high byte first.
constexpr std::uint16_t None = SetNoSubParam;

// Expected and actual bytes pass through the same conversion, so a failed comparison prints two
// readable strings.
std::string Hex(const TBytes& bytes) {
    return GetStringFromHex(bytes, true);
}

// Compares whole frames, CRC included, so a change in byte order, padding or checksum shows up in
// the row that names the request.
TEST(Set4tmFrames, RequestsByteForByte) {
    struct TCase {
        const char* Name;
        TBytes Frame, Wire;
    };
    // Address 261 is 0x105, so its one-byte form is 05 and the frame equals that of address 5.
    // Command 5 sends S before P (33 00), whereas command 8 sends P before S (14 50). In the
    // memory read, array 0 goes out inside the byte 03, followed by the address 00 18 and the
    // count 30. The last row builds its expectation from the address alone, because command 7 has
    // no body in MakeSetRead.
    for (const TCase& c : std::vector<TCase>{
             {"test", MakeSetTest(5, false), {0x05, 0x00, 0x02, 0xE0}},
             {"test, ID above 255 carries its low byte", MakeSetTest(261, false), {0x05, 0x00, 0x02, 0xE0}},
             {"test, extended", MakeSetTest(5, true), {0xFC, 0x00, 0x00, 0x00, 0x05, 0x00, 0x17, 0x77}},
             {"open, no password", MakeSetOpen(5, false, ""), {0x05, 0x01, 0, 0, 0, 0, 0, 0, 0x90, 0xF4}},
             {"open",
              MakeSetOpen(5, false, "649175"),
              {0x05, 0x01, 0x36, 0x34, 0x39, 0x31, 0x37, 0x35, 0xAF, 0xD2}},
             {"open, cut to six",
              MakeSetOpen(5, false, "1234567"),
              {0x05, 0x01, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x74, 0xDD}},
             {"fix", MakeSetFix(5, false), {0x05, 0x03, 0x08, 0x55, 0xAA, 0x33, 0xCC, 0x8A, 0xBB}},
             {"correction",
              MakeSetCorrectTime(5, false, 56, 34, 12),
              {0x05, 0x03, 0x0D, 0x56, 0x34, 0x12, 0x30, 0x3F}},
             {"serial number", MakeSetRead(5, false, 33, 8, 0, None), {0x05, 0x08, 0x00, 0x66, 0x01}},
             {"float value",
              MakeSetRead(5, false, 33, 8, 0x1B, 0x0210),
              {0x05, 0x08, 0x1B, 0x02, 0x10, 0x9A, 0xCB}},
             {"fixation time",
              MakeSetRead(5, false, 33, 8, 0x14, 0x50),
              {0x05, 0x08, 0x14, 0x50, 0x8E, 0x16}},
             {"journal record", MakeSetRead(5, false, 33, 9, 1, 0), {0x05, 0x09, 0x01, 0x00, 0xD1, 0x7A}},
             {"energy, eight registers",
              MakeSetRead(5, false, 33, 10, 0, 0),
              {0x05, 0x0A, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x0F, 0x5A}},
             {"energy, four registers",
              MakeSetRead(5, false, 25, 10, 0, 0),
              {0x05, 0x0A, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x4B, 0x5A}},
             {"energy, older command",
              MakeSetRead(5, false, 31, 5, 0, 0x33),
              {0x05, 0x05, 0x33, 0x00, 0x04, 0x19}},
             {"memory",
              MakeSetMemoryRead(5, false, 0, 0x0018, 0x30),
              {0x05, 0x06, 0x03, 0x00, 0x18, 0x30, 0x82, 0x1E}},
             {"other command: address and CRC only", MakeSetRead(5, false, 33, 7, 1, 2),
              MakeModbusRTUPacket(TBytes{0x05})},
         })
        EXPECT_EQ(Hex(c.Frame), Hex(c.Wire)) << c.Name;
}

// The rows sit on both sides of the 33 to 35 range and also check which rule wins: type 35 gives
// 0xFF for P 8 but 0x01 for P 11, so P is decided before the type.
TEST(Set4tmFrames, EnergyMaskByModelAndTariff) {
    struct TCase {
        int Type;
        std::uint8_t Param, Mask;
    };
    // The parameter is printed through int, since a uint8_t streamed as it is would come out as a
    // character.
    for (const TCase& c : std::vector<TCase>{{25, 0, 0x0F},
                                             {31, 3, 0x0F},
                                             {33, 0, 0xFF},
                                             {34, 1, 0xFF},
                                             {35, 8, 0xFF},
                                             {40, 4, 0x0F},
                                             {26, 10, 0x01},
                                             {35, 11, 0x01},
                                             {39, 10, 0x01}})
        EXPECT_EQ(SetEnergyMask(c.Type, c.Param), c.Mask) << c.Type << " P " << int(c.Param);
}

// Each row gives the raw answer with the address and lengths the request expected, and states
// either the accepted bytes or the refusal with its message. A refusal may have no message, so
// both fields are compared.
TEST(Set4tmFrames, AnswerCheck) {
    // Ten bytes on the wire: address, seven data bytes and two of CRC. The accepted form keeps the
    // address byte and loses the CRC.
    const TBytes serial{0x05, 0x00, 0x01, 0xE2, 0x40, 0x15, 0x06, 0x24, 0x7E, 0x4C};
    const TBytes serialData{0x05, 0x00, 0x01, 0xE2, 0x40, 0x15, 0x06, 0x24};
    // Lengths count the data after the address, so the eight accepted bytes of the serial number
    // answer are length 7.
    const std::vector<std::size_t> seven{7};
    struct TCase {
        const char* Name;
        TBytes Answer;
        std::uint32_t Address;
        bool Extended;
        std::vector<std::size_t> Lengths;
        TBytes Accepted;  // empty: refused
        const char* Error;
    };
    // In the trailing zero row both the four-byte and the five-byte prefix end in a valid CRC,
    // because a zero appended to a valid frame leaves the CRC remainder at zero. They hold one and
    // two data bytes; with no lengths listed just the one-byte acknowledgement is expected, so 05
    // 00 is taken. Extended addresses are compared in full: 00 00 01 05 is 261 and is refused for
    // a request to 5, although its low byte matches.
    for (const TCase& c : std::vector<TCase>{
             {"acknowledgement", {0x05, 0x00, 0x02, 0xE0}, 5, false, {}, {0x05, 0x00}, nullptr},
             {"trailing zero", {0x05, 0x00, 0x02, 0xE0, 0x00}, 5, false, {}, {0x05, 0x00}, nullptr},
             {"serial number", serial, 5, false, seven, serialData, nullptr},
             {"extended acknowledgement",
              {0xFC, 0x00, 0x00, 0x00, 0x05, 0x00, 0x17, 0x77},
              5,
              true,
              {},
              {0xFC, 0x00},
              nullptr},
             {"extended serial number decodes like the normal one",
              {0xFC, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0xE2, 0x40, 0x15, 0x06, 0x24, 0x09, 0x54},
              5,
              true,
              seven,
              {0xFC, 0x00, 0x01, 0xE2, 0x40, 0x15, 0x06, 0x24},
              nullptr},
             {"extended answer cut short", {0xFC, 0x00, 0x00, 0x00, 0x30, 0x74}, 5, true, {}, {}, nullptr},
             {"ID above 255 compares its low byte",
              {0x05, 0x00, 0x02, 0xE0},
              261,
              false,
              {},
              {0x05, 0x00},
              nullptr},
             {"ID 0 takes any address", {0x05, 0x00, 0x02, 0xE0}, 0, false, {}, {0x05, 0x00}, nullptr},
             {"other address",
              MakeModbusRTUPacket(TBytes{0x06, 0x00}),
              5,
              false,
              {},
              {},
              SetTexts::OtherDevice},
             {"other extended address",
              MakeModbusRTUPacket(TBytes{0xFC, 0, 0, 1, 5, 0}),
              5,
              true,
              {},
              {},
              SetTexts::OtherDevice},
             {"bad CRC", {0x05, 0x00, 0x02, 0xE1}, 5, false, {}, {}, SetTexts::BadChecksum},
         }) {
        // With anyData false, a row's own lengths and the single acknowledgement byte are what the
        // check can prefer.
        const TSetFrame frame = CheckSetFrame(c.Answer, c.Address, c.Extended, c.Lengths, false);
        EXPECT_EQ(Hex(frame.Answer), Hex(c.Accepted)) << c.Name;
        // Error is null when there is no message, and a std::string must not be built from a null
        // pointer, so null is turned into empty text on both sides.
        EXPECT_EQ(std::string(frame.Error ? frame.Error : ""), std::string(c.Error ? c.Error : "")) << c.Name;
    }
}

// Codes 1 and 8 are the two ends of the text table and catch an index shifted by one; 12 lies past
// it and must appear as a number in the general text.
TEST(Set4tmFrames, ErrorTexts) {
    EXPECT_EQ(SetErrorText(1), "Недопустимая команда или параметр");
    EXPECT_EQ(SetErrorText(5), "Не открыт канал связи");
    EXPECT_EQ(SetErrorText(8), "Счетчик занят аналогичным процессом");
    EXPECT_EQ(SetErrorText(12), "Неизвестная ошибка, код: 12");
}

// Turns a decoded value into text so that one table can hold dates, numbers, flags and strings. An
// absent value and a Null variant get different words because the first leaves the tag alone and
// the second clears it. Null is tested before the type, so the typed reads below see real values.
std::string Text(const std::optional<TVariant>& v) {
    if (!v) return "unchanged";
    if (v->IsNull()) return "null";
    if (v->Type() == varDate) {
        const TDateTimeParts p = v->AsDateTime().Decode();
        // A date with a four-digit year takes 19 characters and the terminator; snprintf cuts
        // anything longer to the buffer.
        char text[32];
        std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", p.Day, p.Month, p.Year, p.Hour,
                      p.Minute, p.Second);
        return text;
    }
    // fmt prints the shortest form that reads back to the same double, hence "1" for 1.0 and
    // "655.52" without trailing digits.
    if (v->Type() == varDouble) return fmt::format("{}", v->AsDouble());
    return v->AsString();
}

// Runs the decoders from a table: the block's command, P and S, the answer data without address
// and CRC, the tag places and the expected text for each tag. One TModbusSpace serves all rows, so
// a decoder that depended on leftovers in it could make a row fail according to its position.
TEST(Set4tmFrames, Decoders) {
    TModbusSpace space;
    struct TCase {
        const char* Name;
        std::uint8_t Cmd, Param;
        std::uint16_t Sub;
        TBytes Data;
        std::vector<TSetTagPlace> Tags;
        std::vector<std::string> Values;  // one per tag; "bad" alone: a wrong length
        // A row that leaves this out decodes with type 25, UseKoef 1 and no values read from the
        // meter, which is why its energy comes out as null.
        TSetScale Scale = {};
    };
    // Builds a bound place that belongs to no profile array; SideEffectsOfTheDecoders covers the
    // last-slice tags.
    auto at = [](std::uint8_t index, std::uint8_t sub = 0, bool isDouble = false) {
        return TSetTagPlace{true, index, sub, isDouble, -1};
    };
    // Ratios of 1 and a constant of 5000 make 10000 pulses exactly 1 kWh: 10000 / (2 * 5000). Type
    // 33 also makes the decoder expect eight registers.
    TSetScale set33;
    set33.Type = 33;
    set33.Kn = 1;
    set33.Ki = 1;
    set33.A = 5000;
    // The configured ratios equal the ones read from the meter, so rescaling must leave 230.5 as
    // it is.
    TSetScale ratios2;
    ratios2.UseKoef = 2;
    ratios2.Kn = 2;
    ratios2.Ki = 3;
    ratios2.Ku = 2;
    ratios2.KiConf = 3;
    // Voltage ratio 10 against the meter's 2 gives a factor of 5, so 230.5 becomes 1152.5. The
    // current ratio differs by a factor of 10, so applying the wrong one would give 2305 instead.
    TSetScale ratios2Other = ratios2;
    ratios2Other.Ku = 10;
    ratios2Other.KiConf = 30;
    // Kn and Ki stay unset on purpose: in the power threshold row one tag must become null while
    // the other still gets its number.
    TSetScale threshold;
    threshold.A = 5000;
    threshold.Ti0 = 30;
    // Eight four-byte registers; the first holds 00 00 27 10, most significant byte first, which
    // is 10000, and the rest are zero.
    const TBytes energy33 = [] {
        TBytes d(32, 0);
        d[2] = 0x27;
        d[3] = 0x10;
        return d;
    }();
    // Worked bytes: the pointer 01 20 is binary 0x0120, 288, though the time before it is BCD.
    // Minute byte B0 is BCD 30 with the top bit as wrap flag. Tariff byte 42 has low six bits 2,
    // bit 6 set and bit 7 clear. C1 00 10 without its top two bits is 0x010010, 65552, shown as
    // 655.52. Floats arrive low byte first: 00 80 66 43 is 0x43668000, 230.5. The place name ends
    // at its first zero byte, so the two letters after it are dropped.
    for (
        const TCase& c : std::vector<TCase>{
            {"serial number and date",
             8,
             0,
             None,
             {0x00, 0x01, 0xE2, 0x40, 0x15, 0x06, 0x24},
             {at(0), at(4)},
             {"123456", "15.06.2024 00:00:00"}},
            {"invalid date is null, the number is taken",
             8,
             0,
             None,
             {0x00, 0x01, 0xE2, 0x40, 0, 0, 0},
             {at(0), at(4)},
             {"123456", "null"}},
            {"profile pointer: slice time and pointer, not BCD",
             8,
             4,
             0,
             {0x30, 0x11, 0x15, 0x06, 0x24, 0x01, 0x20},
             {at(0), at(5)},
             {"15.06.2024 11:30:00", "288"}},
            {"profile pointer with the wrap flag",
             8,
             4,
             0,
             {0xB0, 0x11, 0x15, 0x06, 0x24, 0x00, 0x10},
             {at(0)},
             {"15.06.2024 11:30:00"}},
            {"tariff number from the low six bits",
             8,
             14,
             None,
             {0x00, 0x10, 0x00, 0x15, 0x06, 0x24, 0x42},
             {at(0), at(6), at(6, 6), at(6, 7)},
             {"15.06.2024 10:00:00", "2", "True", "False"}},
            {"3-byte value drops the top two bits", 8, 0x11, 0x30, {0xC1, 0x00, 0x10}, {at(0)}, {"655.52"}},
            {"device variant constants",
             8,
             0x12,
             None,
             {0x00, 0x03, 0x00},
             {at(1), at(0, 2), at(1, 4)},
             {"6250", "57.7", "3"}},
            {"device variant 6 is 6400", 8, 0x12, None, {0x00, 0x16, 0x00}, {at(1), at(1, 4)}, {"6400", "1"}},
            {"network address, one byte", 8, 5, 0, {0x00, 0x07}, {at(0)}, {"7"}},
            {"network address, four bytes", 8, 5, 1, {0x00, 0x01, 0x00, 0x00}, {at(0)}, {"65536"}},
            {"status word",
             8,
             10,
             None,
             {0x01, 0x00, 0x00, 0x80, 0x00},
             {at(0, 0), at(3, 7), at(0, 1)},
             {"True", "True", "False"}},
            {"extended status with its flag byte", 8, 10, 3, {0, 0, 0, 0, 0x04}, {at(4, 2)}, {"True"}},
            {"extended status without it: null", 8, 10, 3, {0, 0, 0, 0}, {at(4, 2)}, {"null"}},
            {"status word of the wrong length", 8, 10, None, {0, 0, 0, 0}, {at(0)}, {"bad"}},
            {"place name in the 8-bit code page",
             8,
             11,
             None,
             {0xD9, 0xE8, 0xF2, 0x00, 0x41, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
             {at(0)},
             {"Щит"}},
            {"programmable flags: polarities",
             8,
             9,
             0,
             {0x05, 0x00},
             {at(0, 0), at(0, 2), at(0, 1), at(1, 0)},
             {"False", "5", "False", "True"}},
            {"power threshold", 8, 0x15, 8, {0x00, 0x00, 0x64}, {at(0), at(1)}, {"null", "20"}, threshold},
            {"float unchanged with equal ratios",
             8,
             0x1B,
             0x0010,
             {0x00, 0x80, 0x66, 0x43},
             {at(0)},
             {"230.5"},
             ratios2},
            {"float rescaled to the configured ratios",
             8,
             0x1B,
             0x0010,
             {0x00, 0x80, 0x66, 0x43},
             {at(0)},
             {"1152.5"},
             ratios2Other},
            {"frequency is never rescaled",
             8,
             0x1B,
             0x0040,
             {0x00, 0x00, 0x48, 0x42},
             {at(0)},
             {"50"},
             ratios2Other},
            {"three phases take 16 bytes", 8, 0x1B, 0x0210, {0x00, 0x80, 0x66, 0x43}, {at(0)}, {"bad"}},
            {"no decoder: taken as it is", 8, 12, None, {0x01}, {at(0)}, {"unchanged"}},
            {"energy of eight registers", 10, 0, 0, energy33, {at(0, 0, true), at(0)}, {"1", "10000"}, set33},
            {"energy of four registers on an eight-register model",
             10,
             0,
             0,
             TBytes(16, 0),
             {at(0, 0, true)},
             {"bad"},
             set33},
            {"energy without the meter constant", 10, 1, 0, TBytes(16, 0), {at(0, 0, true)}, {"null"}},
            {"journal pair",
             9,
             1,
             0,
             {0x56, 0x34, 0x12, 0x06, 0x15, 0x06, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
             {at(0), at(7)},
             {"15.06.2024 12:34:56", "null"}},
            {"journal of seven bytes answered with fourteen", 9, 3, 0, TBytes(14, 0), {at(0)}, {"bad"}},
        }) {
        const TSetDecoded d = DecodeSetAnswer(c.Cmd, c.Param, c.Sub, c.Data, c.Tags, c.Scale, space);
        // A wrong length keeps the default quality 24 and sets Bad; the values are not looked at
        // in that case.
        if (c.Values == std::vector<std::string>{"bad"}) {
            EXPECT_TRUE(d.Bad) << c.Name;
            EXPECT_EQ(d.Quality, 24) << c.Name;
            continue;
        }
        // Good quality is expected even where the tags come out null or unchanged: a missing scale
        // value or an undecoded parameter is not a failed read.
        EXPECT_EQ(d.Quality, 192) << c.Name;
        // Must be an ASSERT, since the loop below indexes d.Values by the expected count. It ends
        // the whole test, so later rows do not run after such a failure.
        ASSERT_EQ(d.Values.size(), c.Values.size()) << c.Name;
        for (std::size_t i = 0; i < c.Values.size(); ++i)
            EXPECT_EQ(Text(d.Values[i]), c.Values[i]) << c.Name << " #" << i;
    }
}

// Checks what a decoder reports besides tag values: the profile state of an array and the request
// to stop polling a block.
TEST(Set4tmFrames, SideEffectsOfTheDecoders) {
    TModbusSpace space;
    // The place names array 1 and the read below uses S 1 as well; the reported array must be 1.
    const std::vector<TSetTagPlace> lastSlice{{true, 0, 0, false, 1}};
    // Minute byte B0 carries the wrap flag and BCD 30, so the time is still valid although the
    // flag is set.
    TSetDecoded d =
        DecodeSetAnswer(8, 4, 1, TBytes{0xB0, 0x11, 0x15, 0x06, 0x24, 0x00, 0x10}, lastSlice, {}, space);
    ASSERT_TRUE(d.Profile);
    EXPECT_EQ(d.Profile->Array, 1);
    EXPECT_TRUE(d.Profile->Overflow);
    EXPECT_TRUE(d.Profile->TimeValid);
    // Day 00 makes the time invalid and minute byte 30 has no wrap flag. The profile result must
    // still be present, so the caller learns that the time failed.
    d = DecodeSetAnswer(8, 4, 1, TBytes{0x30, 0x11, 0x00, 0x06, 0x24, 0x00, 0x10}, lastSlice, {}, space);
    ASSERT_TRUE(d.Profile);
    EXPECT_FALSE(d.Profile->Overflow);
    EXPECT_FALSE(d.Profile->TimeValid);
    // Read once per run: serial number, software version, device variant.
    for (std::uint8_t param : {0x00, 0x03, 0x12})
        EXPECT_TRUE(
            DecodeSetAnswer(8, param, None, TBytes(param == 0 ? 7 : 3, 0x01), {}, {}, space).DisableBlock)
            << int(param);
    // Ten bytes under P 2 do not ask for the block to be disabled, unlike the three parameters
    // above.
    EXPECT_FALSE(DecodeSetAnswer(8, 0x02, None, TBytes(10, 0), {}, {}, space).DisableBlock);
}

}  // namespace
}  // namespace orvik
