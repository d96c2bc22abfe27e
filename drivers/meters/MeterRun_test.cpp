// The meters in a run: a serial channel on the pty of the meter's simulator, the processing thread,
// the traffic log.
#include <gtest/gtest.h>

#include <chrono>

#include "drivers/meters/IVT7MDevice.h"
#include "drivers/meters/VSEDevice.h"
#include "foundation/OPCQuality.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

class MeterRun : public test::TSerialDeviceRun {
protected:
    template <typename TDev>
    TDev& StartOn(const std::string& path, std::uint16_t address = 1) {
        return StartDevice<TDev>(path, "Канал", "Прибор", [&](TDev& device) { device.FID = address; });
    }
};

TEST_F(MeterRun, IVTM7ReadsTheSimulator) {
    test::TPtySim sim(ORVIK_IVTM_SIM, "ivtm-sim", {"--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn<TIVTM7Device>(sim.Path());
    ASSERT_TRUE(WaitUntil([&] { return Tag(device, "Pressure")->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    EXPECT_FLOAT_EQ(Tag(device, "Temperature")->GetValue().AsDouble(), 25.0f);
    EXPECT_FLOAT_EQ(Tag(device, "Humidity")->GetValue().AsDouble(), 80.0f);
    EXPECT_FLOAT_EQ(Tag(device, "Voltage")->GetValue().AsDouble(), 12.5f);
    EXPECT_FLOAT_EQ(Tag(device, "Pressure")->GetValue().AsDouble(), 1000.0f);
    EXPECT_EQ(FirstSend(sim.Path()), sim.Path() + ";SEND;16;24 30 30 30 31 52 52 30 30 30 30 31 30 41 41 0D");
}

TEST_F(MeterRun, IVTM7AtAddress300) {
    test::TPtySim sim(ORVIK_IVTM_SIM, "ivtm-sim", {"--address", "300", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn<TIVTM7Device>(sim.Path(), 300);
    ASSERT_TRUE(WaitUntil([&] { return Tag(device, "Temperature")->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    EXPECT_EQ(device.GetIDTag()->GetValue().AsInt64(), 300);
    EXPECT_EQ(FirstSend(sim.Path()).substr(0, sim.Path().size() + 29),
              sim.Path() + ";SEND;16;24 30 31 32 43 52 52");  // "$012CRR"
}

TEST_F(MeterRun, VSEReadsTheSimulator) {
    test::TPtySim sim(ORVIK_VSE_SIM, "vse-sim", {"--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn<TVSEDevice>(sim.Path());
    ASSERT_TRUE(WaitUntil([&] { return Tag(device, "Running")->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    EXPECT_FLOAT_EQ(Tag(device, "Expense")->GetValue().AsDouble(), 12.5f);
    EXPECT_GE(Tag(device, "Volume")->GetValue().AsInt64(), 1000);
    EXPECT_FLOAT_EQ(Tag(device, "Running")->GetValue().AsDouble(), 3.25f);
    EXPECT_EQ(FirstSend(sim.Path()), sim.Path() + ";SEND;6;06 E6 01 00 06 0D");
}

TEST_F(MeterRun, VSETruncatedRepliesFailTheTags) {
    test::TPtySim sim(ORVIK_VSE_SIM, "vse-sim", {"--fault", "truncated", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn<TVSEDevice>(sim.Path());
    ASSERT_TRUE(
        WaitUntil([&] { return Tag(device, "Expense")->GetQuality() == OPC_QUALITY_COMM_FAILURE; }, 60s));
    EXPECT_GE(device.GetBadTag()->GetValue().AsInt64(), 1);
}

}  // namespace
}  // namespace orvik
