// The OPC DA server connection against the program's own server (a simulation device "Sim", group
// "G": double T1 and read-only T2) and against the fake server for the answers ours never gives.
// Tags and device groups are made here as the OPC DA client device makes them; write operations are
// queued as the device's queue step queues them, from the main thread, which serves the loop.
#include "sources/OPCDAClientUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/AppStateUnit.h"
#include "foundation/OSUnit.h"
#include "sources/OPCDAClientDevice.h"
#include "sources/SimulationUnit.h"
#include "sources/testing/SimulationTestDevice.h"
#include "tests/support/FakeDaServer.h"
#include "tests/support/OpcClientKit.h"
#include "tests/support/OpcGroupsTestFixture.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// A minimal concrete tag. CloneSelf hands back a blank tag of the same class; the name, item ID
// and type set on this one are not carried over.
class TTestDATag : public TOPCDAClientTag {
public:
    std::unique_ptr<TTag> CloneSelf() const override { return std::make_unique<TTestDATag>(); }
};

// The device groups and tags of a test, entered into a connection as a device enters them.
class TTestDevice {
public:
    // Groups are held through unique_ptr, so the raw pointer returned stays good when the vector
    // grows and moves its elements. It lasts as long as this device does.
    TOPCDAClientGroup* Group(const std::string& name, std::uint32_t rate, double deadband) {
        auto group = std::make_unique<TOPCDAClientGroup>();
        group->SetName(name);
        group->FUpdateRate = rate;
        group->FDeadBand = deadband;
        FGroups.push_back(std::move(group));
        return FGroups.back().get();
    }
    // The tag stays owned here and keeps its address, as a group does. Its item ID has to be set
    // before Enter, because the connection assigns the tag's index by item ID.
    TTestDATag* Tag(const std::string& fullName, const std::string& itemID, TVarType type = varDouble) {
        auto tag = std::make_unique<TTestDATag>();
        tag->SetFullName(fullName);
        tag->SetItemID(itemID);
        tag->SetVarType(type);
        FTags.push_back(std::move(tag));
        return FTags.back().get();
    }
    // The connection takes base class pointers, so the list is copied into a vector of that type.
    // Ownership stays here, so the device has to outlive the connection: a test that makes both as
    // locals declares the device first, and reverse destruction then ends the connection before
    // its tags.
    void Enter(TOPCDAServerClient& connection, TOPCDAClientGroup* group,
               const std::vector<TTestDATag*>& tags) {
        connection.AddOPCGroup(*group, std::vector<TOPCDAClientTag*>(tags.begin(), tags.end()));
    }

private:
    std::vector<std::unique_ptr<TOPCDAClientGroup>> FGroups;
    std::vector<std::unique_ptr<TTestDATag>> FTags;
};

// Builds a task whose result i belongs to the i-th pair. The value travels on the tag itself, so
// it is set before the tag joins the task. The caller keeps ownership and has to hold the task
// until it is finished, since the connection is given a raw pointer.
std::unique_ptr<TOPCWriteTask> WriteTask(const std::vector<std::pair<TTag*, double>>& values) {
    auto task = std::make_unique<TOPCWriteTask>();
    std::uint32_t index = 0;
    for (const auto& [tag, value] : values) {
        tag->SetWriteValue(TVariant(value));
        task->AddTag(tag, index++);
    }
    return task;
}

// Collects the codes in the order the tags were added. Read it after Finished, when the codes are
// final.
std::vector<HRESULT> Results(const TOPCWriteTask& task) {
    std::vector<HRESULT> results;
    for (std::size_t i = 0; i < task.GetResultsCount(); ++i) results.push_back(task.GetWriteTask(i).Error);
    return results;
}

