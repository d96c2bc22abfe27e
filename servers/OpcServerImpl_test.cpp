// The server object as an outside client sees it: made by ProgID through the class object, called
// from a client thread while the main thread serves the loop, over the Modbus device of the group
// tests.
#include "servers/OpcServerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "foundation/ScopeGuard.h"
#include "servers/OpcAsyncCallback.h"
#include "servers/OpcRegistration.h"
#include "tests/support/OpcClientKit.h"
#include "tests/support/OpcGroupsTestFixture.h"

namespace orvik {
namespace {

using test::RunAsClient;

// The tests watch the server from outside: client calls go through RunAsClient, while log lines,
// client counts and the run state are read directly from the fixture. Disconnects and stops finish
// some time after the call that caused them, so checks on those wait for a condition first instead
// of testing at once.
class OpcServerObject : public test::OpcServerObjectFixture {
protected:
    // Index of the first log line equal to text at or after from; npos when none.
    std::size_t LineAt(const std::string& text, std::size_t from = 0) const {
        // The lines are taken once into a local copy, so the size and the elements compared belong
        // to the same list even while other threads go on logging.
        const auto lines = Capture->Lines();
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i] == text) return i;
        return std::string::npos;
    }
    // Whole lines are compared, so "Отключение OPC клиента" does not match "Отключение OPC
    // клиента: bad". A test can tell a nameless client's leaving from a named one's.
    bool Logged(const std::string& text) const { return LineAt(text) != std::string::npos; }
    // For events that must happen an exact number of times. The log keeps growing within a test,
    // so a test that repeats a scenario compares with a count taken before it.
    std::size_t TimesLogged(const std::string& text) const {
        const auto lines = Capture->Lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }

    // A client as an outside program is one: its server object, one active unnamed group at 1000 ms
    // holding "Dev1.G.T0" (client handle 7) and a recording data sink.
    struct TClient {
        // Members are destroyed in reverse order, so the sink and the connection point go first
        // and the server reference last. Nothing here unadvises; a test that wants this does it
        // with Cookie.
        ComPtr<IOPCServer> Server;
        ComPtr<IOPCItemMgt> Group;
        ComPtr<IConnectionPoint> Point;
        ComPtr<IOPCDataCallback> Sink = MakeComObject<IOPCDataCallback, test::TDataCallbackSink>();
        DWORD Cookie = 0;
        // The cast holds only while Sink keeps the TDataCallbackSink it is initialised with. The
        // reference is good for as long as Sink is neither replaced nor released.
        test::TDataCallbackSink& Recorder() const {
            return *static_cast<test::TDataCallbackSink*>(Sink.Get());
        }
    };
    // Runs on the client's thread; the sink is advised once the run has read the item's tag.
    void Connect(TClient& c, const std::string& name) {
        // An ASSERT in this helper returns from Connect alone, not from the test body. Callers
        // therefore ask HasFatalFailure() right after the call, before they use the members.
        ASSERT_EQ(test::CreateOpcServer(test::ServerProgID, c.Server), S_OK);
        ComPtr<IOPCCommon> common;
        ASSERT_EQ(c.Server.As(common), S_OK);
        // The name is appended to the log line of the client's leaving, which is how a test with
        // two clients knows which one was disconnected.
        ASSERT_EQ(common->SetClientName(name), S_OK);
        OPCHANDLE handle = 0;
        DWORD revised = 0;
        ASSERT_EQ(c.Server->AddGroup("", 1, 1000, 1, nullptr, nullptr, 2048, &handle, &revised,
                                     IOPCItemMgt::InterfaceId, c.Group.ReleaseAndGetVoidAddress()),
                  S_OK);
        std::vector<OPCITEMRESULT> results;
        std::vector<HRESULT> errors;
        // Handle 7 is the client's own number for the item. Data callbacks bring it back in
        // ClientItems, and Saw looks for exactly this value, so the two must change together.
        ASSERT_EQ(c.Group->AddItems(std::vector<OPCITEMDEF>{test::ItemDef("Dev1.G.T0", VT_EMPTY, 7)},
                                    &results, &errors),
                  S_OK);
        // Advising before the first poll could make the first callback carry no value or a quality
        // that is not good. Tests that expect 1 with good quality in the first record depend on
        // this wait.
        ASSERT_TRUE(
            test::WaitUntil([&] { return T0->GetQuality() == OPC_QUALITY_GOOD; }, std::chrono::seconds(60)));
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(c.Group.As(container), S_OK);
        ASSERT_EQ(
            container->FindConnectionPoint(IOPCDataCallback::InterfaceId, c.Point.ReleaseAndGetAddressOf()),
            S_OK);
        ASSERT_EQ(c.Point->Advise(c.Sink.Get(), &c.Cookie), S_OK);
    }
    // Whether a data change brought value for client handle 7.
    static bool Saw(const std::vector<test::TDataCallbackSink::TCall>& calls, int value) {
        // Values runs parallel to ClientItems, so one index serves both. Answers to reads are
        // skipped, an empty keep-alive call adds nothing, and null is ruled out before the value
        // is converted to an integer.
        for (const auto& call : calls)
            for (std::size_t i = 0; i < call.ClientItems.size(); ++i)
                if (!call.Read && call.ClientItems[i] == 7 && !call.Values[i].IsNull() &&
                    call.Values[i].AsInteger() == value)
                    return true;
        return false;
    }
};

