/*
 * Tests browsing against a local test server and against addresses where no server answers. The
 * tests go through Browse, which makes a request with a fresh handle and parses the XML, and
 * ByName, which finds elements in it. Messages from the process-wide callback gather in GMessages,
 * those of a browse's own callbacks in a TOwnSeen. Tests that install the process-wide callback
 * remove it at their end, as it is shared state.
 */
#include "opcua/UaBrowse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "opcua/NodeLib.h"
#include "opcua/testing/UaClientTestServer.h"

namespace orvik {
namespace {

// Two browses may run on different threads, and callbacks run on the browsing thread, so the list
// needs a lock.
std::mutex GMessagesLock;
std::vector<std::string> GMessages;

int OnMessage(const char16_t* message) {
    std::lock_guard g(GMessagesLock);
    GMessages.push_back(UaUtf16ToUtf8(message));
    return 0;
}

// The browse of a URL, parsed; an empty document when the browse failed.
struct TBrowsed {
    bool Ok = false;
    pugi::xml_document Xml;
};

void Browse(const std::string& url, const TUaNodeId* node, std::uint32_t oneLevel, TBrowsed& out,
            const TUaBrowseCallbacks* callbacks = nullptr) {
    TUaClientParams params;
    params.Url = url.c_str();
    // Atomic and shared by all calls, so browses on two threads never use the same handle; a
    // handle already in use would be refused. The first one given out is 1001.
    static std::atomic<std::uint32_t> handle{1000};
    std::string xml;
    out.Ok = BrowseOPCUAClient(&params, node, ++handle, oneLevel, &xml, callbacks);
    out.Xml.reset();
    if (out.Ok) {
        // A fatal assertion in a helper function leaves only that function; the test itself goes
        // on.
        ASSERT_TRUE(out.Xml.load_string(xml.c_str())) << xml;
    }
}

pugi::xml_node ByName(const pugi::xml_node& parent, const char* element, const char* name) {
    // Gives a null node when nothing matches. pugixml accepts calls on null nodes, so lookups can
    // be chained and tested once at the end.
    return parent.find_child_by_attribute(element, "name", name);
}

// What one browse's own callbacks heard.
struct TOwnSeen {
    std::mutex Lock;
    std::vector<std::string> Messages;
};

int OwnMessage(void* context, const char16_t* message) {
    auto* seen = static_cast<TOwnSeen*>(context);
    std::lock_guard g(seen->Lock);
    seen->Messages.push_back(UaUtf16ToUtf8(message));
    return 0;
}

TEST(UaBrowseLayer, NodeIdsOwnTheirIdentifierBytes) {
    TUaNodeId text = MakeStringNodeId(2, "Plant.T");
    EXPECT_EQ(text.NamespaceIndex, 2);
    EXPECT_EQ(text.IdentifierType, UaIdString);
    // Fatal, because the next line reads exactly 7 bytes.
    ASSERT_EQ(text.String.Length, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.String.Data), 7), "Plant.T");
    ClearUaNodeID(text);  // freed once, no leak
    EXPECT_EQ(text.String.Data, nullptr);
    EXPECT_EQ(text.IdentifierType, UaIdNumeric);

    TUaNodeId number = MakeNumericNodeId(1, 1001);
    EXPECT_EQ(number.Numeric, 1001u);
    ClearUaNodeID(number);
    // Empty text owns no bytes, and clearing such an id must work too.
    TUaNodeId empty = MakeStringNodeId(0, "");
    EXPECT_EQ(empty.String.Data, nullptr);
    ClearUaNodeID(empty);
}

