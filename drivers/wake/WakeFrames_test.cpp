#include "drivers/wake/WakeFrames.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;

TEST(WakeFrames, RequestsAreFramedWithCrcAndAddressBit) {
    const TBytes info{0xC0, 0x01, 0x03, 0x00};
    EXPECT_EQ(WakeCRC8(info), 0xD3);
    struct Case {
        std::uint8_t address, command;
        TBytes data, wire;
    };
    for (const auto& c : std::vector<Case>{
             {1, 3, {}, {0xC0, 0x81, 0x03, 0x00, 0xD3}},
             {1, 2, WakeEchoData(), {0xC0, 0x81, 0x02, 0x06, 0x4F, 0x52, 0x56, 0x49, 0x4B, 0x00, 0xC1}},
             {1, 11, {}, {0xC0, 0x81, 0x0B, 0x00, 0xA5}},
         })
        EXPECT_EQ(MakeWakeFrame(c.address, c.command, c.data), c.wire);
    EXPECT_EQ(MakeWakeFrame(5, 3, {})[1], 0x85);
}

TEST(WakeFrames, DataBytesAreStuffedAndUnstuffed) {
    const TBytes data{0xC0, 0xDB, 0x01};
    const TBytes wire = MakeWakeFrame(1, 10, data);
    ASSERT_GE(wire.size(), 8u);
    EXPECT_EQ(TBytes(wire.begin() + 4, wire.begin() + 8), (TBytes{0xDB, 0xDC, 0xDB, 0xDD}));
    // The device answers with the request's own frame (address in bits 0..6 either way).
    const TWakeAnswer answer = CheckWakeAnswer(wire, 1, 10);
    ASSERT_EQ(answer.Result, TWakeCheck::wcOk);
    EXPECT_EQ(TBytes(answer.Data().begin(), answer.Data().end()), data);
}

TEST(WakeFrames, AnswerChecksInOrder) {
    const TBytes info{0xC0, 0x01, 0x03, 0x0B, 0x52, 0x54, 0x2D, 0x32,
                      0x30, 0x31, 0x30, 0x20, 0x76, 0x31, 0x00, 0xB6};
    TBytes noisy{0x00, 0x55, 0xDB};
    noisy.insert(noisy.end(), info.begin(), info.end());
    TBytes highAddress = MakeWakeFrame(5, 3, {});  // answers may carry bit 7 too
    TBytes badCrc = info;
    badCrc.back() ^= 1;
    // The length byte promises three data bytes; two came.
    TBytes truncated{0xC0, 0x01, 0x03, 0x03, 0x01, 0x02};
    truncated.push_back(WakeCRC8(truncated));
    struct Case {
        TBytes received;
        std::uint8_t address, command;
        TWakeCheck result;
    };
    for (const auto& c : std::vector<Case>{
             {info, 1, 3, TWakeCheck::wcOk},
             {noisy, 1, 3, TWakeCheck::wcOk},
             {highAddress, 5, 3, TWakeCheck::wcOk},
             {{0xC0, 0x05, 0x03, 0x00, WakeCRC8(TBytes{0xC0, 0x05, 0x03, 0x00})}, 5, 3, TWakeCheck::wcOk},
             {{0x01, 0x02}, 1, 3, TWakeCheck::wcStuffing},
             {{0xC0, 0x01, 0xDB, 0xDE, 0x00}, 1, 3, TWakeCheck::wcStuffing},
             {{0xC0, 0x01, 0x03, 0xDB}, 1, 3, TWakeCheck::wcStuffing},
             {badCrc, 1, 3, TWakeCheck::wcCRC},
             {info, 2, 3, TWakeCheck::wcAddress},
             {info, 1, 9, TWakeCheck::wcCommand},
             {truncated, 1, 3, TWakeCheck::wcSize},
         }) {
        const TWakeAnswer answer = CheckWakeAnswer(c.received, c.address, c.command);
        EXPECT_EQ(answer.Result, c.result) << WakeCheckText(c.result);
    }
    EXPECT_EQ(WakeDataText(CheckWakeAnswer(info, 1, 3).Data()), "RT-2010 v1");
}

TEST(WakeFrames, TextWithoutZeroEndsWithTheData) {
    const TBytes data{'a', 'b', 'c'};
    EXPECT_EQ(WakeDataText(std::span(data).first(2)), "ab");
    EXPECT_EQ(WakeDataText(TBytes{'x', 0, 'y'}), "x");
    EXPECT_EQ(WakeDataText(TBytes{}), "");
}

}  // namespace
}  // namespace orvik
