// The Enron family end to end: an Omni on the simulator's Modbus TCP port and an SPT940 on its
// pseudo-terminal, polled by the server from a configuration file; values go to an MQTT broker.
#include <gtest/gtest.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <string>

#include "tests/integration/InProcessRun.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

std::string WaitLine(const std::string& file, const std::string& prefix) {
    std::string line;
    test::WaitUntil(
        [&] {
            const std::string text = test::ReadFile(file);
            const auto at = text.find(prefix);
            if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
            line = text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
            return true;
        },
        20s, 20ms);
    return line;
}

std::string Tag(const std::string& name, const std::string& type, const std::string& keys,
                const std::string& topic) {
    return "<tag name=\"" + name + "\" type=\"" + type +
           "\" group=\"G\" period=\"300\" rperiod=\"300\" access=\"1\" " + keys + " broker=\"B1\" topic=\"" +
           topic +
           "\" publish=\"True\" subscribe=\"False\" mqtt_type=\"8\" mqtt_string_type=\"2\" "
           "mqtt_retain=\"True\" "
           "mqttpubsuf=\"state\" mqttsubsuf=\"set\"/>";
}

std::string Device(const std::string& type, const std::string& name, const std::string& channel,
                   const std::string& tags) {
    return "<device type=\"" + type + "\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" id=\"1\" trydelay=\"1000\" trycount=\"2\"><groups><group "
           "name=\"G\"/></groups><tags>" +
           tags + "</tags></device>";
}

TEST(EnronDevices, OmniAndSpt940ValuesReachTheBroker) {
    const std::string root = test::MakeTempDir("enron");
    test::TMosquitto mosq;
    mosq.Start();
    test::TChildProcess omniSim, sptSim, server;
    omniSim.Start(ORVIK_ENRON_SIM, {"--mode", "enron", "--port", "0", "--seconds", "120"}, {},
                  root + "/omni.txt");
    sptSim.Start(ORVIK_ENRON_SIM, {"--mode", "spt940", "--rtu-pty", "--seconds", "120"}, {},
                 root + "/spt.txt");
    const std::string omniAddress = WaitLine(root + "/omni.txt", "enron-sim: listening on 127.0.0.1:");
    const std::string sptPort = WaitLine(root + "/spt.txt", "enron-sim: pty ");
    ASSERT_FALSE(omniAddress.empty());
    ASSERT_FALSE(sptPort.empty());

    const std::string config =
        "<root><channels><channel name=\"Omni\" type=\"ethernet\" host=\"127.0.0.1\" port=\"" + omniAddress +
        "\" timeout=\"1000\" interval=\"20\" delay=\"0\"/><channel name=\"SPT\" type=\"serial\" port=\"" +
        sptPort +
        "\" baud=\"9600\" timeout=\"500\" interval=\"30\" delay=\"0\"/></channels>"
        "<mqttbrokers><broker name=\"B1\" host=\"127.0.0.1\" port=\"" +
        std::to_string(mosq.GetPort()) + "\"/></mqttbrokers><groups/><devices>" +
        Device("omni", "Omni", "Omni",
               Tag("Flow", "4", "addr=\"7001\"", "omni/flow") +
                   Tag("Total", "19", "addr=\"5001\"", "omni/total")) +
        Device("spt940modbus", "SPT", "SPT", Tag("R5", "18", "addr=\"5\" format=\"2\"", "spt/r5")) +
        "</devices></root>";
    const std::string file = root + "/enron.cfx";
    test::WriteFile(file, config);
    server.Start(ORVIK_BINARY, {"-SERVICE", "-CONFIG:" + file},
                 {{"ALLUSERSPROFILE", root}, {"ORVIK_UNIT_DIR", root + "/units"}}, root + "/out.txt");

    const auto published = [&](const std::string& topic, const std::function<bool(double)>& ok) {
        return test::WaitUntil(
            [&] {
                const std::string text = mosq.SubscribeOne(topic, "%p", 1);
                double value = 0;
                const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
                return ec == std::errc() && end == text.data() + text.size() && ok(value);
            },
            30s, 100ms);
    };
    // The flow at point 7001 is 1.5 plus the simulator's seconds; the total at 5001 is 5001000.
    EXPECT_TRUE(published("omni/flow/state", [](double v) { return v >= 1.5 && v < 1000; }))
        << test::ReadFile(root + "/out.txt");
    EXPECT_TRUE(published("omni/total/state", [](double v) { return v == 5001000; }));
    EXPECT_TRUE(published("spt/r5/state", [](double v) { return v == 6; }))
        << test::ReadFile(root + "/out.txt");

    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(30s), 0);
    omniSim.Signal(SIGTERM);
    sptSim.Signal(SIGTERM);
    omniSim.Wait(10s);
    sptSim.Wait(10s);
}

}  // namespace
}  // namespace orvik
