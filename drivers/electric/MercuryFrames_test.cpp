// The Mercury 230 frames: requests byte for byte, the answer check with its choice among prefixes
// that end in a valid CRC, and the decoders of commands 4, 5 and 8.
#include "drivers/electric/MercuryFrames.h"

#include <gtest/gtest.h>

#include "drivers/modbus/Modbus.h"
#include "drivers/modbus/ModbusSpace.h"
#include "foundation/DateTimeUnit.h"

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;

// The cases compare whole frames, so a wrong byte order, a missing parameter or a wrong CRC fails
// them alike. The CRC goes out low byte first: over 01 01 01 41 42 43 44 45 46 it is 0x8147 and is
// sent as 47 81. In that seven-character case the 0x47 is therefore the CRC's low byte and not the
// letter G, which is cut off because six password bytes are sent whatever the length given.
TEST(MercuryFrames, RequestsByteForByte) {
    struct TCase {
        const char* Name;
        TBytes Frame, Wire;
    };
    // The arguments are not always in wire form. The time correction takes decimal 56, 34, 12 and
    // sends 0x56 0x34 0x12, and the load command 2 is sent as 1 while 1 is sent as 0. For memory
    // address 0x10100, bit 16 turns the memory byte 0x03 into 0x83 and the remaining 0x0100
    // follows high byte first.
    for (const TCase& c : std::vector<TCase>{
             {"test", MakeMercuryTest(1), {0x01, 0x00, 0x00, 0x20}},
             {"open, digits",
              MakeMercuryOpen(1, 1, "583920", true),
              {0x01, 0x01, 0x01, 0x05, 0x08, 0x03, 0x09, 0x02, 0x00, 0xE6, 0xDE}},
             {"open, administrator",
              MakeMercuryOpen(1, 2, "583920", true),
              {0x01, 0x01, 0x02, 0x05, 0x08, 0x03, 0x09, 0x02, 0x00, 0xD5, 0xDE}},
             {"open, characters, seven given",
              MakeMercuryOpen(1, 1, "ABCDEFG", false),
              {0x01, 0x01, 0x01, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x81}},
             {"voltage of phase 1",
              MakeMercuryRead(1, 0x08, 0x11, 0x11),
              {0x01, 0x08, 0x11, 0x11, 0x4C, 0x46}},
             {"active power sum", MakeMercuryRead(1, 0x08, 0x11, 0x00), {0x01, 0x08, 0x11, 0x00, 0x8C, 0x4A}},
             {"ratios", MakeMercuryRead(1, 0x08, 0x02, MercuryNoSubParam), {0x01, 0x08, 0x02, 0xA6, 0x01}},
             {"fix", MakeMercuryFix(1), {0x01, 0x03, 0x08, 0x21, 0x36}},
             {"time correction 12:34:56",
              MakeMercuryCorrectTime(1, 56, 34, 12),
              {0x01, 0x03, 0x0D, 0x56, 0x34, 0x12, 0x31, 0xBB}},
             {"load off", MakeMercuryPower(1, 2), {0x01, 0x03, 0x31, 0x01, 0x25, 0x88}},
             {"load on", MakeMercuryPower(1, 1), {0x01, 0x03, 0x31, 0x00, 0xE4, 0x48}},
             {"energy array", MakeMercuryRead(1, 0x05, 0x33, 2), {0x01, 0x05, 0x33, 0x02, 0x84, 0xE8}},
             {"fixed energy", MakeMercuryRead(1, 0x08, 0x14, 0xF0), {0x01, 0x08, 0x14, 0xF0, 0x8F, 0x5E}},
             {"journal record", MakeMercuryRead(1, 0x04, 0x12, 9), {0x01, 0x04, 0x12, 0x09, 0x8C, 0xBF}},
             {"profile record",
              MakeMercuryReadMemory(1, 0xE0, 15),
              {0x01, 0x06, 0x03, 0x00, 0xE0, 0x0F, 0x80, 0x4A}},
             {"profile, address bit 16",
              MakeMercuryReadMemory(1, 0x10100, 15),
              {0x01, 0x06, 0x83, 0x01, 0x00, 0x0F, 0xB1, 0x8A}},
             {"profile, 17 records",
              MakeMercuryReadMemory(1, 0xE0, 255),
              {0x01, 0x06, 0x03, 0x00, 0xE0, 0xFF, 0x80, 0x0E}},
         })
        EXPECT_EQ(c.Frame, c.Wire) << c.Name;
    // A short password in digit form is padded with 0.
    const TBytes shortOpen = MakeMercuryOpen(1, 1, "12", true);
    // Dropping three bytes in front (address, command, level) and the two CRC bytes at the end
    // leaves just the six password bytes: "12" gives 1, 2 and four zeros.
    EXPECT_EQ(TBytes(shortOpen.begin() + 3, shortOpen.end() - 2), (TBytes{1, 2, 0, 0, 0, 0}));
}

