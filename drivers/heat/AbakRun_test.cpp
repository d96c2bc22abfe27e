// The Abak+ device in a run against its simulator on a pseudo-terminal (Modbus RTU): only the
// clock is polled until a client uses a tag, an OPC item adds and removes its read block, and with
// "enablepollwithoutopc" every tag is polled from the start.
#include <gtest/gtest.h>

#include <chrono>

#include "drivers/heat/testing/AbakRunFixture.h"
#include "foundation/OPCQuality.h"
#include "tests/support/PtySim.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// A trace line the simulator prints for a received request, matched byte for byte with its
// newline: unit 1, function 3, seven registers from 0x2986, then the CRC. A change in the trace
// format or in the registers read breaks the counts below.
constexpr const char* ClockRead = "rx 01 03 29 86 00 07 ED BD\n";
// Two registers from address 0, the read that serves P_VAL_LINE_1.
constexpr const char* LineRead = "rx 01 03 00 00 00 02 C4 0B\n";

// Each search resumes one character after the last hit. A start of npos finds nothing and gives 0.
std::size_t Occurrences(const std::string& text, const std::string& part, std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class AbakRun : public test::AbakRunFixture {
protected:
    // The poll flag, the group and the tag are all in place before StartDevice. Ownership of the
    // group and the tag passes to Device through release(), so the raw pointers are taken
    // beforehand.
    void Start(const std::string& ptyPath, bool pollAll) {
        AttachDevice(ptyPath, 1000);
        Device.FEnablePollWithoutOPC = pollAll;
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        TGroup* g = group.get();
        Device.GetGroups().Add(group.release());
        auto tag = std::make_unique<TAbakTag>();
        tag->SetName("P1");
        tag->SetGroup(g);
        Line = tag.get();
        Device.AddTag(tag.release());
        Line->SetAbakTagName("P_VAL_LINE_1");
        StartDevice();
    }
    bool LineGood() {
        return WaitUntil([&] { return Line->GetQuality() == OPC_QUALITY_GOOD; }, 10s);
    }

    // Not owned, and null until Start has run.
    TAbakTag* Line = nullptr;
};

TEST_F(AbakRun, OnlyTheClockUntilAnItemUsesATagThenItsBlockComesAndGoes) {
    test::TPtySim sim(ORVIK_ABAK_SIM, "abak-sim",
                      {"--trace", "--clock", "2024-03-15 10:30:00", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Start(sim.Path(), false);

    // Three clock reads give the poller enough rounds for a line read to show up if one were going
    // to.
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(sim.Output(), ClockRead) >= 3; }, 60s)) << sim.Output();
    EXPECT_EQ(Occurrences(sim.Output(), LineRead), 0u);
    // The trace shows the request, not the parsed answer, so the decoded time needs a wait of its
    // own.
    ASSERT_TRUE(WaitUntil([&] { return Device.GetAbakDateTime().Value() != 0; }, 60s));
    EXPECT_GE(Device.GetAbakDateTime(), TDateTime::Encode(2024, 3, 15, 10, 30, 0));

    Device.AddItemFromOPC(Line);
    ASSERT_TRUE(LineGood()) << sim.Output();
    EXPECT_FLOAT_EQ(static_cast<float>(Line->GetValue().AsDouble()), 1.5f);
    EXPECT_GE(Occurrences(sim.Output(), LineRead), 1u);

    Device.RemoveItemFromOPC(Line);
    // The quality falls at the removal itself, with no further poll awaited.
    EXPECT_EQ(Line->GetQuality(), OPC_QUALITY_UNCERTAIN);
    // Once a few more clock reads went by, the line block is read no more.
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(sim.Output(), ClockRead) >= 1; }, 60s));
    const std::string before = sim.Output();
    const std::size_t clocks = Occurrences(before, ClockRead);
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(sim.Output(), ClockRead) >= clocks + 3; }, 60s));
    const std::string after = sim.Output();
    const std::size_t lastLine = after.rfind(LineRead);
    // Counting starts at the last line read, so the result is the number of clock reads that
    // followed it.
    const std::size_t clocksAfterLastLine = Occurrences(after, ClockRead, lastLine);
    // Two and not three, because a line read already under way at the removal may still be traced
    // after the snapshot. With 5 clock reads in the snapshot the wait ends at 8, and a line read
    // after the 6th leaves two.
    EXPECT_GE(clocksAfterLastLine, 2u) << after;
    EXPECT_EQ(Line->GetQuality(), OPC_QUALITY_UNCERTAIN);
}

TEST_F(AbakRun, PollingWithoutClientsReadsEveryTagFromTheStart) {
    test::TPtySim sim(ORVIK_ABAK_SIM, "abak-sim", {"--trace", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Start(sim.Path(), true);
    ASSERT_TRUE(LineGood()) << sim.Output();
    EXPECT_FLOAT_EQ(static_cast<float>(Line->GetValue().AsDouble()), 1.5f);
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(sim.Output(), ClockRead) >= 1; }, 60s));
    EXPECT_FALSE(Device.GetCalcReadBlocks());
}

// Silence, a bad CRC, another unit's answer and a cut frame: never a good packet, never a value.
class AbakFaults : public AbakRun, public ::testing::WithParamInterface<const char*> {};

// The simulator runs without a trace here, so progress is measured by the device's own counter of
// sent packets. Polling without clients makes the line tag due for reading although no item uses
// it.
TEST_P(AbakFaults, FaultyAnswersAreNeverTakenAsGood) {
    test::TPtySim sim(ORVIK_ABAK_SIM, "abak-sim", {"--fault", GetParam(), "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Start(sim.Path(), true);
    const auto counter = [](TTag* tag) { return tag->GetValue().AsInt64(); };
    // Three requests sent mean that at least the first ones have had their chance to be answered
    // before the good counter is checked.
    ASSERT_TRUE(WaitUntil([&] { return counter(Device.GetSentTag()) >= 3; }, 60s));
    EXPECT_EQ(counter(Device.GetGoodTag()), 0);
    EXPECT_NE(Line->GetQuality(), OPC_QUALITY_GOOD);
}

INSTANTIATE_TEST_SUITE_P(Sim, AbakFaults, ::testing::Values("silence", "badcrc", "wrongaddr", "truncated"));

}  // namespace
}  // namespace orvik
