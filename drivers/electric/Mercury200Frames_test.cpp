// The Mercury 200/203/206 frames: requests, the answer check, the decoders and the write requests,
// byte for byte.
#include "drivers/electric/Mercury200Frames.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drivers/modbus/Modbus.h"
#include "foundation/AuxilFunctions.h"

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;
constexpr std::uint32_t Address = 123456;  // 00 01 E2 40

// Renders bytes as the spaced upper-case hex that the expected strings use, so frames are compared
// as text and a failed row prints both byte strings readably.
std::string M200FrameHex(const TBytes& bytes) {
    return GetStringFromHex(bytes, true);
}

// Inverse of M200FrameHex. Input must be two hex digits, one separator, two digits and so on; a
// doubled space would shift the pairs after it. An empty string gives an empty vector, which the
// write rows use for "no image read yet".
TBytes Bytes(const std::string& hex) {
    TBytes out;
    // The step of 3 passes over the digits and their separator, and i + 1 keeps a lone trailing
    // character from being read as a pair. "FF 00" has size 5, so i takes 0 and 3, then stops at
    // 6.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The address and command followed by data, with the CRC.
TBytes Answer(std::uint8_t cmd, const TBytes& data) {
    // The header is five bytes, so data byte n sits at frame offset 5 + n. Sixteen data bytes
    // therefore give a frame of 21 bytes, or 23 on the wire with the CRC.
    TBytes frame{0x00, 0x01, 0xE2, 0x40, cmd};
    frame.insert(frame.end(), data.begin(), data.end());
    return MakeModbusRTUPacket(frame);
}

TEST(Merc200Frames, Requests) {
    struct TCase {
        TBytes Got;
        std::string Wire;
    };
    // Commands 0x2F and 0x21 drop the sub-command, while 0x32 and 0x31 send it after the command.
    // In the archive rows the byte after 0x37 selects the 4-hour window: hour 0 gives 10 and hour
    // 4 gives 11. Day, month and two-digit year follow as BCD, so 15 June 2024 reads 15 06 24.
    // Command 0x40 has no read request and yields an empty frame.
    for (const TCase& c : std::vector<TCase>{
             {MakeMerc200Read(Address, 0x2F, 0), "00 01 E2 40 2F F5 D6"},
             {MakeMerc200Read(Address, 0x21, 0), "00 01 E2 40 21 74 12"},
             {MakeMerc200Read(Address, 0x32, 2), "00 01 E2 40 32 02 9E D6"},
             {MakeMerc200Read(Address, 0x31, 0x11), "00 01 E2 40 31 11 DF EB"},
             {MakeMerc200ArchiveRead(Address, TDateTime::Encode(2024, 6, 15)),
              "00 01 E2 40 37 10 15 06 24 E4 89"},
             {MakeMerc200ArchiveRead(Address, TDateTime::Encode(2024, 6, 15, 4)),
              "00 01 E2 40 37 11 15 06 24 E5 75"},
             {MakeMerc200Read(Address, 0x40, 0), ""},
         })
        EXPECT_EQ(M200FrameHex(c.Got), c.Wire);
}

TEST(Merc200Frames, AnswerCheck) {
    // Five header bytes and four data bytes make the Length of 9 expected below; CA A4 is the CRC
    // and is not counted.
    const std::string serial = "00 01 E2 40 2F 00 01 E2 40 CA A4";
    struct TCase {
        const char* Name;
        std::string Answer;
        std::uint8_t Cmd;
        bool Write;
        std::size_t Offset, Length;
        const char* Error;
    };
    // A CRC run over a frame together with its own CRC ends at zero, and a further 00 byte leaves
    // it at zero. So in "trailing 00" both the 11-byte and the 12-byte prefix are valid, and the
    // length expected for 0x2F decides for 9. In "wrong length kept" no prefix has an expected
    // length, so the longest valid one is returned with Length 10 and no error; refusing it is
    // left to the decoder.
    for (const TCase& c : std::vector<TCase>{
             {"plain", serial, 0x2F, false, 0, 9, nullptr},
             {"after FF FF", "FF FF " + serial, 0x2F, false, 2, 9, nullptr},
             {"a run of FF", "FF FF FF " + serial, 0x2F, false, 3, 9, nullptr},
             {"trailing 00", serial + " 00", 0x2F, false, 0, 9, nullptr},
             {"after a single FF", "FF " + serial, 0x2F, false, 0, 0, Merc200Texts::BadChecksum},
             {"command echo", "00 01 E2 40 30 00 01 E2 40 5F 66", 0x2F, false, 0, 0,
              Merc200Texts::BadCommand},
             {"other address", M200FrameHex(MakeModbusRTUPacket(Bytes("00 01 E2 41 2F 00 01 E2 41"))), 0x2F,
              false, 0, 0, Merc200Texts::OtherDevice},
             {"truncated", "00 01 E2 40 2F 00 01 E2 40 CA", 0x2F, false, 0, 0, Merc200Texts::BadChecksum},
             {"too short", "00 01 E2", 0x2F, false, 0, 0, Merc200Texts::BadChecksum},
             {"only FF", "FF FF FF FF FF", 0x2F, false, 0, 0, Merc200Texts::BadChecksum},
             {"write echo", "00 01 E2 40 02 35 CB", 0x02, true, 0, 5, nullptr},
             {"wrong length kept", "00 01 E2 40 20 00 00 00 08 00 B3 62", 0x20, false, 0, 10, nullptr},
         }) {
        const TBytes answer = Bytes(c.Answer);
        const TMerc200Frame frame = CheckMerc200Frame(answer, Address, c.Cmd, c.Write);
        // A null Error is turned into an empty string first, because std::string must not be built
        // from a null pointer. The comparison is then by text, not by pointer.
        EXPECT_EQ(std::string(frame.Error ? frame.Error : ""), std::string(c.Error ? c.Error : "")) << c.Name;
        EXPECT_EQ(frame.Length, c.Length) << c.Name;
        // Offset is compared for accepted frames only. A refused row pins the error text and a
        // Length of 0.
        if (!c.Error) {
            EXPECT_EQ(frame.Offset, c.Offset) << c.Name;
        }
    }
}

// A zone answer whose last bytes close a CRC again is taken at its longest accepted prefix.
TEST(Merc200Frames, ZonesTakeTheLongestValidPrefix) {
    // The wire is 23 bytes, and the 00 appended below makes 24 that pass the CRC too. Taking
    // simply the longest valid prefix would report 22 instead of 21.
    const TBytes zones = Answer(0x31, TBytes(16, 0x11));
    TBytes trailing = zones;
    trailing.push_back(0x00);
    const TMerc200Frame frame = CheckMerc200Frame(trailing, Address, 0x31, false);
    EXPECT_EQ(frame.Error, nullptr);
    EXPECT_EQ(frame.Length, 21u);
}

// Cuts off the two CRC bytes, since the decoder takes the frame without them; wire must hold at
// least two bytes. A refused length comes back as an empty vector, which the size check in the
// Decoders test reports, as each row there asks for at least one place.
std::vector<TVariant> Decode(std::uint8_t cmd, const TBytes& wire, const std::vector<TMerc200Place>& places) {
    const auto values = DecodeMerc200Answer(cmd, std::span(wire).first(wire.size() - 2), places);
    return values ? *values : std::vector<TVariant>{};
}

// Gives each decoded value one text form so that a row can list mixed types. Null is tested first,
// before the type is used to choose an accessor; dates and Booleans get a fixed spelling, and the
// rest goes through AsString.
std::string Show(const TVariant& v) {
    if (v.IsNull()) return "Null";
    if (v.Type() == varDate) {
        const TDateTimeParts t = v.AsDateTime().Decode();
        return fmt::format("{:02}.{:02}.{} {:02}:{:02}:{:02}", t.Day, t.Month, t.Year, t.Hour, t.Minute,
                           t.Second);
    }
    if (v.Type() == varBoolean) return v.AsBool() ? "true" : "false";
    return v.AsString();
}

TEST(Merc200Frames, Decoders) {
    // On the clock answer, index 0 with a date type asks for the whole date and time, while the
    // same index with a byte type returns only the first data byte, 6 in the row below.
    const TMerc200Place date{0, 0, 0, varDate};
    // Arguments follow the field order of TMerc200Place except for the type, which is fixed to
    // varByte. A row that needs a date or a double spells the place out.
    auto at = [](std::uint8_t index, std::uint8_t bit = 0, std::uint8_t sub = 0, bool readOnly = true) {
        return TMerc200Place{index, bit, sub, varByte, readOnly};
    };
    struct TCase {
        const char* Name;
        std::uint8_t Cmd;
        TBytes Wire;
        std::vector<TMerc200Place> Places;
        // One text per place, in the same order, as Show prints it.
        std::vector<std::string> Values;
    };
    // Most rows read BCD digits: 12 34 is 12.34 as a power limit and 1234 as an energy limit, and
    // month points 00 01 23 45 become 123450, ten times the digits. In a zone byte, 0x47 holds the
    // tariff less one in its top two bits (1, so tariff 2) and the hour in the rest (7). Byte 3 of
    // the limits answer depends on ReadOnly: AA reads as true for a read-only tag and 0 for a
    // writable one. FF fields and places past the data give Null.
    for (const TCase& c : std::vector<TCase>{
             {"serial", 0x2F, Bytes("00 01 E2 40 2F 00 01 E2 40 CA A4"), {at(0)}, {"123456"}},
             {"month points",
              0x32,
              Bytes("00 01 E2 40 32 FF FF FF FF 00 01 23 45 00 00 00 00 00 00 00 00 A6 E4"),
              {at(0), at(4), at(8), at(12)},
              {"Null", "123450", "0", "0"}},
             {"clock",
              0x21,
              Bytes("00 01 E2 40 21 06 14 30 00 15 06 24 00 1A"),
              {date, at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)},
              {"15.06.2024 14:30:00", "6", "14", "30", "0", "15", "6", "2024", "Null"}},
             {"bad clock date", 0x21, Answer(0x21, Bytes("06 14 30 00 32 13 24")), {date}, {"Null"}},
             {"power limit", 0x22, Answer(0x22, Bytes("12 34")), {at(0)}, {"12.34"}},
             {"energy limit", 0x23, Answer(0x23, Bytes("12 34")), {at(0)}, {"1234"}},
             {"correction flag", 0x25, Answer(0x25, Bytes("E5")), {at(0)}, {"5"}},
             {"version",
              0x28,
              Answer(0x28, Bytes("02 15 12 01 07 23")),
              {at(0), at(2), at(4)},
              {"2.15", "01.07.2023 12:00:00", "Null"}},
             {"indication bits",
              0x2A,
              Answer(0x2A, Bytes("21")),
              {at(0, 0), at(0, 1), at(0, 5)},
              {"true", "false", "true"}},
             {"holidays",
              0x30,
              Answer(0x30, Bytes("01 01 FF FF 07 01 00 00 00 00 00 00 00 00 00 00")),
              {at(0), at(1), at(2), at(4)},
              {"1", "1", "Null", "7"}},
             {"zones",
              0x31,
              Answer(0x31, Bytes("47 30 FF FF 00 00 00 00 00 00 00 00 00 00 00 00")),
              {at(0, 7), at(0, 0), at(1), at(2, 7)},
              {"2", "7", "30", "Null"}},
             {"maxima",
              0x33,
              Answer(0x33, Bytes("23 45 14 30 00 15 06 24 00 01 12 00 00 01 01 24")),
              {TMerc200Place{0, 0, 1, varDouble}, TMerc200Place{2, 0, 0, varDate},
               TMerc200Place{8, 0, 0, varDouble}},
              {"23.45", "15.06.2024 14:30:00", "0.1"}},
             {"event",
              0x34,
              Answer(0x34, Bytes("01 14 30 00 15 06 24")),
              {at(0), TMerc200Place{1, 0, 0, varDate}},
              {"true", "15.06.2024 14:30:00"}},
             {"event unknown", 0x35, Answer(0x35, Bytes("02 14 30 00 15 06 24")), {at(0)}, {"Null"}},
             {"U I P",
              0x63,
              Answer(0x63, Bytes("23 01 05 12 12 34 56")),
              {at(0), at(2), at(4), at(1)},
              {"230.1", "5.12", "123456", "Null"}},
             {"relay", 0x6D, Answer(0x6D, Bytes("AA")), {at(0), at(1), at(2)}, {"false", "false", "false"}},
             {"limits",
              0x6E,
              Answer(0x6E, Bytes("12 34 56 AA 00 00 01 00 00 00 00 00 00 00 00 00")),
              {at(0), at(3), at(3, 0, 0, false), at(4)},
              {"123456", "true", "0", "1"}},
             {"threshold",
              0x68,
              Answer(0x68, Bytes("05 C7")),
              {at(0), at(1, 7), at(1, 6), at(1, 0), at(1, 3)},
              {"5", "true", "true", "7", "Null"}},
             {"frequency",
              0x81,
              Answer(0x81, Bytes("50 01 00 02 00 00 00 00 00 00")),
              {at(0), at(3, 1), at(3, 0)},
              {"50.01", "true", "false"}},
             {"reactive", 0x86, Answer(0x86, Bytes("00 12 34 56")), {at(0)}, {"123456"}},
         }) {
        const std::vector<TVariant> values = Decode(c.Cmd, c.Wire, c.Places);
        // Must stop the test on a mismatch, because the loop below indexes c.Values by the size of
        // values.
        ASSERT_EQ(values.size(), c.Values.size()) << c.Name;
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(Show(values[i]), c.Values[i]) << c.Name << " " << i;
    }
}

