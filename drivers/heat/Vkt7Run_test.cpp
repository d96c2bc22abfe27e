// The VKT-7 and Betar meters in a run: a serial channel on the pty of each simulator, the
// processing thread, a client's readdressing of the heat meter and the answers a meter should not
// give.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "drivers/heat/BetarDevice.h"
#include "drivers/heat/Vkt7Device.h"
#include "foundation/OPCQuality.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Hands the group over to the device and returns a plain pointer for the tags to use. The pointer
// is taken before release, since the unique_ptr is null afterwards.
TGroup* AddGroup(TDevice& device) {
    auto group = std::make_unique<TGroup>(true);
    group->SetName("G");
    TGroup* g = group.get();
    device.GetGroups().Add(group.release());
    return g;
}

// Starts a device on a simulator's port with one group and three tags. The tests look the tags up
// later by the short part of the name, after the dot.
class Vkt7Run : public test::TSerialDeviceRun {
protected:
    TVKT7Device& StartVkt(const std::string& path, const std::function<void(TVKT7Device&)>& setup = {}) {
        return StartDevice<TVKT7Device>(path, "Канал ВКТ", "ВКТ", [&](TVKT7Device& device) {
            device.FTryDelay = 300;
            device.FTryCount = 0;
            TGroup* g = AddGroup(device);
            // The tags come from three sections: current values, integral values and the meter's
            // clock. A test that waits for all of them therefore covers more than one kind of
            // request.
            for (const char* intName :
                 {"Текущие значения.t1_1", "Интегральные текущие значения.V1_1", "Дата и время.Дата"}) {
                auto tag = std::make_unique<TVKT7Tag>();
                tag->BindParam(device.FindParam(intName), true);
                tag->SetPeriod(0, 200);
                tag->SetGroup(g);
                device.AddTag(tag.release());
            }
            // Runs last, so a test can override the settings above before the device starts its
            // exchange.
            if (setup) setup(device);
        });
    }
    TBetarWaterDevice& StartBetar(const std::string& path) {
        return StartDevice<TBetarWaterDevice>(path, "Канал Бетар", "Бетар", [&](TBetarWaterDevice& device) {
            // Must equal the --id given to the simulator in BetarTotalsAndFaults.
            device.FID = 305419896;
            device.FTryCount = 0;
            device.FTryDelay = 200;
            TGroup* g = AddGroup(device);
            for (const char* name : {"Прямой поток", "Обратный поток", "Магнитное воздейтвие"}) {
                auto tag = std::make_unique<DeviceWithParams::TParamTag>();
                // The full name is the section, a dot and the short name. The test repeats the
                // short names in its lookups, so the spelling must stay the same in both places.
                tag->BindParam(device.FindParam(std::string("Состояние.") + name), true);
                tag->SetPeriod(0, 200);
                tag->SetGroup(g);
                device.AddTag(tag.release());
            }
        });
    }
};

