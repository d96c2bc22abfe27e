// The OPC DA client against the program's own server: a simulation device "Sim" (group "G", double
// T1 and read-only T2) beside the server fixture's Modbus device. The main thread serves the loop;
// the client calls from a thread of its own, as the remote connection's thread will.
#include "sources/OPCClientUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/AppStateUnit.h"
#include "servers/OpcRegistration.h"
#include "sources/SimulationUnit.h"
#include "sources/testing/SimulationTestDevice.h"
#include "tests/support/FakeDaServer.h"
#include "tests/support/OpcClientKit.h"
#include "tests/support/OpcGroupsTestFixture.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// One data-change event, kept by value: the event hands its value over by reference, and the
// checks run after the callback has returned.
struct TChange {
    int Index = 0;
    TVariant Value;
    std::uint16_t Quality = 0;
};
// One write completion. The event passes spans, which own nothing, so the handles and errors are
// copied into vectors that can still be read later.
struct TWriteDone {
    DWORD TransID = 0;
    std::vector<OPCHANDLE> Clients;
    std::vector<HRESULT> Errors;
};
// One reported node. Parent holds whatever pointer the event was given; the tests compare it and
// never follow it.
struct TNode {
    std::string BrowseId, ItemId;
    bool Leaf = false;
    void* Parent = nullptr;
};

// A client of progID with one group "G1" over items; an update rate of 0 leaves the group's own.
std::unique_ptr<TOpcSimpleClient> NewGroupClient(const std::string& progID,
                                                 const std::vector<std::string>& items,
                                                 DWORD updateRate = 0) {
    auto client = std::make_unique<TOpcSimpleClient>();
    client->SetProgID(progID);
    TOpcGroup* group = client->Groups().Add();
    group->SetName("G1");
    // Without this call the group keeps the 1000 ms it is constructed with.
    if (updateRate != 0) group->SetUpdateRate(updateRate);
    // The items go in before the client connects, because a connected group refuses a new list
    // with "Operation not allowed on active group".
    group->SetItems(items);
    return client;
}

