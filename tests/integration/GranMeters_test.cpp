// The Gran-Electro meters end to end: a "gran101" on a pseudo-terminal and a "gran301" on
// 127.0.0.1, each with its own simulator, polled by the server from a configuration file; a
// constant and an energy reach the MQTT broker, and a write of 2 to "CorrectCmd" brings the late
// meter's clock to the host's.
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

std::string ParamTag(const std::string& name, const std::string& type, const std::string& intName,
                     const std::string& topic) {
    return "<tag name=\"" + name + "\" type=\"" + type +
           "\" group=\"G\" period=\"300\" rperiod=\"300\" access=\"1\" intname=\"" + intName + "\"" +
           Mqtt(topic, false) + "/>";
}

// A meter at address 1: its serial number and the energy since start, and the correction command
// and its status, under prefix.
std::string Meter(const std::string& type, const std::string& name, const std::string& channel,
                  const std::string& prefix) {
    const std::string tags = ParamTag("serial", "8", "Константы.Заводской номер", prefix + "/serial") +
                             ParamTag("energy", "5", "Энергия от момента запуска.E+_0", prefix + "/energy");
    return "<device type=\"" + type + "\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" id=\"1\" trydelay=\"1000\" trycount=\"2\"><systemtags><tag "
           "name=\"CorrectCmd\"" +
           Mqtt(prefix + "/cmd", true) + "/><tag name=\"Status\"" + Mqtt(prefix + "/status", false) +
           "/></systemtags><groups><group name=\"G\"/></groups><tags>" + tags + "</tags></device>";
}

TEST(GranMeters, ValuesReachTheBrokerAndSynchronisationSetsTheMeterClock) {
    const std::string root = test::MakeTempDir("granrun");
    test::TMosquitto mosq;
    mosq.Start();
    test::TChildProcess tcpSim, ptySim, server;
    tcpSim.Start(ORVIK_GRAN_SIM, {"--port", "0", "--version", "3.24", "--seconds", "120"}, {},
                 root + "/tcp.txt");
    ptySim.Start(ORVIK_GRAN_SIM, {"--model", "101", "--clock-offset", "-3600", "--seconds", "120"}, {},
                 root + "/pty.txt");
    const std::string port = test::WaitLine(root + "/tcp.txt", "gran-sim: listening on 127.0.0.1:");
    const std::string pty = test::WaitLine(root + "/pty.txt", "gran-sim: pty ");
    ASSERT_FALSE(port.empty() || pty.empty());

    const std::string channels = "<channel name=\"Net\" type=\"ethernet\" host=\"127.0.0.1\" port=\"" + port +
                                 "\" timeout=\"500\" interval=\"20\" delay=\"0\"/>" +
                                 test::SerialChannel("Line", pty);
    const std::string devices =
        Meter("gran301", "M301", "Net", "m301") + Meter("gran101", "M101", "Line", "m101");
    test::StartServer(server, root, "gran.cfx", test::BrokerConfig(channels, mosq.GetPort(), devices));

    for (const std::string prefix : {"m301", "m101"}) {
        // 1000 pulses x KU 1 x KI 1 x Ke 10 / 1000.
        EXPECT_TRUE(test::WaitPublished(mosq, prefix + "/energy/state", test::NumberNear(10.0, 1e-9)))
            << test::ReadFile(root + "/out.txt");
        EXPECT_TRUE(test::WaitPublished(mosq, prefix + "/serial/state",
                                        [](const std::string& text) { return text == "0123456789"; }));
    }

    ASSERT_TRUE(mosq.PublishText("m101/cmd/set", "2"));
    EXPECT_TRUE(test::WaitPublished(mosq, "m101/status/state", [](const std::string& text) {
        return text == "Синхронизация времени выполнена успешно";
    })) << test::ReadFile(root + "/pty.txt");
    EXPECT_TRUE(test::WaitForText(root + "/pty.txt", "gran-sim: clock synchronised", 10s));

    EXPECT_EQ(test::StopServer(server), 0);
    for (test::TChildProcess* sim : {&tcpSim, &ptySim}) {
        sim->Signal(SIGTERM);
        sim->Wait(10s);
    }
}

}  // namespace
}  // namespace orvik
