// The SuperFlo-21B flow computer end to end: simulated on a pseudo-terminal, polled by the server
// from a configuration file; a run's temperature reaches an MQTT broker and a write of the gas
// density comes back from it to the device; an OPC UA client reads an hour archive record through
// the archive group's tags, and an MQTT command starts a correction of the device clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/PtySim.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UaTestClient.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// The polled values are awaited before anything is written, so the later density check sees a
// change from 0.7 to 0.68 and not just a first value.
TEST(SuperFloEndToEnd, TemperatureReachesTheBrokerAndADensityWriteReachesTheDevice) {
    test::TBrokerRun run("superflo");
    test::TPtySim sim(ORVIK_SUPERFLO_SIM, "superflo-sim", {"--seconds", "120"});
    // The path goes into the server's channel settings, so without it nothing further can work and
    // the test stops here.
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();

    // T1 is only read in this test, while D1 is also written through its set topic; the last
    // argument differs accordingly.
    const std::string devices = test::GroupDevice(
        "superflo21b", "Расход", "Вычислитель",
        test::GroupTag("T1", "5", "intname=\"Параметры потока 1.Temperature\"", "sf/t1", false) +
            test::GroupTag("D1", "5", "intname=\"Свойства газа 1.Density\"", "sf/density", true));
    run.Start("superflo.cfx", test::SerialChannel("Вычислитель", sim.Path()), devices);

    EXPECT_TRUE(test::WaitPublished(run.mosq, "sf/t1/state", test::NumberNear(15.5, 1e-9))) << run.Output();
    // The tolerance is wider than for 15.5, which binary floating point holds exactly. A 0.7 that
    // has passed through single precision is off by about 1.2e-8, which 1e-9 would reject and 1e-6
    // accepts.
    EXPECT_TRUE(test::WaitPublished(run.mosq, "sf/density/state", test::NumberNear(0.7, 1e-6)));

    ASSERT_TRUE(run.mosq.PublishText("sf/density/set", "0.68"));
    // The simulator's own output proves that the write got as far as the device, which the state
    // topic alone would not. The space after 0.68 keeps a longer number such as 0.681 from
    // matching.
    EXPECT_TRUE(sim.WaitOutput("superflo-sim: gas 0 0.68 ", 60s)) << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "sf/density/state", test::NumberNear(0.68, 1e-6)));

    EXPECT_EQ(test::StopServer(run.server), 0);
}