TEST(UaBrowseLayer, LevelsWholeTreesFailuresAndTheClientsHelper) {
    SetOnBrowseEvent(OnMessage);
    test::TUaTestServer server;
    ASSERT_TRUE(server.Ready());
    const std::string url = server.Url();

    TBrowsed top;
    Browse(url, nullptr, 1, top);
    ASSERT_TRUE(top.Ok);
    const pugi::xml_node root = top.Xml.child("root");
    const pugi::xml_node plant = ByName(root, "group", "Plant");
    ASSERT_TRUE(plant);
    EXPECT_FALSE(plant.first_child()) << "one level: groups come without contents";
    // The id type is the numeric value of UaIdString, and I1001 below has that of UaIdNumeric.
    EXPECT_STREQ(plant.attribute("idtype").value(), "3");
    EXPECT_STREQ(plant.attribute("ident").value(), "Plant");
    EXPECT_STREQ(plant.attribute("index").value(), "1");
    const pugi::xml_node temp = ByName(root, "value", "Temp");
    ASSERT_TRUE(temp);
    // The XML holds the built-in type id less one: Double is 11 in OPC UA, so 10 is expected.
    // Float is 10, which gives the 9 of value P further down.
    EXPECT_STREQ(temp.attribute("type").value(), "10");
    EXPECT_STREQ(ByName(root, "value", "I1001").attribute("idtype").value(), "0");

    TUaNodeId node = MakeStringNodeId(1, "Plant");
    TBrowsed below;
    Browse(url, &node, 1, below);
    ASSERT_TRUE(below.Ok);
    EXPECT_TRUE(ByName(below.Xml.child("root"), "group", "Boiler1"));
    EXPECT_TRUE(ByName(below.Xml.child("root"), "group", "Empty"));

    TBrowsed whole;
    // The same start node as before but with oneLevel 0. The one-level browse listed the group
    // Empty, and the whole tree must drop it.
    Browse(url, &node, 0, whole);
    ClearUaNodeID(node);
    ASSERT_TRUE(whole.Ok);
    const pugi::xml_node boiler = ByName(whole.Xml.child("root"), "group", "Boiler1");
    ASSERT_TRUE(boiler);
    EXPECT_FALSE(ByName(whole.Xml.child("root"), "group", "Empty")) << "empty groups are left out";
    struct ValueCase {
        const char *Name, *Type, *Access;
    };
    // Access level is a bit mask in OPC UA: 1 is readable and 2 writable, so T with 3 is both and
    // P with 1 is read-only.
    for (const ValueCase& c : {ValueCase{"T", "10", "3"}, ValueCase{"P", "9", "1"}}) {
        const pugi::xml_node value = ByName(boiler, "value", c.Name);
        ASSERT_TRUE(value) << c.Name;
        EXPECT_STREQ(value.attribute("type").value(), c.Type) << c.Name;
        EXPECT_STREQ(value.attribute("accesslevel").value(), c.Access) << c.Name;
        EXPECT_STREQ(value.attribute("browse").value(), c.Name);
    }
    {
        std::lock_guard g(GMessagesLock);
        // The browses so far succeeded and must not have told the user anything.
        EXPECT_TRUE(GMessages.empty());
    }

    // A server that is not there: false, and one message for the user naming it.
    TBrowsed nowhere;
    Browse("opc.tcp://127.0.0.1:1", nullptr, 1, nowhere);
    EXPECT_FALSE(nowhere.Ok);
    {
        std::lock_guard g(GMessagesLock);
        ASSERT_EQ(GMessages.size(), 1u);
        EXPECT_NE(GMessages[0].find("opc.tcp://127.0.0.1:1"), std::string::npos) << GMessages[0];
    }

    // While clients run, the browse goes to their helper.
    TUaClientParams params;
    params.Url = url.c_str();
    // Clients are registered before the start, since adding one during a run is refused.
    ASSERT_NE(AddOPCUAClient(&params), UaInvalidHandle);
    StartOPCUAClients();
    TBrowsed running;
    Browse(url, nullptr, 1, running);
    // The browse has returned by now, so stopping does not cut it short. The checks follow the
    // stop, so a failed one does not leave clients running.
    StopOPCUAClients();
    EXPECT_TRUE(running.Ok);
    EXPECT_TRUE(ByName(running.Xml.child("root"), "group", "Plant"));
    SetOnBrowseEvent(nullptr);
}

}  // namespace
}  // namespace orvik

