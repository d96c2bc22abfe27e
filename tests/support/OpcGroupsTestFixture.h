#pragma once
// What the server item and group tests share: a Modbus device "Dev1" (group "G") polled from a
// libmodbus slave on 127.0.0.1 (holding registers 0..9 = 1..10) with an Int16 tag T0 at register 0
// (read and write) and T1 at register 1 (read only); the program's item server; a plain main loop
// on the test thread; and a client record that makes groups as the server object's AddGroup will.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/EthernetChannel.h"
#include "channels/ExecuteThreadUnit.h"
#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TasksPoolHooks.h"
#include "drivers/modbus/ModbusDevice.h"
#include "drivers/modbus/ModbusTasksPool.h"
#include "foundation/Dispatcher.h"
#include "foundation/Logs.h"
#include "servers/OpcDaServer.h"
#include "servers/OpcGroups.h"
#include "servers/OpcRegistration.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik::test {

// A client as the server object will be: a client record with its group list. Groups are made by
// AddGroup as IOPCServer.AddGroup will make them and removed by RemoveGroup.
class TTestClientRecord : public TClientInfo, public TGroupClient {
public:
    ~TTestClientRecord() override = default;
    std::size_t GroupCount() const override { return FGroups.Count(); }
    TOpcGroupBase* Group(std::size_t index) const override { return FGroups.Group(index); }
    void ForceDisconnect() override {}
    TClientInfo& ClientRecord() override { return *this; }
    OpcServerCore::TGroupList& GetGroupList() override { return FGroups; }

    // The group's IOPCItemMgt in group; the revised rate and the server handle as AddGroup gives them.
    HRESULT AddGroup(const std::string& name, bool active, DWORD requestedRate, ComPtr<IOPCItemMgt>& group,
                     DWORD* revisedRate = nullptr, float percentDeadband = 0,
                     OPCHANDLE* serverGroup = nullptr) {
        return ComBoundary([&]() -> HRESULT {
            TGroupImpl* g =
                TGroupImpl::Create(*this, GetLCID(), percentDeadband, 0, 0, requestedRate, active, name);
            if (revisedRate) *revisedRate = g->GetUpdateRate();
            if (serverGroup) *serverGroup = g->ServerHandle();
            const HRESULT hr = g->QueryInterface(IOPCItemMgt::InterfaceId, group.ReleaseAndGetVoidAddress());
            if (FAILED(hr)) return hr;
            return g->GetUpdateRate() != requestedRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
        });
    }
    HRESULT RemoveGroup(OPCHANDLE serverGroup) {
        TGroupImpl* g = TGroupImpl::FindByHandle(serverGroup);
        if (!g || &g->Server() != this) return E_INVALIDARG;
        TGroupImpl::RemoveGroup(g);
        return S_OK;
    }

private:
    OpcServerCore::TGroupList FGroups;
};

inline OPCITEMDEF ItemDef(const std::string& id, VARTYPE requested = VT_EMPTY, OPCHANDLE client = 0,
                          bool active = true) {
    OPCITEMDEF def;
    def.szItemID = id;
    def.vtRequestedDataType = requested;
    def.hClient = client;
    def.bActive = active ? 1 : 0;
    return def;
}

class OpcGroupsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        StartLogs();
        AddLogsConsumer(Capture);
        FSavedRun = RunHooks();
        FSavedPool = TasksPoolHooks();
        FSavedProcessing = ProcessingHooks();
        SetMainDispatcher(&Loop);
        RegisterModbusTasksPool();
        RegisterOpcDaRunHooks();
        SetOPCClientsCount(1);  // tags call their change events only while a client is there
        SetIsService(false);
        Config.Clear();
        Config.GetOPCUAServers().Clear();
        SetConfiguration(&Config);

        Slave.Start();
        for (int i = 0; i < 10; ++i) Slave.SetRegister(i, static_cast<std::uint16_t>(i + 1));
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetName("K1");
        channel->SetHost("127.0.0.1");
        channel->SetPort(Slave.GetPort());
        channel->SetTimeout(1000);
        Channel = channel.get();
        Config.GetChannels().Add(std::move(channel));
        auto device = std::make_unique<TModbusDevice>();
        device->Init();
        device->SetName("Dev1");
        device->SetChannel(0, Channel);
        device->FDefPeriod = {50, 50};
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        device->GetGroups().Add(std::move(group));
        Dev1 = device.get();
        Config.GetDevices().Add(std::move(device));
        T0 = AddTag("T0", 0, TTagAccessType::atFull);
        T1 = AddTag("T1", 1, TTagAccessType::atRead);
    }
    void TearDown() override {
        Clients.clear();
        if (AppState().GetRunning())
            StopRun();
        else
            AppState().StopSequence();
        Server.FreeServerItemList();
        Config.Clear();
        SetConfiguration(nullptr);
        RunHooks() = FSavedRun;
        TasksPoolHooks() = FSavedPool;
        ProcessingHooks() = FSavedProcessing;
        SetOPCClientsCount(0);
        SetIsService(false);
        SetMainDispatcher(nullptr);
        RemoveLogsConsumer(Capture);
        StopLogs();
    }

    TModbusRegister* AddTag(const std::string& name, std::uint16_t address, TTagAccessType access) {
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName(name);
        tag->SetVarType(varSmallint);
        tag->SetAccessType(access);
        tag->FSpaceType = TModbusSpaceType::msRHR;
        tag->FAddr = address;
        tag->FWriteAddr = address;
        tag->SetGroup(Dev1->GetGroups().FindGroup("G"));
        TModbusRegister* raw = tag.get();
        Dev1->AddTag(tag.release());
        Config.GetDevices().UpdateTagsNames();
        return raw;
    }
    // A run that has polled T0 and T1 once.
    void StartPolledRun(const std::vector<TTag*>& tags) {
        ASSERT_TRUE(StartRun(true));
        ASSERT_TRUE(WaitFor([&] {
            for (TTag* tag : tags)
                if (tag->GetQuality() != OPC_QUALITY_GOOD) return false;
            return true;
        }));
    }
    // Serves the main loop while it waits.
    bool WaitFor(const std::function<bool()>& done) {
        return Loop.WaitPumping(done, std::chrono::seconds(60));
    }
    TTestClientRecord& NewClient() {
        Clients.push_back(std::make_unique<TTestClientRecord>());
        return *Clients.back();
    }

    const std::shared_ptr<TLogCapture> Capture = std::make_shared<TLogCapture>();
    TPlainDispatcher Loop;
    TModbusServer Slave{TModbusServer::TMode::mTcp};
    TConfiguration Config;
    OrvikServer Server;
    TEthernetChannel* Channel = nullptr;  // owned by the configuration
    TModbusDevice* Dev1 = nullptr;        // owned by the configuration
    TModbusRegister *T0 = nullptr, *T1 = nullptr;
    std::vector<std::unique_ptr<TTestClientRecord>> Clients;

private:
    TRunHooks FSavedRun;
    TTasksPoolHooks FSavedPool;
    TProcessingHooks FSavedProcessing;
};

// The fixture's run behind the server object: clients create it by ProgID, and the first one
// starts the run.
class OpcServerObjectFixture : public OpcGroupsFixture {
protected:
    void SetUp() override {
        OpcGroupsFixture::SetUp();
        SetOPCClientsCount(0);  // the first client starts the run
        RegisterOPCServer(CLSID_OrvikServer, OpcDaServerVersion, OpcDaServerDescription, Server,
                          OpcDaServerVendor);
        ASSERT_TRUE(RegisterOpcServerClassObject());
    }
    void TearDown() override {
        // A client's last releases reach its server object through the loop: served before the
        // server items go.
        EXPECT_TRUE(WaitFor([&] { return Server.ClientCount() == 0; }));
        RevokeOpcServerClassObject();
        OpcGroupsFixture::TearDown();
        if (FTimeZone) {
            FTimeZone.reset();
            tzset();
        }
    }
    // Local times of the test are read in this zone until it ends.
    void FixTimeZone(const std::string& zone) {
        FTimeZone.emplace("TZ", zone);
        tzset();
    }

private:
    std::optional<TSavedEnv> FTimeZone;
};

}  // namespace orvik::test