// What the call threw, empty when it did not.
std::string ErrorOf(const std::function<void()>& call) {
    // Turns a throw into text, so that one EXPECT_EQ checks both that the call failed and why.
    // Something thrown that is not a std::exception passes through.
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Runs the client against the program's real server, so that a write made through the client can
// be checked on the tag itself.
class OpcClientOwnServer : public test::OpcServerObjectFixture {
protected:
    void SetUp() override {
        OpcServerObjectFixture::SetUp();
        // The base SetUp has to run first, since the device is added to the configuration the base
        // fixture holds.
        const test::TSimTags sim = test::AddSimDevice(Config);
        SimT1 = sim.T1;
        SimT2 = sim.T2;
    }
    bool Logged(const std::string& text) const {
        const auto lines = Capture->Lines();
        // Compares whole lines: a line that merely contains the text does not count.
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // The bodies passed here are lambdas returning void, which gtest's ASSERT macros need. A
    // failed ASSERT returns from the lambda, so it skips the rest of the body and not the code
    // after AsClient.
    void AsClient(const std::function<void()>& body) { test::RunAsClient(Loop, body); }
    // A client of the program's server with group "G1" (1000 ms) over items.
    static std::unique_ptr<TOpcSimpleClient> NewClient(const std::vector<std::string>& items) {
        return NewGroupClient(test::ServerProgID, items, 1000);
    }

    TTag* SimT1 = nullptr;  // owned by the configuration
    TTag* SimT2 = nullptr;
};

// Follows one connection from connecting through reads, writes, status and properties to
// disconnecting and connecting again. The steps build on each other: the transaction number
// expected below, for example, depends on which writes came before.
TEST_F(OpcClientOwnServer, ItemsValuesWritesStatusAndProperties) {
    AsClient([&] {
        // The recorders are declared before the client and so destroyed after it. The handlers
        // hold references to them, and callbacks may come for as long as the client is connected.
        test::TRecorder<TChange> changes;
        test::TRecorder<TWriteDone> writes;
        // The unknown item stands in the middle on purpose: if it were dropped from the records,
        // T2 would move from index 2 to 1 and the checks by index below would fail.
        auto client = NewClient({"Sim.G.T1", "Sim.G.X", "Sim.G.T2"});
        client->SetClientName("probe");
        TOpcGroup* group = client->Groups().GetGroup(0);
        // The setters store the handler without a lock, so the handlers are set before Connect,
        // after which callbacks can arrive on the server's threads.
        group->SetOnDataChange(
            [&](TOpcGroup* sender, int index, const TVariant& value, std::uint16_t quality, TDateTime) {
                EXPECT_EQ(sender, group);
                changes.Add({index, value, quality});
            });
        group->SetOnMultiWriteComplete([&](TOpcGroup*, DWORD transID, DWORD count,
                                           std::span<const OPCHANDLE> clients,
                                           std::span<const HRESULT> errors) {
            EXPECT_EQ(count, clients.size());
            writes.Add({transID, {clients.begin(), clients.end()}, {errors.begin(), errors.end()}});
        });
        client->Connect();
        ASSERT_TRUE(client->GetActive());
        EXPECT_EQ(client->GetServerDesc(), "Orvik сервер");
        EXPECT_EQ(client->GetVendorName(), "");  // resolved through the server list
        EXPECT_TRUE(client->ShutdownConnected());
        // The name reaches the server's log in its own time, so the test polls for the line
        // instead of expecting it as soon as Connect returns.
        EXPECT_TRUE(test::WaitUntil([&] { return Logged("Имя OPC клиента: probe"); }, 60s));

        // The refused item keeps its place.
        ASSERT_EQ(group->ItemInfoCount(), 3);
        // A group starts out as opcDA1, so this value shows that connecting found the newer
        // interface and recorded it.
        EXPECT_EQ(group->GetDataAccessType(), TOpcDataAccessType::opcDA2);
        EXPECT_EQ(group->GetItemID(1), "Sim.G.X");
        EXPECT_EQ(group->GetItemLastResult(1), OPC_E_INVALIDITEMID);
        EXPECT_EQ(group->GetItemLastResult(0), S_OK);
        EXPECT_EQ(group->GetItemAccessRights(2), TAccessRights{}.Add(TAccessRight::iaRead));
        EXPECT_EQ(group->GetItemCanonicalDataType(0), VT_R8);

        ASSERT_TRUE(test::WaitUntil([&] { return AppState().GetRunning(); }, 60s));
        SimT1->SetVQT(TVariant(1.5), OPC_QUALITY_GOOD, TDateTime());
        // Other changes may be recorded before this one, such as an earlier value of T1, so one
        // match anywhere is enough. The null and empty checks stand before AsDouble, and && stops
        // at them, so a record without a value is never converted.
        EXPECT_TRUE(changes.WaitFor([](const std::vector<TChange>& all) {
            return std::any_of(all.begin(), all.end(), [](const TChange& c) {
                return c.Index == 0 && !c.Value.IsNull() && !c.Value.IsEmpty() && c.Value.AsDouble() == 1.5 &&
                       c.Quality == OPC_QUALITY_GOOD;
            });
        }));
        // The event is raised before the record is stored, so the record may follow a moment later.
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                const TVariant value = group->GetItemValue(0);  // the active group's record
                return !value.IsNull() && !value.IsEmpty() && value.AsDouble() == 1.5;
            },
            60s));
        EXPECT_EQ(group->GetItemQuality(0), OPC_QUALITY_GOOD);

        // A synchronous write is finished when the call returns, so the tag is read at once with
        // no waiting. The asynchronous write further down has to be polled for.
        group->SyncWriteItem(0, TVariant(7.25));
        EXPECT_EQ(SimT1->GetValue().AsDouble(), 7.25);
        EXPECT_EQ(group->SyncReadItem(0).AsDouble(), 7.25);
        // Index 2 is T2, whose only right is iaRead, so the write is refused on access rights.
        // Index 3 is one past the last of the three records and fails on the range instead.
        EXPECT_EQ(ErrorOf([&] { group->SyncWriteItem(2, TVariant(1.0)); }), "Insufficient access rights");
        EXPECT_EQ(ErrorOf([&] { group->SyncWriteItem(3, TVariant(1.0)); }), "List index out of bounds (3)");

        group->ASyncWriteItem(0, TVariant(8.5));
        // The counter starts at 0 and the synchronous write above took no number, so the first
        // asynchronous write gets 1.
        EXPECT_EQ(group->GetLastTransID(), 1u);
        // The completion comes on a server thread. The ASSERT protects front() below, which must
        // not be called on an empty list.
        ASSERT_TRUE(writes.WaitForCount(1));
        const TWriteDone done = writes.Records().front();
        EXPECT_EQ(done.TransID, 1u);
        // An item's client handle is its index in the group, so T1, the first item, comes back as
        // 0.
        EXPECT_EQ(done.Clients, std::vector<OPCHANDLE>{0});
        EXPECT_EQ(done.Errors, std::vector<HRESULT>{S_OK});
        EXPECT_TRUE(test::WaitUntil([&] { return SimT1->GetValue().AsDouble() == 8.5; }, 60s));

        const TServerStatus status = client->GetServerStatus();
        EXPECT_EQ(status.ServerState, 1u);
        EXPECT_EQ(status.BandWidth, 0xFFFFFFFFu);
        EXPECT_EQ(status.GroupCount, 1u);
        // Only the end of the text is fixed here; the whole of it is printed if the check fails.
        EXPECT_TRUE(status.VendorInfo.ends_with("Orvik сервер")) << status.VendorInfo;

        const TItemProperties properties = client->GetItemProperties("Sim.G.T1");
        std::vector<DWORD> ids;
        for (const auto& p : properties) ids.push_back(p.ID);
        EXPECT_EQ(ids, (std::vector<DWORD>{1, 2, 3, 4, 5, 6, 101}));
        // Stops here if nothing came back, because the next lines index the first element.
        ASSERT_FALSE(properties.empty());
        EXPECT_EQ(properties[0].Error, S_OK);
        EXPECT_EQ(properties[0].Value.AsInteger(), 5);

        client->Disconnect();
        EXPECT_FALSE(client->GetActive());
        EXPECT_FALSE(group->IsConnected());
        // The client and the group report a lost connection in different words: the client misses
        // its server object, the group its own connection.
        EXPECT_EQ(ErrorOf([&] { client->GetServerStatus(); }), "Opc server is not assigned");
        EXPECT_EQ(ErrorOf([&] { group->GetItemValue(0); }), "Group must be connected");
        // The group survives to be connected again.
        client->Connect();
        // Still three and not six: connecting again does not add a second set of records to those
        // of the first connection.
        EXPECT_EQ(group->ItemInfoCount(), 3);
        EXPECT_EQ(group->GetItemLastResult(1), OPC_E_INVALIDITEMID);
    });
}

