// The SPT961 in a run: a serial channel on the pty of the SPbus simulator, the processing thread,
// the traffic log.
#include <gtest/gtest.h>

#include <chrono>

#include "drivers/heat/SPT961_1.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Sets up one SPT961 device on a given port path with a list of tags, and takes the run down again
// in a fixed order. Each test starts its own simulator and passes that simulator's path to
// StartOn.
class SPbusRun : public test::TSerialDeviceRun {
protected:
    // The channel stops before the device drops the exchange task the channel may still hold.
    void TearDown() override {
        Processing.reset();
        if (Channel) Channel->Stop();
        test::TSerialDeviceRun::TearDown();
    }
    struct TTagSpec {
        const char* name;
        int channel, param, index;
    };
    // With the default selfId of -1 the frames go out without addresses, as the expected SEND
    // lines below show.
    TSPT961_1& StartOn(const std::string& path, const std::vector<TTagSpec>& tags, std::int32_t selfId = -1) {
        return StartDevice<TSPT961_1>(path, "Канал SPbus", "СПТ", [&](TSPT961_1& device) {
            device.FSelfID = selfId;
            device.FID = 3;
            auto group = std::make_unique<TGroup>(true);
            group->SetName("G");
            // The plain pointer is taken before release() empties the unique_ptr, because the tags
            // below still need the group.
            TGroup* g = group.get();
            device.GetGroups().Add(group.release());
            for (const TTagSpec& item : tags) {
                auto tag = std::make_unique<TSpBusParamTag>();
                tag->SetName(item.name);
                tag->FChannel = item.channel;
                tag->FParam = item.param;
                tag->FParamIndex = item.index;
                tag->SetPeriod(0, 200);
                ASSERT_TRUE(device.BindTag(*tag));
                // An index of -1 in the tag list stands for a plain parameter; other values look
                // up one element of an array parameter.
                const TSpBusParam* entry = item.index == -1 ? device.FindParam(item.param)
                                                            : device.FindSubParam(item.param, item.index);
                tag->SetVarType(entry->vType);
                tag->SetGroup(g);
                device.AddTag(tag.release());
            }
        });
    }
};

TEST_F(SPbusRun, ReadsAndWritesTheSimulator) {
    test::TPtySim sim(ORVIK_SPBUS_SIM, "spbus-sim", {"--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn(sim.Path(), {{"008(Устр)", 0, 8, -1},
                                        {"156(T)", 1, 156, -1},
                                        {"104(Pнас)", 1, 104, -1},
                                        {"013н01", 0, 13, 1},
                                        {"013н02", 0, 13, 2}});
    // Two of the five tags are not waited for here; the wait covers one array element and two
    // plain parameters.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const char* name : {"008(Устр)", "156(T)", "013н02"})
                if (Tag(device, name)->GetQuality() != OPC_QUALITY_GOOD) return false;
            return true;
        },
        60s))
        << sim.Output();
    ASSERT_TRUE(Log.WaitFor(";SEND;"));
    EXPECT_EQ(Tag(device, "008(Устр)")->GetValue().AsString(), "12345");
    EXPECT_DOUBLE_EQ(Tag(device, "156(T)")->GetValue().AsDouble(), 45.6);
    EXPECT_EQ(Tag(device, "013н01")->GetValue().AsString(), "0");
    EXPECT_EQ(Tag(device, "013н02")->GetValue().AsString(), "1");
    // Three plain parameters share one request, ordered 0/8, 1/104, 1/156 although 156 was added
    // before 104.
    EXPECT_EQ(FirstSend(sim.Path()),
              sim.Path() +
                  ";SEND;30;10 01 10 1F 1D 10 02 09 30 09 38 0C 09 31 09 31 30 34 0C 09 31 "
                  "09 31 35 36 0C 10 03 50 02");
    // The two array elements also become one request: channel 0, parameter 13, first index 1,
    // count 2.
    EXPECT_TRUE(
        Log.WaitFor(sim.Path() + ";SEND;21;10 01 10 1F 0C 10 02 09 30 09 31 33 09 31 09 32 0C 10 03 89 A7"));

    EXPECT_EQ(test::WriteTag(device, Tag(device, "104(Pнас)"), TVariant(25.5)), HR_S_OK);
    EXPECT_TRUE(sim.WaitOutput("spbus-sim: set 1,104=25.5", 5s)) << sim.Output();
    // Comparing doubles with == works here because 25.5 has an exact binary form.
    EXPECT_TRUE(WaitUntil([&] { return Tag(device, "104(Pнас)")->GetValue().AsDouble() == 25.5; }, 60s));
}

TEST_F(SPbusRun, SimulatorFaultsBecomeQualities) {
    struct Case {
        const char* fault;
        std::int32_t selfId;
        std::uint16_t quality;
    };
    // The address fault runs with an own address of 5, since CheckSPbusAnswer compares the sender
    // in addressed frames only. Each row names the quality the tag has to reach within the
    // timeout.
    for (const Case& c : std::vector<Case>{
             {"badcrc", -1, OPC_QUALITY_COMM_FAILURE},
             {"truncated", -1, OPC_QUALITY_COMM_FAILURE},
             {"wrongaddr", 5, OPC_QUALITY_DEVICE_FAILURE},
             {"silence", -1, OPC_QUALITY_NOT_CONNECTED},
             {"badfnc", -1, OPC_QUALITY_NOT_CONNECTED},
             {"nonnumeric", -1, 20},
             {"leadingff", 5, OPC_QUALITY_GOOD},
         }) {
        test::TPtySim sim(ORVIK_SPBUS_SIM, "spbus-sim", {"--fault", c.fault, "--seconds", "120"});
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        auto& device = StartOn(sim.Path(), {{"156(T)", 1, 156, -1}}, c.selfId);
        EXPECT_TRUE(WaitUntil([&] { return Tag(device, "156(T)")->GetQuality() == c.quality; }, 60s))
            << c.fault << " " << Tag(device, "156(T)")->GetQuality();
        // Called by hand so that the next fault starts on a fresh simulator, device and channel.
        // The framework calls TearDown once more after the last pass, which is why it tests
        // Channel before stopping it.
        TearDown();
        Device.reset();
        Channel.reset();
    }
}

}  // namespace
}  // namespace orvik