// What both fixtures share: the loop they pump while they wait and the write queueing.
template <typename Base>
class TConnectionFixture : public Base {
protected:
    // Polls the condition while serving the loop on the calling thread, so work posted to the main
    // thread can run in the meantime. Returns false when the limit passes first.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return Loop().WaitPumping(done, limit);
    }
    // As the device's queue step: never waits for the connection's lock.
    void Queue(TOPCDAServerClient& connection, TOPCWriteTask* task) {
        // A busy lock makes the attempt return false, and the loop is pumped before the next one.
        // ASSERT_TRUE leaves only this helper on a timeout, not the test; the Finished check that
        // follows then reports the failure in the test itself.
        ASSERT_TRUE(WaitFor([&] {
            ICritSection guard;
            if (!connection.TryLock(guard)) return false;
            connection.AddWriteOperation(task);
            return true;
        }));
    }
    bool Finished(TOPCWriteTask* task) {
        return WaitFor([task] { return task->GetTaskState() == otsFinished; });
    }
    // After Stop no write may still be counted as waiting for a completion, whatever state the
    // connection was stopped in.
    void StopConnection(TOPCDAServerClient& connection) {
        connection.Stop();
        EXPECT_FALSE(connection.GetConnected());
        EXPECT_EQ(connection.GetWaitCount(), 0u);
    }
    // The two fixtures keep their loop in different places, so the shared helpers reach it through
    // this.
    virtual TPlainDispatcher& Loop() = 0;
};

class OPCDAConnectionOwnServer : public TConnectionFixture<test::OpcServerObjectFixture> {
protected:
    // The base goes first because the simulation device is added to its Config. TearDown undoes
    // the steps in the opposite order.
    void SetUp() override {
        OpcServerObjectFixture::SetUp();
        MakeOPCDAClientName();
        SimT1 = test::AddSimDevice(Config).T1;
    }
    void TearDown() override {
        ClearOPCDAClientName();
        OpcServerObjectFixture::TearDown();
    }
    // The qualified name is needed: this function hides the base's member of the same name.
    TPlainDispatcher& Loop() override { return OpcServerObjectFixture::Loop; }
    // Returns a connection that is set up but not started, so a test can still choose the write
    // mode and enter groups.
    std::unique_ptr<TOPCDAServerClient> NewConnection() {
        auto connection = std::make_unique<TOPCDAServerClient>();
        connection->SetName("Self");
        connection->SetProgID(test::ServerProgID);
        return connection;
    }

    TTag* SimT1 = nullptr;  // owned by the configuration
};