TEST_F(OpcClientOwnServer, BrowsingCancellingAndListingAllItems) {
    AsClient([&] {
        auto client = NewClient({});
        // Listing needs a connected server, so this is tried before Connect and must raise.
        EXPECT_EQ(ErrorOf([&] {
                      std::vector<std::string> all;
                      client->GetAllItems(all);
                  }),
                  "Operation requires active server");
        client->Connect();
        ASSERT_TRUE(client->SupportsBrowsing());

        // Every node once, each child under the node its parent's event answered.
        std::vector<TNode> nodes;
        TBrowseManager full(
            [&](void* parent, const std::string& browseId, const std::string& itemId, bool leaf) -> void* {
                nodes.push_back({browseId, itemId, leaf, parent});
                // Answers the node's index plus one, taken after the push. The first node answers
                // 1, so no node is mistaken for the null parent of the top level, and a child's
                // Parent leads back to its parent's index.
                return reinterpret_cast<void*>(nodes.size());
            },
            {});
        client->BrowseItems(full, nullptr, {}, true);
        const auto at = [&](const std::string& id) {
            const auto it =
                std::find_if(nodes.begin(), nodes.end(), [&](const TNode& n) { return n.ItemId == id; });
            // npos marks an ID that was never reported. The ASSERTs below must rule it out before
            // these results are used as indexes.
            return it == nodes.end() ? std::string::npos : static_cast<std::size_t>(it - nodes.begin());
        };
        const std::size_t sim = at("Sim"), g = at("Sim.G"), t1 = at("Sim.G.T1"), t2 = at("Sim.G.T2");
        ASSERT_NE(sim, std::string::npos);
        ASSERT_NE(g, std::string::npos);
        ASSERT_NE(t1, std::string::npos);
        ASSERT_NE(t2, std::string::npos);
        EXPECT_EQ(nodes[sim].BrowseId, "Sim");
        EXPECT_FALSE(nodes[sim].Leaf);
        EXPECT_EQ(nodes[sim].Parent, nullptr);
        EXPECT_EQ(nodes[g].BrowseId, "G");
        EXPECT_FALSE(nodes[g].Leaf);
        // If Sim was reported at index 0, its event answered 1, and 1 is what G must have been
        // given as its parent.
        EXPECT_EQ(nodes[g].Parent, reinterpret_cast<void*>(sim + 1));
        EXPECT_EQ(nodes[t1].BrowseId, "T1");
        EXPECT_TRUE(nodes[t1].Leaf);
        EXPECT_EQ(nodes[t1].Parent, reinterpret_cast<void*>(g + 1));
        EXPECT_EQ(nodes[t2].BrowseId, "T2");

        // Not full: the nodes of the position, none below its branches.
        std::vector<TNode> top;
        TBrowseManager shallow(
            [&](void* parent, const std::string& browseId, const std::string& itemId, bool leaf) -> void* {
                top.push_back({browseId, itemId, leaf, parent});
                return nullptr;
            },
            {});
        // The parent pointer is just a marker: it must come back unchanged with the nodes found
        // directly under "Sim".
        client->BrowseItems(shallow, reinterpret_cast<void*>(1), "Sim", false);
        std::vector<std::string> branches;
        for (const TNode& n : top) {
            EXPECT_EQ(n.Parent, reinterpret_cast<void*>(1));
            EXPECT_FALSE(n.ItemId.starts_with("Sim.G.")) << n.ItemId;
            // Just the branches are compared exactly; leaves directly under "Sim" would be left
            // out of this list.
            if (!n.Leaf) branches.push_back(n.ItemId);
        }
        EXPECT_EQ(branches, (std::vector<std::string>{"Sim.G", "Sim.System"}));

        // Cancelled from another thread after the first node: nothing more.
        std::size_t reported = 0;
        // The event has to cancel the manager that is built from it, so it goes through a pointer
        // that is filled in once the manager exists. It must be set before the browse starts, or
        // the first node would follow a null pointer.
        TBrowseManager* running = nullptr;
        TBrowseManager cancelled(
            [&](void*, const std::string&, const std::string&, bool) -> void* {
                // The join makes sure the flag is set before the event returns, so the browse must
                // see it before it reports a second node. Without the join the count could vary
                // from run to run.
                if (++reported == 1) std::thread([&] { running->Cancel(); }).join();
                return nullptr;
            },
            {});
        running = &cancelled;
        client->BrowseItems(cancelled, nullptr, {}, true);
        EXPECT_EQ(reported, 1u);
        EXPECT_TRUE(cancelled.GetCanceled());

        std::vector<std::string> all;
        client->GetAllItems(all);
        // The list covers the whole server, the fixture's Modbus device included, so the test
        // looks for two known items and does not compare the full list.
        EXPECT_NE(std::find(all.begin(), all.end(), "Sim.G.T1"), all.end());
        EXPECT_NE(std::find(all.begin(), all.end(), "Dev1.G.T0"), all.end());
        client->Disconnect();
    });
}

