// The OPC DA client against the program's own server, the whole way in one process: a simulation
// device whose tag is bound to an MQTT broker, the run, a mosquitto broker on 127.0.0.1, and a client
// on a thread of its own while the main thread serves the loop. A value published over MQTT reaches
// the client's data change, and the client's write is published back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "foundation/Dispatcher.h"
#include "foundation/OPCQuality.h"
#include "sources/OPCClientUnit.h"
#include "sources/testing/SimulationTestDevice.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/OpcClientKit.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

struct TChange {
    TVariant Value;
    std::uint16_t Quality = 0;
};

TEST(OpcDaClientRun, MqttWritesReachTheClientAndTheClientWritesBack) {
    TPlainDispatcher loop;
    SetMainDispatcher(&loop);
    test::TMosquitto mosq;
    mosq.Start();
    {
        test::TInProcessRun run;  // stopped before the broker goes
        TConfiguration& config = run.Config;
        config.GetOPCUAServers().Clear();
        TMQTTBroker* b1 = run.AddBroker(mosq.GetPort());

        TGroup* g = nullptr;
        auto device = test::MakeSimDevice(g);
        test::TInProcessRun::BindToBroker(*test::AddSimTag(*device, "T1", g), "sim/t1", true);
        config.GetDevices().Add(std::move(device));
        config.AssignMQTT(true);
        config.GetDevices().UpdateTagsNames();
        AppState().StartSequence(false);
        ASSERT_TRUE(loop.WaitPumping([&] { return b1->GetConnected(); }, 15s));

        test::RunAsClient(loop, [&] {
            test::TRecorder<TChange> changes;
            TOpcSimpleClient client;
            client.SetProgID(test::ServerProgID);
            TOpcGroup* group = client.Groups().Add();
            group->SetName("G1");
            group->SetUpdateRate(100);
            group->SetItems({"Sim.G.T1"});
            group->SetOnDataChange(
                [&](TOpcGroup*, int, const TVariant& value, std::uint16_t quality, TDateTime) {
                    changes.Add({value, quality});
                });
            client.Connect();
            const auto saw42 = [](const std::vector<TChange>& all) {
                for (const TChange& c : all)
                    if (!c.Value.IsNull() && !c.Value.IsEmpty() && c.Value.AsDouble() == 42 &&
                        c.Quality == OPC_QUALITY_GOOD)
                        return true;
                return false;
            };
            // Published until the broker link's subscription is in place and the change shows.
            EXPECT_TRUE(test::WaitUntil(
                [&] {
                    mosq.PublishText("sim/t1/set", "42");
                    return changes.WaitFor(saw42, 500ms);
                },
                60s));

            group->SyncWriteItem(0, TVariant(5.0));
            EXPECT_EQ(group->GetItemLastResult(0), S_OK);
            std::string seen;
            EXPECT_TRUE(test::WaitUntil(
                [&] {
                    // A double goes out as text with the tag's decimal places ("5.000000").
                    seen = mosq.SubscribeOne("sim/t1/state", "%p", 1);
                    return !seen.empty() && std::strtod(seen.c_str(), nullptr) == 5.0;
                },
                60s))
                << "last seen: '" << seen << "'";
            client.Disconnect();
        });
    }
    SetMainDispatcher(nullptr);
}

}  // namespace
}  // namespace orvik