// The lengths here count differently: Answer includes the CRC, Length leaves it out, and Lengths
// counts only the data between address and CRC. A voltage answer is 6 bytes on the wire, 4 as
// Length and 3 as data.
TEST(MercuryFrames, AnswerCheckTakesTheExpectedPrefix) {
    // An empty list still lets a status answer through, since length 2 is expected for any
    // request.
    const std::vector<std::size_t> none, lossFlags{2}, voltage{3};
    struct TCase {
        const char* Name;
        TBytes Answer;
        std::uint8_t Id;
        std::vector<std::size_t> Lengths;
        bool Any;
        std::size_t Length;
        const char* Error;
    };
    // After a valid frame every 0x00 closes a CRC again.
    EXPECT_EQ(GetModbusCRCPrefixLengths(TBytes{0x01, 0x00, 0x00, 0x20, 0x00, 0x00}),
              (std::vector<std::size_t>{4, 5, 6}));
    // The bytes 01 00 00 20 00 end in a valid CRC at 4 and at 5 bytes, so Length may be 2 or 3.
    // With no data lengths only 2 is expected; with 2 data bytes expected, 1 + 2 = 3 matches too
    // and wins as the longer one. The last case matches nothing and still passes with Length 4 and
    // no error, which leaves a wrong data length for the decoder to report.
    for (const TCase& c : std::vector<TCase>{
             {"status", {0x01, 0x00, 0x00, 0x20}, 1, none, false, 2, nullptr},
             {"status with a trailing 0x00", {0x01, 0x00, 0x00, 0x20, 0x00}, 1, none, false, 2, nullptr},
             {"the same bytes as 2 data bytes",
              {0x01, 0x00, 0x00, 0x20, 0x00},
              1,
              lossFlags,
              false,
              3,
              nullptr},
             {"any length: the longest", {0x01, 0x00, 0x00, 0x20, 0x00}, 1, none, true, 3, nullptr},
             {"voltage", {0x01, 0x00, 0x5E, 0x59, 0xF9, 0x82}, 1, voltage, false, 4, nullptr},
             {"error status", {0x01, 0x01, 0xC1, 0xE0}, 1, voltage, false, 2, nullptr},
             {"bad CRC",
              {0x01, 0x00, 0x5E, 0x59, 0xF9, 0x83},
              1,
              voltage,
              false,
              0,
              MercuryTexts::BadChecksum},
             {"other address",
              {0x02, 0x00, 0x5E, 0x59, 0xF9, 0xC6},
              1,
              voltage,
              false,
              0,
              MercuryTexts::OtherDevice},
             {"any address with ID 0", {0x02, 0x00, 0x5E, 0x59, 0xF9, 0xC6}, 0, voltage, false, 4, nullptr},
             {"unexpected length: the longest",
              {0x01, 0x00, 0x5E, 0x59, 0xF9, 0x82},
              1,
              lossFlags,
              false,
              4,
              nullptr},
         }) {
        const TMercuryFrame frame = CheckMercuryFrame(c.Answer, c.Id, c.Lengths, c.Any);
        EXPECT_EQ(frame.Length, c.Length) << c.Name;
        // A null Error becomes an empty string first, because std::string must not be built from a
        // null pointer. Comparing strings also checks the text and not the address of the literal.
        EXPECT_EQ(std::string(frame.Error ? frame.Error : ""), std::string(c.Error ? c.Error : "")) << c.Name;
    }
}

