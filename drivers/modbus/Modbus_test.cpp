/*
 * Pins the Modbus byte formats and helper rules with tables of literal requests and answers: CRC
 * framing, request building, answer stripping, transaction ids, error texts and hex addresses.
 * Both framings usually share one table, with a flag choosing RTU or TCP, and the case name or a
 * value is printed on failure. The transaction id tests draw on one process-wide counter, so they
 * first bring it to a known value or compare ids only with one another.
 */
#include "drivers/modbus/Modbus.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "foundation/Exceptions.h"
#include "tests/support/TestPeers.h"

namespace orvik {

using Bytes = std::vector<std::uint8_t>;

// The CRC value 0xCDC5 goes on the wire as C5 CD. The empty input shows the starting value of the
// CRC, 0xFFFF, since no byte has changed it.
TEST(ModbusFrames, CrcIsAppendedLowByteFirst) {
    struct Case {
        Bytes pdu, wire;
    };
    for (const auto& c : std::vector<Case>{
             {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
             {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
             {{}, {0xFF, 0xFF}},
         })
        EXPECT_EQ(MakeModbusRTUPacket(c.pdu), c.wire);
    EXPECT_EQ(CRC16(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), 0xCDC5);
}

TEST(ModbusFrames, InPlaceFrameNeedsTwoFreeBytes) {
    // Six bytes plus the CRC give a frame of 8, so the ninth byte, 0xEE, must come through
    // untouched.
    Bytes buffer{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0xEE};
    EXPECT_EQ(MakeModbusRTUPacket(buffer, 6), 8u);
    EXPECT_EQ(buffer, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD, 0xEE}));
    // Seven bytes hold the six of data but only one of the CRC. The second call fails for another
    // reason: it claims 8 data bytes in a buffer of 7.
    Bytes tight{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0x00};
    EXPECT_THROW(MakeModbusRTUPacket(tight, 6), Exception);
    EXPECT_THROW(MakeModbusRTUPacket(tight, 8), Exception);
}

// GetCheckModbusCRC returns the length of the longest prefix that ends in its own CRC, or 0, while
// CheckModbusCRC demands that the whole buffer be one frame. With three stray bytes after an
// 8-byte frame, the first gives 8 and the second false.
TEST(ModbusFrames, ValidPrefixLengthAndCrcCheck) {
    const Bytes frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    Bytes stray = frame;
    stray.insert(stray.end(), {0x12, 0x34, 0x56});
    Bytes broken = frame;
    // One flipped bit in the last byte, CD to CC, is enough to leave no valid prefix.
    broken[7] ^= 0x01;
    // A frame whose data begin with a complete frame: both prefixes are valid, the longer one wins.
    Bytes nested = frame;
    // The 8-byte frame and 0x55 make 9 data bytes, and their CRC brings the total to 11. A scan
    // that stopped at the first match would return 8.
    nested.push_back(0x55);
    nested = MakeModbusRTUPacket(nested);

    struct Case {
        const char* name;
        Bytes data;
        std::size_t prefix;
        bool check;
    };
    // Inputs too short to carry data and a CRC give 0. That includes FF FF, although it is the
    // correct CRC of no data at all.
    for (const auto& c : std::vector<Case>{
             {"frame", frame, 8, true},
             {"frame and stray bytes", stray, 8, false},
             {"wrong CRC", broken, 0, false},
             {"nested frames: the last prefix", nested, 11, true},
             {"empty", {}, 0, false},
             {"one byte", {0x01}, 0, false},
             {"bare CRC of nothing", {0xFF, 0xFF}, 0, false},
         }) {
        EXPECT_EQ(GetCheckModbusCRC(c.data), c.prefix) << c.name;
        EXPECT_EQ(CheckModbusCRC(c.data), c.check) << c.name;
    }
}

TEST(ModbusRequests, BuiltInBothFramings) {
    using test::Hex;
    struct Case {
        bool rtu;
        std::uint16_t id;
        std::uint8_t unit, function;
        std::uint16_t start, count;
        Bytes writeBuff, wire;
    };
    // Write data are given as the caller holds them and are converted per function: for function 5
    // the byte 01 becomes FF 00 and 00 stays 00 00. Functions 15 and 16 insert a byte count, so 9
    // coils take 2 data bytes and one register also takes 2. In the function 15 case the header
    // length is 9: unit, function, start, count, byte count and the two data bytes.
    for (const auto& c : std::vector<Case>{
             {true, 0, 1, 3, 0, 10, {}, Hex("01 03 00 00 00 0A C5 CD")},
             {true, 0, 0x11, 4, 0x006B, 3, {}, MakeModbusRTUPacket(Hex("11 04 00 6B 00 03"))},
             // The MBAP header: id low byte first, protocol 0, the PDU length.
             {false, 0x0102, 7, 1, 0x1234, 2000, {}, Hex("02 01 00 00 00 06 07 01 12 34 07 D0")},
             {false, 0xFFFE, 0xFF, 2, 0, 1, {}, Hex("FE FF 00 00 00 06 FF 02 00 00 00 01")},
             {true, 0, 1, 5, 7, 1, Hex("01"), MakeModbusRTUPacket(Hex("01 05 00 07 FF 00"))},
             {false, 3, 1, 5, 7, 1, Hex("00"), Hex("03 00 00 00 00 06 01 05 00 07 00 00")},
             {true, 0, 2, 16, 1, 1, Hex("12 34"), MakeModbusRTUPacket(Hex("02 10 00 01 00 01 02 12 34"))},
             {false, 9, 2, 15, 0, 9, Hex("FF 01"), Hex("09 00 00 00 00 09 02 0F 00 00 00 09 02 FF 01")},
         }) {
        Bytes wire;
        // Functions 1 to 4 are built in a caller's buffer and return the length used, 8 for RTU
        // and 12 for TCP; the write functions return their own vector. The 0xEE fill keeps an
        // unwritten byte from passing as an expected zero.
        if (c.function <= 4) {
            Bytes buffer(12, 0xEE);
            wire.assign(buffer.begin(),
                        buffer.begin() + static_cast<std::ptrdiff_t>(MakeModbusReadRequest(
                                             buffer, c.rtu ? ModbusRTUFraming : ModbusTCPFraming, c.id,
                                             c.unit, c.function, c.start, c.count)));
        } else {
            wire = MakeModbusWriteRequest(c.rtu ? ModbusRTUFraming : ModbusTCPFraming, c.id, c.unit,
                                          c.function, c.start, c.count, c.writeBuff);
        }
        EXPECT_EQ(wire, c.wire) << "function " << int(c.function) << (c.rtu ? " rtu" : " tcp");
    }
    // Both framings need twelve bytes of room: the request is never cut.
    Bytes small(11);
    EXPECT_THROW(MakeModbusReadRequest(small, ModbusRTUFraming, 0, 1, 3, 0, 1), Exception);
    EXPECT_THROW(MakeModbusReadRequest(small, ModbusTCPFraming, 0, 1, 3, 0, 1), Exception);
    // The pool's key is the id's two bytes as sent, read high byte first.
    EXPECT_EQ(GetModbusFrameTCPID(Hex("02 01 00 00 00 06")), 0x0201);
    // One byte is too short to hold an id, and the result is 0 rather than an exception.
    EXPECT_EQ(GetModbusFrameTCPID(Hex("02")), 0);
}

// A good answer is reported as an offset and length within the received bytes: RTU drops the two
// CRC bytes at the end, TCP the six header bytes in front. A device exception such as 01 83 02 is
// still a valid packet at this level.
TEST(ModbusAnswers, PacketIsStrippedOrRefused) {
    using test::Hex;
    namespace T = ModbusFrameTexts;
    const Bytes good = MakeModbusRTUPacket(Hex("01 03 02 00 2A"));
    const Bytes cut(good.begin(), good.end() - 1);
    Bytes garbled = good;
    garbled[3] ^= 0x40;
    struct Case {
        const char* name;
        Bytes answer;
        bool rtu, ignoreLength;
        const char* error;
        std::size_t offset, length;
    };
    // The expected id is 5, sent as 05 00. With trailing byte 99 the declared length gives 5
    // packet bytes, while ignoring it gives all 12 - 6 = 6. A declared length of 5 with only 4
    // bytes present is a mismatch, and a declared length of 0 is too small even though bytes
    // follow.
    for (const auto& c : std::vector<Case>{
             {"rtu", good, true, false, nullptr, 0, 5},
             {"rtu last CRC byte missing", cut, true, false, T::CRCMismatch, 0, 0},
             {"rtu data bit flipped", garbled, true, false, T::CRCMismatch, 0, 0},
             {"rtu empty", {}, true, false, T::CRCMismatch, 0, 0},
             {"rtu exception", MakeModbusRTUPacket(Hex("01 83 02")), true, false, nullptr, 0, 3},
             {"tcp", Hex("05 00 00 00 00 05 01 03 02 00 2A"), false, false, nullptr, 6, 5},
             // Bytes past the declared length are not part of the packet unless the length is ignored.
             {"tcp trailing bytes", Hex("05 00 00 00 00 05 01 03 02 00 2A 99"), false, false, nullptr, 6, 5},
             {"tcp trailing bytes, length ignored", Hex("05 00 00 00 00 05 01 03 02 00 2A 99"), false, true,
              nullptr, 6, 6},
             {"tcp empty", {}, false, false, T::PacketTooSmall, 0, 0},
             {"tcp header cut", Hex("05 00 00 00"), false, false, T::PacketTooSmall, 0, 0},
             {"tcp other id", Hex("04 00 00 00 00 05 01 03 02 00 2A"), false, false, T::TCPIdMismatch, 0, 0},
             {"tcp body cut", Hex("05 00 00 00 00 05 01 03 02 00"), false, false, T::TCPLengthMismatch, 0, 0},
             {"tcp zero length", Hex("05 00 00 00 00 00 01 03 02"), false, false, T::PacketTooSmall, 0, 0},
         }) {
        const TModbusPacket p =
            GetModbusPacket(c.answer, c.rtu ? ModbusRTUFraming : ModbusTCPFraming, 5, c.ignoreLength);
        // For a refused answer only the error text is compared; the offset and length in those
        // rows are placeholders.
        if (c.error) {
            EXPECT_STREQ(p.Error, c.error) << c.name;
            continue;
        }
        EXPECT_TRUE(p) << c.name << ": " << p.Error;
        EXPECT_EQ(p.Offset, c.offset) << c.name;
        EXPECT_EQ(p.Length, c.length) << c.name;
    }
}

TEST(ModbusAnswers, ProbeAnswerFramingIsExact) {
    using test::Hex;
    const Bytes good = MakeModbusRTUPacket(Hex("01 03 02 00 2A"));
    Bytes stray = good;
    stray.push_back(0x55);
    struct Case {
        const char* name;
        Bytes answer;
        bool rtu, ignoreLength;
        Bytes packet;  // empty: refused
    };
    // A TCP probe needs a matching id, a declared length equal to the bytes present, and at least
    // two packet bytes. Ignoring the length lifts only the second condition: 3 bytes declared as 2
    // then pass, but a single byte after the header is still refused. The id bytes 00 05 read as
    // 0x0500, not 5.
    for (const auto& c : std::vector<Case>{
             {"rtu", good, true, false, Hex("01 03 02 00 2A")},
             // Unlike a poll answer, a probe answer with stray bytes after its CRC is refused.
             {"rtu stray byte", stray, true, false, {}},
             {"rtu cut", Bytes(good.begin(), good.end() - 1), true, false, {}},
             {"tcp", Hex("05 00 00 00 00 03 01 83 02"), false, false, Hex("01 83 02")},
             {"tcp two packet bytes", Hex("05 00 00 00 00 02 01 03"), false, false, Hex("01 03")},
             {"tcp other id", Hex("00 05 00 00 00 02 01 03"), false, false, {}},
             {"tcp length short of the data", Hex("05 00 00 00 00 02 01 03 02"), false, false, {}},
             {"tcp length ignored", Hex("05 00 00 00 00 02 01 03 02"), false, true, Hex("01 03 02")},
             {"tcp header only", Hex("05 00 00 00 00 01 01"), false, true, {}},
         }) {
        const auto packet =
            GetModbusProbePacket(c.answer, c.rtu ? ModbusRTUFraming : ModbusTCPFraming, 5, c.ignoreLength);
        EXPECT_EQ(Bytes(packet.begin(), packet.end()), c.packet) << c.name;
    }
}

// The rule tells a reader how many bytes to wait for in total, and 0 means the header has not yet
// shown it.
TEST(ModbusAnswers, TCPAnswerLengthComesFromTheMBAPHeader) {
    using test::Hex;
    // RTU answers, and Modbus TCP answers whose length is not trusted, end at silence.
    EXPECT_EQ(GetModbusAnswerLengthRule(ModbusRTUFraming, false), nullptr);
    EXPECT_EQ(GetModbusAnswerLengthRule(ModbusTCPFraming, true), nullptr);
    const TModbusAnswerLengthRule rule = GetModbusAnswerLengthRule(ModbusTCPFraming, false);
    // The rule is called below, so a null one must end the test here.
    ASSERT_NE(rule, nullptr);
    struct Case {
        Bytes received;
        std::size_t length;
    };
    // The length sits in bytes 4 and 5, high byte first, unlike the id. Five bytes are therefore
    // not enough; six give 6 + 5 = 11, and the answer stays 11 once complete. The bytes 01 02
    // stand for 258, which shows that both are used.
    for (const auto& c : std::vector<Case>{
             {{}, 0},
             {Hex("05 00 00 00 00"), 0},
             {Hex("05 00 00 00 00 05"), 11},
             {Hex("05 00 00 00 00 05 01 03 02 00 2A"), 11},
             {Hex("05 00 00 00 01 02 01"), 6 + 258},
         })
        EXPECT_EQ(rule(c.received), c.length) << c.received.size() << " bytes";
}

// The ids run from 0 to 0xFFFE, a cycle of 0xFFFF values, and 0xFFFF itself is left out.
TEST(ModbusTransactionIds, WrapAfterFFFEWithoutIssuingFFFF) {
    // The counter is process-wide: run it up to 0xFFFE wherever it stands.
    std::uint16_t id = GetModbusTCPID();
    // The bound covers more than a full cycle, so a counter that skips 0xFFFE fails the assertion
    // below instead of looping forever.
    for (int i = 0; i < 0x10000 && id != 0xFFFE; ++i) {
        EXPECT_NE(id, 0xFFFF);
        id = GetModbusTCPID();
    }
    ASSERT_EQ(id, 0xFFFE);
    EXPECT_EQ(GetModbusTCPID(), 0);
    EXPECT_EQ(GetModbusTCPID(), 1);
    // 0xFFFF calls later the counter is back where it was.
    for (int i = 0; i < 0xFFFF - 1; ++i) GetModbusTCPID();
    // The loop made 0xFFFE calls and this is one more, which completes a cycle after the id 1.
    EXPECT_EQ(GetModbusTCPID(), 1);
}

TEST(ModbusTransactionIds, ThreadsNeverShareAnId) {
    // The 40000 ids drawn are fewer than the 65535 in a cycle, so even a wrap during the test
    // cannot repeat one.
    constexpr int Threads = 4, PerThread = 10000;
    // The outer vector has its full size before the threads start, and each thread appends only to
    // its own element, so the test itself needs no lock.
    std::vector<std::vector<std::uint16_t>> ids(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < PerThread; ++i) ids[t].push_back(GetModbusTCPID());
        });
    for (auto& t : threads) t.join();
    std::set<std::uint16_t> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    // The set drops duplicates, so a single shared id would make it smaller than 40000.
    EXPECT_EQ(all.size(), std::size_t{Threads * PerThread});
}