// Runs one scenario twice, with completions by callback and with synchronous calls only, and
// expects the same results from both. Tags, groups and connection are new in each pass; the
// simulated tag and the log capture are shared.
TEST_F(OPCDAConnectionOwnServer, GroupsValuesStatusAndWritesWithAndWithoutCallbacks) {
    for (const bool syncOnly : {false, true}) {
        SCOPED_TRACE(syncOnly ? "synconly" : "callbacks");
        // Empties the capture, so that the checks for exactly one line in the second pass do not
        // count lines of the first.
        Capture->Take();
        TTestDevice device;
        auto connection = NewConnection();
        connection->SetUseSyncOnly(syncOnly);
        // Two device groups of one rate and deadband share an OPC group, another deadband gets its
        // own; tags of one item ID share its index, in any group.
        TOPCDAClientGroup* g1 = device.Group("G1", 1000, 0.1);
        // In the first OPC group x, z and y get the indices 0, 1 and 2. w comes from another
        // device group but has the rate 1000, the deadband 0.1 and the item ID of x, so it gets
        // index 0 too. v has deadband 0 and starts again at 0 in the second OPC group.
        TTestDATag* x = device.Tag("DA1.G1.X", "Sim.G.T1");
        TTestDATag* z = device.Tag("DA1.G1.Z", "Sim.G.T2");
        TTestDATag* y = device.Tag("DA1.G1.Y", "Sim.G.Nope");
        TTestDATag* w = device.Tag("DA1.G2.W", "Sim.G.T1");
        TTestDATag* v = device.Tag("DA1.G3.V", "Sim.G.T1");
        device.Enter(*connection, g1, {x, z, y});
        device.Enter(*connection, device.Group("G2", 1000, 0.1), {w});
        device.Enter(*connection, device.Group("G3", 1000, 0), {v});
        // A device group without tags makes no OPC group, although its rate of 500 matches no
        // other: the count below is 2, not 3.
        device.Enter(*connection, device.Group("G4", 500, 0), {});
        ASSERT_EQ(connection->GetDAClient().Groups().Count(), 2);
        TOpcGroup* group1 = connection->GetDAClient().Groups().GetGroup(0);
        EXPECT_EQ(group1->GetItems(), (std::vector<std::string>{"Sim.G.T1", "Sim.G.T2", "Sim.G.Nope"}));
        EXPECT_EQ(x->GetOPCGroup(), group1);
        EXPECT_EQ(w->GetOPCGroup(), group1);
        EXPECT_EQ(w->GetOPCIndex(), 0);
        EXPECT_EQ(y->GetOPCIndex(), 2);
        EXPECT_EQ(v->GetOPCGroup(), connection->GetDAClient().Groups().GetGroup(1));
        EXPECT_EQ(v->GetOPCIndex(), 0);
        for (const char* line : {"Добавление группы \"Group_1\"", "Добавление группы \"Group_2\"",
                                 "Добавление тега \"DA1.G1.X (Sim.G.T1)\", индекс 0 в группу \"Group_1\"",
                                 "Добавление тега \"DA1.G2.W (Sim.G.T1)\", индекс 0 в группу \"Group_1\"",
                                 "Добавление тега \"DA1.G3.V (Sim.G.T1)\", индекс 0 в группу \"Group_2\""})
            EXPECT_TRUE(WaitFor([&] { return Capture->Count(line) == 1; })) << line;

        // An unknown item must not spoil the connection: the start succeeds, the error for y is
        // logged by itself and the other tags go on to get values.
        ASSERT_TRUE(connection->Start());
        ASSERT_TRUE(WaitFor([&] { return Capture->Contains("Успешное подключение к OPC серверу"); }));
        EXPECT_TRUE(connection->GetConnected());
        EXPECT_TRUE(WaitFor([&] {
            return Capture->Contains(
                "Ошибка при добавлении тега \"DA1.G1.Y\": OPC_E_INVALIDITEMID (C0040008)");
        }));
        EXPECT_TRUE(
            WaitFor([&] { return Capture->Contains("Имя OPC клиента: Orvik (" + GetCompName() + ")"); }));
        // The status arrives some time after the connection is made, so it is waited for. 1 is
        // OPC_STATUS_RUNNING.
        ASSERT_TRUE(WaitFor([&] { return connection->GetStatus().ServerState == 1; }));
        const TServerStatus status = connection->GetStatus();
        EXPECT_EQ(status.BandWidth, 0xFFFFFFFFu);
        EXPECT_TRUE(status.VendorInfo.ends_with("Orvik сервер")) << status.VendorInfo;

        // A change of the item reaches every tag that reads it, in either group.
        ASSERT_TRUE(WaitFor([&] { return AppState().GetRunning(); }));
        SimT1->SetVQT(TVariant(42.0), OPC_QUALITY_GOOD, TDateTime());
        for (TTag* tag : {x, w, v})
            EXPECT_TRUE(WaitFor([&] {
                // Quality and value are checked together, so a good quality that still goes with
                // an earlier value does not end the wait.
                return tag->GetQuality() == OPC_QUALITY_GOOD && tag->GetRawValue().AsDouble() == 42.0;
            })) << tag->GetFullName();
        EXPECT_EQ(y->GetQuality(), 0);  // never a value

        // One task of a writable and a read-only tag; a second queued while the first is out.
        auto first = WriteTask({{x, 7.0}, {z, 1.0}});
        Queue(*connection, first.get());
        // Leaving otsActive shows that the connection has taken the first task up. Queueing the
        // second before that would not test a task that arrives behind one already under way.
        ASSERT_TRUE(WaitFor([&] { return first->GetTaskState() != otsActive; }));
        auto second = WriteTask({{w, 9.0}});
        Queue(*connection, second.get());
        EXPECT_TRUE(Finished(first.get()));
        // The read-only tag fails alone, and its neighbour in the same task is still written. The
        // task carries the general E_FAIL, while the server's own text for the refusal goes to the
        // log.
        EXPECT_EQ(Results(*first), (std::vector<HRESULT>{S_OK, E_FAIL}));
        EXPECT_TRUE(WaitFor([&] {
            return Capture->Count("Ошибка записи в тег \"DA1.G1.Z\": Insufficient access rights") == 1;
        }));
        EXPECT_TRUE(Finished(second.get()));
        EXPECT_EQ(Results(*second), std::vector<HRESULT>{S_OK});
        // The first task writes 7 and the second 9 to the same item, through x and w. Ending at 9
        // shows that they were carried out in the order queued, and x then reads back what was
        // written through w.
        EXPECT_TRUE(WaitFor([&] { return SimT1->GetValue().AsDouble() == 9.0; }));
        EXPECT_TRUE(WaitFor([&] { return x->GetRawValue().AsDouble() == 9.0; }));

        StopConnection(*connection);
        EXPECT_FALSE(connection->GetRunning());
        // Stopping drops the OPC groups, while the tags live on in the device. Their group
        // pointers have to be cleared with them, or they would point at destroyed groups.
        EXPECT_EQ(connection->GetDAClient().Groups().Count(), 0);
        EXPECT_EQ(x->GetOPCGroup(), nullptr);  // their group is gone
    }
}

