// The SET-4TM family end to end: a "set4tm03" on 127.0.0.1 and a "psch4tm05" with the extended
// address on a pseudo-terminal, each with its own simulator, polled by the server from a
// configuration file. Both serial numbers reach the MQTT broker, and "Fix" written through the
// broker reaches the first meter as its fixation command.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/integration/MeterRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// A meter without stored passwords, its serial number published under prefix, its "Fix" taken
// from the broker.
std::string Meter(const std::string& type, const std::string& name, const std::string& channel,
                  const std::string& prefix, const std::string& attributes) {
    return "<device type=\"" + type + "\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" id=\"5\" trydelay=\"1000\" trycount=\"2\" " + attributes +
           "><systemtags><tag name=\"Fix\"" + test::Mqtt(prefix + "/Fix", true) +
           "/></systemtags><groups><group name=\"G\"/></groups><tags><tag name=\"N\" type=\"19\" group=\"G\" "
           "period=\"300\" rperiod=\"300\" access=\"1\" intname=\"Параметры счетчика.Серийный номер\"" +
           test::Mqtt(prefix + "/serial", false) + "/></tags></device>";
}

TEST(Set4tmRun, SerialNumbersReachTheBrokerAndFixReachesTheMeter) {
    test::TTwinSimRun run("set4tmrun");
    ASSERT_TRUE(run.StartSims(ORVIK_SET4TM_SIM, {"--port", "0", "--seconds", "120", "--serial", "111111"},
                              {"--seconds", "120", "--model", "25", "--serial", "222222"},
                              "set4tm-sim: listening on 127.0.0.1:", "set4tm-sim: pty "));
    run.Start(
        "set4tm.cfx", run.Channels(1000),
        Meter("set4tm03", "S1", "Net", "s1", "") + Meter("psch4tm05", "S2", "Line", "s2", "extid=\"true\""));

    EXPECT_TRUE(test::WaitPublished(run.mosq, "s1/serial/state", test::NumberNear(111111, 1e-9)))
        << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "s2/serial/state", test::NumberNear(222222, 1e-9)))
        << test::ReadFile(run.ptyOut);

    // The simulator takes only the frame 05 03 08 55 AA 33 CC with its CRC as the fixation.
    ASSERT_TRUE(run.mosq.PublishText("s1/Fix/set", "1"));
    EXPECT_TRUE(test::WaitUntil(
        [&] { return test::ReadFile(run.tcpOut).find("set4tm-sim: fixed") != std::string::npos; }, 30s,
        100ms))
        << test::ReadFile(run.tcpOut);
    EXPECT_EQ(test::ReadFile(run.ptyOut).find("set4tm-sim: fixed"), std::string::npos);
    EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
}  // namespace orvik
