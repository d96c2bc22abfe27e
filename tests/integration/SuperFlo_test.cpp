// The SuperFlo-21B flow computer end to end: simulated on a pseudo-terminal, polled by the server
// from a configuration file; a run's temperature reaches an MQTT broker and a write of the gas
// density comes back from it to the device.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/PtySim.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(SuperFloEndToEnd, TemperatureReachesTheBrokerAndADensityWriteReachesTheDevice) {
    test::TBrokerRun run("superflo");
    test::TPtySim sim(ORVIK_SUPERFLO_SIM, "superflo-sim", {"--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();

    const std::string devices = test::GroupDevice(
        "superflo21b", "Расход", "Вычислитель",
        test::GroupTag("T1", "5", "intname=\"Параметры потока 1.Temperature\"", "sf/t1", false) +
            test::GroupTag("D1", "5", "intname=\"Свойства газа 1.Density\"", "sf/density", true));
    run.Start("superflo.cfx", test::SerialChannel("Вычислитель", sim.Path()), devices);

    EXPECT_TRUE(test::WaitPublished(run.mosq, "sf/t1/state", test::NumberNear(15.5, 1e-9))) << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "sf/density/state", test::NumberNear(0.7, 1e-6)));

    ASSERT_TRUE(run.mosq.PublishText("sf/density/set", "0.68"));
    EXPECT_TRUE(sim.WaitOutput("superflo-sim: gas 0 0.68 ", 30s)) << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "sf/density/state", test::NumberNear(0.68, 1e-6)));

    EXPECT_EQ(test::StopServer(run.server), 0);
}

}  // namespace
}  // namespace orvik
