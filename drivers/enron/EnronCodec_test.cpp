// The Enron family's codec: addressing, answer checks, write requests, the Omni tables, the PR6100
// words and the SPT940 frames.
#include "drivers/enron/EnronCodec.h"

#include <gtest/gtest.h>

#include "drivers/enron/ProstarParams.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::Hex;

// Runs the real Omni table through the same list class that the devices use, so the cases check
// the table and the mapping arithmetic together.
TEnronSpacesList Omni() {
    TEnronSpacesList list;
    for (const TEnronSpace& space : OmniSpaces()) list.AddSpace(space);
    return list;
}

TEST(EnronSpaces, PointsMapOntoTheImage) {
    const TEnronSpacesList spaces = Omni();
    struct Case {
        std::uint32_t point;
        std::optional<std::uint16_t> image;
        std::uint16_t size;
    };
    // The image address grows by the point size with each point: 4001 sits at register 4001 with
    // four registers per point, so 4002 lands at 4001 + 4 = 4005. A point in no space, such as
    // 700, has no image address, yet its size still reads as 1.
    for (const Case& c : std::vector<Case>{{1, 1, 1},
                                           {600, 600, 1},
                                           {1001, 1001, 1},
                                           {4001, 4001, 4},
                                           {4002, 4005, 4},
                                           {5001, 8001, 2},
                                           {7001, 12001, 2},
                                           {14002, 17009, 8},
                                           {19000, 26999, 2},
                                           {700, std::nullopt, 1},
                                           {9001, std::nullopt, 1},
                                           {14501, std::nullopt, 1},
                                           {16500, std::nullopt, 1},
                                           {19001, std::nullopt, 1}}) {
        EXPECT_EQ(spaces.CalcAddressInModbusSpace(c.point), c.image) << c.point;
        EXPECT_EQ(spaces.GetPointSize(c.point), c.size) << c.point;
    }
    // The second argument counts points, not registers. Points 7001 to 7005 share one space, while
    // three points from 8999 reach 9001, which belongs to none.
    EXPECT_TRUE(spaces.CheckModbusBlock(7001, 5));
    EXPECT_FALSE(spaces.CheckModbusBlock(4000, 2));  // two spaces
    EXPECT_FALSE(spaces.CheckModbusBlock(8999, 3));  // past the end
}

TEST(EnronRequests, QuantitiesInPointsOrModiconRegisters) {
    struct Case {
        std::uint8_t function;
        bool modicon;
        TEnronRange range;
    };
    // Without the Modicon option the start and count go out as points. With it the start drops by
    // one and the register functions multiply the count by the point size, 10 * 2 = 20. Functions
    // 1 and 15 keep 10, because their quantity counts bits.
    for (const Case& c : std::vector<Case>{{3, false, {7001, 10}},
                                           {3, true, {7000, 20}},
                                           {16, true, {7000, 20}},
                                           {1, true, {7000, 10}},
                                           {15, true, {7000, 10}}}) {
        const TEnronRange r = EnronRequestRange(c.function, 7001, 10, 2, c.modicon);
        EXPECT_EQ(r.Address, c.range.Address);
        EXPECT_EQ(r.Quantity, c.range.Quantity);
    }
    Bytes request(12);
    const TEnronRange r = EnronRequestRange(3, 7001, 10, 2, false);
    // Twelve bytes are the six before the unit number plus six of request, so the comparison
    // starts at offset 6. There 1B 59 is 7001 itself, with no shift to a zero-based address.
    ASSERT_EQ(MakeModbusReadRequest(request, ModbusTCPFraming, 0, 1, 3, r.Address, r.Quantity), 12u);
    EXPECT_EQ(Bytes(request.begin() + 6, request.end()), Hex("01 03 1B 59 00 0A"));
}

TEST(EnronAnswers, FramingRefusesStrayBytesAndLongMbap) {
    const Bytes rtu = MakeModbusRTUPacket(Hex("01 03 02 00 07"));
    EXPECT_TRUE(GetEnronPacket(rtu, ModbusRTUFraming, 0));
    // One byte after a valid CRC must spoil the whole frame, and it shows up as a CRC error rather
    // than a length error.
    Bytes stray = rtu;
    stray.push_back(0x55);
    EXPECT_STREQ(GetEnronPacket(stray, ModbusRTUFraming, 0).Error, EnronTexts::CRCMismatch);

    // The transaction id is stored low byte first, so 05 00 is id 5, while the length field is
    // high byte first and counts the five bytes from the unit number on.
    const Bytes good = Hex("05 00 00 00 00 05 01 03 02 00 07");
    EXPECT_TRUE(GetEnronPacket(good, ModbusTCPFraming, 5));
    EXPECT_STREQ(GetEnronPacket(good, ModbusTCPFraming, 6).Error, EnronTexts::TCPIdMismatch);
    // A length of 6 promises one byte more than the five that follow.
    EXPECT_STREQ(GetEnronPacket(Hex("05 00 00 00 00 06 01 03 02 00 07"), ModbusTCPFraming, 5).Error,
                 EnronTexts::TCPLengthMismatch);
    // The length is honest here, but two bytes cannot hold an exception answer, which needs unit,
    // function and code.
    EXPECT_STREQ(GetEnronPacket(Hex("05 00 00 00 00 02 01 83"), ModbusTCPFraming, 5).Error,
                 EnronTexts::PacketTooSmall);
    // The probe wants the length exactly.
    EXPECT_STREQ(GetStrictModbusPacket(Hex("05 00 00 00 00 04 01 03 02 00 07"), ModbusTCPFraming, 5).Error,
                 EnronTexts::TCPLengthMismatch);
}