TEST(Merc200Frames, WrongLengthsAreRefused) {
    // The same bytes pass CheckMerc200Frame as "wrong length kept", so this refusal is what keeps
    // a ten-byte answer to 0x20 from being decoded.
    const TBytes longSerial = Bytes("00 01 E2 40 20 00 00 00 08 00 B3 62");
    EXPECT_FALSE(DecodeMerc200Answer(0x20, std::span(longSerial).first(10), std::vector<TMerc200Place>(1)));
    // Fifteen data bytes give a frame of 20, one short of the 21 that a zone answer needs.
    const TBytes shortZones = Answer(0x31, TBytes(15, 0));
    EXPECT_FALSE(DecodeMerc200Answer(0x31, std::span(shortZones).first(20), std::vector<TMerc200Place>(1)));
    const TBytes unknown = Answer(0x40, {});
    EXPECT_FALSE(DecodeMerc200Answer(0x40, std::span(unknown).first(5), std::vector<TMerc200Place>(1)));
}

TEST(Merc200Frames, Profile) {
    const TBytes wire = Bytes(
        "00 01 E2 40 37 64 00 00 00 C8 00 00 00 FF FF 00 00 90 01 00 00 F4 01 00 00 58 02 00 00 BC 02 00 00 "
        "20 03 "
        "00 00 B3 C9");
    // The decoder is handed the frame without its CRC, so the sample itself is checked here first.
    ASSERT_TRUE(CheckModbusCRC(wire));
    const auto records = DecodeMerc200Archive(std::span(wire).first(37));
    ASSERT_TRUE(records);
    const std::optional<double> expected[8] = {20, 40, std::nullopt, 80, 100, 120, 140, 160};
    for (int k = 0; k < 8; ++k) {
        // Stops the test if presence differs, since the value is dereferenced next.
        ASSERT_EQ((*records)[k].has_value(), expected[k].has_value()) << k;
        if (expected[k]) {
            EXPECT_NEAR(*(*records)[k], *expected[k], 1e-9) << k;
        }
    }
    EXPECT_FALSE(DecodeMerc200Archive(std::span(wire).first(36)));
}

