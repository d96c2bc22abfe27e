#include "drivers/modbus/Modbus.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "foundation/Exceptions.h"

namespace orvik {

using Bytes = std::vector<std::uint8_t>;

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
    Bytes buffer{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0xEE};
    EXPECT_EQ(MakeModbusRTUPacket(buffer, 6), 8u);
    EXPECT_EQ(buffer, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD, 0xEE}));
    Bytes tight{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0x00};
    EXPECT_THROW(MakeModbusRTUPacket(tight, 6), Exception);
    EXPECT_THROW(MakeModbusRTUPacket(tight, 8), Exception);
}

TEST(ModbusFrames, ValidPrefixLengthAndCrcCheck) {
    const Bytes frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    Bytes stray = frame;
    stray.insert(stray.end(), {0x12, 0x34, 0x56});
    Bytes broken = frame;
    broken[7] ^= 0x01;
    // A frame whose data begin with a complete frame: both prefixes are valid, the longer one wins.
    Bytes nested = frame;
    nested.push_back(0x55);
    nested = MakeModbusRTUPacket(nested);

    struct Case {
        const char* name;
        Bytes data;
        std::size_t prefix;
        bool check;
    };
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

TEST(ModbusTransactionIds, WrapAfterFFFEWithoutIssuingFFFF) {
    // The counter is process-wide: run it up to 0xFFFE wherever it stands.
    std::uint16_t id = GetModbusTCPID();
    for (int i = 0; i < 0x10000 && id != 0xFFFE; ++i) {
        EXPECT_NE(id, 0xFFFF);
        id = GetModbusTCPID();
    }
    ASSERT_EQ(id, 0xFFFE);
    EXPECT_EQ(GetModbusTCPID(), 0);
    EXPECT_EQ(GetModbusTCPID(), 1);
    // 0xFFFF calls later the counter is back where it was.
    for (int i = 0; i < 0xFFFF - 1; ++i) GetModbusTCPID();
    EXPECT_EQ(GetModbusTCPID(), 1);
}

TEST(ModbusTransactionIds, ThreadsNeverShareAnId) {
    constexpr int Threads = 4, PerThread = 10000;
    std::vector<std::vector<std::uint16_t>> ids(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < PerThread; ++i) ids[t].push_back(GetModbusTCPID());
        });
    for (auto& t : threads) t.join();
    std::set<std::uint16_t> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), std::size_t{Threads * PerThread});
}

TEST(ModbusErrorTexts, KnownCodesNameTheCodeOthersAreTheNumber) {
    struct Case {
        std::uint8_t code;
        const char* text;
    };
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
    for (const auto& c : std::vector<Bad>{
             {"12345", "Количество символов в строке не должно быть более 4"},
             {"1G", "Некорректный символ: G"},
             {"Ж1", "Некорректный символ: Ж"},
             {"-1", "Некорректный символ: -"},
         }) {
        try {
            StringHexToWord(c.text);
            ADD_FAILURE() << c.text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

}  // namespace orvik
