// DCON modules in a run: a serial channel on the pty of the module simulator, the processing
// thread, the traffic log.
#include <gtest/gtest.h>

#include <chrono>

#include "drivers/dcon/DCONModules.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

class DCONRun : public test::TSerialDeviceRun {
protected:
    template <typename TDev>
    TDev& StartOn(const std::string& path) {
        return StartDevice<TDev>(path, "Канал DCON", "Модуль");
    }
};

TEST_F(DCONRun, I7017ReadsTheSimulatorsInputs) {
    test::TPtySim sim(ORVIK_DCON_SIM, "dcon-sim", {"--module", "7017", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn<TI7017Device>(sim.Path());
    ASSERT_TRUE(WaitUntil([&] { return Tag(device, "AI08")->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    EXPECT_FLOAT_EQ(Tag(device, "AI01")->GetValue().AsDouble(), -0.75f);
    EXPECT_FLOAT_EQ(Tag(device, "AI02")->GetValue().AsDouble(), 0.5f);
    EXPECT_FLOAT_EQ(Tag(device, "AI08")->GetValue().AsDouble(), 8.0f);
    ASSERT_TRUE(Log.WaitFor(";SEND;"));
    EXPECT_EQ(FirstSend(sim.Path()), sim.Path() + ";SEND;6;23 30 31 38 34 0D");
}

TEST_F(DCONRun, I7017LowerCaseChecksumIsACommunicationFailure) {
    test::TPtySim sim(ORVIK_DCON_SIM, "dcon-sim",
                      {"--module", "7017", "--fault", "badcrc", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn<TI7017Device>(sim.Path());
    ASSERT_TRUE(
        WaitUntil([&] { return Tag(device, "AI01")->GetQuality() == OPC_QUALITY_COMM_FAILURE; }, 60s));
    EXPECT_TRUE(Log.WaitFor("Устройство \"Модуль\": Несовпадение контрольной суммы!.", 4));
    EXPECT_EQ(FirstSend(sim.Path()), sim.Path() + ";SEND;6;23 30 31 38 34 0D");
}

TEST_F(DCONRun, I7012WriteReachesTheSimulatorsOutputs) {
    test::TPtySim sim(ORVIK_DCON_SIM, "dcon-sim", {"--module", "7012", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn<TI7012Device>(sim.Path());
    ASSERT_TRUE(WaitUntil([&] { return Tag(device, "DO02")->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    EXPECT_FALSE(Tag(device, "DO02")->GetValue().AsBool());
    EXPECT_EQ(test::WriteTag(device, Tag(device, "DO02"), TVariant(true)), HR_S_OK);
    EXPECT_TRUE(sim.WaitOutput("dcon-sim: outputs 0002", 60s)) << sim.Output();
    EXPECT_TRUE(Tag(device, "DO02")->GetValue().AsBool());
    // "@01DO02" and its checksum.
    EXPECT_GE(Log.Count(sim.Path() + ";SEND;10;40 30 31 44 4F 30 32 39 36 0D"), 1u);
}

}  // namespace
}  // namespace orvik
