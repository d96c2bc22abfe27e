// An OPC UA client against the program's run, the whole way in one process: the program's
// registration, a configuration made in code, its run (channels, devices, processing thread, OPC UA
// server), a libmodbus slave and the node-opcua test client on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "channels/ChannelsDevice.h"
#include "foundation/OPCQuality.h"
#include "opcua/NodeLib.h"
#include "servers/OPCUAServer.h"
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

// The run's OPC UA server on a free port with the None policy alone, which keeps the start quick (no
// server key pair to make); gives the address a client connects to.
std::string OPCUAModbusWriteNoneOnlyServer(TConfiguration& config) {
    TOPCUAServer& server = *config.GetOPCUAServers().GetItem(0);
    server.FPort = test::UnusedTcpPort();
    server.FPolicyBasic128Rsa15Enable = server.FPolicyBasic256Enable = server.FPolicyBasic256Sha256Enable =
        server.FPolicyAes128Sha256RsaoAepEnable = false;
    return "opc.tcp://127.0.0.1:" + std::to_string(server.FPort);
}

TEST(OPCUAToModbus, ClientReadsWritesTheSlavesRegisterAndHearsWhenTheLineIsDown) {
    test::TModbusServer slave(test::TModbusServer::TMode::mTcp);
    slave.Start();
    slave.SetRegister(0, 5);
    slave.SetRegister(1, 7);
    slave.SetRegister(2, 9);
    test::TInProcessRun run;
    TConfiguration& config = run.Config;
    const std::string url = OPCUAModbusWriteNoneOnlyServer(config);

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

// Whatever refuses a client's write (the node's type or access, the length of a text, a setting's
// check, the device), the node shows what it showed: the Read after it has the value, status and
// source time stamp of the Read before, never the refused value nor the write's time.
TEST(OPCUAToModbus, ARefusedWriteLeavesTheNodesValueStatusAndTimesAsTheyWere) {
    test::TModbusServer slave(test::TModbusServer::TMode::mTcp);
    slave.Start();
    slave.SetRegister(0, 5);
    slave.SetRegister(1, 7);
    slave.SetRegister(2, 9);
    slave.SetRegister(3, 0x4F4B);  // "OK"
    test::TInProcessRun run;
    TConfiguration& config = run.Config;
    const std::string url = OPCUAModbusWriteNoneOnlyServer(config);

    // The channel publishes its settings. "far" is read from register 2 and written to register 50,
    // which the slave does not have: it answers the write with an exception.
    TEthernetChannel* channel = run.AddSlaveChannel(slave.GetPort(), 500);
    ASSERT_TRUE(channel->GetEnableOPC());
    auto [device, g] = run.MakeModbusDevice(channel);
    struct TRegisterTag {
        const char* name;
        TVarType type;
        std::uint16_t addr, writeAddr;
        TTagAccessType access;
    };
    std::vector<TModbusRegister*> tags;
    for (const TRegisterTag& t : {TRegisterTag{"t0", varWord, 0, 0, TTagAccessType::atFull},
                                  TRegisterTag{"r1", varWord, 1, 1, TTagAccessType::atRead},
                                  TRegisterTag{"far", varWord, 2, 50, TTagAccessType::atFull},
                                  TRegisterTag{"txt", varOleStr, 3, 3, TTagAccessType::atFull}}) {
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName(t.name);
        tag->SetVarType(t.type);
        if (t.type == varOleStr) tag->SetRegsCount(2);
        tag->FSpaceType = TModbusSpaceType::msRHR;
        tag->FAddr = t.addr;
        tag->FWriteAddr = t.writeAddr;
        tag->SetAccessType(t.access);
        tag->SetGroup(g);
        tags.push_back(tag.get());
        device->AddTag(tag.release());
    }
    config.GetDevices().Add(std::move(device));
    config.GetDevices().UpdateTagsNames();

    AppState().StartSequence(false);
    ASSERT_TRUE(run.Capture->Has("Поток OPC UA успешно запущен"));
    EXPECT_TRUE(OPCUAModbusWriteWaitFor([&] {
        return std::all_of(tags.begin(), tags.end(),
                           [](TModbusRegister* tag) { return tag->GetQuality() == OPC_QUALITY_GOOD; });
    }));
    test::TUaClient client;
    ASSERT_TRUE(
        client.Call({{"op", "connect"}, {"url", url}, {"pki", test::MakeTempDir("clientpki")}})["ok"]);
    auto node = [&](const json& path) {
        const json found = client.Call({{"op", "browse"}, {"path", path}});
        EXPECT_TRUE(found["ok"]) << found.dump();
        return found.value("nodeId", std::string());
    };
    auto modbus = [&](const char* name) { return node({"Configuration", "Modbus1", "G", name}); };
    const std::string t0 = modbus("t0"), r1 = modbus("r1"), far = modbus("far"), txt = modbus("txt");
    const std::string host = node({"Configuration", "_System", "Channels", "K1", "Settings", "Host"});
    const std::string text64k(uaLongestWrittenText + 1, 'A'), text1m(1u << 20, 'A');

    struct Case {
        const char* why;
        const std::string& node;
        const char* type;
        json value;
        std::uint32_t status;
    };
    constexpr std::uint32_t badNotWritable = 0x803B0000u;
    for (const Case& c : std::vector<Case>{
             {"type", t0, "Int32", 11, uaBadTypeMismatch},
             {"fraction", t0, "Double", 11.5, uaBadTypeMismatch},
             {"read-only", r1, "UInt16", 12, badNotWritable},
             {"longer than the setting takes", host, "String", std::string(ChannelHostLongest + 1, 'A'),
              uaBadOutOfRange},
             {"longer than any node takes", host, "String", text64k, uaBadOutOfRange},
             {"longer than any node takes", host, "String", text1m, uaBadOutOfRange},
             {"longer than any node takes", txt, "String", text64k, uaBadOutOfRange},
             {"longer than any node takes", txt, "String", text1m, uaBadOutOfRange},
             {"the setting's check", host, "String", "no host!", OPCUAWriteRefused},
             {"the device", far, "UInt16", 4321, uaBadDeviceFailure},
         }) {
        const json before = client.Call({{"op", "read"}, {"nodeId", c.node}});
        ASSERT_EQ(before.value("status", 1u), 0u) << c.why << ": " << before.dump();
        const json written =
            client.Call({{"op", "write"}, {"nodeId", c.node}, {"dataType", c.type}, {"value", c.value}});
        EXPECT_EQ(written.value("status", 0u), c.status) << c.why << ": " << written.dump();
        const json after = client.Call({{"op", "read"}, {"nodeId", c.node}});
        for (const char* field : {"value", "dataType", "status", "sourceTime"})
            EXPECT_TRUE(after[field] == before[field])
                << c.why << ", " << c.type << ": " << field << " " << after[field].dump().substr(0, 80)
                << ", was " << before[field].dump().substr(0, 80);
    }
    // Only the device's write reached the slave, which refused it; nothing else reached the slave or
    // the channel.
    EXPECT_GE(slave.CountRequests(0x06, 50) + slave.CountRequests(0x10, 50), 1u);
    EXPECT_EQ(slave.GetRegister(0), 5);
    EXPECT_EQ(slave.GetRegister(1), 7);
    EXPECT_EQ(slave.GetRegister(3), 0x4F4B);
    EXPECT_EQ(channel->GetHost(), "127.0.0.1");
}

}  // namespace
}  // namespace orvik
