/*
 * Pins the frame functions to fixed bytes, with no device or line involved. The first test
 * compares whole requests with literal wire bytes, which also vouches for the builders that
 * SuperFloFramesAnswer reuses to make answers. The others follow an answer through its stages:
 * finding the CRC, judging the packet, bounding the record and decoding the fields. A test that
 * wants a false header patches the byte and closes the CRC afterwards, so that the fault gets past
 * the CRC check to the stage under test.
 */
#include "drivers/heat/SuperFloFrames.h"

#include <gtest/gtest.h>

#include "foundation/OPCQuality.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;

// A framed answer: header, payload, CRC.
std::vector<std::uint8_t> SuperFloFramesAnswer(std::uint8_t addr, std::uint8_t cmd, std::uint8_t sta,
                                               std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame = MakeSuperFloFrame(addr, cmd, payload);
    // MakeSuperFloFrame leaves the status 0, so it is patched here, before the CRC is taken;
    // patched later, the answer would be refused for its CRC.
    frame[3] = sta;
    SuperFloSetCRC(frame);
    return frame;
}

TEST(SuperFloFrames, RequestsOnTheWire) {
    struct TCase {
        const char* Name;
        std::vector<std::uint8_t> Request;
        std::vector<std::uint8_t> Wire;
    };
    // Run indexes start at 0, so the case named flow run 1 sends 00 00. Its wire reads: 55 sync,
    // 01 device, 00 status after the command 2A (42), 02 payload length, 00 00 run, then the CRC
    // as A7 D2.
    const std::vector<TCase> cases = {
        {"clock", MakeSuperFloRequest(1, SuperFloCmdReadTime, {}),
         Hex("FF FF FF FF FF FF 55 01 41 00 00 79 E4 3F 3F 3F")},
        {"flow run 1", MakeSuperFloRequest(1, SuperFloCmdFlow, SuperFloRunPayload(0)),
         Hex("FF FF FF FF FF FF 55 01 2A 00 02 00 00 A7 D2 3F 3F 3F")},
        {"gas read", MakeSuperFloRequest(1, SuperFloCmdGasRead, SuperFloRunPayload(0)),
         Hex("FF FF FF FF FF FF 55 01 27 00 02 00 00 8A 13 3F 3F 3F")},
        {"gas write",
         MakeSuperFloRequest(1, SuperFloCmdGasWrite,
                             SuperFloGasWritePayload(0, 0.68f, 3.4e7f, 0.01f, 0.005f)),
         Hex("FF FF FF FF FF FF 55 01 28 00 1A 00 00 00 00 7B 14 2E 3F 20 B3 01 4C 0A D7 23 3C 0A D7 A3 3B "
             "00 00 00 00 00 00 EE 9C 3F 3F 3F")},
        {"correction", MakeSuperFloRequest(1, SuperFloCmdWriteTime, SuperFloCorrectionPayload(-300)),
         Hex("FF FF FF FF FF FF 55 01 43 00 18 00 00 00 00 00 00 00 00 00 00 00 00 00 00 D4 FE "
             "00 00 00 00 00 00 00 00 24 6B 3F 3F 3F")},
        {"hour archive", MakeSuperFloRequest(1, SuperFloCmdArchive, SuperFloArchivePayload(1, 0, 1710486000)),
         Hex("FF FF FF FF FF FF 55 01 90 00 08 01 00 00 00 F0 F1 F3 65 8F 5B 3F 3F 3F")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Request, c.Wire);
    }
}

TEST(SuperFloFrames, CheckCRCIgnoresTheTail) {
    // An empty payload gives 5 header bytes and 2 of CRC, so 5 is expected with or without the
    // tail.
    const auto frame = SuperFloFramesAnswer(1, SuperFloCmdReadTime, 0, {});
    auto tailed = frame;
    tailed.insert(tailed.end(), {0x3F, 0x3F, 0x3F});
    EXPECT_EQ(SuperFloCheckCRC(frame), 5u);
    EXPECT_EQ(SuperFloCheckCRC(tailed), 5u);
    EXPECT_EQ(SuperFloCheckCRC(std::vector<std::uint8_t>{0x55}), 0u);
    auto broken = tailed;
    // Turns command 0x41 into 0x40 under the old CRC. No shorter prefix may close by chance
    // either, hence 0.
    broken[2] ^= 1;
    EXPECT_EQ(SuperFloCheckCRC(broken), 0u);
}

