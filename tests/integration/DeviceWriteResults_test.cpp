// What a client hears when its write does not reach the plant: the device refused it (the Modbus
// simulator answers exception 02 for a register it lacks), the device never answered (the simulator
// that hears writes and says nothing), or the device's line is down (nothing listens at its port).
// The same cases through an OPC UA client's write status and an OPC DA client's item results,
// synchronous and asynchronous.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "com/ComTypes.h"
#include "foundation/OPCQuality.h"
#include "opcua/NodeLib.h"
#include "servers/OPCUAServer.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/OpcClientKit.h"
#include "tests/support/OpcGroupsTestFixture.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UaTestClient.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct TWriteCase {
    const char* Why;
    const char* Device;
    const char* Tag;
    std::uint32_t UaStatus;
    HRESULT DaResult;
};
// "ok" and "silent" write the register they read; "refused" writes register 500, which the
// simulator does not have.
const TWriteCase DeviceWriteCases[] = {
    {"taken", "Dev", "ok", 0, S_OK},
    {"refused by the device", "Dev", "refused", uaBadDeviceFailure, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)},
    {"no answer", "Mute", "silent", uaBadTimeout, HRESULT_FROM_WIN32(ERROR_TIMEOUT)},
    {"channel down", "Down", "cut", uaBadNoCommunication, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED)},
};

std::string DeviceWriteItem(const TWriteCase& c) {
    return std::string(c.Device) + ".G." + c.Tag;
}

// Two simulators (one answers every request, one no write) and the devices of the cases on lines
// to them and to a port nothing listens on.
class TDeviceWritePeers {
public:
    TDeviceWritePeers() {
        const std::string root = test::MakeTempDir("writepeers");
        for (int i = 0; i < 2; ++i) {
            FPorts[i] = test::UnusedTcpPort();
            FOutputs[i] = root + "/sim" + std::to_string(i) + ".txt";
            std::vector<std::string> args{"--port", std::to_string(FPorts[i]), "--seconds", "300"};
            if (i == 1) args.push_back("--mute-writes");
            FSims[i].Start(ORVIK_MODBUS_SIM, args, {}, FOutputs[i]);
        }
    }
    // Whether both simulators listen.
    bool Listening() const {
        for (int i = 0; i < 2; ++i)
            if (!test::WaitForText(FOutputs[i],
                                   "modbus-sim: listening on 127.0.0.1:" + std::to_string(FPorts[i]), 60s))
                return false;
        return true;
    }
    // The devices of the cases in the configuration; the tags that poll good once the run reads them.
    std::vector<TTag*> AddDevices(TConfiguration& config) {
        std::vector<TTag*> polled;
        const std::uint16_t ports[] = {FPorts[0], FPorts[1], test::UnusedTcpPort()};
        const char* devices[] = {"Dev", "Mute", "Down"};
        for (int d = 0; d < 3; ++d) {
            auto channel = std::make_unique<TEthernetChannel>();
            channel->SetName("W" + std::to_string(d + 1));
            channel->SetHost("127.0.0.1");
            channel->SetPort(ports[d]);
            channel->SetTimeout(300);
            auto device = std::make_unique<TModbusDevice>();
            device->Init();
            device->SetName(devices[d]);
            device->SetChannel(0, channel.get());
            config.GetChannels().Add(std::move(channel));
            auto group = std::make_unique<TGroup>(true);
            group->SetName("G");
            TGroup* g = group.get();
            device->GetGroups().Add(std::move(group));
            for (const TWriteCase& c : DeviceWriteCases) {
                if (c.Device != std::string(devices[d])) continue;
                auto tag = std::make_unique<TModbusRegister>();
                tag->SetName(c.Tag);
                tag->SetVarType(varWord);
                tag->FSpaceType = TModbusSpaceType::msRHR;
                tag->FAddr = c.Tag == std::string("refused") ? 21 : 20;
                tag->FWriteAddr = c.Tag == std::string("refused") ? 500 : 20;
                tag->SetAccessType(TTagAccessType::atFull);
                tag->SetGroup(g);
                if (d < 2) polled.push_back(tag.get());
                device->AddTag(tag.release());
            }
            config.GetDevices().Add(std::move(device));
        }
        config.GetDevices().UpdateTagsNames();
        return polled;
    }

private:
    std::uint16_t FPorts[2] = {};
    std::string FOutputs[2];
    test::TChildProcess FSims[2];
};

bool DeviceWriteAllGood(const std::vector<TTag*>& tags) {
    for (const TTag* tag : tags)
        if (tag->GetQuality() != OPC_QUALITY_GOOD) return false;
    return true;
}

