#include "drivers/cryopump/CryoFrames.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;

TBytes Bytes(const std::string& text) {
    return TBytes(text.begin(), text.end());
}

TEST(CryoFrames, RequestsCarryTheChecksumCharacter) {
    EXPECT_EQ(CryoCalcCRC(Bytes("P01J")), 0x68);
    EXPECT_EQ(CryoCalcCRC({}), 0);
    EXPECT_EQ(MakeCryoRequest("P01J"), (TBytes{0x24, 0x50, 0x30, 0x31, 0x4A, 0x68, 0x0D}));
    EXPECT_EQ(MakeCryoRequest("P01A1"), Bytes("$P01A1S\r"));
    EXPECT_EQ(MakeCryoRequest("P01N2"), Bytes("$P01N2a\r"));
    EXPECT_TRUE(CryoCheckCRC(Bytes("A0")));
    EXPECT_FALSE(CryoCheckCRC(Bytes("A")));
}

TEST(CryoFrames, ReplyChecks) {
    struct Case {
        std::string received;
        std::uint16_t quality;
        std::string textOrMessage;
    };
    for (const auto& c : std::vector<Case>{
             {"$A+15.500G\r", 192, "A+15.500"},
             {"\x01zz$A0\r", 192, "A"},
             {"", 24, CryoTexts::NoAnswer},
             {"A0\r", 24, CryoTexts::NoStart},
             {"$A0", 24, CryoTexts::NoStop},
             {"$A1\r", 24, CryoTexts::CRC},
             {"$E" + std::string(1, static_cast<char>(CryoCalcCRC(Bytes("E")))) + "\r", 12,
              CryoTexts::ErrorReply},
         }) {
        const TCryoReply reply = CheckCryoPacket(Bytes(c.received));
        EXPECT_EQ(reply.Quality, c.quality) << c.received;
        EXPECT_EQ(reply.Quality == 192 ? reply.Text : std::string(reply.Message), c.textOrMessage);
    }
}

TEST(CryoFrames, Decoders) {
    EXPECT_EQ(CryoDecodeTemperature("A+15.500"), 15.5);
    EXPECT_FALSE(CryoDecodeTemperature("A+15.50"));
    EXPECT_EQ(CryoDecodeVersion("AIO1.2.3"), "1.2.3");
    EXPECT_EQ(CryoDecodeMotorFrequency("A-12.5"), -12.5);
    EXPECT_EQ(CryoDecodeOperatingHours("A+001234"), 1234u);
    EXPECT_EQ(CryoDecodeRegenerationCycles("A+0042"), 42u);
    EXPECT_EQ(CryoDecodeSetting("A+120"), 120u);
    EXPECT_FALSE(CryoDecodeSetting("A-1"));
    EXPECT_EQ(CryoDecodeInterlock("A1"), 1u);
}

TEST(CryoFrames, StatusBitsAndStep) {
    // Bits: regeneration (5) and motor (0); step 13 (cool down).
    const auto inRange = CryoDecodeStatus(std::string("A") + char(0x21) + char(13) + char(0) + "00000");
    ASSERT_TRUE(inRange);
    EXPECT_EQ(CryoStatusValue(*inRange, 0), true);
    EXPECT_EQ(CryoStatusValue(*inRange, 5), true);
    EXPECT_EQ(CryoStatusValue(*inRange, 2), false);
    EXPECT_EQ(CryoStatusValue(*inRange, 13), true);
    EXPECT_EQ(CryoStatusValue(*inRange, 15), false);
    for (int step : {0, 44, 63}) {
        const auto out =
            CryoDecodeStatus(std::string("A") + char(0x08) + char(step & 0x3F) + char(step >> 6) + "00000");
        ASSERT_TRUE(out);
        EXPECT_EQ(CryoStatusValue(*out, 2), true) << step;
        EXPECT_EQ(CryoStatusValue(*out, 0), false);
        EXPECT_FALSE(CryoStatusValue(*out, 13)) << step;
        EXPECT_FALSE(CryoStatusValue(*out, 43));
    }
    EXPECT_FALSE(CryoDecodeStatus("A123"));
}

TEST(CryoFrames, WriteTexts) {
    struct Case {
        const char *name, *command;
        int index;
        bool valueTrue;
        std::int64_t value;
        TCryoWriteResult result;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{
             {"CryopumpMotor", "]C?", 5, true, 0, TCryoWriteResult::cwOk, "P01A1"},
             {"PressSensor", "]C?", 2, false, 0, TCryoWriteResult::cwOk, "P01B0"},
             {"RegStartFast", "]C?", 20, false, 0, TCryoWriteResult::cwOk, "P01N2"},
             {"RegStartFull", "]C?", 27, false, 0, TCryoWriteResult::cwOk, "P01N1"},
             {"RegAborted", "]C?", 21, false, 0, TCryoWriteResult::cwOk, "P01N0"},
             {"Regeneration", "]C?", 0, true, 0, TCryoWriteResult::cwNotWritable, ""},
             {"T1control", "H?", 0, false, 15, TCryoWriteResult::cwOk, "P01H15"},
             {"RegRestartDelay", "P0?", 0, false, 7, TCryoWriteResult::cwOk, "P01P07"},
             {"PowerFailRecAct", "i?", 0, false, 2, TCryoWriteResult::cwOk, "P01i2"},
             {"PowerFailRecAct", "i?", 0, false, 5, TCryoWriteResult::cwBadCode, ""},
             {"RValveInterlock", "PA?", 0, true, 1, TCryoWriteResult::cwNotWritable, ""},
         }) {
        const TCryoWrite w = CryoWriteText("P01", c.name, c.command, c.index, c.valueTrue, c.value);
        EXPECT_EQ(w.Result, c.result) << c.name;
        EXPECT_EQ(w.Text, c.text) << c.name;
    }
}

}  // namespace
}  // namespace orvik
