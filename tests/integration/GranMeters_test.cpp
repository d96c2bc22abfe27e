// The Gran-Electro meters end to end: a "gran101" on a pseudo-terminal and a "gran301" on
// 127.0.0.1, each with its own simulator, polled by the server from a configuration file; a
// constant and an energy reach the MQTT broker, and a write of 2 to "CorrectCmd" brings the late
// meter's clock to the host's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/integration/MeterRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

std::string ParamTag(const std::string& name, const std::string& type, const std::string& intName,
                     const std::string& topic) {
    return "<tag name=\"" + name + "\" type=\"" + type +
           "\" group=\"G\" period=\"300\" rperiod=\"300\" access=\"1\" intname=\"" + intName + "\"" +
           test::Mqtt(topic, false) + "/>";
}

// A meter at address 1: its serial number and the energy since start, and the correction command
// and its status, under prefix.
std::string GranMetersMeter(const std::string& type, const std::string& name, const std::string& channel,
                            const std::string& prefix) {
    const std::string tags = ParamTag("serial", "8", "Константы.Заводской номер", prefix + "/serial") +
                             ParamTag("energy", "5", "Энергия от момента запуска.E+_0", prefix + "/energy");
    return "<device type=\"" + type + "\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" id=\"1\" trydelay=\"1000\" trycount=\"2\"><systemtags><tag "
           "name=\"CorrectCmd\"" +
           test::Mqtt(prefix + "/cmd", true) + "/><tag name=\"Status\"" +
           test::Mqtt(prefix + "/status", false) +
           "/></systemtags><groups><group name=\"G\"/></groups><tags>" + tags + "</tags></device>";
}

TEST(GranMeters, ValuesReachTheBrokerAndSynchronisationSetsTheMeterClock) {
    test::TTwinSimRun run("granrun");
    ASSERT_TRUE(run.StartSims(ORVIK_GRAN_SIM, {"--port", "0", "--version", "3.24", "--seconds", "120"},
                              {"--model", "101", "--clock-offset", "-3600", "--seconds", "120"},
                              "gran-sim: listening on 127.0.0.1:", "gran-sim: pty "));
    run.Start("gran.cfx", run.Channels(500),
              GranMetersMeter("gran301", "M301", "Net", "m301") +
                  GranMetersMeter("gran101", "M101", "Line", "m101"));

    for (const std::string prefix : {"m301", "m101"}) {
        // 1000 pulses x KU 1 x KI 1 x Ke 10 / 1000.
        EXPECT_TRUE(test::WaitPublished(run.mosq, prefix + "/energy/state", test::NumberNear(10.0, 1e-9)))
            << run.Output();
        EXPECT_TRUE(test::WaitPublished(run.mosq, prefix + "/serial/state",
                                        [](const std::string& text) { return text == "0123456789"; }));
    }

    ASSERT_TRUE(run.mosq.PublishText("m101/cmd/set", "2"));
    EXPECT_TRUE(test::WaitPublished(run.mosq, "m101/status/state", [](const std::string& text) {
        return text == "Синхронизация времени выполнена успешно";
    })) << test::ReadFile(run.ptyOut);
    EXPECT_TRUE(test::WaitForText(run.ptyOut, "gran-sim: clock synchronised", 10s));

    EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
}  // namespace orvik