// The smallest full cycle: connecting starts the polling, and dropping the last reference ends it
// without any explicit call to stop.
TEST_F(OpcServerObject, AClientByProgIDStartsPollingAndItsLeavingEndsIt) {
    RunAsClient(Loop, [&] {
        ComPtr<IOPCServer> server;
        ASSERT_EQ(test::CreateOpcServer(test::ServerProgID, server), S_OK);
        ComPtr<IOPCCommon> common;
        ASSERT_EQ(server.As(common), S_OK);
        EXPECT_EQ(common->SetClientName("probe"), S_OK);
    });
    // The index is kept so that the start of polling is searched for from this line on. That
    // checks the order of the two events, not only that both were logged.
    const std::size_t connect = LineAt("Подключение OPC клиента");
    ASSERT_NE(connect, std::string::npos);
    EXPECT_NE(LineAt("Запуск опроса устройств", connect), std::string::npos);
    EXPECT_TRUE(Logged("Имя OPC клиента: probe"));
    // The client's references went with its thread's body.
    ASSERT_TRUE(WaitFor([&] { return Logged("Опрос устройств завершен, переход в режим редактирования."); }));
    EXPECT_TRUE(Logged("Отключение OPC клиента: probe"));
    // Two separate records must agree: the server's list of client objects and the global count of
    // clients. A disconnect that updates only one of them fails here.
    EXPECT_EQ(Server.ClientCount(), 0u);
    EXPECT_EQ(OPCClientsCount(), 0);
}

