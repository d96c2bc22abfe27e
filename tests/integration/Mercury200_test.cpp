// The Mercury 200 series end to end: a "mercury203" on a pseudo-terminal and a "mercury200" on
// 127.0.0.1, each with its own simulator, polled by the server from a configuration file. The
// serial numbers and tariff energies reach the MQTT broker, and the clock hour and relay written
// through the broker reach the simulators.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/integration/MeterRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

std::string Tag(const std::string& name, int type, const std::string& intname, const std::string& topic,
                bool writable) {
    return "<tag name=\"" + name + "\" type=\"" + std::to_string(type) +
           "\" group=\"G\" period=\"300\" rperiod=\"300\" access=\"" + (writable ? "0" : "1") +
           "\" intname=\"" + intname + "\"" + test::Mqtt(topic, writable) + "/>";
}

std::string Mercury200Meter(const std::string& type, const std::string& name, const std::string& channel,
                            const std::string& prefix) {
    std::string tags = Tag("SN", 19, "Общие параметры.Cерийный номер", prefix + "/sn", false) +
                       Tag("T1", 5, "Тарифные аккумуляторы.Энергия тарифа 1", prefix + "/t1", false) +
                       Tag("H", 17, "Календарь.Часы", prefix + "/hour", true);
    if (type == "mercury203") tags += Tag("R", 11, "Общие параметры.Включение реле", prefix + "/relay", true);
    return "<device type=\"" + type + "\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" id=\"123456\" trydelay=\"1000\" trycount=\"2\"><groups><group name=\"G\"/>"
           "</groups><tags>" +
           tags + "</tags></device>";
}

TEST(Mercury200Run, ValuesReachTheBrokerAndWritesReachTheMeters) {
    test::TTwinSimRun run("mercury200run");
    ASSERT_TRUE(run.StartSims(ORVIK_MERCURY200_SIM, {"--port", "0", "--seconds", "120"}, {"--seconds", "120"},
                              "mercury200-sim: listening on 127.0.0.1:", "mercury200-sim: pty "));
    run.Start("mercury200.cfx", run.Channels(1000),
              Mercury200Meter("mercury200", "M200", "Net", "m200") +
                  Mercury200Meter("mercury203", "M203", "Line", "m203"));

    for (const char* prefix : {"m200", "m203"}) {
        const std::string p = prefix;
        EXPECT_TRUE(test::WaitPublished(run.mosq, p + "/sn/state", test::NumberNear(123456, 0.5)))
            << run.Output();
        EXPECT_TRUE(test::WaitPublished(run.mosq, p + "/t1/state", test::NumberNear(123450, 0.5))) << p;
        EXPECT_TRUE(test::WaitPublished(run.mosq, p + "/hour/state", test::NumberNear(14, 0.5))) << p;
        ASSERT_TRUE(run.mosq.PublishText(p + "/hour/set", "5"));
    }
    ASSERT_TRUE(run.mosq.PublishText("m203/relay/set", "1"));
    for (const std::string& file : {run.tcpOut, run.ptyOut})
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                return test::ReadFile(file).find("mercury200-sim: clock 05:30:00 15.06.24") !=
                       std::string::npos;
            },
            60s, 100ms))
            << file << ": " << test::ReadFile(file);
    EXPECT_TRUE(test::WaitUntil(
        [&] { return test::ReadFile(run.ptyOut).find("mercury200-sim: relay on") != std::string::npos; }, 60s,
        100ms))
        << test::ReadFile(run.ptyOut);
    EXPECT_TRUE(test::WaitPublished(run.mosq, "m200/hour/state", test::NumberNear(5, 0.5)));

    EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
}  // namespace orvik