TEST(SuperFloFrames, CheckPacketOrderAndQualities) {
    const std::vector<std::uint8_t> payload(24, 0);
    const auto good = SuperFloFramesAnswer(1, SuperFloCmdReadTime, 0, payload);
    // The answer's 5 + 24 + 2 = 31 bytes become 40 with preamble and tail.
    auto preambled = SuperFloSetStartEnd(good);
    auto badCRC = good;
    badCRC.back() ^= 0xFF;
    struct TCase {
        const char* Name;
        std::vector<std::uint8_t> Received;
        std::uint16_t Quality;
        bool Failed;
        std::string Message;
    };
    // The request is taken to be command 65 to device 1. The short case has two preamble bytes and
    // 4 others, which shows that the size is counted after the preamble. In the status case Failed
    // is false although the quality is bad, because number and command matched.
    const std::vector<TCase> cases = {
        {"silence", {}, OPC_QUALITY_COMM_FAILURE, true, "Устройство не отвечает"},
        {"short", Hex("FF FF 55 01 41 00"), OPC_QUALITY_COMM_FAILURE, true,
         "Некорректный пакет, размер меньше минимального 4 < 7"},
        {"crc", badCRC, OPC_QUALITY_COMM_FAILURE, true, "Несовпадение контрольной суммы"},
        {"number", SuperFloFramesAnswer(2, SuperFloCmdReadTime, 0, payload), OPC_QUALITY_COMM_FAILURE, true,
         "Пришел ответ от устройства с другим номером!"},
        {"command", SuperFloFramesAnswer(1, 43, 0, payload), OPC_QUALITY_DEVICE_FAILURE, true,
         "Несовпадение кодов команды в запросе и ответе!"},
        {"status", SuperFloFramesAnswer(1, SuperFloCmdReadTime, 5, {}), OPC_QUALITY_DEVICE_FAILURE, false,
         "Устройство ответило кодом ошибки \"5\"!"},
        {"bare", good, OPC_QUALITY_GOOD, false, ""},
        {"preamble and tail", preambled, OPC_QUALITY_GOOD, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TSuperFloResponse r = CheckSuperFloPacket(c.Received, 1, SuperFloCmdReadTime);
        EXPECT_EQ(r.Quality, c.Quality);
        EXPECT_EQ(r.Failed, c.Failed);
        EXPECT_EQ(r.Message, c.Message);
    }
    // Data keeps the tail and is 34 bytes long, whereas FrameLength stops in front of the CRC at 5
    // + 24 = 29.
    const TSuperFloResponse r = CheckSuperFloPacket(preambled, 1, SuperFloCmdReadTime);
    EXPECT_EQ(r.Data.front(), SuperFloSync);
    EXPECT_EQ(r.FrameLength, 29u);
    EXPECT_EQ(r.Body().size(), 29u);
    EXPECT_EQ(CheckSuperFloPacket(SuperFloFramesAnswer(1, 65, 5, {}), 1, 65).Status, 5);
}

TEST(SuperFloFrames, LengthByteBoundsTheRecord) {
    // Flow answer: time at 9 and nine doubles; a Len past the frame leaves no body.
    std::vector<std::uint8_t> payload(80, 0);
    auto full = SuperFloFramesAnswer(1, SuperFloCmdFlow, 0, payload);
    auto r = CheckSuperFloPacket(full, 1, SuperFloCmdFlow);
    EXPECT_TRUE(SuperFloDataHolds(r, SuperFloMinFlow, 85));

    auto lying = MakeSuperFloFrame(1, SuperFloCmdFlow, std::vector<std::uint8_t>(80, 0));
    // Claims 5 + 120 = 125 bytes where 85 stand before the CRC. The packet check still reports
    // GOOD, so it is Body() that has to notice.
    lying[4] = 120;
    SuperFloSetCRC(lying);
    r = CheckSuperFloPacket(lying, 1, SuperFloCmdFlow);
    EXPECT_EQ(r.Quality, OPC_QUALITY_GOOD);
    EXPECT_TRUE(r.Body().empty());
    EXPECT_FALSE(SuperFloDataHolds(r, SuperFloMinFlow, 85));

    // With 55 payload bytes Data is 62 long, so minSize already fails.
    r = CheckSuperFloPacket(SuperFloFramesAnswer(1, SuperFloCmdFlow, 0, std::vector<std::uint8_t>(55, 0)), 1,
                            SuperFloCmdFlow);
    EXPECT_FALSE(SuperFloDataHolds(r, SuperFloMinFlow, 85));

    // A short Len inside a long frame still limits what the handler reads.
    auto shortLen = MakeSuperFloFrame(1, SuperFloCmdFlow, std::vector<std::uint8_t>(80, 0));
    // Ends Body() at 5 + 40 = 45. Data holds 87 bytes and passes minSize, so it is recordEnd that
    // refuses.
    shortLen[4] = 40;
    SuperFloSetCRC(shortLen);
    r = CheckSuperFloPacket(shortLen, 1, SuperFloCmdFlow);
    EXPECT_FALSE(SuperFloDataHolds(r, SuperFloMinFlow, 85));
}

TEST(SuperFloFrames, RecordsDecodeFieldByField) {
    const auto clock =
        Hex("55 01 41 00 18 F8 F8 F3 65 30 2A 00 00 01 00 10 0E 00 00 FE FF 05 00 00 00 00 00 00 00");
    const auto t = TSuperFlo21BSystemTime::Decode(clock);
    EXPECT_EQ(t.Header.Cmd, SuperFloCmdReadTime);
    EXPECT_EQ(t.Header.Len, 24);
    EXPECT_EQ(t.UniversalTime, 1710487800u);
    EXPECT_EQ(t.TimeZone, 10800);
    EXPECT_EQ(t.Daylight, 1);
    EXPECT_EQ(t.ContractTime, 3600u);
    EXPECT_EQ(t.CurrRTCError, -2);
    EXPECT_EQ(t.TotalRTCError, 5);
    // Encoding the decoded record must give the same 29 bytes back, which catches a field moved or
    // resized in one direction only.
    std::vector<std::uint8_t> again;
    t.Encode(again);
    EXPECT_EQ(again, clock);

    std::vector<std::uint8_t> row;
    TArchiveHeader{5, 2, 1710486000}.Encode(row);
    SuperFloPutWord(row, 7);
    // The 41 behind the zero must not reach Events, and the four bytes before it must come back
    // unconverted.
    const auto text = Hex("8F E3 E1 AA 00 41");
    row.insert(row.end(), text.begin(), text.end());
    // Only 8 + 2 + 6 = 16 bytes are written so far; Decode reads 50.
    row.resize(SuperFloEventsRowSize, 0);
    const auto e = TEventsArchiveRow::Decode(row);
    EXPECT_EQ(e.ArchiveHeader.BaseIndex, 5);
    EXPECT_EQ(e.ArchiveHeader.RunIndex, 2);
    EXPECT_EQ(e.ArchiveHeader.RecTime, 1710486000u);
    EXPECT_EQ(e.Source, 7);
    EXPECT_EQ(e.Events, std::string("\x8F\xE3\xE1\xAA"));

    std::vector<std::uint8_t> flow;
    TArchiveHeader{1, 0, 1}.Encode(flow);
    SuperFloPutLongWord(flow, 3600);
    for (float f : {101.5f, 15.5f, 2.0f}) SuperFloPutSingle(flow, f);
    // Volume goes in as two long words, low half first, the order SuperFloDouble expects.
    SuperFloPutLongWord(flow, 0);
    SuperFloPutLongWord(flow, 0x40590000);  // 100.0
    // The 32 bytes written so far end with Volume; padding to 40 supplies an Energy of 0.0.
    flow.resize(SuperFloFlowRowSize, 0);
    const auto f = TFlowArchiveRow::Decode(flow);
    EXPECT_EQ(f.FlowTime, 3600u);
    EXPECT_FLOAT_EQ(f.Temp, 15.5f);
    EXPECT_DOUBLE_EQ(f.Volume, 100.0);
    EXPECT_DOUBLE_EQ(f.Energy, 0.0);
}

}  // namespace
}  // namespace orvik