// Tags and Expected run in parallel: entry i of Expected is the value wanted for entry i of Tags.
struct TDecodeCase {
    const char* Name;
    std::uint8_t Cmd, Param;
    std::uint16_t Sub;
    // The bytes after the address, without the CRC, as DecodeMercuryAnswer takes them.
    TBytes Data;
    std::vector<TMercuryTagPlace> Tags;
    std::vector<TVariant> Expected;  // Empty: the tag is left as it is
    // 192 is what a decoded answer carries; the cases with a wrong length or an unknown group of
    // fixed values set 24. An unknown parameter keeps 192 although its tag is left unchanged.
    std::uint16_t Quality = 192;
    // Ki comes first, then Ku, so {20, 10} multiplies a current by 20, a voltage by 10 and an
    // energy by 200. The power factor is not scaled.
    TMercuryRatios Ratios{};
};

// Keeps the two kinds of missing value apart in failure messages. The test for an absent value has
// to come first, since the variant may be read only when there is one.
std::string MercuryFramesShow(const std::optional<TVariant>& v) {
    if (!v) return "unchanged";
    if (v->IsNull()) return "Null";
    return v->AsString();
}

// The table drives one call per case and covers the three outcomes a tag can have: a value,
// cleared, or left as it is. One answer can mix them: with month 13 the clock's time is cleared,
// yet the day of week and the last flag still decode, while day number 9 leaves only the day tag
// unchanged.
TEST(MercuryFrames, Decoders) {
    // One scratch space serves all the cases in turn, so a result must not depend on what an
    // earlier decode left in it.
    TModbusSpace space;
    const TVariant keep;  // Empty
    const TVariant null = TVariant::Null();
    const TDateTime june15 = TDateTime::Encode(2024, 6, 15);
    // Three-byte values carry the sign in bit 7 of the first byte and the low 16 bits in the next
    // two, low byte first: 00 5E 59 is 0x595E = 22878, or 228.78 V, and 80 10 27 is -10000, or
    // -100.0. Energies are four bytes with the high word first and each word low byte first: 00 00
    // 39 30 is 12345, or 12.345. The serial number and its date are binary, not BCD: 0C 22 05 43
    // reads as 12, 34, 05, 67. In the state word, tag index 0 is the last byte and index 1 the one
    // before it.
    for (const TDecodeCase& c : std::vector<TDecodeCase>{
             {"energy A+", 5, 0x00, 0, {0x00, 0x00, 0x39, 0x30, 0, 0, 0, 0, 0, 0, 0, 0}, {{0, 0}}, {12.345}},
             {"energy, empty register and ratios",
              5,
              0x00,
              1,
              {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x39, 0x30, 0, 0, 0, 0, 0, 0, 0, 0},
              {{0, 0}, {4, 0}},
              {null, 12.345 * 200},
              192,
              {20, 10}},
             {"energy, wrong length", 5, 0x00, 0, {0x00, 0x00, 0x39}, {{0, 0}}, {keep}, 24},
             {"active power negative", 8, 0x11, 0x00, {0x80, 0x10, 0x27}, {{0, 0}}, {-100.0}},
             {"voltage", 8, 0x11, 0x11, {0x00, 0x5E, 0x59}, {{0, 0}}, {228.78}},
             {"voltage, voltage ratio only",
              8,
              0x11,
              0x11,
              {0x00, 0x5E, 0x59},
              {{0, 0}},
              {2287.8},
              192,
              {20, 10}},
             {"current, current ratio only",
              8,
              0x11,
              0x21,
              {0x00, 0xE8, 0x03},
              {{0, 0}},
              {20.0},
              192,
              {20, 10}},
             {"power factor negative", 8, 0x11, 0x30, {0x80, 0xE8, 0x03}, {{0, 0}}, {-1.0}, 192, {20, 10}},
             {"serial and date, binary",
              8,
              0x00,
              MercuryNoSubParam,
              {0x0C, 0x22, 0x05, 0x43, 0x0F, 0x06, 0x18},
              {{0, 0}, {4, 0}},
              {"12340567", june15}},
             {"clock, month 13",
              4,
              0x00,
              MercuryNoSubParam,
              {0x56, 0x34, 0x12, 0x06, 0x15, 0x13, 0x24, 0x00},
              {{0, 0}, {3, 0}, {7, 0}},
              {null, "Суббота", false}},
             {"clock",
              4,
              0x00,
              MercuryNoSubParam,
              {0x56, 0x34, 0x12, 0x09, 0x15, 0x06, 0x24, 0x01},
              {{0, 0}, {3, 0}, {7, 0}},
              {TDateTime::Encode(2024, 6, 15, 12, 34, 56), keep, true}},
             {"journal, one stamp",
              4,
              0x12,
              9,
              {0x00, 0x30, 0x08, 0x01, 0x02, 0x24},
              {{0, 0}, {6, 0}},
              {TDateTime::Encode(2024, 2, 1, 8, 30, 0), null}},
             {"variant word $05",
              8,
              0x12,
              MercuryNoSubParam,
              {0x05, 0, 0, 0, 0, 0},
              {{0, 0}, {0, 2}, {0, 4}, {0, 6}},
              {1, 230, 0.2, 0.2}},
             {"variant word $0C",
              8,
              0x12,
              MercuryNoSubParam,
              {0x0C, 0, 0, 0, 0, 0},
              {{0, 0}, {0, 2}},
              {5, null}},
             {"variant word, constant, interface",
              8,
              0x12,
              MercuryNoSubParam,
              {0x00, 0x24, 0x10, 0x84, 0, 0},
              {{1, 0}, {1, 5}, {2, 4}, {3, 2}, {3, 7}},
              {1000, true, "A", "RS-485", 1048}},
             {"ratios", 8, 0x02, MercuryNoSubParam, {0x00, 0x0A, 0x00, 0x14}, {{0, 0}, {2, 0}}, {10, 20}},
             {"version", 8, 0x03, MercuryNoSubParam, {0x07, 0x01, 0x00}, {{0, 0}}, {"7.1.0"}},
             {"location, two UTF-16 characters",
              8,
              0x0B,
              MercuryNoSubParam,
              {0x1F, 0x04, 0x00, 0x00},
              {{0, 0}},
              {"П"}},
             {"state word bits",
              8,
              0x0A,
              MercuryNoSubParam,
              {0, 0, 0, 0, 0x02, 0x01},
              {{0, 0}, {1, 1}, {1, 0}},
              {true, true, false}},
             {"loss flags", 8, 0x1E, MercuryNoSubParam, {0x80, 0x00}, {{0, 7}, {1, 0}}, {true, false}},
             {"loss powers",
              8,
              0x1F,
              MercuryNoSubParam,
              {0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
              {{0, 0}},
              {100.0}},
             {"fixed voltages",
              8,
              0x14,
              0x10,
              {0x00, 0x5E, 0x59, 0x00, 0x10, 0x27, 0, 0, 0},
              {{0, 0}, {3, 0}},
              {228.78, 100.0}},
             {"fixed, unknown group", 8, 0x14, 0x60, {0, 0, 0}, {{0, 0}}, {keep}, 24},
             {"unknown parameter", 8, 0x77, MercuryNoSubParam, {1, 2, 3, 4, 5}, {{0, 0}}, {keep}},
         }) {
        const TMercuryDecoded d =
            DecodeMercuryAnswer(c.Cmd, c.Param, c.Sub, c.Data, c.Tags, c.Ratios, 0, space);
        EXPECT_EQ(d.Quality, c.Quality) << c.Name;
        // A fatal check, because the loop below indexes Values by the positions of Expected.
        ASSERT_EQ(d.Values.size(), c.Expected.size()) << c.Name;
        for (std::size_t i = 0; i < c.Expected.size(); ++i) {
            const TVariant& e = c.Expected[i];
            const auto& v = d.Values[i];
            // Empty is tested before Null because the two ask for opposite things: no entry at
            // all, or an entry that holds Null.
            if (e.IsEmpty()) {
                EXPECT_FALSE(v.has_value()) << c.Name << " " << i << ": " << MercuryFramesShow(v);
            } else if (e.IsNull()) {
                EXPECT_TRUE(v && v->IsNull()) << c.Name << " " << i << ": " << MercuryFramesShow(v);
            } else if (e.Type() == varDouble || e.Type() == varDate) {
                // Scaled numbers and dates are compared with a tolerance, as 22878 divided down to
                // 228.78 need not give the same double as the literal. The presence check must
                // stop the test before v is dereferenced.
                ASSERT_TRUE(v && !v->IsNull()) << c.Name << " " << i;
                EXPECT_NEAR(v->AsDouble(), e.AsDouble(), 1e-9) << c.Name << " " << i;
            } else {
                ASSERT_TRUE(v && !v->IsNull()) << c.Name << " " << i;
                // Text is compared here, so the variant's own type is not checked, only how its
                // value reads.
                EXPECT_EQ(v->AsString(), e.AsString()) << c.Name << " " << i;
            }
        }
    }
}

// Checks what a decoder returns besides the tag values: version, block switch-off, loss profile,
// invalid profile time and the bad-packet flag.
TEST(MercuryFrames, SideEffectsOfTheDecoders) {
    TModbusSpace space;
    const std::vector<TMercuryTagPlace> one{{0, 0}};
    const TMercuryDecoded version =
        DecodeMercuryAnswer(8, 0x03, MercuryNoSubParam, TBytes{0x07, 0x01, 0x00}, one, {}, 0, space);
    // The optional equals the number only when it is set; 7.1.0 packs to 7 << 16 | 1 << 8 | 0.
    EXPECT_EQ(version.Version, 0x070100u);
    EXPECT_TRUE(version.DisableBlock);
    // From version 7.1.0 on the profile pointer counts in 16-byte records; bit 4 of d2 adds 0x10000.
    const TBytes state{0x01, 0x02, 0x10, 0x12, 0x30, 0x15, 0x06, 0x24, 0x1E};
    // The tags address the record pointer at byte 0, the BCD time from byte 3 (hour, minute, day,
    // month, year) and the period at byte 8.
    const std::vector<TMercuryTagPlace> tags{{0, 0}, {3, 0}, {8, 0}};
    const TMercuryDecoded newer =
        DecodeMercuryAnswer(8, 0x13, MercuryNoSubParam, state, tags, {}, 0x070100, space);
    // The pointer is high byte first, 01 02 = 0x0102. Times 16 that is 0x1020, and with the high
    // bit 0x11020. The added 0x10000 is not multiplied, here or for the older version, which gives
    // 0x10102.
    EXPECT_EQ(newer.Values[0]->AsInt64(), 0x102 * 16 + 0x10000);
    EXPECT_NEAR(newer.Values[1]->AsDouble(), TDateTime::Encode(2024, 6, 15, 12, 30).Value(), 1e-9);
    EXPECT_EQ(newer.Values[2]->AsInt64(), 0x1E);
    EXPECT_FALSE(newer.ProfileTimeInvalid);
    const TMercuryDecoded older =
        DecodeMercuryAnswer(8, 0x13, MercuryNoSubParam, state, tags, {}, 0x060000, space);
    EXPECT_EQ(older.Values[0]->AsInt64(), 0x102 + 0x10000);
    TBytes badTime = state;
    // Byte 6 is the month, so BCD 13 makes the date impossible.
    badTime[6] = 0x13;
    EXPECT_TRUE(
        DecodeMercuryAnswer(8, 0x13, MercuryNoSubParam, badTime, tags, {}, 0, space).ProfileTimeInvalid);
    // Only bit 0 of the second byte is set. Comparing with true fails for an unset optional as
    // well as for false.
    EXPECT_EQ(DecodeMercuryAnswer(8, 0x1E, MercuryNoSubParam, TBytes{0, 1}, one, {}, 0, space).PowerLoss,
              true);
    // A wrong length counts as a bad packet; an unknown group of fixed values does not.
    EXPECT_TRUE(DecodeMercuryAnswer(8, 0x11, 0x11, TBytes{1, 2}, one, {}, 0, space).Bad);
    // The same group gives quality 24 in the table above, so poor quality alone does not mean a
    // bad packet.
    EXPECT_FALSE(DecodeMercuryAnswer(8, 0x14, 0x60, TBytes{1, 2}, one, {}, 0, space).Bad);
    EXPECT_EQ(MercuryErrorText(5), MercuryTexts::SessionClosed);
    EXPECT_EQ(MercuryErrorText(9), "Неизвестная ошибка, код: 9");
}

// A record is the status byte, a BCD stamp (hour, minute, day, month, year), the duration and four
// 16-bit counts, low byte first.
TEST(MercuryFrames, ProfileRecords) {
    struct TCase {
        const char* Name;
        TBytes Record;
        std::optional<TDateTime> Time;
        bool Trusted;
        std::uint16_t PPlus, QMinus;
    };
    // Time and Trusted are decided independently: hour 24 yields no time but stays trusted, while
    // status 0x02 is untrusted with a good time. Blank memory fails both, as 0xFF has bit 1 set
    // and is no BCD date. E8 03 reads as 0x03E8 = 1000, and year 0x99 as 2099.
    for (const TCase& c : std::vector<TCase>{
             {"whole",
              {0x00, 0x10, 0x00, 0x15, 0x06, 0x24, 0x1E, 0xE8, 0x03, 0xF4, 0x01, 0x00, 0x00, 0xFF, 0xFF},
              TDateTime::Encode(2024, 6, 15, 10, 0, 0),
              true,
              1000,
              MercuryNoCount},
             {"not trustworthy",
              {0x02, 0x23, 0x30, 0x31, 0x12, 0x99, 0x1E, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01},
              TDateTime::Encode(2099, 12, 31, 23, 30, 0),
              false,
              1,
              0x0102},
             {"blank memory", TBytes(15, 0xFF), std::nullopt, false, MercuryNoCount, MercuryNoCount},
             {"hour 24",
              {0x00, 0x24, 0x00, 0x15, 0x06, 0x24, 0x1E, 0, 0, 0, 0, 0, 0, 0, 0},
              std::nullopt,
              true,
              0,
              0},
         }) {
        const TMercuryProfileRecord r = DecodeMercuryProfileRecord(c.Record);
        // Once both agree on having a time, testing c.Time is enough to allow reading r.Time
        // below.
        ASSERT_EQ(r.Time.has_value(), c.Time.has_value()) << c.Name;
        if (c.Time) {
            // Exact equality, unlike the tolerance in the decoder table: the record's time must be
            // the very value Encode gives for the same date and minute.
            EXPECT_EQ(r.Time->Value(), c.Time->Value()) << c.Name;
        }
        EXPECT_EQ(r.Trusted, c.Trusted) << c.Name;
        // The duration is plain binary, not BCD: 0x1E is 30 minutes.
        EXPECT_EQ(r.Duration, c.Record[6]) << c.Name;
        EXPECT_EQ(r.Count(7), c.PPlus) << c.Name;
        // FF FF comes back unchanged as MercuryNoCount, so callers have to test for it before
        // using a count as a number.
        EXPECT_EQ(r.Count(13), c.QMinus) << c.Name;
    }
}

}  // namespace
}  // namespace orvik