// The fake server: answers the program's server never gives.
class OpcClientFake : public ::testing::Test {
protected:
    void SetUp() override {
        SetMainDispatcher(&Loop);
        // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs against a
        // server that is not registered.
        ASSERT_TRUE(Fake.Registered());
    }
    // Loop is a member of the fixture and dies with it, so the global pointer to it is cleared
    // first.
    void TearDown() override { SetMainDispatcher(nullptr); }
    void AsClient(const std::function<void()>& body) { test::RunAsClient(Loop, body); }
    static std::unique_ptr<TOpcSimpleClient> NewClient(const std::vector<std::string>& items) {
        return NewGroupClient(test::FakeDaProgID, items);
    }
    // Passes on what f returns, so the same helper serves to set the fake's answers and to read
    // back what it recorded.
    template <typename F>
    auto Script(F&& f) {
        return Fake.Script->With(std::forward<F>(f));
    }

    TPlainDispatcher Loop;
    test::TFakeDaServer Fake;
};

TEST_F(OpcClientFake, AddingGroupsAndItems) {
    AsClient([&] {
        // A deadband below 0.01 leaves the server's default.
        for (const auto& [deadband, given] :
             std::vector<std::pair<float, bool>>{{0.005f, false}, {0.01f, true}}) {
            auto client = NewClient({"A"});
            client->Groups().GetGroup(0)->SetPercentDeadband(deadband);
            client->Connect();
            // The pair is copied by init captures because deadband and given are structured
            // bindings, which lambdas could not capture directly before C++20.
            Script([&, deadband = deadband, given = given](test::TFakeDaScript& s) {
                EXPECT_EQ(s.DeadbandGiven, given) << deadband;
                // The number is compared just for the case where a deadband was passed; otherwise
                // the script's field says nothing about this connection.
                if (given) {
                    EXPECT_EQ(s.Deadband, deadband);
                }
            });
        }

        Script([](test::TFakeDaScript& s) { s.AddGroupResult = E_FAIL; });
        auto failing = NewClient({"A"});
        // The text is the server's own wording for the code, then a colon and the name of the call
        // that failed.
        EXPECT_EQ(ErrorOf([&] { failing->Connect(); }), "Fake failure: AddGroup");
        EXPECT_FALSE(failing->Groups().GetGroup(0)->IsConnected());
        failing->SetActive(false);  // releases the server object of the half-made connection
        EXPECT_FALSE(failing->GetOpcServer());

        Script([](test::TFakeDaScript& s) {
            // This is a success code: the server takes the group but at another rate, so Connect
            // must go on and adopt the revised 2000 ms in place of the default 1000.
            s.AddGroupResult = OPC_S_UNSUPPORTEDRATE;
            s.RevisedRate = 2000;
            // Two results for three items: A is accepted, B refused, and C, beyond the end of the
            // list, is expected to be accepted as well.
            s.AddItemsErrors = {S_OK, OPC_E_UNKNOWNITEMID};
            // The connections made earlier in this test may have counted too, so the counter
            // starts again from zero.
            s.AddItemsCalls = 0;
        });
        auto client = NewClient({"A", "B", "C"});
        TOpcGroup* empty = client->Groups().Add();
        empty->SetName("Empty");
        client->Connect();
        TOpcGroup* group = client->Groups().GetGroup(0);
        EXPECT_EQ(group->GetUpdateRate(), 2000u);
        EXPECT_EQ(group->GetServerAssignedName(), "G1");
        EXPECT_EQ(group->GetItemLastResult(1), OPC_E_UNKNOWNITEMID);
        EXPECT_EQ(group->GetItemID(2), "C");
        EXPECT_EQ(group->GetItemLastResult(2), S_OK);
        EXPECT_TRUE(empty->IsConnected());
        EXPECT_EQ(empty->ItemInfoCount(), 0);
        // Two groups were connected but there was one AddItems call: a group without items makes
        // none.
        Script([](test::TFakeDaScript& s) { EXPECT_EQ(s.AddItemsCalls, 1); });
        EXPECT_EQ(ErrorOf([&] { group->SetItems({"D"}); }), "Operation not allowed on active group");
        EXPECT_EQ(ErrorOf([&] { empty->SetName("G1"); }), "Duplicate group name not allowed");
        EXPECT_EQ(ErrorOf([&] { group->Connect(); }), "Cannot add group to server twice");

        Script([](test::TFakeDaScript& s) { s.GetStatusResult = E_FAIL; });
        // No call name follows the text here, unlike the AddGroup failure above.
        EXPECT_EQ(ErrorOf([&] { client->GetServerStatus(); }), "Fake failure");
    });
}

