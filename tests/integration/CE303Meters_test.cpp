// The CE303 end to end: one "ce303" device on a pseudo-terminal and one on 127.0.0.1, each with its
// own simulator, polled by the server from a configuration file; the voltages reach the MQTT broker,
// and a write of true to "Correct" brings the late meter's clock to the host's.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/MeterRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

// A meter at address 1 without a password: the three voltages, and the correction command and its
// status, under prefix.
std::string CE303MetersMeter(const std::string& name, const std::string& channel, const std::string& prefix) {
    std::string tags;
    for (const char phase : {'A', 'B', 'C'})
        tags += "<tag name=\"u" + std::string(1, phase) +
                "\" type=\"5\" group=\"G\" period=\"300\" rperiod=\"300\" access=\"1\" "
                "param=\"Параметры сети.Напряжение фаза " +
                std::string(1, phase) + "\"" + test::Mqtt(prefix + "/u" + std::string(1, phase), false) +
                "/>";
    return "<device type=\"ce303\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" address=\"1\" trydelay=\"1000\" trycount=\"3\" silenttime=\"1500\">"
           "<systemtags><tag name=\"Correct\"" +
           test::Mqtt(prefix + "/correct", true) + "/><tag name=\"Status\"" +
           test::Mqtt(prefix + "/status", false) +
           "/></systemtags><groups><group name=\"G\"/></groups><tags>" + tags + "</tags></device>";
}

TEST(CE303Meters, VoltagesReachTheBrokerAndCorrectionSetsTheMeterClock) {
    test::TTwinSimRun run("ce303run");
    ASSERT_TRUE(run.StartSims(ORVIK_CE303_SIM, {"--tcp", "--seconds", "120"},
                              {"--clock-offset", "-10", "--seconds", "120"}, "ce303-sim: port ",
                              "ce303-sim: pty "));
    run.Start("ce303.cfx", run.Channels(500),
              CE303MetersMeter("M1", "Net", "m1") + CE303MetersMeter("M2", "Line", "m2"));

    for (const std::string prefix : {"m1", "m2"}) {
        EXPECT_TRUE(test::WaitPublished(run.mosq, prefix + "/uA/state", test::NumberNear(229.5, 1e-6)))
            << run.Output();
        EXPECT_TRUE(test::WaitPublished(run.mosq, prefix + "/uB/state", test::NumberNear(230.1, 1e-6)));
        EXPECT_TRUE(test::WaitPublished(run.mosq, prefix + "/uC/state", test::NumberNear(231.0, 1e-6)));
    }

    ASSERT_TRUE(run.mosq.PublishText("m2/correct/set", "1"));
    EXPECT_TRUE(test::WaitPublished(run.mosq, "m2/status/state", [](const std::string& text) {
        return text == "Время прибора успешно скорректировано.";
    })) << test::ReadFile(run.ptyOut);
    // Ten seconds, and one more when the host's clock passed a second in between.
    const std::string moved = test::WaitLine(run.ptyOut, "ce303-sim: ctime ");
    EXPECT_TRUE(moved == "10" || moved == "11") << moved;

    EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
}  // namespace orvik