TEST(EnronAnswers, PacketChecks) {
    struct Case {
        std::string packet;
        std::uint8_t function;
        bool good;
        std::uint16_t quality;
        const char* message;
        bool endTries;
        std::size_t dataBytes;
    };
    // Three header bytes and 40 data bytes; the header is filled in after the loop.
    Bytes forty(43, 0);
    // Each row is judged as an answer from unit 1 to a request for 10 items. The qualities are OPC
    // codes: 192 good, 24 communication failure, 12 device failure. Registers may come short if
    // the byte count is honest, as in the first row with 4 bytes, but 10 bits need two bytes, so
    // the one-byte bit answer fails.
    for (const Case& c : std::vector<Case>{
             {"01 03 04 00 01 00 02", 3, true, 192, nullptr, false, 4},
             // More than asked is kept: the Omni's first ranges rely on it.
             {"01 03 06 00 01 00 02 00 03", 3, true, 192, nullptr, false, 6},
             {"01 03 FF 00 01", 3, false, 24, EnronTexts::ShortRegisters, false, 0},
             {"02 03 02 00 01", 3, false, 12, EnronTexts::OtherUnit, false, 0},
             {"01 83 02", 3, false, 12, nullptr, true, 0},
             {"01 04 02 00 01", 3, false, 12, EnronTexts::FunctionMismatch, false, 0},
             {"01 01 02 FF 03", 1, true, 192, nullptr, false, 2},
             {"01 01 01 FF", 1, false, 24, nullptr, false, 0},
             {"01 10 1B 59 00 02", 16, true, 192, nullptr, false, 0},
         }) {
        const Bytes packet = Hex(c.packet);
        const TEnronAnswer a = CheckEnronPacket(packet, 1, c.function, 10);
        EXPECT_EQ(a.Good, c.good) << c.packet;
        EXPECT_EQ(a.Quality, c.quality) << c.packet;
        if (c.message)
            EXPECT_STREQ(a.Message, c.message) << c.packet;
        else
            EXPECT_EQ(a.Message, nullptr) << c.packet;
        EXPECT_EQ(a.EndTries, c.endTries) << c.packet;
        EXPECT_EQ(a.DataBytes, c.dataBytes) << c.packet;
    }
    // A byte count of 0xFF with 40 data bytes promises more than came.
    forty[0] = 1;
    forty[1] = 3;
    forty[2] = 0xFF;
    EXPECT_FALSE(CheckEnronPacket(forty, 1, 3, 10).Good);
}

TEST(EnronWrites, ByteCountFitsAndOversizeIsRefused) {
    Bytes data(2 * 123, 0xAB);
    // The quantity stays in points while the byte count follows the registers: 61 points of two
    // registers give 122 registers and 244 bytes. Seven header bytes come first, with the byte
    // count at index 6, and the CRC adds two.
    const Bytes frame = MakeEnronWriteRequest(ModbusRTUFraming, 0, 1, 16, {7001, 61}, 122, data);
    EXPECT_EQ(frame[6], 244);
    EXPECT_EQ(frame.size(), 7u + 244u + 2u);
    // 124 registers exceed both the 123 that Modbus allows in one write and the 246 bytes held in
    // data, so the call throws instead of sending a cut frame.
    EXPECT_THROW(MakeEnronWriteRequest(ModbusRTUFraming, 0, 1, 16, {7001, 62}, 124, data), Exception);
    const Bytes tcp =
        MakeEnronWriteRequest(ModbusTCPFraming, 0x0102, 1, 16, {0x2000, 2}, 2, Hex("00 12 13 88"));
    EXPECT_EQ(tcp, Hex("02 01 00 00 00 0B 01 10 20 00 00 02 04 00 12 13 88"));
    // Function 5 carries no quantity or byte count, so the 0 registers passed have no place in the
    // frame. A set bit goes out as FF 00.
    EXPECT_EQ(MakeEnronWriteRequest(ModbusTCPFraming, 0, 1, 5, {1001, 1}, 0, Hex("01")),
              Hex("00 00 00 00 00 06 01 05 03 E9 FF 00"));
}