TEST_F(OPCDAConnectionOwnServer, AFullBrowseBuildsTheTree) {
    auto connection = NewConnection();
    // The dialogs browse on a worker thread of their own.
    test::RunAsClient(Loop(), [&] { EXPECT_TRUE(connection->BrowseOPCServer(nullptr, true, true, "")); });
    EXPECT_TRUE(
        WaitFor([&] { return Capture->Contains("BrowseEvent: группа BrowseId=\"Sim\"; ItemID=\"Sim\""); }));
    TOPCItemsGroup* sim = connection->GetGroupByBrowseId("Sim");
    ASSERT_NE(sim, nullptr);
    EXPECT_TRUE(sim->FReaden);
    EXPECT_TRUE(connection->GetWasFull());
    TOPCItemsGroup* g = sim->GetGroupByBrowseId("G");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->GetFullPath(), "Sim.G");
    std::map<std::string, const TOPCItem*> items;
    for (const auto& item : g->FItems) items[item->FBrowseID] = item.get();
    // The lookups below use operator[], which would insert a null pointer for a missing name and
    // then dereference it. This check rules that out, and it keeps items.size() right for the
    // comparison at the end.
    ASSERT_TRUE(items.count("T1") && items.count("T2"));
    EXPECT_EQ(items["T1"]->FItemID, "Sim.G.T1");
    EXPECT_EQ(items["T1"]->FDataType, varDouble);
    EXPECT_EQ(items["T1"]->FAccessType, TTagAccessType::atFull);
    EXPECT_EQ(items["T2"]->FAccessType, TTagAccessType::atRead);
    // A browse of a connection that was not started leaves its client inactive afterwards.
    EXPECT_FALSE(connection->GetDAClient().GetActive());

    // Without force the tree stays as it is.
    const std::size_t tops = connection->GetOPCSpace()->size();
    test::RunAsClient(Loop(), [&] { EXPECT_TRUE(connection->BrowseOPCServer(nullptr, false, true, "")); });
    // The same address, not just the same name, shows that the group was kept and not built anew.
    EXPECT_EQ(connection->GetGroupByBrowseId("Sim"), sim);
    EXPECT_EQ(connection->GetOPCSpace()->size(), tops);
    EXPECT_EQ(g->FItems.size(), items.size());
}

