// The server object as an outside client sees it: made by ProgID through the class object, called
// from a client thread while the main thread serves the loop, over the Modbus device of the group
// tests.
#include "servers/OpcServerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "servers/OpcGroupsTestFixture.h"
#include "servers/OpcRegistration.h"
#include "tests/support/OpcClientKit.h"

namespace orvik {
namespace {

using test::RunAsClient;

constexpr const char* ProgID = "Orvik.OrvikServer.1";

class OpcServerObject : public test::OpcGroupsFixture {
protected:
    void SetUp() override {
        OpcGroupsFixture::SetUp();
        SetOPCClientsCount(0);  // the first client starts the run
        RegisterOPCServer(CLSID_OrvikServer, OpcDaServerVersion, OpcDaServerDescription, Server,
                          OpcDaServerVendor);
        ASSERT_TRUE(RegisterOpcServerClassObject());
    }
    void TearDown() override {
        RevokeOpcServerClassObject();
        OpcGroupsFixture::TearDown();
    }
    // Index of the first log line equal to text at or after from; npos when none.
    std::size_t LineAt(const std::string& text, std::size_t from = 0) const {
        const auto lines = Capture->Lines();
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i] == text) return i;
        return std::string::npos;
    }
    bool Logged(const std::string& text) const { return LineAt(text) != std::string::npos; }
};

TEST_F(OpcServerObject, AClientByProgIDStartsPollingAndItsLeavingEndsIt) {
    RunAsClient(Loop, [&] {
        ComPtr<IOPCServer> server;
        ASSERT_EQ(test::CreateOpcServer(ProgID, server), S_OK);
        ComPtr<IOPCCommon> common;
        ASSERT_EQ(server.As(common), S_OK);
        EXPECT_EQ(common->SetClientName("probe"), S_OK);
    });
    const std::size_t connect = LineAt("Подключение OPC клиента");
    ASSERT_NE(connect, std::string::npos);
    EXPECT_NE(LineAt("Запуск опроса устройств", connect), std::string::npos);
    EXPECT_TRUE(Logged("Имя OPC клиента: probe"));
    // The client's references went with its thread's body.
    ASSERT_TRUE(WaitFor([&] { return Logged("Опрос устройств завершен, переход в режим редактирования."); }));
    EXPECT_TRUE(Logged("Отключение OPC клиента: probe"));
    EXPECT_EQ(Server.ClientCount(), 0u);
    EXPECT_EQ(OPCClientsCount(), 0);
}

