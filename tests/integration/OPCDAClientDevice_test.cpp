// The OPC DA client device end to end, on the program's own OPC DA server in the same process: a
// configuration file with a simulation device "Sim" (its T1 bound to an MQTT broker), the connection
// "Self" to our own server and the device "DA1" reading Sim's items through it. Values published over
// MQTT reach an OPC UA client as DA1's, an OPC UA write to DA1 comes back over MQTT, and a run stopped
// on the main thread while a client keeps writing through DA1 ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "foundation/Dispatcher.h"
#include "sources/OPCClientUnit.h"
#include "tests/integration/BrokerRun.h"
#include "tests/support/OpcClientKit.h"
#include "tests/support/TestPeers.h"
#include "tests/support/UaTestClient.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The OPC UA server (policy None only, so it starts without a key pair) when uaPort is given.
std::string SelfConfig(std::uint16_t brokerPort, const std::string& uaPort, bool syncOnly) {
    const std::string ua =
        uaPort.empty()
            ? std::string()
            : "<opcua idents=\"True\"><server anonimus=\"True\" policynone=\"True\" policyb128r15=\"False\" "
              "policyb256=\"False\" policyb256s256=\"False\" policya126s256aep=\"False\" "
              "policya256s256pss=\"False\" port=\"" +
                  uaPort + "\" root=\"Configuration\"/></opcua>";
    return "<root><channels/><mqttbrokers><broker name=\"B1\" host=\"127.0.0.1\" port=\"" +
           std::to_string(brokerPort) + "\"/></mqttbrokers>" + ua +
           "<opcdaservers><server name=\"Self\" progid=\"" + test::ServerProgID + "\" host=\"\" synconly=\"" +
           (syncOnly ? "True" : "False") +
           "\"/></opcdaservers><groups/><devices>"
           "<device type=\"simulation\" name=\"Sim\"><groups><group name=\"G\"/></groups><tags>"
           "<tag name=\"T1\" type=\"5\" group=\"G\" access=\"0\"" +
           test::Mqtt("sim/t1", true) +
           "/>"
           "<tag name=\"T2\" type=\"5\" group=\"G\" access=\"1\"/></tags></device>"
           "<device type=\"opcdaserver\" name=\"DA1\" opcname=\"Self\"><groups>"
           "<group name=\"G1\" updaterate=\"1000\" deadband=\"0\"/></groups><tags>"
           "<tag name=\"X\" group=\"G1\" access=\"0\" itemid=\"Sim.G.T1\" type=\"5\"/>"
           "<tag name=\"Z\" group=\"G1\" access=\"0\" itemid=\"Sim.G.T2\"/>"
           "<tag name=\"Y\" group=\"G1\" access=\"0\" itemid=\"Sim.G.Nope\"/>"
           "</tags></device></devices></root>";
}

// The program's run in this process, the desktop shape: the test thread is the main thread and
// serves the dispatcher, where our own server's objects live.
class OpcDaClientDeviceRun : public ::testing::Test {
protected:
    void SetUp() override {
        SetMainDispatcher(&Loop);
        SetIsService(false);
        Mosq.Start();
        Run = std::make_unique<test::TInProcessRun>();
    }
    void TearDown() override {
        if (AppState().GetRunning()) StopRun();
        Run.reset();  // before the broker goes
        SetMainDispatcher(nullptr);
    }
    void Load(const std::string& uaPort, bool syncOnly) {
        const std::string file = test::MakeTempDir("opcdaclient") + "/self.cfx";
        test::WriteFile(file, SelfConfig(Mosq.GetPort(), uaPort, syncOnly));
        ASSERT_TRUE(Run->Config.LoadConfig(file));
    }

    TPlainDispatcher Loop;
    test::TMosquitto Mosq;
    std::unique_ptr<test::TInProcessRun> Run;
};