TEST(Merc200Frames, Writes) {
    const TBytes clock = Bytes("00 01 E2 40 21 06 14 30 00 15 06 24");
    // Eight zones of two bytes each, all 47 30: tariff 2 from 07:30.
    TBytes zones = Bytes("00 01 E2 40 31");
    for (int z = 0; z < 8; ++z) zones.insert(zones.end(), {0x47, 0x30});
    struct TCase {
        const char* Name;
        std::uint8_t Cmd;
        TBytes Image;
        // Each item is index, bit index, sub-command and value, applied over Image in the listed
        // order.
        std::vector<TMerc200WriteItem> Items;
        std::string Wire;  // before the CRC; empty: refused
    };
    const TDateTime when = TDateTime::Encode(2024, 6, 16, 1, 2, 3);
    // Expected frame for switching zone 0 off: tariff 0 turns its pair into FF FF, and the other
    // seven pairs are copied from the image.
    std::string zoneOff = "00 01 E2 40 11 FF FF";
    for (int z = 1; z < 8; ++z) zoneOff += " 47 30";
    // Bytes 21 to 36 go out as zeros and the sub-command closes the frame at byte 37, which makes
    // the 38 bytes of Merc200MaxWriteLength.
    for (int i = 21; i < 37; ++i) zoneOff += " 00";
    zoneOff += " 11";
    // Fields that no item sets come from the image. For the indication bits, F0 with bit 0 set and
    // bit 7 cleared is 71. The threshold byte is rebuilt instead: 3F with bit 7 set and low value
    // 2 becomes 82, so the other low bits do not survive. A new year zeroes the first clock byte,
    // while a new hour keeps it. A whole date-time needs no image and ends the pass, so the later
    // hour 9 is ignored. Values beyond the BCD digits, such as hour 150 or a limit of 100.0,
    // refuse the whole write.
    for (const TCase& c : std::vector<TCase>{
             {"hour", 0x02, clock, {{1, 0, 0, TVariant(5)}}, "00 01 E2 40 02 06 05 30 00 15 06 24"},
             {"date-time ends the pass",
              0x02,
              {},
              {{0, 0, 0, TVariant(when)}, {1, 0, 0, TVariant(9)}},
              "00 01 E2 40 02 00 01 02 03 16 06 24"},
             {"year", 0x02, clock, {{6, 0, 0, TVariant(2025)}}, "00 01 E2 40 02 00 14 30 00 15 06 25"},
             {"hour 150", 0x02, clock, {{1, 0, 0, TVariant(150)}}, ""},
             {"group address", 0x01, {}, {{0, 0, 0, TVariant(123456)}}, "00 01 E2 40 01 00 01 E2 40"},
             {"above 32 bits", 0x01, {}, {{0, 0, 0, TVariant(std::int64_t{0x100000000})}}, ""},
             {"power limit", 0x03, {}, {{0, 0, 0, TVariant(12.34)}}, "00 01 E2 40 03 12 34"},
             {"power limit too big", 0x03, {}, {{0, 0, 0, TVariant(100.0)}}, ""},
             {"negative", 0x03, {}, {{0, 0, 0, TVariant(-1.0)}}, ""},
             {"energy limit", 0x04, {}, {{0, 0, 0, TVariant(1234)}}, "00 01 E2 40 04 12 34"},
             {"energy limit too big", 0x04, {}, {{0, 0, 0, TVariant(10000)}}, ""},
             {"season", 0x05, {}, {{0, 0, 0, TVariant(true)}}, "00 01 E2 40 05 FF"},
             {"indication bit",
              0x09,
              Bytes("00 01 E2 40 2A F0"),
              {{0, 0, 1, TVariant(true)}, {0, 7, 0, TVariant(false)}},
              "00 01 E2 40 09 71"},
             {"latch reset", 0x0C, {}, {{0, 0, 0, TVariant(true)}}, "00 01 E2 40 0C 04 00"},
             {"latch reset false", 0x0C, {}, {{0, 0, 0, TVariant(false)}}, ""},
             {"indication times",
              0x0D,
              Bytes("00 01 E2 40 67 01 02 03 04"),
              {{2, 0, 0, TVariant(9)}},
              "00 01 E2 40 0D 01 02 09 04"},
             {"threshold",
              0x0F,
              Bytes("00 01 E2 40 68 05 3F"),
              {{1, 7, 0, TVariant(true)}, {1, 0, 0, TVariant(2)}},
              "00 01 E2 40 0F 05 82"},
             {"holiday",
              0x10,
              {},
              {{0, 0, 1, TVariant(31)}, {1, 0, 1, TVariant(0)}},
              "00 01 E2 40 10 31 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
             {"holiday 100", 0x10, {}, {{0, 0, 1, TVariant(100)}}, ""},
             {"tariff 0", 0x11, zones, {{0, 7, 0x11, TVariant(0)}}, zoneOff},
             {"relay on", 0x71, Bytes("00 01 E2 40 6D AA"), {{1, 0, 0, TVariant(true)}}, "00 01 E2 40 71 00"},
             {"maxima reset",
              0x12,
              {},
              {{0, 0, 2, TVariant(true)}},
              "00 01 E2 40 12 00 00 00 00 00 00 00 00 02"},
             {"unknown", 0x08, {}, {{0, 0, 0, TVariant(1)}}, ""},
         }) {
        const auto write = MakeMerc200Write(Address, c.Cmd, c.Image, c.Items);
        // An empty Wire stands for a refused write, so there is no frame to compare.
        if (c.Wire.empty()) {
            EXPECT_FALSE(write) << c.Name;
            continue;
        }
        ASSERT_TRUE(write) << c.Name;
        // The CRC is added to the expected bytes here, which lets the rows list only header and
        // data.
        EXPECT_EQ(M200FrameHex(write->Frame), M200FrameHex(MakeModbusRTUPacket(Bytes(c.Wire)))) << c.Name;
        // Among these commands only the latch reset 0x0C falls back to false; the maxima reset
        // 0x12 does not.
        EXPECT_EQ(write->ResetWriteValue, c.Cmd == 0x0C) << c.Name;
    }
    // The hour write of the clock, with its CRC as the meter sees it.
    const auto hour =
        MakeMerc200Write(Address, 0x02, clock, std::vector<TMerc200WriteItem>{{1, 0, 0, TVariant(5)}});
    ASSERT_TRUE(hour);
    EXPECT_EQ(M200FrameHex(hour->Frame), "00 01 E2 40 02 06 05 30 00 15 06 24 41 56");
}

TEST(Merc200Frames, ZoneTariffKeepsTheHour) {
    // Zone 0 is tariff 1 at 07:30 and zone 1 is off. The resize below pads the image to the full
    // 21 bytes of a zone answer.
    TBytes zones = Bytes("00 01 E2 40 31 07 30 FF FF");
    zones.resize(21, 0);
    const auto on = MakeMerc200Write(
        Address, 0x11, zones,
        std::vector<TMerc200WriteItem>{{0, 7, 0x11, TVariant(3)}, {2, 7, 0x11, TVariant(2)}});
    ASSERT_TRUE(on);
    // The tariff is stored less one in the top two bits: (3 - 1) << 6 is 0x80, and the kept hour
    // 07 makes 0x87.
    EXPECT_EQ(on->Frame[5], 0x87);  // tariff 3 at 07:xx
    EXPECT_EQ(on->Frame[7], 0x40);  // a zone that was off starts at hour 0
    EXPECT_EQ(on->Frame[37], 0x11);
    // The 38 bytes of the table write plus two of CRC.
    EXPECT_EQ(on->Frame.size(), 40u);
}

TEST(Merc200Frames, WritesThatSendUnreadFields) {
    // Index 1 is a single field of the clock, so the remaining clock bytes have to come from the
    // image; index 0 with a date-time, below, supplies them all.
    const std::vector<TMerc200WriteItem> field{{1, 0, 0, TVariant(5)}};
    const std::vector<TMerc200WriteItem> whole{{0, 0, 0, TVariant(TDateTime::Encode(2024, 6, 15))}};
    EXPECT_TRUE(Merc200WriteNeedsImage(0x02, field));
    EXPECT_FALSE(Merc200WriteNeedsImage(0x02, whole));
    // These commands send bytes beyond the one an item sets, so writing without a prior read would
    // overwrite the meter's other settings with values never read from it.
    for (std::uint8_t cmd : {0x09, 0x0D, 0x0F, 0x10, 0x11, 0x70})
        EXPECT_TRUE(Merc200WriteNeedsImage(cmd, field)) << int(cmd);
    // These requests are built from the item alone, so they can go out before anything has been
    // read.
    for (std::uint8_t cmd : {0x01, 0x03, 0x04, 0x05, 0x0C, 0x71, 0x12})
        EXPECT_FALSE(Merc200WriteNeedsImage(cmd, field)) << int(cmd);
}

}  // namespace
}  // namespace orvik