TEST_F(OpcServerObject, StatusLocalesAndGroups) {
    RunAsClient(Loop, [&] {
        ComPtr<IOPCServer> server;
        ASSERT_EQ(test::CreateOpcServer(ProgID, server), S_OK);
        OPCSERVERSTATUS status;
        ASSERT_EQ(server->GetStatus(&status), S_OK);
        EXPECT_EQ(status.dwBandWidth, 0xFFFFFFFFu);
        EXPECT_EQ(status.dwServerState, OPC_STATUS_RUNNING);
        EXPECT_EQ(status.dwGroupCount, 0u);
        EXPECT_TRUE(status.szVendorInfo.ends_with("Orvik сервер")) << status.szVendorInfo;
        EXPECT_NE(FileTimeToUInt64(status.ftCurrentTime), 0u);

        ComPtr<IOPCCommon> common;
        ASSERT_EQ(server.As(common), S_OK);
        std::vector<LCID> locales;
        ASSERT_EQ(common->QueryAvailableLocaleIDs(&locales), S_OK);
        ASSERT_EQ(locales.size(), 3u);
        EXPECT_EQ(locales[0], 2048u);
        for (LCID l : locales) EXPECT_EQ(common->SetLocaleID(l), S_OK);
        EXPECT_EQ(common->SetLocaleID(2048), S_OK);
        EXPECT_EQ(common->SetLocaleID(1234), E_INVALIDARG);
        LCID locale = 0;
        ASSERT_EQ(common->GetLocaleID(&locale), S_OK);
        EXPECT_EQ(locale, 2048u);
        std::string text;
        EXPECT_EQ(common->GetErrorString(OPC_E_UNKNOWNITEMID, &text), S_OK);
        EXPECT_FALSE(text.empty());

        // A rate below the server's least is revised; the group counts in the status.
        ComPtr<IOPCItemMgt> first, second;
        OPCHANDLE h1 = 0, h2 = 0, refused = 1;
        ComPtr<IUnknown> refusedGroup;
        DWORD revised = 0;
        EXPECT_EQ(server->AddGroup("", 1, 0, 7, nullptr, nullptr, 2048, &h1, &revised,
                                   IOPCItemMgt::InterfaceId, first.ReleaseAndGetVoidAddress()),
                  OPC_S_UNSUPPORTEDRATE);
        EXPECT_EQ(revised, 20u);
        EXPECT_EQ(server->AddGroup("Named", 0, 1000, 8, nullptr, nullptr, 2048, &h2, &revised,
                                   IOPCItemMgt::InterfaceId, second.ReleaseAndGetVoidAddress()),
                  S_OK);
        EXPECT_EQ(revised, 1000u);
        EXPECT_EQ(server->AddGroup("Named", 0, 1000, 8, nullptr, nullptr, 2048, &refused, &revised,
                                   IOPCItemMgt::InterfaceId, refusedGroup.ReleaseAndGetVoidAddress()),
                  OPC_E_DUPLICATENAME);
        EXPECT_EQ(server->AddGroup("Other", 0, 1000, 8, nullptr, nullptr, 2048, &refused, &revised,
                                   IOPCShutdown::InterfaceId, refusedGroup.ReleaseAndGetVoidAddress()),
                  E_NOINTERFACE);
        EXPECT_EQ(refused, 0u);
        EXPECT_FALSE(refusedGroup);
        ASSERT_EQ(server->GetStatus(&status), S_OK);
        EXPECT_EQ(status.dwGroupCount, 2u);  // the refused ones are gone

        // The group's state shows the local time bias when none was given.
        ComPtr<IOPCGroupStateMgt> state;
        ASSERT_EQ(first.As(state), S_OK);
        LONG bias = 1;
        std::string name;
        ASSERT_EQ(state->GetState(nullptr, nullptr, &name, &bias, nullptr, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(bias, LocalTimeBias());

        ComPtr<IEnumString> names;
        EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL_CONNECTIONS, IEnumString::InterfaceId,
                                                names.ReleaseAndGetVoidAddress()),
                  S_OK);
        std::vector<std::string> got;
        ULONG fetched = 0;
        names->Next(10, &got, &fetched);
        EXPECT_EQ(got, (std::vector<std::string>{name, "Named"}));
        ComPtr<IEnumUnknown> shared;
        EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_PUBLIC_CONNECTIONS, IEnumUnknown::InterfaceId,
                                                shared.ReleaseAndGetVoidAddress()),
                  S_FALSE);
        ComPtr<IOPCItemMgt> byName;
        EXPECT_EQ(
            server->GetGroupByName("Named", IOPCItemMgt::InterfaceId, byName.ReleaseAndGetVoidAddress()),
            S_OK);
        byName.Reset();

        // Still held by the client: in use, gone from the list all the same; forced: S_OK.
        EXPECT_EQ(server->RemoveGroup(h1, 0), OPC_S_INUSE);
        EXPECT_EQ(server->RemoveGroup(h1, 0), E_INVALIDARG);
        EXPECT_EQ(server->RemoveGroup(h2, 1), S_OK);
        ASSERT_EQ(server->GetStatus(&status), S_OK);
        EXPECT_EQ(status.dwGroupCount, 0u);
        first.Reset();
        second.Reset();

        // Only the shutdown and HDA callbacks connect to the server.
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(server.As(container), S_OK);
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(
            container->FindConnectionPoint(IOPCDataCallback::InterfaceId, point.ReleaseAndGetAddressOf()),
            MakeHResult(0x80040200u));
        EXPECT_EQ(container->FindConnectionPoint(IOPCShutdown::InterfaceId, point.ReleaseAndGetAddressOf()),
                  S_OK);
        ComPtr<ISupportErrorInfo> errorInfo;
        ASSERT_EQ(server.As(errorInfo), S_OK);
        EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IOPCServer::InterfaceId), S_OK);
    });
    EXPECT_TRUE(Logged("Добавление OPC группы: Named"));
    EXPECT_TRUE(Logged("Удаление OPC группы: Named"));
}