// The simulator listens to ext ID 9 while the device starts with 7. The tags can become good only
// after the client's write has changed the prefix of later requests.
TEST_F(Vkt7Run, AClientWriteOfExtIDReachesTheMeter) {
    test::TPtySim sim(ORVIK_VKT7_SIM, "vkt7-sim", {"--addr", "ext", "--extid", "9", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartVkt(sim.Path(), [](TVKT7Device& d) {
        d.FAddrType = vatExt;
        d.FExtID = 7;
    });
    // Waiting for a frame with prefix 07 proves that the old ID really was in use. If the write
    // came earlier, the test could pass without any readdressing.
    EXPECT_TRUE(sim.WaitOutput("vkt7-sim: frame 07 01 10 3F FF", 60s)) << sim.Output();
    TTag* t1 = Tag(device, "t1_1");
    EXPECT_NE(t1->GetQuality(), OPC_QUALITY_GOOD);
    device.GetExtIDTag()->SetWriteValue(TVariant(9));
    // Goes through every tag of the device, so one tag that is not good keeps the wait going.
    const auto allGood = [&] {
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            if (device.GetTags().GetItem(static_cast<long>(i))->GetQuality() != OPC_QUALITY_GOOD)
                return false;
        return true;
    };
    ASSERT_TRUE(WaitUntil(allGood, 60s)) << sim.Output();
    // The good values must have come through the new prefix, so the simulator's log has to show
    // it.
    EXPECT_NE(sim.Output().find("vkt7-sim: frame 09 01 "), std::string::npos);
    EXPECT_DOUBLE_EQ(t1->GetValue().AsDouble(), 21.5);
    EXPECT_DOUBLE_EQ(Tag(device, "V1_1")->GetValue().AsDouble(), 123.456);
    // Only the type is checked here, while the two measured values are compared exactly.
    EXPECT_EQ(Tag(device, "Дата")->GetValue().Type(), varDate);
}

// Answers with a wrong byte count or an exception must end as a device failure. A wrong address, a
// bad CRC, a cut answer or silence must end as a communication failure. The first row has no fault
// and checks the FFFF address form.
TEST_F(Vkt7Run, FaultsOfTheHeatMeter) {
    struct TCase {
        std::vector<std::string> Arguments;
        std::uint16_t Quality;
    };
    const std::vector<TCase> cases = {
        {{"--addr", "ffff"}, OPC_QUALITY_GOOD},
        {{"--fault", "badcount"}, OPC_QUALITY_DEVICE_FAILURE},
        {{"--fault", "exception"}, OPC_QUALITY_DEVICE_FAILURE},
        {{"--fault", "wrongaddr"}, OPC_QUALITY_COMM_FAILURE},
        {{"--fault", "badcrc"}, OPC_QUALITY_COMM_FAILURE},
        {{"--fault", "truncated"}, OPC_QUALITY_COMM_FAILURE},
        {{"--fault", "silence"}, OPC_QUALITY_COMM_FAILURE},
    };
    for (const auto& c : cases) {
        // Adds the row's arguments to a failure message, which otherwise would not tell the rows
        // apart.
        SCOPED_TRACE(testing::PrintToString(c.Arguments));
        auto arguments = c.Arguments;
        arguments.insert(arguments.end(), {"--seconds", "60"});
        test::TPtySim sim(ORVIK_VKT7_SIM, "vkt7-sim", arguments);
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        auto& device = StartVkt(sim.Path(), [&](TVKT7Device& d) {
            // The device must use the same address form as the simulator; the fault rows keep the
            // default.
            if (c.Arguments[0] == "--addr") d.FAddrType = vatFFFF;
        });
        TTag* tag = Tag(device, "t1_1");
        // A failed expectation does not leave the loop, so the cleanup below still runs and the
        // remaining rows are tried.
        EXPECT_TRUE(WaitUntil([&] { return tag->GetQuality() == c.Quality; }, 60s)) << sim.Output();
        // Each row needs a fresh channel and device. They are stopped and dropped here while the
        // simulator still exists, since it goes away at the end of the loop body. The framework
        // calls TearDown once more after the test, so it has to bear a second call with both
        // pointers empty.
        TearDown();
        Device.reset();
        Channel.reset();
    }
}

// Noise on the line must not spoil the result, and a bad digit makes it uncertain instead of
// failed. The other faults end as communication failures, as with the heat meter.
TEST_F(Vkt7Run, BetarTotalsAndFaults) {
    struct TCase {
        std::vector<std::string> Arguments;
        std::uint16_t Quality;
    };
    const std::vector<TCase> cases = {
        {{}, OPC_QUALITY_GOOD},
        {{"--fault", "noise"}, OPC_QUALITY_GOOD},
        {{"--fault", "baddigit"}, OPC_QUALITY_UNCERTAIN},
        {{"--fault", "wrongaddr"}, OPC_QUALITY_COMM_FAILURE},
        {{"--fault", "badcrc"}, OPC_QUALITY_COMM_FAILURE},
        {{"--fault", "truncated"}, OPC_QUALITY_COMM_FAILURE},
        {{"--fault", "silence"}, OPC_QUALITY_COMM_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Arguments));
        auto arguments = c.Arguments;
        arguments.insert(arguments.end(), {"--id", "305419896", "--seconds", "60"});
        test::TPtySim sim(ORVIK_BETAR_SIM, "betar-sim", arguments);
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        auto& device = StartBetar(sim.Path());
        TTag* forward = Tag(device, "Прямой поток");
        EXPECT_TRUE(WaitUntil([&] { return forward->GetQuality() == c.Quality; }, 60s)) << sim.Output();
        // The totals are compared for the plain row and the noise row alike, so noise may not
        // change a digit.
        if (c.Quality == OPC_QUALITY_GOOD) {
            EXPECT_EQ(forward->GetValue().AsInt64(), 12345678);
            EXPECT_EQ(Tag(device, "Обратный поток")->GetValue().AsInt64(), 4321);
            EXPECT_EQ(Tag(device, "Магнитное воздейтвие")->GetValue().AsInt64(), 16);
        }
        TearDown();
        Device.reset();
        Channel.reset();
    }
}

}  // namespace
}  // namespace orvik
