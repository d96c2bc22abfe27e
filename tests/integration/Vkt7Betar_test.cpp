// The VKT-7 heat meter and the Betar water meter end to end: each simulated on its own
// pseudo-terminal, polled by the server from a configuration file. The heat meter answers only
// another extended address until a client writes it to "ExtID" through the broker.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/PtySim.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(Vkt7BetarEndToEnd, TotalsReachTheBrokerAndExtIDReaddressesTheHeatMeter) {
    test::TBrokerRun run("vkt7betar");
    test::TPtySim vkt(ORVIK_VKT7_SIM, "vkt7-sim", {"--addr", "ext", "--extid", "9", "--seconds", "120"});
    test::TPtySim betar(ORVIK_BETAR_SIM, "betar-sim", {"--id", "1", "--seconds", "120"});
    ASSERT_FALSE(vkt.Path().empty()) << vkt.Output();
    ASSERT_FALSE(betar.Path().empty()) << betar.Output();

    const std::string heat =
        "<device type=\"vkt7\" name=\"ВКТ\" enable=\"True\" channel=\"Тепло\" usechannel=\"True\" id=\"1\" "
        "extid=\"7\" addrtype=\"2\" trydelay=\"1000\" trycount=\"1\"><systemtags><tag name=\"ExtID\"" +
        test::Mqtt("vkt/ExtID", true) + "/></systemtags><groups><group name=\"G\"/></groups><tags>" +
        test::GroupTag("t1_1", "5", "intname=\"Текущие значения.t1_1\"", "vkt/t1", false) +
        "</tags></device>";
    const std::string water = test::GroupDevice(
        "betwater", "Бетар", "Вода",
        test::GroupTag("Прямой поток", "19", "intname=\"Состояние.Прямой поток\"", "betar/forward", false));
    run.Start("vkt7betar.cfx",
              test::SerialChannel("Тепло", vkt.Path()) + test::SerialChannel("Вода", betar.Path()),
              heat + water);

    EXPECT_TRUE(test::WaitPublished(run.mosq, "betar/forward/state", test::NumberNear(12345678, 1e-9)))
        << run.Output();
    ASSERT_TRUE(vkt.WaitOutput("vkt7-sim: frame 07 01 ", 60s)) << vkt.Output();
    EXPECT_EQ(vkt.Output().find("vkt7-sim: frame 09 01 "), std::string::npos);

    ASSERT_TRUE(run.mosq.PublishText("vkt/ExtID/set", "9"));
    EXPECT_TRUE(vkt.WaitOutput("vkt7-sim: frame 09 01 ", 60s)) << vkt.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "vkt/t1/state", test::NumberNear(21.5, 1e-9))) << run.Output();

    EXPECT_EQ(test::StopServer(run.server), 0);
}

}  // namespace
}  // namespace orvik