// A group picked whole from a tree browsed one level at a time: the branches below it come with
// everything under them, so none is browsed again, now or when it is opened later.
TEST_F(OPCDAConnectionOwnServer, ARecursiveBrowseReadsEveryBranchOnce) {
    auto connection = NewConnection();
    test::RunAsClient(Loop(), [&] { EXPECT_TRUE(connection->BrowseOPCServer(nullptr, true, false, "")); });
    TOPCItemsGroup* sim = connection->GetGroupByBrowseId("Sim");
    ASSERT_NE(sim, nullptr);
    // A one-level browse lists the branch but does not look inside it. FReaden stays false, which
    // tells the recursive browse that there is still something to fetch.
    EXPECT_FALSE(sim->FReaden);
    EXPECT_TRUE(sim->FGroups.empty());
    test::RunAsClient(Loop(),
                      [&] { EXPECT_TRUE(connection->BrowseOPCServerRecursive(sim, sim->GetFullPath())); });
    EXPECT_TRUE(sim->FReaden);
    // Counting by name makes a branch that was added twice show up as 2, which a plain lookup by
    // name would miss.
    std::map<std::string, int> branches;
    for (const auto& sub : sim->FGroups) ++branches[sub->FBrowseID];
    EXPECT_EQ(branches["G"], 1);
    TOPCItemsGroup* g = sim->GetGroupByBrowseId("G");
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->FReaden);
    std::map<std::string, int> leaves;
    for (const auto& item : g->FItems) ++leaves[item->FBrowseID];
    EXPECT_EQ(leaves, (std::map<std::string, int>{{"T1", 1}, {"T2", 1}}));

    // The top read again on demand replaces the tree: its branches are not listed twice.
    test::RunAsClient(Loop(), [&] { EXPECT_TRUE(connection->BrowseOPCServer(nullptr, true, false, "")); });
    int sims = 0;
    // The replaced tree took its nodes with it, so sim and g must not be used from here on; the
    // new tree is searched from its top.
    for (const auto& top : *connection->GetOPCSpace()) sims += top->FBrowseID == "Sim" ? 1 : 0;
    EXPECT_EQ(sims, 1);
}

// The fake server.
class OPCDAConnectionFake : public TConnectionFixture<::testing::Test> {
protected:
    // The dispatcher is in place before logging starts and is withdrawn after logging stops. It
    // points at a member of this fixture, so it must be reset before the fixture is destroyed.
    void SetUp() override {
        SetMainDispatcher(&FLoop);
        StartLogs();
        AddLogsConsumer(Capture);
        ASSERT_TRUE(Fake.Registered());
    }
    void TearDown() override {
        RemoveLogsConsumer(Capture);
        StopLogs();
        SetMainDispatcher(nullptr);
    }
    TPlainDispatcher& Loop() override { return FLoop; }
    template <typename F>
    auto Script(F&& f) {
        // The plain auto return type drops references, so a lambda that returns s.Writes gives the
        // test a copy it can read while the server goes on recording.
        return Fake.Script->With(std::forward<F>(f));
    }
    // A connection with one group (100 ms) of a tag per item ID, started and connected.
    std::unique_ptr<TOPCDAServerClient> Connected(const std::vector<std::string>& items,
                                                  bool syncOnly = false) {
        // Tags[i] belongs to items[i], and the fake server numbers the items from 100 in the same
        // order, so A, B and C are 100, 101 and 102. The checks are EXPECT because ASSERT cannot
        // be used in a function that returns a value.
        auto connection = std::make_unique<TOPCDAServerClient>();
        connection->SetName("Fake");
        connection->SetProgID(test::FakeDaProgID);
        connection->SetUseSyncOnly(syncOnly);
        connection->SetReconnectPeriod(200);
        std::vector<TTestDATag*> tags;
        for (const std::string& item : items) tags.push_back(Device.Tag("D." + item, item));
        Device.Enter(*connection, Device.Group("G", 100, 0), tags);
        Tags = tags;
        EXPECT_TRUE(connection->Start());
        EXPECT_TRUE(WaitFor([&] { return connection->GetConnected(); }));
        return connection;
    }
    // The fake server addresses a completion by the client's handle of the group. The connections
    // made by Connected have a single OPC group, hence index 0.
    OPCHANDLE GroupHandle(TOPCDAServerClient& connection) {
        return connection.GetDAClient().Groups().GetGroup(0)->GetClientHandle();
    }