// A client that reconnects at once: its connect is served while the stop that its leaving began still
// runs (here held at the tag list's clearing), and the run it asks for comes when that stop ends.
TEST_F(OpcServerObject, AClientConnectingWhileTheLastOnesStopRunsGetsItsRun) {
    // Set on the test's thread and polled on the second client's thread, hence atomic. It tells
    // that client when it may let its server object go.
    std::atomic<bool> release{false};
    std::thread second;
    bool held = false;
    // The fixture's own hook is kept for two uses: the replacement calls it at its end, so the
    // clearing still does its usual work, and the guard puts it back.
    const auto clearing = RunHooks().GlobalTagsClearing;
    // Its leaving is served by the loop, as any client's. The hook holds this test's locals: it goes
    // before they do, and before the fixture's tear-down clears the tags.
    const TScopeGuard leave([&] {
        // The order matters. The flag lets the client thread finish, its last release has to be
        // served by the loop, and only then is the thread joined. Joining without pumping first
        // would block the thread that the release is waiting for.
        release = true;
        if (second.joinable())
            Loop.WaitPumping([&] { return Server.ClientCount() == 0; }, std::chrono::seconds(60));
        if (second.joinable()) second.join();
        RunHooks().GlobalTagsClearing = clearing;
    });
    RunHooks().GlobalTagsClearing = [&, clearing] {
        // Only the first clearing starts a client. The hook runs again when the second run stops,
        // and assigning a new thread to one that is still joinable would terminate the program.
        if (!std::exchange(held, true)) {
            second = std::thread([&] {
                // This thread is made by hand, not by RunAsClient, so it sets up COM itself. The
                // inner braces make the server pointer go before CoUninitialize.
                CoInitialize();
                {
                    ComPtr<IOPCServer> server;
                    // EXPECT is used because an ASSERT would return from the thread's body and
                    // skip CoUninitialize.
                    EXPECT_EQ(test::CreateOpcServer(test::ServerProgID, server), S_OK);
                    EXPECT_TRUE(test::WaitUntil([&] { return release.load(); }, std::chrono::seconds(60)));
                }
                CoUninitialize();
            });
            // The wait lets the new client's connect be served in the middle of the stop. The
            // leaving client has already been counted down, so the count reads 1 for the new
            // client alone.
            EXPECT_TRUE(WaitFor([] { return OPCClientsCount() == 1; }));
            // Shows that the connect really fell inside the stop. Without this check the test
            // could pass on a connect that came after it.
            EXPECT_TRUE(AppState().GetStopping());
        }
        if (clearing) clearing();
    };
    RunAsClient(Loop, [&] {
        ComPtr<IOPCServer> server;
        ASSERT_EQ(test::CreateOpcServer(test::ServerProgID, server), S_OK);
    });
    // The line marks the end of the first run. The checks after it concern the run that the
    // waiting client asked for.
    ASSERT_TRUE(WaitFor([&] { return Logged("Опрос устройств завершен, переход в режим редактирования."); }));
    EXPECT_TRUE(held);
    EXPECT_EQ(OPCClientsCount(), 1);
    EXPECT_TRUE(AppState().GetRunning());
    // One start for the client that left and one for the client that came during the stop. Fewer
    // means the request was lost, more means it was served twice.
    EXPECT_EQ(TimesLogged("Запуск опроса устройств"), 2u);
    if (AppState().GetRunning()) {
        // A running flag alone would not prove polling. The new register value has to travel from
        // the device into the tag, and 99 differs from the 1 that the tag reads at first.
        Slave.SetRegister(0, 99);
        EXPECT_TRUE(WaitFor([&] {
            return !T0->GetValue().IsNull() && T0->GetValue().AsInteger() == 99;
        }));  // the run polls again
    }

    // The client leaves and the second run ends while the test's locals still exist, so the hook's
    // second call finds them alive. The guard then has little left to do.
    release = true;
    EXPECT_TRUE(WaitFor([&] { return Server.ClientCount() == 0 && !AppState().GetRunning(); }));
}