TEST_F(OpcDaClientDeviceRun, MqttValuesReachOpcUaThroughOurOwnServerAndWritesComeBack) {
    const std::string uaPort = std::to_string(test::UnusedTcpPort());
    Load(uaPort, false);
    ASSERT_TRUE(StartRun(true));
    // The OPC UA client waits for answers that need the main thread: it runs on a thread of its own.
    test::RunAsClient(
        Loop,
        [&] {
            test::TUaClient client;
            const json connected = client.Call({{"op", "connect"},
                                                {"url", "opc.tcp://127.0.0.1:" + uaPort},
                                                {"pki", test::MakeTempDir("clientpki")}});
            ASSERT_TRUE(connected["ok"]) << connected.dump();
            json found;
            ASSERT_TRUE(test::WaitUntil(
                [&] {
                    found = client.Call({{"op", "browse"}, {"path", {"Configuration", "DA1", "G1", "X"}}});
                    return found["ok"] == true;
                },
                60s, 500ms))
                << found.dump();
            const std::string x = found.value("nodeId", std::string());

            // Published until the broker link's subscription and the connection are in place.
            json read;
            EXPECT_TRUE(test::WaitUntil(
                [&] {
                    Mosq.PublishText("sim/t1/set", "42");
                    read = client.Call({{"op", "read"}, {"nodeId", x}});
                    return read["status"] == 0 && read["value"] == 42;
                },
                120s, 500ms))
                << read.dump();

            const json written =
                client.Call({{"op", "write"}, {"nodeId", x}, {"dataType", "Double"}, {"value", 3.5}});
            EXPECT_EQ(written["status"], 0) << written.dump();
            std::string seen;
            EXPECT_TRUE(test::WaitUntil(
                [&] {
                    seen = Mosq.SubscribeOne("sim/t1/state", "%p", 1);
                    return !seen.empty() && std::strtod(seen.c_str(), nullptr) == 3.5;
                },
                60s, 200ms))
                << "last seen: '" << seen << "'";
        },
        300s);
}

TEST_F(OpcDaClientDeviceRun, ARunStoppedOnTheMainThreadWhileAClientWritesThroughDA1Ends) {
    Load({}, true);
    ASSERT_TRUE(StartRun(true));
    std::atomic<bool> stopWriting{false}, writerDone{false};
    std::atomic<int> goodWrites{0};
    // A client of our server writing to X: DA1's connection writes it to Sim through the same server.
    std::thread writer([&] {
        CoInitialize();
        {
            TOpcSimpleClient client;
            client.SetProgID(test::ServerProgID);
            TOpcGroup* group = client.Groups().Add();
            group->SetName("W");
            group->SetUpdateRate(1000);
            group->SetItems({"DA1.G1.X"});
            try {
                client.Connect();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            for (int i = 1; !stopWriting; ++i) {
                try {
                    group->SyncWriteItem(0, TVariant(static_cast<double>(i)));
                    if (group->GetItemLastResult(0) == S_OK) ++goodWrites;
                } catch (const std::exception&) {
                    // Before DA1's connection is up, and after the stop, a write fails.
                }
                std::this_thread::sleep_for(10ms);
            }
            try {
                client.Disconnect();
            } catch (const std::exception&) {
            }
        }
        CoUninitialize();
        writerDone = true;
    });
    // The writer's calls need the main thread: it is served while the writer ends, on every way out.
    auto endWriter = [&] {
        stopWriting = true;
        EXPECT_TRUE(Loop.WaitPumping([&] { return writerDone.load(); }, 60s));
        // Past the limit too: the join would otherwise wait for a writer whose call waits for the loop.
        while (!Loop.WaitPumping([&] { return writerDone.load(); }, 60s)) {
        }
        writer.join();
    };
    if (!Loop.WaitPumping([&] { return goodWrites >= 3; }, 120s)) {
        ADD_FAILURE() << "no write went through DA1 to Sim";
        endWriter();
        return;
    }

    // A stop that hangs would hang the test: give up loudly after a generous limit.
    std::atomic<bool> stopped{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1200 && !stopped; ++i) std::this_thread::sleep_for(100ms);
        if (!stopped) {
            std::fprintf(stderr, "the run's stop did not end\n");
            std::abort();
        }
    });
    StopRun();
    stopped = true;
    watchdog.join();
    endWriter();
    EXPECT_FALSE(AppState().GetRunning());
    EXPECT_EQ(Run->Capture->CountLine("Останов потока опроса устройств"), 1u);
}

}  // namespace
}  // namespace orvik
