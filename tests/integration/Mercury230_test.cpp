// The Mercury 230 end to end: one "mercury230" on a pseudo-terminal and one on 127.0.0.1, each
// with its own simulator, polled by the server from a configuration file. The voltages and the
// session state reach the MQTT broker, and the host's time written to the correction tags through
// the broker reaches each simulator as a time correction.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "tests/integration/MeterRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// A meter without a stored password, its phase-1 voltage and session and correction tags published
// under prefix.
std::string Meter(const std::string& name, const std::string& channel, const std::string& prefix) {
    std::string systemTags = "<tag name=\"SessionOpened\"" + test::Mqtt(prefix + "/session", false) + "/>";
    for (const char* tag : {"Second", "Minute", "Hour", "Correct"})
        systemTags += "<tag name=\"" + std::string(tag) + "\"" + test::Mqtt(prefix + "/" + tag, true) + "/>";
    return "<device type=\"mercury230\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" id=\"1\" trydelay=\"1000\" trycount=\"2\"><systemtags>" + systemTags +
           "</systemtags><groups><group name=\"G\"/></groups><tags><tag name=\"U1\" type=\"5\" group=\"G\" "
           "period=\"300\" rperiod=\"300\" access=\"1\" intname=\"Текущие значения.Напряжение по фазе 1\"" +
           test::Mqtt(prefix + "/u1", false) + "/></tags></device>";
}

TEST(Mercury230Run, VoltagesReachTheBrokerAndTheHostsTimeCorrectsTheClocks) {
    test::TTwinSimRun run("mercuryrun");
    ASSERT_TRUE(run.StartSims(ORVIK_MERCURY_SIM,
                              {"--port", "0", "--seconds", "120", "--user-password", "000000000000"},
                              {"--seconds", "120", "--user-password", "000000000000", "--voltage", "231.5"},
                              "mercury-sim: listening on 127.0.0.1:", "mercury-sim: pty "));
    run.Start("mercury.cfx", run.Channels(1000), Meter("M1", "Net", "m1") + Meter("M2", "Line", "m2"));

    const auto isTrue = [](const std::string& t) {
        return t == "1" || t == "True" || t == "true" || t == "-1";
    };
    EXPECT_TRUE(test::WaitPublished(run.mosq, "m1/u1/state", test::NumberNear(228.78, 1e-6))) << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "m2/u1/state", test::NumberNear(231.5, 1e-6)))
        << test::ReadFile(run.ptyOut);
    EXPECT_TRUE(test::WaitPublished(run.mosq, "m1/session/state", isTrue));
    EXPECT_TRUE(test::WaitPublished(run.mosq, "m2/session/state", isTrue));

    // The host's time of day, as a client would set the meters' clocks to it.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::pair<const char*, int> parts[] = {
        {"Second", local.tm_sec}, {"Minute", local.tm_min}, {"Hour", local.tm_hour}};
    char expected[16];
    std::snprintf(expected, sizeof expected, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    for (const char* prefix : {"m1", "m2"}) {
        for (const auto& [tag, value] : parts) {
            const std::string topic = std::string(prefix) + "/" + tag;
            ASSERT_TRUE(run.mosq.PublishText(topic + "/set", std::to_string(value)));
            EXPECT_TRUE(test::WaitPublished(run.mosq, topic + "/state", test::NumberNear(value, 0.5)))
                << topic;
        }
        ASSERT_TRUE(run.mosq.PublishText(std::string(prefix) + "/Correct/set", "1"));
    }
    for (const std::string& file : {run.tcpOut, run.ptyOut})
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                return test::ReadFile(file).find(std::string("mercury-sim: clock set ") + expected) !=
                       std::string::npos;
            },
            60s, 100ms))
            << file << ": " << test::ReadFile(file);

    EXPECT_EQ(run.Stop(), 0);
}

// A meter on a pty with a monthly energy entry and a fixed energy polled every 10 minutes; its "Fix"
// written through the broker.
TEST(Mercury230Run, EnergyAndFixedValuesReachTheBrokerAndFixReadsThemAgain) {
    test::TTwinSimRun run("mercuryfix");
    ASSERT_TRUE(run.StartSims(ORVIK_MERCURY_SIM, {"--port", "0", "--seconds", "120"},
                              {"--seconds", "120", "--user-password", "000000000000"},
                              "mercury-sim: listening on 127.0.0.1:", "mercury-sim: pty "));
    auto tag = [](const std::string& name, const std::string& entry, const std::string& topic,
                  const std::string& period) {
        return "<tag name=\"" + name + "\" type=\"5\" group=\"G\" period=\"" + period + "\" rperiod=\"" +
               period + "\" access=\"1\" intname=\"" + entry + "\"" + test::Mqtt(topic, false) + "/>";
    };
    const std::string meter =
        "<device type=\"mercury230\" name=\"M\" enable=\"True\" channel=\"Line\" usechannel=\"True\" "
        "id=\"1\" "
        "trydelay=\"1000\" trycount=\"2\"><systemtags><tag name=\"Fix\"" +
        test::Mqtt("m/Fix", true) + "/></systemtags><groups><group name=\"G\"/></groups><tags>" +
        tag("March", "Накопленная энергия за месяц март.A+ по тарифу №2, кВт*ч", "m/march", "300") +
        tag("Fixed", "Фиксированные значения.Энергия по сумме тарифов A+", "m/fixed", "600000") +
        "</tags></device>";
    run.Start("mercury.cfx", run.Channels(1000), meter);

    EXPECT_TRUE(test::WaitPublished(run.mosq, "m/march/state", test::NumberNear(12.345, 1e-9)))
        << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "m/fixed/state", test::NumberNear(12.345, 1e-9)))
        << test::ReadFile(run.ptyOut);
    ASSERT_TRUE(test::WaitUntil(
        [&] { return test::ReadFile(run.ptyOut).find("mercury-sim: fixed values F0") != std::string::npos; },
        60s, 100ms));
    ASSERT_TRUE(run.mosq.PublishText("m/Fix/set", "1"));
    // The fixation command, then the fixed values asked for once more, long before their period.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            const std::string out = test::ReadFile(run.ptyOut);
            const auto fixed = out.find("mercury-sim: fixed\n");
            return fixed != std::string::npos &&
                   out.find("mercury-sim: fixed values F0", fixed) != std::string::npos;
        },
        60s, 100ms))
        << test::ReadFile(run.ptyOut);
    EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
}  // namespace orvik