    const std::shared_ptr<test::TLogCapture> Capture = std::make_shared<test::TLogCapture>();
    TPlainDispatcher FLoop;
    test::TFakeDaServer Fake;
    TTestDevice Device;
    std::vector<TTestDATag*> Tags;
};

// Three writes in turn: one completed while its call is still out, one refused outright, and one
// completed after the call has returned.
TEST_F(OPCDAConnectionFake, AsyncWritesCompleteByTheirCompletionOrAtOnceWhenRefused) {
    auto connection = Connected({"A", "B", "C"});
    const OPCHANDLE group = GroupHandle(*connection);
    // C is refused by the write call itself: it completes with that code and nothing waits for it.
    // The completion names only A and comes while the call is still out; meanwhile the device's
    // questions do not wait for the connection, whose lock the write holds.
    std::atomic<bool> lockHeld{false}, answered{false};
    Script([&](test::TFakeDaScript& s) {
        // Refusals are keyed by server handle: 102 is the third item, C.
        s.WriteErrors = {{102, OPC_E_BADRIGHTS}};
        s.OnWrite = [&, group](const test::TFakeWrite& write) {
            ICritSection probe;
            // The attempt has to fail, which proves that the write call is made with the lock
            // held. Without that, the questions asked below would show nothing about waiting.
            lockHeld = !connection->TryLock(probe);
            auto asked = std::async(std::launch::async, [&] {
                return connection->GetConnected() &&
                       connection->GetStatus().ServerState == OPC_STATUS_RUNNING;
            });
            answered = asked.wait_for(10s) == std::future_status::ready && asked.get();
            // The completion is sent from a thread of its own and joined here, so it is delivered
            // before the write call returns. It names client handle 0, the index of A in the
            // group.
            std::thread([&, write] {
                EXPECT_EQ(Fake.SendWriteComplete(group, write.TransactionID, {0}, {S_OK}), S_OK);
            }).join();
        };
    });
    auto task = WriteTask({{Tags[0], 1.0}, {Tags[1], 2.0}, {Tags[2], 3.0}});
    Queue(*connection, task.get());
    EXPECT_TRUE(Finished(task.get()));
    // A was named with success, B was accepted by the call but left out of the completion, and C
    // keeps the code from the call. A tag the completion does not mention therefore counts as
    // failed.
    EXPECT_EQ(Results(*task), (std::vector<HRESULT>{S_OK, E_FAIL, OPC_E_BADRIGHTS}));
    EXPECT_TRUE(lockHeld.load());
    EXPECT_TRUE(answered.load());
    const auto writes = Script([](test::TFakeDaScript& s) { return s.Writes; });
    ASSERT_EQ(writes.size(), 1u);  // one call for the group
    EXPECT_TRUE(writes[0].Async);
    EXPECT_EQ(writes[0].Servers, (std::vector<OPCHANDLE>{100, 101, 102}));

    // Every item refused by the call: nothing waits at all.
    Script([](test::TFakeDaScript& s) {
        // The hook is removed so that no completion is sent. The task can then finish only through
        // the codes of the call itself.
        s.OnWrite = nullptr;
        s.WriteErrors = {{100, OPC_E_BADTYPE}, {101, OPC_E_BADTYPE}};
    });
    auto refused = WriteTask({{Tags[0], 4.0}, {Tags[1], 5.0}});
    Queue(*connection, refused.get());
    EXPECT_TRUE(Finished(refused.get()));
    EXPECT_EQ(Results(*refused), (std::vector<HRESULT>{OPC_E_BADTYPE, OPC_E_BADTYPE}));

    // A completion that comes after the call, naming one of two tags; a stale one changes nothing.
    Script([](test::TFakeDaScript& s) { s.WriteErrors.clear(); });
    auto later = WriteTask({{Tags[0], 6.0}, {Tags[1], 7.0}});
    Queue(*connection, later.get());
    // Both conditions are needed: the write must be waiting, and the record must hold this test's
    // third call, so that the last entry read next carries the right transaction ID.
    ASSERT_TRUE(WaitFor([&] {
        return connection->GetWaitCount() == 1 &&
               Script([](test::TFakeDaScript& s) { return s.Writes.size(); }) == 3;
    }));
    const DWORD transID = Script([](test::TFakeDaScript& s) { return s.Writes.back().TransactionID; });
    std::thread([&] {
        // The first completion has a transaction ID nobody waits for and claims success for A. Had
        // it been accepted, A would end as S_OK instead of E_FAIL. The real one names B and has an
        // empty error list, which counts as success.
        EXPECT_EQ(Fake.SendWriteComplete(group, transID + 5, {0}, {S_OK}), S_OK);
        EXPECT_EQ(Fake.SendWriteComplete(group, transID, {1}, {}), S_OK);
    }).join();
    EXPECT_TRUE(Finished(later.get()));
    EXPECT_EQ(Results(*later), (std::vector<HRESULT>{E_FAIL, S_OK}));
    StopConnection(*connection);
}