// As above, and a callback of the leaving client's group fails meanwhile: the failure is handled
// inside that stop, after the new client's connect or before it. The leaving client has been
// counted down by its disconnect already, so the failure counts nobody down again (nor disconnects
// the client a second time) and the new client gets its run when the stop ends.
TEST_F(OpcServerObject, AFailedCallbackOfTheLeavingClientDuringItsStopKeepsTheNextClientsRun) {
    // Both orders are forced one after the other instead of being left to thread timing, because
    // each could upset the client count in a different way.
    enum class TOrder { ConnectThenFailure, FailureThenConnect };
    ComPtr<IOPCDataCallback> failing = MakeComObject<IOPCDataCallback, test::TDataCallbackSink>();
    static_cast<test::TDataCallbackSink*>(failing.Get())->Fail = true;
    std::uint32_t failingCookie = 0;
    // The callback record takes a cookie and not a pointer, since the sink is called from another
    // thread. The registration is made once for both rounds and revoked after the loop, before the
    // sink itself is released.
    ASSERT_EQ(GIT().RegisterInterfaceInGlobal(failing.Get(), IOPCDataCallback::InterfaceId, &failingCookie),
              S_OK);
    const TScopeGuard revoke([&] { GIT().RevokeInterfaceFromGlobal(failingCookie); });
    const auto clearing = RunHooks().GlobalTagsClearing;
    for (const TOrder order : {TOrder::ConnectThenFailure, TOrder::FailureThenConnect}) {
        SCOPED_TRACE(order == TOrder::ConnectThenFailure ? "connect, then failure" : "failure, then connect");
        // The log is not cleared between the rounds, so every check is relative to these counts.
        // The first round begins with 0 starts and ends with 2, the second goes from 2 to 4.
        const std::size_t starts = TimesLogged("Запуск опроса устройств");
        const std::size_t ends = TimesLogged("Опрос устройств завершен, переход в режим редактирования.");
        const std::size_t failures = TimesLogged(OpcDaServerTexts::CallbackError);
        std::atomic<bool> release{false};
        std::thread next;
        // Read by the hook, which the guard below takes away: they outlive it.
        OPCHANDLE leavingGroup = 0;
        bool held = false;
        const TScopeGuard leave([&] {
            release = true;
            if (next.joinable())
                Loop.WaitPumping([&] { return Server.ClientCount() == 0; }, std::chrono::seconds(60));
            if (next.joinable()) next.join();
            RunHooks().GlobalTagsClearing = clearing;
        });
        RunHooks().GlobalTagsClearing = [&] {
            if (!std::exchange(held, true)) {
                // Returns only when the new client has been counted. In the order "connect, then
                // failure" the failure is therefore certain to meet a count that already includes
                // the new client.
                auto connectNext = [&] {
                    next = std::thread([&] {
                        CoInitialize();
                        {
                            ComPtr<IOPCServer> server;
                            EXPECT_EQ(test::CreateOpcServer(test::ServerProgID, server), S_OK);
                            EXPECT_TRUE(
                                test::WaitUntil([&] { return release.load(); }, std::chrono::seconds(60)));
                        }
                        CoUninitialize();
                    });
                    EXPECT_TRUE(WaitFor([] { return OPCClientsCount() == 1; }));
                };
                // What the leaving client's callback thread does with a callback its sink refuses.
                auto failCallback = [&] {
                    // Stands in for the callback thread: the record is run directly with a sink
                    // that refuses the call and the handle of the leaving client's group. The
                    // handle was filled in by AddGroup before that client left.
                    TAsyncCallbackOnDataChange record(failingCookie, leavingGroup);
                    record.DoExecute();
                    // Waiting here keeps the failure's handling inside the held stop. Going on at
                    // once could let it slip past the end of the stop, and the case would no
                    // longer be tested.
                    EXPECT_TRUE(
                        WaitFor([&] { return TimesLogged(OpcDaServerTexts::CallbackError) > failures; }));
                };
                if (order == TOrder::ConnectThenFailure) {
                    connectNext();
                    failCallback();
                } else {
                    failCallback();
                    connectNext();
                }
                EXPECT_TRUE(AppState().GetStopping());
            }
            if (clearing) clearing();
        };
        RunAsClient(Loop, [&] {
            ComPtr<IOPCServer> server;
            ASSERT_EQ(test::CreateOpcServer(test::ServerProgID, server), S_OK);
            ComPtr<IOPCItemMgt> group;
            DWORD revised = 0;
            // The client leaves without removing its group, so the group's removal is part of the
            // disconnect. The handle is stored outside the client's body because the hook needs it
            // after the client has gone.
            ASSERT_EQ(server->AddGroup("", 1, 1000, 1, nullptr, nullptr, 2048, &leavingGroup, &revised,
                                       IOPCItemMgt::InterfaceId, group.ReleaseAndGetVoidAddress()),
                      S_OK);
        });
        // Compared with the count before this round, since the first round has already logged the
        // same line once by the time the second begins.
        ASSERT_TRUE(WaitFor(
            [&] { return TimesLogged("Опрос устройств завершен, переход в режим редактирования.") > ends; }));
        EXPECT_TRUE(held);
        EXPECT_EQ(TimesLogged(OpcDaServerTexts::CallbackError), failures + 1);
        // The leaving client took the count to 0 and the new one raised it to 1. Had the failure
        // counted down once more, this would read 0 in either order.
        EXPECT_EQ(OPCClientsCount(), 1);
        EXPECT_TRUE(AppState().GetRunning());
        EXPECT_EQ(TimesLogged("Запуск опроса устройств"), starts + 2);
        EXPECT_EQ(Server.ClientCount(), 1u);

        // Done here and not left to the guard, because the next round needs no clients and no run
        // when it takes its counts. Setting the flag again in the guard does no harm.
        release = true;
        EXPECT_TRUE(WaitFor([&] { return Server.ClientCount() == 0 && !AppState().GetRunning(); }));
        EXPECT_EQ(OPCClientsCount(), 0);
    }
}