TEST_F(OpcClientFake, BatchedWritesGoInOneCall) {
    AsClient([&] {
        auto client = NewClient({"A", "B"});
        client->Connect();
        TOpcGroup* group = client->Groups().GetGroup(0);
        // Fetches a fresh copy of the recorded writes at each use, so a check sees what has been
        // sent up to that moment.
        const auto writes = [&] { return Script([](test::TFakeDaScript& s) { return s.Writes; }); };

        group->BeginUpdate();
        group->SyncWriteItem(0, TVariant(3.0));
        // The second write to item 0 replaces the first one while the update is open: 3.0 is never
        // sent, and the batch holds 4.0 for item 0 and 9.0 for item 1.
        group->SyncWriteItem(0, TVariant(4.0));
        group->ASyncWriteItem(1, TVariant(9.0));  // collected into the open synchronous update
        EXPECT_TRUE(writes().empty());
        group->EndUpdate();
        ASSERT_EQ(writes().size(), 1u);
        EXPECT_FALSE(writes()[0].Async);
        // The fake's handles for items 0 and 1 are 100 and 101. The order follows the items' first
        // writes.
        EXPECT_EQ(writes()[0].Servers, (std::vector<OPCHANDLE>{100, 101}));
        EXPECT_EQ(writes()[0].Values, (std::vector<VARIANT>{TVariant(4.0), TVariant(9.0)}));

        // An update that collected nothing sends nothing, so the count stays at one.
        group->BeginUpdate();
        group->EndUpdate();
        EXPECT_EQ(writes().size(), 1u);

        group->AsyncBeginUpdate();
        // The kind of the open update decides, not the method called: this synchronous write goes
        // out asynchronously with the batch.
        group->SyncWriteItem(1, TVariant(5.0));
        group->AsyncEndUpdate();
        // With no update open, the write is sent at once. That makes three in all: the synchronous
        // batch, the asynchronous batch and this one.
        group->ASyncWriteItem(0, TVariant(6.0));
        ASSERT_EQ(writes().size(), 3u);
        EXPECT_TRUE(writes()[1].Async);
        // The synchronous batch used no transaction number, so the two asynchronous writes get 1
        // and 2.
        EXPECT_EQ(writes()[1].TransactionID, 1u);
        EXPECT_EQ(writes()[1].Servers, std::vector<OPCHANDLE>{101});
        EXPECT_EQ(writes()[2].TransactionID, 2u);
        EXPECT_EQ(group->GetLastTransID(), 2u);
        EXPECT_EQ(group->GetLastCancelID(), 502u);
    });
}

