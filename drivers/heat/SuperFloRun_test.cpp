// The flow computer in a run: a serial channel on the pty of its simulator, the processing thread,
// a gas composition write that reaches the simulator, and the answers a device should not give.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/OPCQuality.h"
#include "core/WriteTaskUnit.h"
#include "drivers/heat/SuperFloDevice.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

class SuperFloRun : public test::TSerialDeviceRun {
protected:
    TSuperFloDevice& StartOn(const std::string& path, const std::vector<std::string>& intNames) {
        return StartDevice<TSuperFloDevice>(path, "Канал SuperFlo", "SuperFlo", [&](TSuperFloDevice& device) {
            device.FTryCount = 1;
            auto group = std::make_unique<TGroup>(true);
            group->SetName("G");
            TGroup* g = group.get();
            device.GetGroups().Add(group.release());
            for (const std::string& intName : intNames) {
                auto tag = std::make_unique<DeviceWithParams::TParamTag>();
                tag->FIntName = intName;
                tag->BindParam(device.FindParam(intName), true);
                tag->SetName(intName);
                tag->SetPeriod(0, 200);
                tag->SetGroup(g);
                device.AddTag(tag.release());
            }
        });
    }
};

TEST_F(SuperFloRun, ReadsRunsAndWritesTheGasComposition) {
    test::TPtySim sim(ORVIK_SUPERFLO_SIM, "superflo-sim", {"--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn(sim.Path(), {"Параметры потока 1.Temperature", "Параметры потока 2.Temperature",
                                        "Свойства трубопровода 3.RunName", "Параметры диафрагмы 1.TapType",
                                        "Свойства газа 1.Density", "Системное время.TimeZone"});
    const auto good = [&] {
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            if (device.GetTags().GetItem(static_cast<long>(i))->GetQuality() != OPC_QUALITY_GOOD)
                return false;
        return true;
    };
    ASSERT_TRUE(WaitUntil(good, 10s)) << sim.Output();
    EXPECT_DOUBLE_EQ(Tag(device, "Параметры потока 1.Temperature")->GetValue().AsDouble(), 15.5);
    EXPECT_DOUBLE_EQ(Tag(device, "Параметры потока 2.Temperature")->GetValue().AsDouble(), 16.5);
    EXPECT_EQ(Tag(device, "Свойства трубопровода 3.RunName")->GetValue().AsString(), "RUN3");
    EXPECT_EQ(Tag(device, "Параметры диафрагмы 1.TapType")->GetValue().AsInt64(), 1);
    EXPECT_EQ(Tag(device, "Системное время.TimeZone")->GetValue().AsInt64(), 10800);

    TTag* density = Tag(device, "Свойства газа 1.Density");
    EXPECT_EQ(test::WriteTag(device, density, TVariant(0.68)), HR_S_OK);
    EXPECT_TRUE(sim.WaitOutput("superflo-sim: gas 0 0.68 3.4e+07 0.01 0.005", 10s)) << sim.Output();
    EXPECT_TRUE(WaitUntil([&] { return std::abs(density->GetValue().AsDouble() - 0.68) < 1e-6; }, 10s));
}

TEST_F(SuperFloRun, Faults) {
    struct TCase {
        std::vector<std::string> Arguments;
        std::uint16_t Quality;
    };
    const std::vector<TCase> cases = {
        {{"--status", "5"}, OPC_QUALITY_DEVICE_FAILURE},
        {{"--fault", "shortrecord"}, OPC_QUALITY_DEVICE_FAILURE},
        {{"--fault", "othercmd"}, OPC_QUALITY_DEVICE_FAILURE},
        {{"--fault", "wrongaddr"}, OPC_QUALITY_COMM_FAILURE},
        {{"--fault", "badcrc"}, OPC_QUALITY_COMM_FAILURE},
        {{"--fault", "truncated"}, OPC_QUALITY_COMM_FAILURE},
        {{"--fault", "silence"}, OPC_QUALITY_COMM_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Arguments));
        auto arguments = c.Arguments;
        arguments.insert(arguments.end(), {"--seconds", "60"});
        test::TPtySim sim(ORVIK_SUPERFLO_SIM, "superflo-sim", arguments);
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        auto& device = StartOn(sim.Path(), {"Параметры потока 1.Temperature"});
        TTag* tag = device.GetTags().GetItem(0);
        EXPECT_TRUE(WaitUntil([&] { return tag->GetQuality() == c.Quality; }, 10s)) << sim.Output();
        TearDown();
        Device.reset();
        Channel.reset();
    }
}

}  // namespace
}  // namespace orvik