TEST_F(OPCDAConnectionFake, SyncWritesReportEachItemsCode) {
    // With synchronous writes the codes are known when the call returns: 101 is B, so it alone
    // gets OPC_E_RANGE, and no completion is sent.
    auto connection = Connected({"A", "B"}, true);
    Script([](test::TFakeDaScript& s) { s.WriteErrors = {{101, OPC_E_RANGE}}; });
    auto task = WriteTask({{Tags[0], 1.0}, {Tags[1], 2.0}});
    Queue(*connection, task.get());
    EXPECT_TRUE(Finished(task.get()));
    EXPECT_EQ(Results(*task), (std::vector<HRESULT>{S_OK, OPC_E_RANGE}));
    const auto writes = Script([](test::TFakeDaScript& s) { return s.Writes; });
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_FALSE(writes[0].Async);
    StopConnection(*connection);
}

// Each case breaks a live connection in its own way while a write is pending. The pending write
// has to be failed, because its completion can no longer arrive, and the connection has to come
// back by itself.
TEST_F(OPCDAConnectionFake, LostStatusFailsPendingWritesAndReconnects) {
    struct Case {
        const char* Name;
        std::function<void(test::TFakeDaServer&)> Break;
        const char* Line;
    };
    const std::vector<Case> cases{
        {"status failure",
         [](test::TFakeDaServer& f) { f.Script->With([](auto& s) { s.GetStatusResult = E_FAIL; }); },
         "Получение информации о статусе, ошибка \"Fake failure\""},
        {"shutdown request",
         [](test::TFakeDaServer& f) {
             std::thread([&] { EXPECT_EQ(f.SendShutdown("maintenance"), S_OK); }).join();
         },
         "Получение информации о статусе, ошибка \"Opc server is not assigned\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Undoes the break of the previous case and restarts the count of created servers. The
        // captured log is kept, which works because each case looks for a different line.
        Script([](test::TFakeDaScript& s) {
            s.GetStatusResult = S_OK;
            s.Created = 0;
        });
        auto connection = Connected({"A"});
        // A write whose completion never comes.
        auto task = WriteTask({{Tags[0], 1.0}});
        Queue(*connection, task.get());
        EXPECT_TRUE(WaitFor([&] { return connection->GetWaitCount() == 1; }));
        c.Break(Fake);
        EXPECT_TRUE(WaitFor([&] { return Capture->Contains(c.Line); }));
        EXPECT_TRUE(Finished(task.get()));
        EXPECT_EQ(Results(*task), std::vector<HRESULT>{E_FAIL});
        EXPECT_EQ(connection->GetWaitCount(), 0u);
        // Lets the status succeed again, as otherwise each new connection of the first case would
        // be lost in the same way.
        Script([](test::TFakeDaScript& s) { s.GetStatusResult = S_OK; });
        EXPECT_TRUE(WaitFor([&] {
            // Connected accounts for the first server object, so a count of 2 proves a new
            // connection and not the old one still reported as up.
            return Script([](test::TFakeDaScript& s) { return s.Created; }) >= 2 &&
                   connection->GetConnected();
        }));
        StopConnection(*connection);
    }
}

TEST_F(OPCDAConnectionFake, RemoteHostEmptyConfigurationAndKeys) {
    // A remote host fails every attempt and is kept in the settings.
    auto remote = std::make_unique<TOPCDAServerClient>();
    remote->SetProgID(test::FakeDaProgID);
    // The ProgID is registered on this machine, so a connection that ignored the host would
    // succeed. The count of 0 created servers below shows that the local one is not used instead.
    remote->SetHost("plant-7");
    remote->SetUseSyncOnly(true);
    remote->SetReconnectPeriod(50);
    Device.Enter(*remote, Device.Group("G", 100, 0), {Device.Tag("D.A", "A")});
    ASSERT_TRUE(remote->Start());
    EXPECT_TRUE(WaitFor([&] {
        return Capture->Contains(
            "Ошибка при подключении к OPC серверу: Cannot reach plant-7: remote OPC DA servers "
            "need DCOM, which this system does not have");
    }));
    EXPECT_FALSE(remote->GetConnected());
    EXPECT_EQ(Script([](test::TFakeDaScript& s) { return s.Created; }), 0);
    StopConnection(*remote);

    const IConfigPtr config = CreateXmlConfig();
    // Settings go out through the configuration node and come back through its XML element, into
    // an object that was never started. Assign is then checked on the loaded object, so it copies
    // values that came from the file format.
    const INodePtr node = config->GetRootNode()->AppendNode("server");
    remote->SaveSettings(*node);
    TOPCDAServerClient loaded;
    loaded.LoadSettings(node->GetXmlElement());
    EXPECT_EQ(loaded.GetHost(), "plant-7");
    EXPECT_EQ(loaded.GetProgID(), test::FakeDaProgID);
    EXPECT_TRUE(loaded.GetUseSyncOnly());
    EXPECT_EQ(loaded.GetTypeString(), "DA");
    TOPCDAServerClient copy;
    copy.Assign(loaded);
    EXPECT_EQ(copy.GetProgID(), test::FakeDaProgID);
    EXPECT_TRUE(copy.GetUseSyncOnly());

    // No groups: no thread.
    TOPCDAServerClient empty;
    EXPECT_FALSE(empty.Start());
    EXPECT_FALSE(empty.GetRunning());
    EXPECT_TRUE(WaitFor([&] { return Capture->Contains("Пустая конфигурация"); }));
    EXPECT_EQ(Capture->Find("Пустая конфигурация").front().SourceCode, 8u);  // the OPC DA client's log
    // Stop has to be harmless on a connection whose Start was refused.
    empty.Stop();
}

TEST_F(OPCDAConnectionFake, BrowsedLeavesAtTheRootLandInRoot) {
    // Takes the item properties away, so the leaves are announced but cannot be described.
    Script([](test::TFakeDaScript& s) { s.NoItemProperties = true; });
    TOPCDAServerClient connection;
    connection.SetProgID(test::FakeDaProgID);
    test::RunAsClient(Loop(), [&] { EXPECT_TRUE(connection.BrowseOPCServer(nullptr, true, true, "")); });
    // Without item properties each leaf is logged and left out.
    TOPCItemsGroup* root = connection.GetGroupByBrowseId("Root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetFullPath(), "");
    EXPECT_TRUE(root->FItems.empty());
    EXPECT_TRUE(
        WaitFor([&] { return Capture->Contains("BrowseEvent: тег BrowseId=\"L1\"; ItemID=\"root.L1\""); }));
    EXPECT_TRUE(
        WaitFor([&] { return Capture->Contains("Ошибка получения свойств для тега \"root.L1\": "); }));
    TOPCItemsGroup* branch = connection.GetGroupByBrowseId("B");
    ASSERT_NE(branch, nullptr);
    EXPECT_EQ(branch->GetFullPath(), "B");
    ASSERT_NE(connection.GetOPCSpace(), nullptr);
    // The two entries are Root and the branch B.
    EXPECT_EQ(connection.GetOPCSpace()->size(), 2u);
}

}  // namespace
}  // namespace orvik
