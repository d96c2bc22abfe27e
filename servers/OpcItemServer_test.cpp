/*
 * Tests the item server's base class through a small derived server whose item IDs the tests edit:
 * the single instance, browse positions kept across tree rebuilds, the shutdown count, and events
 * carried from a worker thread to the main loop. The test server records each event it overrides,
 * and its group event throws on purpose to show where errors end up. Clients are locals registered
 * by raw pointer and destroyed before the server, so the tests that add them remove them first.
 */
#include "servers/OpcItemServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "foundation/Dispatcher.h"

namespace orvik {
namespace {

using ::testing::ElementsAre;

// An item server over a list of IDs the test changes.
class TTestItemServer : public TOpcItemServer {
public:
    std::vector<std::string> Ids;
    std::vector<std::string> Events;
    std::vector<std::string> Unhandled;
    std::thread::id EventThread;

    void ListItemIDs(TItemIdList& root) override {
        // With keepExisting false, a repeated ID or one that runs through an existing item throws
        // out of the tree build, which the failing rebuild below relies on.
        for (const auto& id : Ids) root.AddItemID(id, TAccessRights{3}, varDouble, "", false, false);
    }
    HRESULT SetItemsValues(std::span<const std::int32_t>, std::span<const TVariant>, std::span<HRESULT>,
                           const std::atomic<bool>*) override {
        return S_OK;
    }
    void OnClientConnect(TOpcClientBase& c) override {
        EventThread = std::this_thread::get_id();
        Events.push_back("connect " + c.GetClientName());
    }
    void OnAddGroup(TOpcGroupBase& g) override {
        Events.push_back("group " + g.GetGroupName());
        // Thrown after the event is recorded, so a test can see both that the operation ran and
        // that its error arrived in UnhandledException.
        throw Exception("boom");
    }
    void UnhandledException(const std::exception& e) override { Unhandled.push_back(e.what()); }
};

class TTestClient : public TOpcClientBase {
public:
    // The sink flag is only the answer ShutdownRequest gives; the reason is recorded either way.
    explicit TTestClient(std::string name, bool sink = true) : FName(std::move(name)), FSink(sink) {}
    std::string GetClientName() const override { return FName; }
    bool ShutdownRequest(const std::string& reason) override {
        Reasons.push_back(reason);
        return FSink;
    }
    void ForceDisconnect() override {}
    std::vector<std::string> Reasons;

private:
    std::string FName;
    bool FSink;
};

class TTestGroup : public TOpcGroupBase {
public:
    std::string GetGroupName() const override { return "G"; }
    TOpcClientBase* GetClient() const override { return nullptr; }
};

TEST(OpcItemServer, OneInstanceDefaultsAndOptions) {
    EXPECT_FALSE(HasOpcItemServer());
    EXPECT_THROW(OpcItemServer(), EOpcServer);
    TTestItemServer server;
    EXPECT_EQ(&OpcItemServer(), &server);
    try {
        TTestItemServer second;
        ADD_FAILURE();
    } catch (const EOpcServer& e) {
        EXPECT_STREQ(e.what(), "OPCSERV: Only one instance of namespace allowed");
    }
    EXPECT_EQ(&OpcItemServer(), &server);  // the refused second one did not take over
    EXPECT_TRUE(server.GetServerOption(0));
    EXPECT_FALSE(server.GetServerOption(4));
    // Index 9 lies beyond the named options and must read as not set.
    EXPECT_FALSE(server.GetServerOption(9));
    EXPECT_EQ(server.GetServerID(1), "TOpcItemServer.1");
    EXPECT_EQ(server.GetErrorString(static_cast<HRESULT>(0xC0040007u), 0),
              "The item is no longer available in the server address space.");
    EXPECT_EQ(server.GetErrorString(5, 0), "Access is denied.");
    EXPECT_THROW(server.GetErrorString(0x12345678, 0), EOpcError);
    std::uint16_t q = 0;
    TVariant v;
    // The base holds no values, so reading one raises an error instead of returning an empty
    // variant.
    EXPECT_THROW(server.GetItemValue(0, v, q), Exception);
}

TEST(OpcItemServer, BrowsePositionsSurviveRebuildsByPath) {
    TTestItemServer server;
    server.Ids = {"A.B.C", "A.B.D", "X.Y"};
    TTestClient first("one"), second("two");
    server.AddClient(&first);
    server.AddClient(&second);
    {
        std::lock_guard g(server.ServerListLock());
        // A client without a position browses at the root, and this first call also builds the
        // tree.
        EXPECT_EQ(&server.InitBrowsing(first), &server.RootNode());
        first.BrowsePosition = "A.B";
        second.BrowsePosition = "X";
    }
    // The second client's branch goes away; the first one's stays.
    server.Ids = {"A.B.C", "A.B.E"};
    server.ClearSpace();
    {
        std::lock_guard g(server.ServerListLock());
        TItemIdList& at = server.InitBrowsing(first);
        // Type 2 lists the leaves directly at A.B; the empty mask, varEmpty and zero rights filter
        // nothing out.
        EXPECT_THAT(ListOpcItems(at, 2, "", varEmpty, {}), ElementsAre("C", "E"));
        EXPECT_EQ(&server.InitBrowsing(second), &server.RootNode());
    }
    second.BrowsePosition = "A";
    server.Ids = {"Q"};
    server.InvalidateNamespace(false);
    // Only Q is left, so neither A.B nor A can be found again and both positions fall back to
    // none.
    EXPECT_FALSE(first.BrowsePosition.has_value());
    EXPECT_FALSE(second.BrowsePosition.has_value());

    // A failing build leaves by its exception and gives no position back.
    first.BrowsePosition = "Q";
    // A.B makes B an item, then A.B.C needs B as a branch, so NewBranch raises EOpcServer.
    server.Ids = {"A.B", "A.B.C"};
    EXPECT_THROW(server.InvalidateNamespace(false), EOpcServer);
    EXPECT_FALSE(first.BrowsePosition.has_value());
    server.RemoveClient(&first);
    server.RemoveClient(&second);
}

TEST(OpcItemServer, ShutdownRequestCountsClientsWithASink) {
    TTestItemServer server;
    TTestClient a("a"), b("b", false), c("c");
    for (auto* cl : {&a, &b, &c}) server.AddClient(cl);
    // All three clients are asked, but b reports no sink, so two are counted.
    EXPECT_EQ(server.ShutdownRequest("User Closed Application", -1), 2);
    EXPECT_THAT(b.Reasons, ElementsAre("User Closed Application"));
    // Indexes follow the order of adding: 1 is b without a sink, 2 is c, and 7 is past the end and
    // asks nobody.
    EXPECT_EQ(server.ShutdownRequest("x", 1), 0);
    EXPECT_EQ(server.ShutdownRequest("x", 2), 1);
    EXPECT_EQ(server.ShutdownRequest("x", 7), 0);
    EXPECT_EQ(server.ClientCount(), 3u);
    for (auto* cl : {&a, &b, &c}) server.RemoveClient(cl);
}

TEST(OpcItemServer, EventsRunOnTheMainThreadAndErrorsGoToUnhandledException) {
    TPlainDispatcher loop;
    SetMainDispatcher(&loop);
    TTestItemServer server;
    TTestClient client("cl");
    TTestGroup group;
    int ticks = 0;
    // SendServerEvent waits for the main thread, so the worker gets no further until loop.Run
    // below serves it.
    std::thread worker([&] {
        server.SendServerEvent(TOpcServerEvent::ClientConnect, client);
        server.SendServerEvent(TOpcServerEvent::AddGroup, group);
        server.PostServerTask([&] {
            // The timer is set from a posted task and ticks on the main thread, so ticks needs no
            // lock.
            server.SetServerTimer(7, std::chrono::milliseconds(1), [&] {
                if (++ticks == 3) {
                    server.KillServerTimer(7);
                    loop.Quit();
                }
            });
        });
    });
    loop.Run();
    worker.join();
    // The loop is a local, so the global pointer to it is cleared before it goes out of scope.
    SetMainDispatcher(nullptr);
    EXPECT_EQ(server.EventThread, std::this_thread::get_id());
    EXPECT_THAT(server.Events, ElementsAre("connect cl", "group G"));
    EXPECT_THAT(server.Unhandled, ElementsAre("boom"));
    EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace orvik