TEST_F(OpcClientFake, CallbacksReachOnlyTheirGroup) {
    // These live outside the client's body, so they outlast the client whose handlers write to
    // them.
    test::TRecorder<TChange> changes;
    test::TRecorder<TWriteDone> completions;
    std::vector<TDateTime> stamps;
    AsClient([&] {
        auto client = NewClient({"A", "B"});
        TOpcGroup* group = client->Groups().GetGroup(0);
        group->SetOnDataChange(
            [&](TOpcGroup*, int index, const TVariant& value, std::uint16_t quality, TDateTime stamp) {
                // This vector has no lock of its own. It is written on the server thread and read
                // after that thread has been joined.
                stamps.push_back(stamp);
                changes.Add({index, value, quality});
            });
        group->SetOnMultiWriteComplete([&](TOpcGroup*, DWORD transID, DWORD,
                                           std::span<const OPCHANDLE> clients,
                                           std::span<const HRESULT> errors) {
            completions.Add({transID, {clients.begin(), clients.end()}, {errors.begin(), errors.end()}});
        });
        client->Connect();
        const OPCHANDLE handle = group->GetClientHandle();
        EXPECT_EQ(Script([](test::TFakeDaScript& s) { return s.ClientGroup; }), handle);
        EXPECT_NE(handle, 0u);

        // Sent from a thread of the server's, while this one waits.
        const FILETIME when = UtcDateTimeToFileTime(45000.5);
        // Six calls, of which three may reach the handlers. Those with handle + 1 name another
        // group, and client item 5 lies beyond the two records; they are dropped, yet the sink
        // still answers S_OK.
        std::thread server([&] {
            EXPECT_EQ(Fake.SendDataChange(handle, {0}, {TVariant(3.5)}, {}, {}), S_OK);
            EXPECT_EQ(Fake.SendDataChange(handle, {1}, {TVariant(7.0)}, {64}, {when}), S_OK);
            EXPECT_EQ(Fake.SendDataChange(handle + 1, {0}, {TVariant(99.0)}, {192}, {when}), S_OK);
            EXPECT_EQ(Fake.SendDataChange(handle, {5}, {TVariant(99.0)}, {192}, {when}), S_OK);
            EXPECT_EQ(Fake.SendWriteComplete(handle, 3, {1}, {E_FAIL}), S_OK);
            EXPECT_EQ(Fake.SendWriteComplete(handle + 1, 4, {0}, {S_OK}), S_OK);
        });
        const TDateTime before = TDateTime::Now();
        server.join();
        const TDateTime after = TDateTime::Now();

        const auto all = changes.Records();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].Index, 0);
        EXPECT_EQ(all[0].Quality, OPC_QUALITY_GOOD);                 // no qualities sent
        // The second of slack, 1/86400 of a day, is needed because "before" is read after the
        // thread has started, so the event may already have come.
        EXPECT_GE(stamps[0].Value(), before.Value() - 1.0 / 86400);  // no time stamps: now, local
        EXPECT_LE(stamps[0].Value(), after.Value() + 1.0 / 86400);
        EXPECT_EQ(all[1].Index, 1);
        EXPECT_EQ(all[1].Quality, 64);
        // A time stamp that was sent is converted as it stands, so the comparison can be exact.
        EXPECT_EQ(stamps[1].Value(), FileTimeToPlainDateTime(when).Value());
        EXPECT_EQ(group->GetItemValue(0).AsDouble(), 3.5);
        EXPECT_EQ(group->GetItemValue(1).AsDouble(), 7.0);
        EXPECT_EQ(group->GetItemQuality(1), 64);

        const auto done = completions.Records();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].TransID, 3u);
        EXPECT_EQ(done[0].Clients, std::vector<OPCHANDLE>{1});
        EXPECT_EQ(done[0].Errors, std::vector<HRESULT>{E_FAIL});
    });
}

