// The CE303 end to end: one "ce303" device on a pseudo-terminal and one on 127.0.0.1, each with its
// own simulator, polled by the server from a configuration file; the voltages reach the MQTT broker,
// and a write of true to "Correct" brings the late meter's clock to the host's.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

std::string Mqtt(const std::string& topic, bool subscribe) {
    return " broker=\"B1\" topic=\"" + topic + "\" publish=\"True\" subscribe=\"" +
           (subscribe ? "True" : "False") +
           "\" mqtt_type=\"8\" mqtt_string_type=\"2\" mqtt_retain=\"True\" mqttpubsuf=\"state\" "
           "mqttsubsuf=\"set\"";
}

// A meter at address 1 without a password: the three voltages, and the correction command and its
// status, under prefix.
std::string Meter(const std::string& name, const std::string& channel, const std::string& prefix) {
    std::string tags;
    for (const char phase : {'A', 'B', 'C'})
        tags += "<tag name=\"u" + std::string(1, phase) +
                "\" type=\"5\" group=\"G\" period=\"300\" rperiod=\"300\" access=\"1\" "
                "param=\"Параметры сети.Напряжение фаза " +
                std::string(1, phase) + "\"" + Mqtt(prefix + "/u" + std::string(1, phase), false) + "/>";
    return "<device type=\"ce303\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" address=\"1\" trydelay=\"1000\" trycount=\"3\" silenttime=\"1500\">"
           "<systemtags><tag name=\"Correct\"" +
           Mqtt(prefix + "/correct", true) + "/><tag name=\"Status\"" + Mqtt(prefix + "/status", false) +
           "/></systemtags><groups><group name=\"G\"/></groups><tags>" + tags + "</tags></device>";
}

TEST(CE303Meters, VoltagesReachTheBrokerAndCorrectionSetsTheMeterClock) {
    const std::string root = test::MakeTempDir("ce303run");
    test::TMosquitto mosq;
    mosq.Start();
    test::TChildProcess tcpSim, ptySim, server;
    tcpSim.Start(ORVIK_CE303_SIM, {"--tcp", "--seconds", "120"}, {}, root + "/tcp.txt");
    ptySim.Start(ORVIK_CE303_SIM, {"--clock-offset", "-10", "--seconds", "120"}, {}, root + "/pty.txt");
    const std::string port = test::WaitLine(root + "/tcp.txt", "ce303-sim: port ");
    const std::string pty = test::WaitLine(root + "/pty.txt", "ce303-sim: pty ");
    ASSERT_FALSE(port.empty() || pty.empty());

    const std::string channels = "<channel name=\"Net\" type=\"ethernet\" host=\"127.0.0.1\" port=\"" + port +
                                 "\" timeout=\"500\" interval=\"20\" delay=\"0\"/>" +
                                 test::SerialChannel("Line", pty);
    const std::string devices = Meter("M1", "Net", "m1") + Meter("M2", "Line", "m2");
    test::StartServer(server, root, "ce303.cfx", test::BrokerConfig(channels, mosq.GetPort(), devices));

    for (const std::string prefix : {"m1", "m2"}) {
        EXPECT_TRUE(test::WaitPublished(mosq, prefix + "/uA/state", test::NumberNear(229.5, 1e-6)))
            << test::ReadFile(root + "/out.txt");
        EXPECT_TRUE(test::WaitPublished(mosq, prefix + "/uB/state", test::NumberNear(230.1, 1e-6)));
        EXPECT_TRUE(test::WaitPublished(mosq, prefix + "/uC/state", test::NumberNear(231.0, 1e-6)));
    }

    ASSERT_TRUE(mosq.PublishText("m2/correct/set", "1"));
    EXPECT_TRUE(test::WaitPublished(mosq, "m2/status/state", [](const std::string& text) {
        return text == "Время прибора успешно скорректировано.";
    })) << test::ReadFile(root + "/pty.txt");
    // Ten seconds, and one more when the host's clock passed a second in between.
    const std::string moved = test::WaitLine(root + "/pty.txt", "ce303-sim: ctime ");
    EXPECT_TRUE(moved == "10" || moved == "11") << moved;

    EXPECT_EQ(test::StopServer(server), 0);
    for (test::TChildProcess* sim : {&tcpSim, &ptySim}) {
        sim->Signal(SIGTERM);
        sim->Wait(10s);
    }
}

}  // namespace
}  // namespace orvik