TEST_F(OpcServerObject, ReadsAndWritesByItemID) {
    RunAsClient(Loop, [&] {
        ComPtr<IOPCItemIO> io;
        ASSERT_EQ(test::CreateOpcServer(ProgID, io), S_OK);
        const std::vector<std::string> ids{"Dev1.G.T0", "Dev1.G.X"};
        const std::vector<DWORD> ages{0, 0};
        std::vector<VARIANT> values;
        std::vector<WORD> qualities;
        std::vector<FILETIME> stamps;
        std::vector<HRESULT> errors;
        EXPECT_EQ(io->Read({}, {}, &values, &qualities, &stamps, &errors), E_INVALIDARG);
        // The device is read at age 0 once the run has polled it.
        bool polled = false;
        for (int i = 0; i < 300 && !polled; ++i) {
            ASSERT_EQ(io->Read(ids, ages, &values, &qualities, &stamps, &errors), S_FALSE);
            polled = qualities[0] == OPC_QUALITY_GOOD && errors[0] == S_OK;
            if (!polled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(polled);
        EXPECT_EQ(values[0].AsInteger(), 1);
        EXPECT_EQ(errors[1], OPC_E_INVALIDITEMID);

        std::vector<OPCITEMVQT> vqt(3);
        vqt[0].vDataValue = TVariant(7);
        vqt[1].vDataValue = TVariant(5);
        const std::vector<std::string> writeIds{"Dev1.G.T0", "Dev1.G.X", "Dev1.G.T1"};
        EXPECT_EQ(io->WriteVQT(writeIds, vqt, &errors), S_FALSE);
        ASSERT_EQ(errors.size(), 3u);
        EXPECT_EQ(errors[0], S_OK);
        EXPECT_EQ(errors[1], OPC_E_UNKNOWNITEMID);
        EXPECT_EQ(errors[2], OPC_E_BADTYPE);  // an empty value
    });
    EXPECT_EQ(Slave.GetRegister(0), 7);
}

TEST_F(OpcServerObject, AForcedDisconnectSeversTheClientAndItsGroups) {
    ComPtr<IOPCServer> server;
    ComPtr<IOPCItemMgt> group;
    RunAsClient(Loop, [&] {
        ASSERT_EQ(test::CreateOpcServer(ProgID, server), S_OK);
        OPCHANDLE h = 0;
        DWORD revised = 0;
        ASSERT_EQ(server->AddGroup("G1", 1, 1000, 1, nullptr, nullptr, 2048, &h, &revised,
                                   IOPCItemMgt::InterfaceId, group.ReleaseAndGetVoidAddress()),
                  S_OK);
    });
    ASSERT_EQ(Server.ClientCount(), 1u);
    Server.ClientInfo(0)->ForceDisconnect();
    EXPECT_EQ(Server.ClientCount(), 0u);
    EXPECT_TRUE(Logged("Удаление OPC группы: G1"));
    RunAsClient(Loop, [&] {
        OPCSERVERSTATUS status;
        EXPECT_EQ(server->GetStatus(&status), MakeHResult(0x80010108u));
        std::vector<HRESULT> errors;
        EXPECT_EQ(group->RemoveItems(std::vector<OPCHANDLE>{1}, &errors), MakeHResult(0x80010108u));
        server.Reset();
        group.Reset();
    });
    EXPECT_TRUE(Logged("Отключение OPC клиента"));
}

}  // namespace
}  // namespace orvik