// The archive part runs over OPC UA in a fixed order: connect, write the hour wanted, write the
// command, wait for the simulator to report the request, then read the results. The clock
// correction follows over MQTT once that client is gone.
TEST(SuperFloEndToEnd, AnOPCUAClientReadsAnArchiveRecordAndMQTTStartsAClockCorrection) {
    test::TBrokerRun run("superflo-archive");
    test::TPtySim sim(ORVIK_SUPERFLO_SIM, "superflo-sim", {"--clock-offset", "-100", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    const std::string uaPort = std::to_string(test::UnusedTcpPort());

    std::string tags;
    // Each name serves twice: Year becomes both the tag's name, by which the client browses to it,
    // and the end of its intname. The type numbers have to agree with the data types written
    // below, as 18 does with UInt16 for Year.
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{{"Year", "18"},
                                                                                     {"Month", "17"},
                                                                                     {"Day", "17"},
                                                                                     {"Hour", "17"},
                                                                                     {"Command", "11"},
                                                                                     {"Status", "8"},
                                                                                     {"Temp", "4"}})
        tags += "<tag name=\"" + name + "\" type=\"" + type +
                "\" group=\"G\" period=\"300\" rperiod=\"300\" access=\"0\" intname=\"Часовой архив 1." +
                name + "\"/>";
    // The device finds its line by the channel's name, so both must be spelled the same. The
    // connect call below passes no user or password, so it depends on the anonymous setting and
    // the none policy.
    const std::string config =
        "<root><channels>" + test::SerialChannel("Вычислитель", sim.Path()) +
        "</channels><mqttbrokers><broker name=\"B1\" host=\"127.0.0.1\" port=\"" +
        std::to_string(run.mosq.GetPort()) +
        "\"/></mqttbrokers><opcua idents=\"True\"><server anonimus=\"True\" policynone=\"True\" "
        "policyb128r15=\"False\" policyb256=\"False\" policyb256s256=\"False\" policya126s256aep=\"False\" "
        "policya256s256pss=\"False\" port=\"" +
        uaPort +
        "\" root=\"Configuration\"/></opcua><groups/><devices><device type=\"superflo21b\" name=\"Расход\" "
        "enable=\"True\" channel=\"Вычислитель\" usechannel=\"True\" id=\"1\" trydelay=\"1000\" "
        "trycount=\"2\"><systemtags><tag name=\"CorrectCmd\"" +
        test::Mqtt("sf/correct", true) + "/></systemtags><groups><group name=\"G\"/></groups><tags>" + tags +
        "</tags></device></devices></root>";
    test::StartServer(run.server, run.root, "superflo-archive.cfx", config);

    {
        test::TUaClient client;
        nlohmann::json connected;
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                // Kept outside the lambda so that the last answer can be shown if the wait runs
                // out. Early attempts may fail while the server is still starting.
                connected = client.Call({{"op", "connect"},
                                         {"url", "opc.tcp://127.0.0.1:" + uaPort},
                                         {"pki", test::MakeTempDir("superflo-pki")}});
                return connected.value("ok", false);
            },
            std::chrono::seconds(60), std::chrono::milliseconds(500)))
            << connected.dump() << run.Output();
        // A failed browse is recorded but does not end the test, since a fatal assertion cannot be
        // used in a lambda that returns a value; the caller then goes on with an empty id.
        const auto node = [&](const char* name) {
            const nlohmann::json found =
                client.Call({{"op", "browse"}, {"path", {"Configuration", "Расход", "G", name}}});
            EXPECT_TRUE(found.value("ok", false)) << found.dump();
            return found.value("nodeId", std::string());
        };
        struct TWrite {
            const char* Name;
            const char* Type;
            nlohmann::json Value;
        };
        // Command comes last, so the hour wanted, 10 o'clock on 15 March 2024, is complete before
        // the reading is started.
        for (const TWrite& w :
             {TWrite{"Year", "UInt16", 2024}, TWrite{"Month", "Byte", 3}, TWrite{"Day", "Byte", 15},
              TWrite{"Hour", "Byte", 10}, TWrite{"Command", "Boolean", true}}) {
            const std::string id = node(w.Name);
            nlohmann::json written;
            // Writes are refused until the device's line is up.
            EXPECT_TRUE(test::WaitUntil(
                [&] {
                    written = client.Call(
                        {{"op", "write"}, {"nodeId", id}, {"dataType", w.Type}, {"value", w.Value}});
                    // An answer without a status counts as a refusal because the default is 1. The
                    // wait ends at the first accepted write, so Command is not set again after it
                    // succeeds.
                    return written.value("status", 1u) == 0u;
                },
                std::chrono::seconds(60), std::chrono::milliseconds(200)))
                << w.Name << " " << written.dump() << run.Output();
        }
        EXPECT_TRUE(sim.WaitOutput("superflo-sim: archive 1 0 ", std::chrono::seconds(60))) << sim.Output();
        const std::string temp = node("Temp"), status = node("Status");
        nlohmann::json read;
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                read = client.Call({{"op", "read"}, {"nodeId", temp}});
                // Value and status must both be right in the same answer; a missing value becomes
                // null, which does not equal 15.5, and the wait goes on.
                return read["value"] == 15.5 && read.value("status", 1u) == 0u;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(100)))
            << read.dump();
        // Read once without waiting, so the completion text has to be in place by the time Temp
        // shows its value.
        EXPECT_EQ(client.Call({{"op", "read"}, {"nodeId", status}})["value"],
                  "Чтение архива успешно завершено");
        // The client wrote true and never cleared it, so false here means the command was reset on
        // the server's side.
        EXPECT_EQ(client.Call({{"op", "read"}, {"nodeId", node("Command")}})["value"], false);
    }

    ASSERT_TRUE(run.mosq.PublishText("sf/correct/set", "1"));
    // Only the sign is matched, not the amount, so the exact size of the correction does not
    // matter.
    EXPECT_TRUE(sim.WaitOutput("superflo-sim: correction -", std::chrono::seconds(60)))
        << sim.Output() << run.Output();

    EXPECT_EQ(test::StopServer(run.server), 0);
}

}  // namespace
}  // namespace orvik