TEST(DeviceWriteResults, AnOPCUAClientHearsWhetherTheDeviceRefusedWasSilentOrCutOff) {
    TDeviceWritePeers peers;
    ASSERT_TRUE(peers.Listening());
    test::TInProcessRun run;
    TConfiguration& config = run.Config;
    TOPCUAServer& server = *config.GetOPCUAServers().GetItem(0);
    server.FPort = test::UnusedTcpPort();
    // The None policy alone: no server key pair to make.
    server.FPolicyBasic128Rsa15Enable = server.FPolicyBasic256Enable = server.FPolicyBasic256Sha256Enable =
        server.FPolicyAes128Sha256RsaoAepEnable = false;
    const std::vector<TTag*> polled = peers.AddDevices(config);

    AppState().StartSequence(false);
    ASSERT_TRUE(run.Capture->Has("Поток OPC UA успешно запущен"));
    ASSERT_TRUE(test::WaitUntil([&] { return DeviceWriteAllGood(polled); }, 60s));
    test::TUaClient client;
    ASSERT_TRUE(client.Call({{"op", "connect"},
                             {"url", "opc.tcp://127.0.0.1:" + std::to_string(server.FPort)},
                             {"pki", test::MakeTempDir("clientpki")}})["ok"]);
    for (const TWriteCase& c : DeviceWriteCases) {
        const json found = client.Call({{"op", "browse"}, {"path", {"Configuration", c.Device, "G", c.Tag}}});
        ASSERT_TRUE(found["ok"]) << c.Why << ": " << found.dump();
        const std::string node = found.value("nodeId", std::string());
        const json before = client.Call({{"op", "read"}, {"nodeId", node}});
        const json written =
            client.Call({{"op", "write"}, {"nodeId", node}, {"dataType", "UInt16"}, {"value", 77}});
        EXPECT_EQ(written.value("status", 1u), c.UaStatus) << c.Why << ": " << written.dump();
        if (c.UaStatus == 0) continue;
        // A write that did not take leaves the node as it was.
        const json after = client.Call({{"op", "read"}, {"nodeId", node}});
        for (const char* field : {"value", "dataType", "status", "sourceTime"})
            EXPECT_TRUE(after[field] == before[field])
                << c.Why << ": " << field << " " << after[field].dump() << ", was " << before[field].dump();
    }
}

class DeviceWriteResultsDa : public test::OpcServerObjectFixture {
protected:
    void SetUp() override {
        OpcServerObjectFixture::SetUp();
        ASSERT_TRUE(Peers.Listening());
        Polled = Peers.AddDevices(Config);
    }

    TDeviceWritePeers Peers;
    std::vector<TTag*> Polled;
};

TEST_F(DeviceWriteResultsDa, AnOPCDAClientsItemResultsSayWhetherTheDeviceRefusedWasSilentOrCutOff) {
    test::RunAsClient(Loop, [&] {
        ComPtr<IOPCServer> server;
        ASSERT_EQ(test::CreateOpcServer(test::ServerProgID, server), S_OK);
        OPCHANDLE groupHandle = 0;
        DWORD revised = 0;
        ComPtr<IOPCItemMgt> group;
        ASSERT_EQ(server->AddGroup("", 1, 1000, 1, nullptr, nullptr, 2048, &groupHandle, &revised,
                                   IOPCItemMgt::InterfaceId, group.ReleaseAndGetVoidAddress()),
                  S_OK);
        std::vector<OPCITEMDEF> defs;
        for (std::size_t i = 0; i < std::size(DeviceWriteCases); ++i)
            defs.push_back(
                test::ItemDef(DeviceWriteItem(DeviceWriteCases[i]), VT_EMPTY, static_cast<OPCHANDLE>(i)));
        std::vector<OPCITEMRESULT> items;
        std::vector<HRESULT> errors;
        ASSERT_EQ(group->AddItems(defs, &items, &errors), S_OK);
        std::vector<OPCHANDLE> handles;
        for (const OPCITEMRESULT& item : items) handles.push_back(item.hServer);
        ASSERT_TRUE(test::WaitUntil([&] { return DeviceWriteAllGood(Polled); }, 60s));
        const std::vector<VARIANT> values(handles.size(), TVariant(std::uint16_t(77)));

        ComPtr<IOPCSyncIO> sync;
        ASSERT_EQ(group.As(sync), S_OK);
        EXPECT_EQ(sync->Write(handles, values, &errors), S_FALSE);
        ASSERT_EQ(errors.size(), handles.size());
        for (std::size_t i = 0; i < handles.size(); ++i)
            EXPECT_EQ(errors[i], DeviceWriteCases[i].DaResult) << "sync, " << DeviceWriteCases[i].Why;

        auto sink = MakeComObject<IOPCDataCallback, test::TDataCallbackSink>();
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(group.As(container), S_OK);
        ComPtr<IConnectionPoint> point;
        ASSERT_EQ(
            container->FindConnectionPoint(IOPCDataCallback::InterfaceId, point.ReleaseAndGetAddressOf()),
            S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
        ComPtr<IOPCAsyncIO2> async;
        ASSERT_EQ(group.As(async), S_OK);
        DWORD cancelID = 0;
        ASSERT_EQ(async->Write(handles, values, 51, &cancelID, &errors), S_OK);
        auto& recorder = *static_cast<test::TDataCallbackSink*>(sink.Get());
        ASSERT_TRUE(recorder.Writes.WaitForCount(1));
        const auto done = recorder.Writes.Records()[0];
        EXPECT_EQ(done.TransactionID, 51u);
        ASSERT_EQ(done.ClientItems.size(), handles.size());
        for (std::size_t i = 0; i < done.ClientItems.size(); ++i) {
            const TWriteCase& c = DeviceWriteCases[done.ClientItems[i]];
            EXPECT_EQ(done.Errors[i], c.DaResult) << "async, " << c.Why;
        }
        EXPECT_EQ(point->Unadvise(cookie), S_OK);
    });
}

}  // namespace
}  // namespace orvik