namespace orvik {
namespace {

TEST(UaBrowseLayer, BrowsesAtOnceEachCallTheirOwnCallbacks) {
    // The process-wide callback hears nothing of browses that bring their own.
    SetOnBrowseEvent(OnMessage);
    {
        std::lock_guard g(GMessagesLock);
        // Drops what an earlier test left, as the final check expects an empty list.
        GMessages.clear();
    }
    const std::string firstUrl = "opc.tcp://127.0.0.1:1", secondUrl = "opc.tcp://127.0.0.1:2";
    TOwnSeen first, second;
    // The null third member leaves out the certificate callback, which counts as the answer No.
    const TUaBrowseCallbacks firstCallbacks{&first, OwnMessage, nullptr};
    const TUaBrowseCallbacks secondCallbacks{&second, OwnMessage, nullptr};
    TBrowsed firstBrowsed, secondBrowsed;
    std::thread other([&] { Browse(secondUrl, nullptr, 1, secondBrowsed, &secondCallbacks); });
    Browse(firstUrl, nullptr, 1, firstBrowsed, &firstCallbacks);
    // Joined before the results of the second browse are read.
    other.join();
    SetOnBrowseEvent(nullptr);
    EXPECT_FALSE(firstBrowsed.Ok);
    EXPECT_FALSE(secondBrowsed.Ok);
    for (auto [seen, url] : {std::pair{&first, firstUrl}, std::pair{&second, secondUrl}}) {
        std::lock_guard g(seen->Lock);
        ASSERT_EQ(seen->Messages.size(), 1u) << url;
        // The colon after the URL closes the port number, so a message about a longer port
        // starting with the same digit would not match.
        EXPECT_NE(seen->Messages[0].find(url + ":"), std::string::npos) << seen->Messages[0];
    }
    std::lock_guard g(GMessagesLock);
    EXPECT_TRUE(GMessages.empty());
}

// A server whose references loop and whose chain of folders is deeper than a whole browse goes.
TEST(UaBrowseLayer, AWholeTreeEndsOnAReferenceLoopAndStopsAtTheDepthLimit) {
    // More than the 32 levels a whole browse covers, so the chain is cut when started from the
    // top.
    constexpr int Chain = 40;
    test::TUaTestServer server({"--loop", "--deep", std::to_string(Chain)});
    ASSERT_TRUE(server.Ready());
    const std::string url = server.Url();
    TBrowsed whole;
    Browse(url, nullptr, 0, whole);
    ASSERT_TRUE(whole.Ok);
    const pugi::xml_node root = whole.Xml.child("root");

    // Loop -> A -> B, and A -> Loop, B -> A back: each node once.
    const pugi::xml_node a = ByName(ByName(root, "group", "Loop"), "group", "A");
    ASSERT_TRUE(a);
    EXPECT_TRUE(ByName(a, "value", "X"));
    EXPECT_FALSE(ByName(a, "group", "Loop"));
    const pugi::xml_node b = ByName(a, "group", "B");
    ASSERT_TRUE(b);
    EXPECT_TRUE(ByName(b, "value", "Y"));
    EXPECT_FALSE(ByName(b, "group", "A"));

    // Deep/L1/.../L40: 32 levels below the start, the last of them the values of the deepest group.
    struct Case {
        const char* Start;  // null: the top
        int First;          // the chain's level of the start's first child (0: Deep)
        int Last;           // the deepest group given
    };
    // From the top, Deep is level 1 and L30 level 31, so the values of L30 fill level 32 and L31
    // is missing. From Deep.L10, L11 is level 1 and L40 level 30; its values are level 31, so the
    // chain is given to its end.
    for (const Case& c : {Case{nullptr, 0, 30}, Case{"Deep.L10", 11, Chain}}) {
        SCOPED_TRACE(c.Start ? c.Start : "top");
        TBrowsed browsed;
        TUaNodeId node = c.Start ? MakeStringNodeId(1, c.Start) : TUaNodeId{};
        Browse(url, c.Start ? &node : nullptr, 0, browsed);
        ClearUaNodeID(node);
        ASSERT_TRUE(browsed.Ok);
        pugi::xml_node group = browsed.Xml.child("root");
        int level = c.First;
        for (;; ++level) {
            const std::string name = level == 0 ? "Deep" : "L" + std::to_string(level);
            const pugi::xml_node next = ByName(group, "group", name.c_str());
            // level now names the first group that is missing, one past the last one found. From
            // the top the loop stops at 31, which gives the expected 30 below.
            if (!next) break;
            group = next;
        }
        EXPECT_EQ(level - 1, c.Last);
        EXPECT_TRUE(ByName(group, "value", "V"));
    }
}

}  // namespace
}  // namespace orvik
