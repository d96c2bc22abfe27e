#include "drivers/wake/RT2010Records.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;

TEST(RT2010Catalogue, CountOrderAndLookAlikeLetters) {
    const auto& list = RT2010Catalogue();
    ASSERT_EQ(list.size(), 696u);
    EXPECT_EQ(list.front().Group + "." + list.front().Name, "Общие параметры.Строка информации");
    EXPECT_EQ(list.back().Group + "." + list.back().Name, "График обратной воды регулятора №2.Tнар = 15");
    EXPECT_EQ(list.back().Name.substr(0, 1), "T");  // Latin
    EXPECT_EQ(list.back().Target, RT2010Target(2, 26, 26));
    bool cyrillic = false;
    for (const auto& e : list)
        if (e.Name == "\xD1\x81 №3") cyrillic = true;
    EXPECT_TRUE(cyrillic);
    for (const auto& e : list) {
        if (e.Name == "День недели") {
            EXPECT_EQ(e.WriteCmd, 0);
        }
    }
}

TEST(RT2010Records, ReadRequestData) {
    struct Case {
        std::uint8_t command;
        std::uint32_t target;
        TBytes data;
    };
    for (const auto& c : std::vector<Case>{
             {17, RT2010Target(1, 7), {0x00, 0x07}},
             {6, RT2010Target(2), {0x01}},
             {23, RT2010Target(9), {0x08}},
             {19, RT2010Target(1, 26, 26), {0x00, 0x19, 0x1A}},
             {11, 0, {}},
         })
        EXPECT_EQ(RT2010ReadData(c.command, c.target), c.data);
    EXPECT_FALSE(RT2010ReadData(42, 0));
}

TEST(RT2010Records, AnswersFillTheCopyAndDecodeByField) {
    TRT2010Memory memory{};
    ASSERT_TRUE(RT2010StoreAnswer(memory, 11, 0, TBytes{0x59, 0x30, 0x12, 0x03, 0x15, 0x06, 0x24}));
    std::vector<std::int64_t> clock;
    for (int i = 0; i < 7; ++i) clock.push_back(*RT2010ReadField(memory, 11, 0, i));
    EXPECT_EQ(clock, (std::vector<std::int64_t>{59, 30, 12, 3, 15, 6, 24}));

    TBytes state(28, 0);
    state[0] = 0x18, state[1] = 0xFC;  // -1000
    state[24] = 5;
    EXPECT_FALSE(RT2010StoreAnswer(memory, 6, 1, TBytes(27, 0)));
    EXPECT_FALSE(RT2010StoreAnswer(memory, 6, 0, state));  // no regulator named
    ASSERT_TRUE(RT2010StoreAnswer(memory, 6, 1, state));
    EXPECT_EQ(RT2010ReadField(memory, 6, 1, 0), -1000);
    EXPECT_EQ(RT2010ReadField(memory, 6, 1, 24), 1);
    EXPECT_FALSE(RT2010ReadField(memory, 6, 1, 1));  // second byte of a field

    TBytes settings(37, 0);
    settings[8] = 0xFF, settings[9] = 0xFF;
    ASSERT_TRUE(RT2010StoreAnswer(memory, 25, 2, settings));
    EXPECT_EQ(RT2010ReadField(memory, 25, 2, 8), 65535);

    TBytes graph(52, 0);
    graph[10] = 7;  // point 31 (index 30)
    ASSERT_TRUE(RT2010StoreAnswer(memory, 19, RT2010Target(1, 26, 26), graph));
    EXPECT_EQ(RT2010ReadField(memory, 19, RT2010Target(1, 26, 26), 30), 7);
    EXPECT_FALSE(RT2010StoreAnswer(memory, 19, RT2010Target(1, 26, 26), TBytes(51, 0)));
}

TEST(RT2010Records, WritesBuildWholeRecordsAndRefuseOverflow) {
    TRT2010Memory memory{};
    ASSERT_EQ(RT2010PutField(memory, 14, 2, 0, 1), TRT2010Put::pOk);
    ASSERT_EQ(RT2010PutField(memory, 14, 2, 3, -2), TRT2010Put::pOk);
    const TBytes relay = RT2010WriteData(memory, 14, 2);
    ASSERT_EQ(relay.size(), 12u);
    EXPECT_EQ(relay[0], 0x01);
    EXPECT_EQ(relay[1], 0x01);
    EXPECT_EQ(relay[4], 0xFE);
    EXPECT_EQ(relay[5], 0xFF);

    ASSERT_EQ(RT2010PutField(memory, 20, RT2010Target(1, 26, 26), 30, 300), TRT2010Put::pOk);
    const TBytes graph = RT2010WriteData(memory, 20, RT2010Target(1, 26, 26));
    ASSERT_EQ(graph.size(), 55u);
    EXPECT_EQ(TBytes(graph.begin(), graph.begin() + 3), (TBytes{0x00, 0x19, 0x1A}));
    EXPECT_EQ(graph[3 + 10], 0x2C);
    EXPECT_EQ(graph[3 + 11], 0x01);

    ASSERT_EQ(RT2010PutField(memory, 12, 0, 2, 23), TRT2010Put::pOk);
    EXPECT_EQ(RT2010WriteData(memory, 12, 0)[2], 0x23);
    EXPECT_EQ(RT2010WriteData(memory, 18, RT2010Target(2, 8)).size(), 32u);
    EXPECT_EQ(RT2010WriteData(memory, 26, 1).size(), 38u);
    EXPECT_EQ(RT2010WriteData(memory, 24, 3).size(), 5u);

    // Values outside a field are refused, not cut to its width: a cut value would set the controller
    // to one nobody wrote.
    struct Case {
        std::uint8_t command;
        std::uint32_t target;
        int index;
        std::int64_t value;
        TRT2010Put result;
    };
    for (const auto& c : std::vector<Case>{
             {12, 0, 2, 300, TRT2010Put::pOutOfRange},
             {12, 0, 2, 100, TRT2010Put::pOutOfRange},
             {12, 0, 2, 99, TRT2010Put::pOk},
             {12, 0, 3, 1, TRT2010Put::pNotWritable},
             {16, 0, 0, 256, TRT2010Put::pOutOfRange},
             {16, 0, 0, -1, TRT2010Put::pOutOfRange},
             {14, 1, 1, 32768, TRT2010Put::pOutOfRange},
             {14, 1, 1, -32768, TRT2010Put::pOk},
             {26, 1, 8, 65535, TRT2010Put::pOk},
             {26, 1, 8, -1, TRT2010Put::pOutOfRange},
             {18, RT2010Target(1, 7), 4, 5, TRT2010Put::pOk},
         })
        EXPECT_EQ(RT2010PutField(memory, c.command, c.target, c.index, c.value), c.result)
            << int(c.command) << " " << c.index << " " << c.value;
}

}  // namespace
}  // namespace orvik
