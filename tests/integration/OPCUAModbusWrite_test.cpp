// An OPC UA client against the program's run, the whole way in one process: the program's
// registration, a configuration made in code, its run (channels, devices, processing thread, OPC UA
// server), a libmodbus slave and the node-opcua test client on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "foundation/OPCQuality.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UaTestClient.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool OPCUAModbusWriteWaitFor(const std::function<bool()>& done) {
    return test::WaitUntil(done, 20s, 20ms);
}

TEST(OPCUAToModbus, ClientReadsWritesTheSlavesRegisterAndHearsWhenTheLineIsDown) {
    test::TModbusServer slave(test::TModbusServer::TMode::mTcp);
    slave.Start();
    slave.SetRegister(0, 5);
    slave.SetRegister(1, 7);
    slave.SetRegister(2, 9);
    test::TInProcessRun run;
    TConfiguration& config = run.Config;
    TOPCUAServer& server = *config.GetOPCUAServers().GetItem(0);
    server.FPort = test::UnusedTcpPort();
    // Only None keeps the start quick: no server key pair is needed.
    server.FPolicyBasic128Rsa15Enable = server.FPolicyBasic256Enable = server.FPolicyBasic256Sha256Enable =
        server.FPolicyAes128Sha256RsaoAepEnable = false;
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(server.FPort);

    auto [device, g] = run.MakeModbusDevice(run.AddSlaveChannel(slave.GetPort(), 500));
    // t0 and r1 are words; s2 a ShortInt, which a register tag cannot write.
    TModbusRegister* tags[3] = {};
    for (int i = 0; i < 3; ++i) {
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName(i == 0 ? "t0" : i == 1 ? "r1" : "s2");
        tag->SetVarType(i == 2 ? varShortInt : varWord);
        tag->FSpaceType = TModbusSpaceType::msRHR;
        tag->FAddr = i;
        tag->FWriteAddr = i;
        tag->SetAccessType(i == 1 ? TTagAccessType::atRead : TTagAccessType::atFull);
        tag->SetGroup(g);
        tags[i] = tag.get();
        device->AddTag(tag.release());
    }
    config.GetDevices().Add(std::move(device));
    config.GetDevices().UpdateTagsNames();

    AppState().StartSequence(false);
    EXPECT_TRUE(run.Capture->Has("Поток OPC UA успешно запущен"));
    EXPECT_TRUE(OPCUAModbusWriteWaitFor([&] { return tags[0]->GetQuality() == OPC_QUALITY_GOOD; }));
    {
        test::TUaClient client;
        ASSERT_TRUE(
            client.Call({{"op", "connect"}, {"url", url}, {"pki", test::MakeTempDir("clientpki")}})["ok"]);
        auto node = [&](const char* name) {
            const json found =
                client.Call({{"op", "browse"}, {"path", {"Configuration", "Modbus1", "G", name}}});
            EXPECT_TRUE(found["ok"]) << found.dump();
            return found.value("nodeId", std::string());
        };
        const std::string t0 = node("t0"), r1 = node("r1");
        json read;
        EXPECT_TRUE(OPCUAModbusWriteWaitFor([&] {
            read = client.Call({{"op", "read"}, {"nodeId", t0}});
            return read["value"] == 5 && read["status"] == 0;
        })) << read.dump();
        EXPECT_EQ(client.Call({{"op", "read"}, {"nodeId", r1}})["value"], 7);

        json written = client.Call({{"op", "write"}, {"nodeId", t0}, {"dataType", "UInt16"}, {"value", 11}});
        EXPECT_EQ(written["status"], 0) << written.dump();
        EXPECT_EQ(slave.GetRegister(0), 11);
        EXPECT_TRUE(run.Capture->Has("Запись значения 11 в тег Modbus1.G.t0, источник OPC UA"));

        written = client.Call({{"op", "write"}, {"nodeId", r1}, {"dataType", "UInt16"}, {"value", 12}});
        EXPECT_GE(written.value("status", 0u), 0x80000000u) << written.dump();
        EXPECT_EQ(slave.GetRegister(1), 7);

        // A value the device cannot hold is answered Bad and sends nothing.
        written =
            client.Call({{"op", "write"}, {"nodeId", node("s2")}, {"dataType", "SByte"}, {"value", -3}});
        EXPECT_GE(written.value("status", 0u), 0x80000000u) << written.dump();
        EXPECT_EQ(slave.GetRegister(2), 9);

        // The slave goes away: the write is answered Bad and the value's status turns Bad.
        slave.Stop();
        written = client.Call({{"op", "write"}, {"nodeId", t0}, {"dataType", "UInt16"}, {"value", 13}});
        EXPECT_GE(written.value("status", 0u), 0x80000000u) << written.dump();
        EXPECT_TRUE(OPCUAModbusWriteWaitFor([&] {
            read = client.Call({{"op", "read"}, {"nodeId", t0}});
            return read.value("status", 0u) >= 0x80000000u;
        })) << read.dump();
    }
}

}  // namespace
}  // namespace orvik