TEST(ModbusErrorTexts, KnownCodesNameTheCodeOthersAreTheNumber) {
    struct Case {
        std::uint8_t code;
        const char* text;
    };
    // Codes 7 and 9 are gaps inside the named range; they give the bare number, as do 0 and 255.
    for (const auto& c : std::vector<Case>{
             {1, "ILLEGAL FUNCTION (1)"},
             {2, "ILLEGAL DATA ADDRESS (2)"},
             {3, "ILLEGAL DATA VALUE (3)"},
             {4, "SLAVE DEVICE FAILURE (4)"},
             {5, "ACKNOWLEDGE (5)"},
             {6, "SERVER DEVICE BUSY (6)"},
             {7, "7"},
             {8, "MEMORY PARITY ERROR (8)"},
             {9, "9"},
             {10, "GATEWAY PATH UNAVAILABLE (10)"},
             {11, "GATEWAY TARGET DEVICE FAILED TO RESPOND (11)"},
             {0, "0"},
             {255, "255"},
         })
        EXPECT_EQ(DecodeModbusErrorCode(c.code), c.text);
}

// Either letter case is accepted, so 1A and 1a both give 1 * 16 + 10 = 26, and an empty string
// gives 0. Five digits are refused by length even when each digit is valid.
TEST(ModbusHexAddress, ParsesUpToFourDigits) {
    struct Case {
        const char* text;
        std::uint16_t value;
    };
    for (const auto& c : std::vector<Case>{{"", 0}, {"1A", 26}, {"1a", 26}, {"ffff", 0xFFFF}, {"0010", 16}})
        EXPECT_EQ(StringHexToWord(c.text), c.value) << c.text;

    struct Bad {
        const char* text;
        std::string message;
    };
    // The message quotes the first character that is not a hex digit, and a minus sign counts as
    // one. The Cyrillic letter takes two bytes in UTF-8 and must be quoted whole, not as its first
    // byte.
    for (const auto& c : std::vector<Bad>{
             {"12345", "Количество символов в строке не должно быть более 4"},
             {"1G", "Некорректный символ: G"},
             {"Ж1", "Некорректный символ: Ж"},
             {"-1", "Некорректный символ: -"},
         }) {
        try {
            StringHexToWord(c.text);
            // Reached only when the bad text was accepted without an exception.
            ADD_FAILURE() << c.text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

}  // namespace orvik