TEST(OmniTables, TypeAndSizeByAddress) {
    EXPECT_EQ(OmniKindByAddress(6001), TOmniKind::Float);
    EXPECT_EQ(OmniKindByAddress(1001), TOmniKind::Bool);
    EXPECT_EQ(OmniKindByAddress(3005), TOmniKind::UInt16);
    EXPECT_EQ(OmniKindByAddress(14001), TOmniKind::String16);
    EXPECT_EQ(OmniKindByAddress(15001), TOmniKind::UInt32);
    EXPECT_EQ(OmniKindByAddress(700), TOmniKind::Keep);
    // Points 4500 and 14500 turn the given size of 1 into 4 and 8, while 7001 hands back the 3 it
    // was given.
    EXPECT_EQ(OmniItemSize(4500, 1), 4);
    EXPECT_EQ(OmniItemSize(14500, 1), 8);
    EXPECT_EQ(OmniItemSize(7001, 3), 3);
    // The coil range includes both of its ends, 1001 and 3000.
    EXPECT_FALSE(OmniIsCoil(1000));
    EXPECT_TRUE(OmniIsCoil(1001));
    EXPECT_TRUE(OmniIsCoil(3000));
}

TEST(ProstarCodec, AddressTextsWordsAndBitMerges) {
    // The high byte picks the group prefix and the low byte is printed in decimal with at least
    // two digits, so 0xFFFF becomes FF-255.
    EXPECT_EQ(ProstarAddrToString(0x0D05), "D-05");
    EXPECT_EQ(ProstarAddrToString(0x0A06), "PA.06");
    EXPECT_EQ(ProstarAddrToString(0x0002), "P0.02");
    EXPECT_EQ(ProstarAddrToString(0xFFFF), "FF-255");

    // The word holds hundredths: 50.0 becomes 5000, or 0x1388. A negative frequency is raised to
    // 0, but one too large for 16 bits, such as 700.0 with 70000, is refused.
    EXPECT_EQ(ProstarFrequencyWord(50.0), 0x1388);
    EXPECT_EQ(ProstarFrequencyWord(-5.0), 0);
    EXPECT_EQ(ProstarFrequencyWord(655.35), 65535);
    EXPECT_EQ(ProstarFrequencyWord(700.0), std::nullopt);

    // Bits 2 to 3 are replaced and the rest kept: 0xFF without mask 0x0C is 0xF3, and 1 shifted
    // left by 2 adds 0x04, giving 0xF7. The field is two bits wide, so 4 does not fit.
    EXPECT_EQ(MergeRegisterValue(1, true, 2, 3, 0x00FF), 0x00F7);
    EXPECT_EQ(MergeRegisterValue(4, true, 2, 3, 0x00FF), std::nullopt);
    EXPECT_EQ(MergeRegisterValue(-1, true, 2, 3, 0x00FF), std::nullopt);
    EXPECT_EQ(MergeRegisterValue(65535, false, 0, 15, 0), 65535);
    EXPECT_EQ(MergeRegisterValue(65536, false, 0, 15, 0), std::nullopt);
}

TEST(ProstarCodec, TableHas199EntriesInTwelveGroups) {
    const auto params = ProstarParams();
    // A wrong size ends the test here, because front() and back() need a table that is not empty.
    ASSERT_EQ(params.size(), 199u);
    EXPECT_STREQ(params.front().Name, "D-00");
    EXPECT_STREQ(params.front().Description, "Выходная частота, Гц");
    EXPECT_STREQ(params.back().Name, "PA.06");
    EXPECT_EQ(params.back().Addr, 0x0A06);
    EXPECT_EQ(ProstarGroups().size(), 12u);
    EXPECT_EQ(ProstarGroups()[3], "Команды \"ПУСК\" и \"СТОП\"");
    std::size_t readOnly = 0;
    for (const TProstarParam& p : params) {
        EXPECT_NE(std::string(p.Description), "") << p.Name;
        EXPECT_EQ(p.vType, varWord);
        // The name is the register.
        EXPECT_EQ(ProstarAddrToString(p.Addr), p.Name);
        readOnly += p.ReadOnly;
    }
    EXPECT_EQ(readOnly, 28u);
}

TEST(SPT940Codec, SwitchFrames) {
    // The frame goes out as it is in RTU framing, with no Modbus CRC added. TCP framing puts six
    // bytes in front, with the length 9 covering the same frame.
    EXPECT_EQ(MakeSPT940SwitchFrame(ModbusRTUFraming, 0), Hex("10 FF 71 00 00 00 00 8F 16"));
    EXPECT_EQ(MakeSPT940SwitchFrame(ModbusTCPFraming, 0x0201),
              Hex("01 02 00 00 00 09 10 FF 71 00 00 00 00 8F 16"));
}

}  // namespace
}  // namespace orvik
