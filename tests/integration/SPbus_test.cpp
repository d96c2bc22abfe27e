// The SPT961 heat computer end to end: simulated on a pseudo-terminal, polled by the server from a
// configuration file; values reach an MQTT broker and a write from it reaches the computer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/PtySim.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(SPbusEndToEnd, ValuesReachTheBrokerAndAWriteReachesTheComputer) {
    test::TBrokerRun run("spbus");
    test::TPtySim sim(ORVIK_SPBUS_SIM, "spbus-sim", {"--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();

    const std::string devices = test::GroupDevice(
        "spt961_1", "СПТ", "SPbus",
        test::GroupTag("008(Устр)", "8", "channel=\"0\" param=\"8\" pindex=\"-1\"", "spt/device", false) +
            test::GroupTag("156(T)", "5", "channel=\"1\" param=\"156\" pindex=\"-1\"", "spt/t", false) +
            test::GroupTag("104(Pнас)", "5", "channel=\"1\" param=\"104\" pindex=\"-1\"", "spt/p", true),
        "selfid=\"-1\"");
    run.Start("spbus.cfx", test::SerialChannel("SPbus", sim.Path()), devices);

    EXPECT_TRUE(test::WaitPublished(run.mosq, "spt/device/state", [](const std::string& text) {
        return text == "12345";
    })) << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "spt/t/state", test::NumberNear(45.6, 1e-9)));

    ASSERT_TRUE(run.mosq.PublishText("spt/p/set", "25.5"));
    EXPECT_TRUE(sim.WaitOutput("spbus-sim: set 1,104=25.5", 30s)) << sim.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "spt/p/state", test::NumberNear(25.5, 1e-9)));

    EXPECT_EQ(test::StopServer(run.server), 0);
}

}  // namespace
}  // namespace orvik