TEST_F(OpcClientFake, BrowsingTheFakeSpace) {
    AsClient([&] {
        auto client = NewClient({});
        client->Connect();
        std::vector<TNode> nodes;
        std::vector<std::string> errors;
        const auto onNode = [&](void* parent, const std::string& browseId, const std::string& itemId,
                                bool leaf) -> void* {
            nodes.push_back({browseId, itemId, leaf, parent});
            // Gives the same non-null pointer for whichever node is reported, which is enough to
            // tell a child from a top-level node.
            return &nodes;
        };
        TBrowseManager manager(onNode, [&](const std::string& message) { errors.push_back(message); });

        // The root refused as a position: climbed to with OPC_BROWSE_UP; L2's item ID fails.
        Script([](test::TFakeDaScript& s) {
            // Stays set for the rest of the test, so the later browses and listings meet the same
            // refusal.
            s.RefuseBrowseToRoot = true;
            s.FailGetItemID = {"L2"};
        });
        client->BrowseItems(manager, nullptr, {}, true);
        const auto moves = Script([](test::TFakeDaScript& s) { return s.Moves; });
        ASSERT_GE(moves.size(), 2u);
        EXPECT_EQ(moves[0], "TO:");
        // The empty position was tried first and refused, and the climb followed.
        EXPECT_EQ(moves[1], "UP");
        // The message carries the browse ID, since a node without an item ID has no other name.
        // The browse goes on afterwards: L3 is still in the list below.
        EXPECT_EQ(errors, std::vector<std::string>{"Unspecified error (L2)"});
        std::vector<std::string> seen;
        // A slash marks a branch, so one list of strings checks order, IDs and kinds together.
        for (const TNode& n : nodes) seen.push_back(n.ItemId + (n.Leaf ? "" : "/"));
        EXPECT_EQ(seen, (std::vector<std::string>{"root.L1", "root.L3", "B/", "B.X"}));
        // Index 3 is B.X, the one node below a branch, so its parent is what the event answered
        // for B.
        EXPECT_EQ(nodes[3].Parent, &nodes);

        // Without an error event the failure raises.
        TBrowseManager raising(onNode, {});
        EXPECT_EQ(ErrorOf([&] { client->BrowseItems(raising, nullptr, {}, true); }), "Unspecified error");

        Script([](test::TFakeDaScript& s) { s.FailGetItemID.clear(); });
        std::vector<std::string> all;
        client->GetAllItems(all);
        // L2 is back now that its ID can be read, and B is missing because the listing holds
        // leaves and no branches.
        EXPECT_EQ(all, (std::vector<std::string>{"root.L1", "root.L2", "root.L3", "B.X"}));

        Script([](test::TFakeDaScript& s) { s.Flat = true; });
        // Drops the nodes of the earlier browses, including those reported before the raising one
        // failed, so that the count of two below is exact.
        nodes.clear();
        client->BrowseItems(manager, nullptr, {}, true);
        ASSERT_EQ(nodes.size(), 2u);
        EXPECT_EQ(nodes[0].BrowseId, "F1");
        // In a flat space the browse ID and the item ID are the same here.
        EXPECT_EQ(nodes[0].ItemId, "F1");
        EXPECT_TRUE(nodes[0].Leaf);
        all.clear();
        client->GetAllItems(all);
        EXPECT_EQ(all, (std::vector<std::string>{"F1", "F2"}));
    });
}

