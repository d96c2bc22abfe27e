// The simulation device end to end: the program runs on a configuration file with it, an MQTT broker
// and its OPC UA server; values written over MQTT reach an OPC UA client, and an OPC UA client's
// write reaches MQTT.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/TestPeers.h"
#include "tests/support/UaTestClient.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string SimulationConfig(std::uint16_t brokerPort, const std::string& uaPort) {
    auto tag = [](const std::string& name, const std::string& type, const std::string& topic) {
        return "<tag name=\"" + name + "\" type=\"" + type + "\" group=\"G\" access=\"0\"" +
               test::Mqtt(topic, true) + "/>";
    };
    return "<root><channels/><mqttbrokers><broker name=\"B1\" host=\"127.0.0.1\" port=\"" +
           std::to_string(brokerPort) +
           "\"/></mqttbrokers>"
           "<opcua idents=\"True\"><server anonimus=\"True\" policynone=\"True\" policyb128r15=\"False\" "
           "policyb256=\"False\" policyb256s256=\"False\" policya126s256aep=\"False\" "
           "policya256s256pss=\"False\" port=\"" +
           uaPort +
           "\" root=\"Configuration\"/></opcua><groups/><devices>"
           "<device type=\"simulation\" name=\"Sim\"><groups><group name=\"G\"/></groups><tags>" +
           tag("T1", "5", "sim/t1") + tag("S", "8", "sim/s") + "</tags></device></devices></root>";
}

TEST(Simulation, MqttWritesReachOpcUaAndOpcUaWritesReachMqtt) {
    test::TBrokerRun run("simulation");
    const std::string uaPort = std::to_string(test::UnusedTcpPort());
    test::StartServer(run.server, run.root, "sim.cfx", SimulationConfig(run.mosq.GetPort(), uaPort));
    const std::string out = run.root + "/out.txt";
    ASSERT_TRUE(test::WaitForText(out, "Поток OPC UA успешно запущен", 60s)) << run.Output();
    {
        test::TUaClient client;
        const json connected = client.Call({{"op", "connect"},
                                            {"url", "opc.tcp://127.0.0.1:" + uaPort},
                                            {"pki", test::MakeTempDir("clientpki")}});
        ASSERT_TRUE(connected["ok"]) << connected.dump();
        auto node = [&](const char* name) {
            const json found = client.Call({{"op", "browse"}, {"path", {"Configuration", "Sim", "G", name}}});
            EXPECT_TRUE(found["ok"]) << found.dump();
            return found.value("nodeId", std::string());
        };
        const std::string t1 = node("T1"), s = node("S");

        // Published until the server's subscription is in place and the value shows.
        json read;
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                run.mosq.PublishText("sim/t1/set", "12.5");
                read = client.Call({{"op", "read"}, {"nodeId", t1}});
                return read["status"] == 0 && read["value"] == 12.5;
            },
            60s, 200ms))
            << read.dump() << run.Output();

        // A text the double cannot hold is refused by the broker link before it reaches the device
        // (the device's own answer to such a value is its unit tests' business): the value stays.
        ASSERT_TRUE(run.mosq.PublishText("sim/t1/set", "abc"));
        EXPECT_TRUE(test::WaitForText(
            out, "Значение не подходит для тега Sim.G.T1 (Double): значение \"abc\" — не число", 30s))
            << run.Output();
        read = client.Call({{"op", "read"}, {"nodeId", t1}});
        EXPECT_EQ(read["status"], 0) << read.dump();
        EXPECT_EQ(read["value"], 12.5) << read.dump();

        const json written =
            client.Call({{"op", "write"}, {"nodeId", s}, {"dataType", "String"}, {"value", "hello"}});
        EXPECT_EQ(written["status"], 0) << written.dump();
        EXPECT_TRUE(
            test::WaitPublished(run.mosq, "sim/s/state", [](const std::string& p) { return p == "hello"; }));
    }
    EXPECT_EQ(test::StopServer(run.server), 0) << run.Output();
}

}  // namespace
}  // namespace orvik