TEST_F(OpcServerObject, StatusLocalesAndGroups) {
    RunAsClient(Loop, [&] {
        ComPtr<IOPCServer> server;
        ASSERT_EQ(test::CreateOpcServer(test::ServerProgID, server), S_OK);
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
        // Every locale the server offers must also be accepted by it. The loop leaves the last one
        // set, so 2048 is set again before the refusal is tried.
        for (LCID l : locales) EXPECT_EQ(common->SetLocaleID(l), S_OK);
        EXPECT_EQ(common->SetLocaleID(2048), S_OK);
        // The refused locale must leave the setting alone: the read below still finds 2048.
        EXPECT_EQ(common->SetLocaleID(1234), E_INVALIDARG);
        LCID locale = 0;
        ASSERT_EQ(common->GetLocaleID(&locale), S_OK);
        EXPECT_EQ(locale, 2048u);
        std::string text;
        EXPECT_EQ(common->GetErrorString(OPC_E_UNKNOWNITEMID, &text), S_OK);
        EXPECT_FALSE(text.empty());

        // A rate below the server's least is revised; the group counts in the status.
        ComPtr<IOPCItemMgt> first, second;
        // refused starts at 1, a value that is not the expected one, so the 0 checked later shows
        // that the failed call itself cleared the handle.
        OPCHANDLE h1 = 0, h2 = 0, refused = 1;
        ComPtr<IUnknown> refusedGroup;
        DWORD revised = 0;
        // A rate of 0 is raised to 20 ms. The answer is a success code, so the group exists and
        // its handle and pointer are used further down.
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
        // The name is free this time, so only the interface is at fault. The refusal must not
        // leave the group behind, which the group count of 2 below confirms.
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
        // The bias is in minutes to add to local time to get UTC: three hours ahead of UTC gives
        // -180. It starts at 1 so that a value left unwritten is noticed.
        LONG bias = 1;
        std::string name;
        // Fields that are not wanted are passed as null. The name is fetched because the group was
        // added without one, and the enumeration below is expected to list the name the server
        // gave it.
        ASSERT_EQ(state->GetState(nullptr, nullptr, &name, &bias, nullptr, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(bias, LocalTimeBias());

        ComPtr<IEnumString> names;
        EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL_CONNECTIONS, IEnumString::InterfaceId,
                                                names.ReleaseAndGetVoidAddress()),
                  S_OK);
        std::vector<std::string> got;
        ULONG fetched = 0;
        names->Next(10, &got, &fetched);
        // The names come in the order the groups were added, the given name first and "Named"
        // second. Neither refused group may appear.
        EXPECT_EQ(got, (std::vector<std::string>{name, "Named"}));
        ComPtr<IEnumUnknown> shared;
        // No group is public, so the enumerator is empty, and S_FALSE says so without being an
        // error.
        EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_PUBLIC_CONNECTIONS, IEnumUnknown::InterfaceId,
                                                shared.ReleaseAndGetVoidAddress()),
                  S_FALSE);
        ComPtr<IOPCItemMgt> byName;
        EXPECT_EQ(
            server->GetGroupByName("Named", IOPCItemMgt::InterfaceId, byName.ReleaseAndGetVoidAddress()),
            S_OK);
        // Only this extra reference goes. The client still holds the group through second, so the
        // forced removal below acts on a group that is in use.
        byName.Reset();

        // Still held by the client: in use, gone from the list all the same; forced: S_OK.
        EXPECT_EQ(server->RemoveGroup(h1, 0), OPC_S_INUSE);
        // The first removal took the group off the list even though it answered that the group was
        // in use, so its handle is no longer known.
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
        // Data callbacks belong to a group's connection points, as in Connect, and not to the
        // server object's.
        EXPECT_EQ(
            container->FindConnectionPoint(IOPCDataCallback::InterfaceId, point.ReleaseAndGetAddressOf()),
            MakeHResult(0x80040200u));
        EXPECT_EQ(container->FindConnectionPoint(IOPCShutdown::InterfaceId, point.ReleaseAndGetAddressOf()),
                  S_OK);
        // The history point takes a history sink and no other.
        ASSERT_EQ(
            container->FindConnectionPoint(IOPCHDA_DataCallback::InterfaceId, point.ReleaseAndGetAddressOf()),
            S_OK);
        const ComPtr<IOPCShutdown> shutdownSink = MakeComObject<IOPCShutdown, test::TShutdownSink>();
        DWORD cookie = 0;
        EXPECT_EQ(point->Advise(shutdownSink.Get(), &cookie), MakeHResult(0x80040202u));
        const ComPtr<IOPCHDA_DataCallback> historySink =
            MakeComObject<IOPCHDA_DataCallback, test::THDADataCallbackSink>();
        EXPECT_EQ(point->Advise(historySink.Get(), &cookie), S_OK);
        EXPECT_EQ(point->Unadvise(cookie), S_OK);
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
        // The object is asked for by its item interface straight away: reading and writing by ID
        // need no group.
        ASSERT_EQ(test::CreateOpcServer(test::ServerProgID, io), S_OK);
        const std::vector<std::string> ids{"Dev1.G.T0", "Dev1.G.X"};
        const std::vector<DWORD> ages{0, 0};
        std::vector<VARIANT> values;
        std::vector<WORD> qualities;
        std::vector<FILETIME> stamps;
        std::vector<HRESULT> errors;
        // An empty list of items is refused as a whole call, not answered with an empty result.
        EXPECT_EQ(io->Read({}, {}, &values, &qualities, &stamps, &errors), E_INVALIDARG);
        // The device is read at age 0 once the run has polled it.
        bool polled = false;
        // Up to 300 tries with 50 ms between them, about 15 seconds plus the time of the calls.
        // Each try answers S_FALSE, because the unknown second item fails even when the first is
        // read well.
        for (int i = 0; i < 300 && !polled; ++i) {
            ASSERT_EQ(io->Read(ids, ages, &values, &qualities, &stamps, &errors), S_FALSE);
            polled = qualities[0] == OPC_QUALITY_GOOD && errors[0] == S_OK;
            if (!polled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(polled);
        EXPECT_EQ(values[0].AsInteger(), 1);
        // The same missing ID gets a different code from each method: OPC_E_INVALIDITEMID when
        // read, OPC_E_UNKNOWNITEMID when written below.
        EXPECT_EQ(errors[1], OPC_E_INVALIDITEMID);

        // The third entry keeps its default empty value on purpose. The items are judged one by
        // one, so the two failures must not stop the write of 7 to the first.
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
    // Read from the device's side, so the write is known to have reached the register and not only
    // the tag.
    EXPECT_EQ(Slave.GetRegister(0), 7);
}

TEST_F(OpcServerObject, AForcedDisconnectSeversTheClientAndItsGroups) {
    // Declared outside the client's body so that the references outlive it. The client then still
    // counts as connected when the server cuts it off.
    ComPtr<IOPCServer> server;
    ComPtr<IOPCItemMgt> group;
    RunAsClient(Loop, [&] {
        ASSERT_EQ(test::CreateOpcServer(test::ServerProgID, server), S_OK);
        OPCHANDLE h = 0;
        DWORD revised = 0;
        ASSERT_EQ(server->AddGroup("G1", 1, 1000, 1, nullptr, nullptr, 2048, &h, &revised,
                                   IOPCItemMgt::InterfaceId, group.ReleaseAndGetVoidAddress()),
                  S_OK);
    });
    ASSERT_EQ(Server.ClientCount(), 1u);
    // Called directly on the test's thread, with no client call in progress. The client leaves the
    // list at once, although its pointers are still held.
    Server.ClientInfo(0)->ForceDisconnect();
    EXPECT_EQ(Server.ClientCount(), 0u);
    EXPECT_TRUE(Logged("Удаление OPC группы: G1"));
    RunAsClient(Loop, [&] {
        OPCSERVERSTATUS status;
        EXPECT_EQ(server->GetStatus(&status), MakeHResult(0x80010108u));
        std::vector<HRESULT> errors;
        EXPECT_EQ(group->RemoveItems(std::vector<OPCHANDLE>{1}, &errors), MakeHResult(0x80010108u));
        // The pointers to the severed objects are given up in a client body, like the one that
        // obtained them, and not on the test's own thread.
        server.Reset();
        group.Reset();
    });
    // This client never set a name, so the line ends without one.
    EXPECT_TRUE(Logged("Отключение OPC клиента"));
}

TEST_F(OpcServerObject, DataChangesKeepAliveAndAStoppedDevice) {
    RunAsClient(Loop, [&] {
        TClient c;
        Connect(c, "probe");
        if (HasFatalFailure()) return;
        const auto& calls = c.Recorder().Calls;
        // The advise brings the current value once.
        ASSERT_TRUE(calls.WaitForCount(1));
        // A copy of the first record, since callbacks may go on arriving while it is examined.
        const auto first = calls.Records().front();
        EXPECT_FALSE(first.Read);
        EXPECT_EQ(first.TransactionID, 0u);
        EXPECT_EQ(first.MasterQuality, S_OK);
        // An ASSERT, because the lines below index the first value and quality and need exactly
        // one item to be there.
        ASSERT_EQ(first.ClientItems, std::vector<OPCHANDLE>{7});
        EXPECT_EQ(first.Values[0].AsInteger(), 1);
        EXPECT_EQ(first.Qualities[0], OPC_QUALITY_GOOD);

        Slave.SetRegister(0, 5);
        EXPECT_TRUE(calls.WaitFor([](const auto& r) { return Saw(r, 5); }));

        ComPtr<IOPCGroupStateMgt2> state;
        ASSERT_EQ(c.Group.As(state), S_OK);
        // 77 is only a marker: the refused keep-alive of 1 must leave it untouched, while the
        // accepted 2000 overwrites it. The code for the refusal has its top bit clear, so it is
        // not a failure code.
        DWORD revised = 77;
        EXPECT_EQ(state->SetKeepAlive(1, &revised), static_cast<HRESULT>(0x0004000Du));
        EXPECT_EQ(revised, 77u);
        EXPECT_EQ(state->SetKeepAlive(2000, &revised), S_OK);
        EXPECT_EQ(revised, 2000u);
        // Nothing changes: empty callbacks keep coming.
        const std::size_t before = calls.Count();
        EXPECT_TRUE(calls.WaitFor([before](const auto& r) {
            std::size_t empty = 0;
            for (std::size_t i = before; i < r.size(); ++i)
                if (r[i].ClientItems.empty() && r[i].TransactionID == 0) ++empty;
            return empty >= 2;
        }));
        EXPECT_EQ(state->SetKeepAlive(0, &revised), S_OK);

        // The device's server goes: the item's quality is no longer good.
        Slave.Stop();
        // A quality is good when both bits of 0xC0 are set. The first one-item call without them
        // decides the result, and its master quality must be S_FALSE, since not all its items are
        // good. The size check comes first because keep-alive calls have no quality to index.
        EXPECT_TRUE(calls.WaitFor([](const auto& r) {
            for (const auto& call : r)
                if (call.ClientItems.size() == 1 && (call.Qualities[0] & 0xC0) != 0xC0)
                    return call.MasterQuality == S_FALSE;
            return false;
        }));
        EXPECT_EQ(c.Point->Unadvise(c.Cookie), S_OK);
    });
}

TEST_F(OpcServerObject, AFailingCallbackDisconnectsOnlyItsClient) {
    RunAsClient(Loop, [&] {
        TClient good, bad;
        Connect(good, "good");
        if (HasFatalFailure()) return;
        // The good client is seen working before the bad one appears, so a later silence could
        // only come from the bad client's failure.
        ASSERT_TRUE(good.Recorder().Calls.WaitFor([](const auto& r) { return Saw(r, 1); }));
        // Set before the connect, because the very first callback after the advise has to fail.
        bad.Recorder().Fail = true;
        Connect(bad, "bad");  // the advise's refresh fails in the client
        if (HasFatalFailure()) return;
        OPCSERVERSTATUS status;
        // The advise itself succeeds and the disconnect follows later, so the status is polled
        // until the server object answers as severed.
        EXPECT_TRUE(
            test::WaitUntil([&] { return bad.Server->GetStatus(&status) == MakeHResult(0x80010108u); },
                            std::chrono::seconds(60)));
        std::vector<HRESULT> errors;
        EXPECT_EQ(bad.Group->RemoveItems(std::vector<OPCHANDLE>{1}, &errors), MakeHResult(0x80010108u));
        EXPECT_TRUE(
            test::WaitUntil([&] { return Logged("Отключение OPC клиента: bad"); }, std::chrono::seconds(60)));
        // Drops the client's pointers to objects that are already severed. This must not count as
        // a second leaving, which the exact log counts at the end confirm.
        bad = TClient{};

        // The other client is still served and keeps the run going.
        Slave.SetRegister(0, 5);
        EXPECT_TRUE(good.Recorder().Calls.WaitFor([](const auto& r) { return Saw(r, 5); }));
        // Two clients were counted and one failed, which leaves 1. A run that ended here would
        // mean the failure had been counted twice or had stopped the polling for everyone.
        EXPECT_FALSE(Logged("Опрос устройств завершен, переход в режим редактирования."));
        EXPECT_EQ(OPCClientsCount(), 1);
        EXPECT_EQ(Server.ClientCount(), 1u);
        ASSERT_EQ(good.Server->GetStatus(&status), S_OK);
        EXPECT_EQ(status.dwGroupCount, 1u);
    });
    EXPECT_EQ(TimesLogged("Сбой при callback вызове, отключение от OPC клиента"), 1u);
    EXPECT_EQ(TimesLogged("Отключение OPC клиента: bad"), 1u);
    // The failed client was counted down once: the last one's leaving ends the run.
    ASSERT_TRUE(WaitFor([&] { return Logged("Опрос устройств завершен, переход в режим редактирования."); }));
    EXPECT_TRUE(Logged("Отключение OPC клиента: good"));
    EXPECT_EQ(OPCClientsCount(), 0);
    EXPECT_EQ(Server.ClientCount(), 0u);
}

TEST_F(OpcServerObject, TheProgramsEndTakesNoNewClientAndOutlastsTheCallbackThreads) {
    RunAsClient(Loop, [&] {
        ComPtr<IOPCServer> server;
        ASSERT_EQ(test::CreateOpcServer(test::ServerProgID, server), S_OK);
    });
    // The client's last release reaches the object through the loop.
    ASSERT_TRUE(WaitFor([&] { return Server.ClientCount() == 0; }));
    // True means that the end completed within the 15 seconds allowed. No callback thread may
    // still be running afterwards.
    EXPECT_TRUE(EndOpcServer(std::chrono::seconds(15)));
    EXPECT_EQ(TAsyncCallbackThread::RunningThreads(), 0u);
    RunAsClient(Loop, [&] {
        ComPtr<IOPCServer> server;
        // Once the server has ended, its class can no longer be created: the call fails as for a
        // class that is not registered, and no client object is made.
        EXPECT_EQ(CoCreateInstance(CLSID_OrvikServer, nullptr, CLSCTX_LOCAL_SERVER, IOPCServer::InterfaceId,
                                   server.ReleaseAndGetVoidAddress()),
                  REGDB_E_CLASSNOTREG);
    });
}

}  // namespace
}  // namespace orvik