TEST_F(OpcClientFake, AShutdownRequestReleasesTheServerOnTheOwnersNextCall) {
    AsClient([&] {
        auto client = NewClient({"A"});
        // Atomic because the shutdown request comes in on another thread than the one that reads
        // the counters.
        std::atomic<int> shutdowns{0}, disconnects{0};
        client->SetOnServerShutdown([&](TOpcSimpleClient*) { ++shutdowns; });
        client->SetOnDisconnect([&](TOpcSimpleClient*) { ++disconnects; });
        client->Connect();
        ASSERT_TRUE(client->ShutdownConnected());
        TOpcGroup* group = client->Groups().GetGroup(0);

        // The owner keeps calling while the request comes in on the server's thread.
        std::thread server([&] { EXPECT_EQ(Fake.SendShutdown("maintenance"), S_OK); });
        std::size_t calls = 0;
        // The second condition forces one pass even if the request arrives before the first look
        // at GetActive. Otherwise the loop might end without a single call.
        while (client->GetActive() || calls == 0) {
            try {
                client->GetServerStatus();
                group->GetItemValue(0);
            } catch (const EOpcClient&) {
            }
            ++calls;
        }
        server.join();
        EXPECT_EQ(client->GetShutdownReason(), "maintenance");
        EXPECT_EQ(shutdowns.load(), 1);
        EXPECT_FALSE(client->GetActive());
        // This call must come before the checks below. If the request arrived after the loop's
        // last call, the server object is still held at this point, and it is this call that
        // releases it.
        EXPECT_EQ(ErrorOf([&] { client->GetServerStatus(); }), "Opc server is not assigned");
        EXPECT_FALSE(client->GetOpcServer());
        EXPECT_FALSE(group->IsConnected());
        EXPECT_FALSE(client->ShutdownConnected());
        // Releasing the server raises the disconnect event once, however many calls were made
        // afterwards.
        EXPECT_EQ(disconnects.load(), 1);
        // The fake no longer holds the sink, so the subscription was ended on the server's side
        // too and not merely forgotten by the client.
        EXPECT_FALSE(Script([](test::TFakeDaScript& s) { return static_cast<bool>(s.ShutdownSink); }));
    });
}

TEST_F(OpcClientFake, AnotherComputerIsNeverReached) {
    AsClient([&] {
        auto client = NewClient({"A"});
        client->SetProgID("");
        // The missing ProgID is reported before a host comes into play; the name is then restored
        // so that the next attempt fails on the host alone.
        EXPECT_EQ(ErrorOf([&] { client->Connect(); }), "Server ProgID must be specified");
        client->SetProgID(test::FakeDaProgID);
        client->SetHostName("plant-7");
        EXPECT_EQ(ErrorOf([&] { client->Connect(); }),
                  "Cannot reach plant-7: remote OPC DA servers need DCOM, which this system does not have");
        EXPECT_FALSE(client->GetActive());
        // Neither attempt got as far as creating a server object, although the ProgID in the
        // second one is registered in this process.
        EXPECT_EQ(Script([](test::TFakeDaScript& s) { return s.Created; }), 0);
    });
}

}  // namespace
}  // namespace orvik
