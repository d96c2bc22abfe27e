/*
 * Drives the hub from both ends: the run hooks, tags and devices on one side, a real OPC UA client
 * on the other. The first tests need neither a server nor a client; they check type codes, the
 * refusal to start and the session count. The others start a run on a local port: a client's write
 * passes through the library and the hub into the device's queue, a stepping thread carries it
 * out, and the result returns as the write's status. Hooks, settings and logs are process-wide, so
 * the fixtures save or reset them around each test. A run must be stopped before its devices and
 * channel go, because the stepping thread uses both.
 */
#include "servers/OPCUAServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "channels/ChannelsDevice.h"
#include "channels/EthernetChannel.h"
#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TagHooks.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "opcua/NodeLib.h"
#include "opcua/NodeLibTexts.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UaTestClient.h"

namespace orvik {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// ---- no I/O ----

TEST(OPCUAHubValues, NodeTypesFollowTheTagsTypes) {
    // One row is a tag setup with the node type code it must give. scaled and unixTime are
    // separate from type because either can change the code of the same tag type.
    struct Case {
        TVarType type;
        bool scaled, unixTime;
        std::uint32_t code;
        bool supported;
    };
    // Two rows show a flag deciding over the type: a scaled Smallint becomes Double, since scaled
    // values can have fractions, and a Date becomes UnixTime instead of DateTime when FUnixTime is
    // set.
    for (const Case& c : std::vector<Case>{{varBoolean, false, false, uaBoolean, true},
                                           {varShortInt, false, false, uaSByte, true},
                                           {varWord, false, false, uaUInt16, true},
                                           {varInt64, false, false, uaInt64, true},
                                           {varSingle, false, false, uaFloat, true},
                                           {varCurrency, false, false, uaDouble, true},
                                           {varSmallint, true, false, uaDouble, true},
                                           {varOleStr, false, false, uaString, true},
                                           {varDate, false, false, uaDateTime, true},
                                           {varDate, false, true, uaUnixTime, true},
                                           {varUnixTime, false, false, uaUnixTime, true},
                                           {varLocalText, false, false, uaLocalizedText, true}}) {
        TSimpleTag tag;
        tag.SetVarType(c.type);
        tag.FEnableScale = c.scaled;
        tag.FUnixTime = c.unixTime;
        // Starts as false so that the expected true can only come from the call.
        bool supported = false;
        EXPECT_EQ(GetOPCUATypeCode(tag, &supported), c.code) << c.type;
        EXPECT_EQ(supported, c.supported) << c.type;
    }
}

// ---- logs ----

template <typename F>
bool OPCUAServerWaitFor(F condition, std::chrono::seconds limit = 30s) {
    // A steady clock keeps the limit right when the system time is changed during a test.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock is looked at, so one that already holds returns
    // without a sleep. The limit is checked between tries only: a condition that blocks, such as a
    // client call, can run past it.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Gives each test fresh settings, its own log capture and an empty-handed configuration, with the
// hub registered in the global hooks. Tests reach the hub through RunHooks(), as a real run would,
// and never hold the hub object.
class OPCUAHubBase : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        StartLogs();
        AddLogsConsumer(Log);
        SetConfiguration(&Config);
        // The three hook sets are copied before RegisterOPCUAServer puts the hub's own hooks in,
        // so that TearDown can put back what was there and later tests in the process are not
        // affected.
        FSavedRun = RunHooks();
        FSavedTags = TagHooks();
        FSavedRunner = RunnerHooks();
        RegisterOPCUAServer();
    }
    void TearDown() override {
        // The hub is stopped first, while its hooks, the configuration and the log capture are
        // still in place. The check covers an empty hook, which would throw or crash when called.
        if (RunHooks().OPCUAServerStop) RunHooks().OPCUAServerStop();
        RunHooks() = FSavedRun;
        TagHooks() = FSavedTags;
        RunnerHooks() = FSavedRunner;
        SetConfiguration(nullptr);
        RemoveLogsConsumer(Log);
        StopLogs();
        AppSettings().Reset();
    }
    // Shared with the log system through AddLogsConsumer; the same pointer is needed again in
    // TearDown to remove it.
    std::shared_ptr<test::TLogCapture> Log = std::make_shared<test::TLogCapture>();
    TConfiguration Config;

private:
    TRunHooks FSavedRun;
    TTagHooks FSavedTags;
    TRunnerHooks FSavedRunner;
};

// Covers the two ways a start ends without a server: none configured, and a port of 0. Both are
// followed by a stop, which has to cope with a start that brought nothing up.
TEST_F(OPCUAHubBase, WithoutAServerOrWithPortZeroNothingStarts) {
    // A new configuration already holds a server, which is why the run fixture can take item 0
    // without adding one. It has to be cleared to get the empty case.
    Config.GetOPCUAServers().Clear();
    RunHooks().OPCUAServerStart();
    EXPECT_TRUE(Log->Contains(OPCUAHubTexts::Starting));
    EXPECT_TRUE(Log->Contains("нет сконфигураированных серверов"));  // the log trims the trailing blank
    RunHooks().OPCUAServerStop();

    // Port 0 is refused, not handed on: the helper would listen on a port the system picks, which
    // no client could find.
    Config.GetOPCUAServers().Add(new TOPCUAServer());
    Config.GetOPCUAServers().GetItem(0)->FPort = 0;
    RunHooks().OPCUAServerStart();
    EXPECT_TRUE(Log->Contains(OPCUAHubTexts::PortZero));
    EXPECT_FALSE(ServersRunning());
    EXPECT_FALSE(Log->Contains(OPCUAHubTexts::Started));
    RunHooks().OPCUAServerStop();
}

// Walks the count up to 3 and back down, with an empty name as a session of its own and the same
// name open twice.
TEST_F(OPCUAHubBase, SessionsAreCountedByNameAndNeverBelowZero) {
    // The count belongs to the process, not to the fixture, so a value left by another test would
    // spoil the sums below.
    SetOPCUAClientsCount(0);
    OPCUAClientConnect("a");
    OPCUAClientConnect("");
    OPCUAClientConnect("a");
    EXPECT_EQ(GetOPCUAClientsCount(), 3);
    OPCUAClientDisconnect("unknown");  // never opened here: changes nothing
    EXPECT_EQ(GetOPCUAClientsCount(), 3);
    // Five disconnects meet three open sessions. The first three take the count from 3 to 0; the
    // last "a" and the last empty name have no open session left and must leave it at 0.
    for (const char* name : {"a", "", "a", "a", ""}) OPCUAClientDisconnect(name);
    EXPECT_EQ(GetOPCUAClientsCount(), 0);
    EXPECT_TRUE(Log->Contains("OPC UA client connected, session name is \"a\""));
    // One line for "unknown" plus five from the loop: a disconnect is logged even when it changes
    // no count. The named text begins with the unnamed one, so this search finds both forms.
    EXPECT_EQ(Log->Count("OPC UA client disconnected"), 6u);
}

// ---- with the library and a node-opcua client ----

// One device with a writable and a read-only tag on a channel the stepping thread serves, as the
// processing thread would drive it.
class OPCUAHubRun : public OPCUAHubBase {
protected:
    // Builds the configuration but starts nothing, so a test can still add tags, channels or
    // devices before it calls StartRun.
    void SetUp() override {
        OPCUAHubBase::SetUp();
        TOPCUAServer& server = *Config.GetOPCUAServers().GetItem(0);
        // A port picked at run time keeps the test clear of servers already listening on this
        // machine.
        server.FPort = test::UnusedTcpPort();
        // Only None keeps the start quick: no server key pair is needed.
        server.FPolicyBasic128Rsa15Enable = server.FPolicyBasic256Enable =
            server.FPolicyBasic256Sha256Enable = server.FPolicyAes128Sha256RsaoAepEnable = false;
        Url = "opc.tcp://127.0.0.1:" + std::to_string(server.FPort);
        Channel = new test::TManualChannel();
        Channel->SetName("K1");
        // The line counts as connected from the outset; a write on a disconnected line fails, as
        // the first run test shows.
        Channel->SetConnectedState(csConnected);
        Config.GetChannels().Add(Channel);
        auto device = std::make_unique<test::TTestDevice>();
        device->Init();
        device->SetName("Dev1");
        device->SetChannel(0, Channel);
        device->AddBlock("A", 100);
        // The plain pointer is taken here because the unique_ptr is moved into the configuration
        // below and is empty afterwards.
        Device = device.get();
        for (auto [name, access] :
             {std::pair{"W", TTagAccessType::atFull}, std::pair{"R", TTagAccessType::atRead}}) {
            auto* tag = new TSimpleTag();
            tag->SetName(name);
            tag->SetVarType(varSmallint);
            tag->SetAccessType(access);
            Device->AddTag(tag);
        }
        Config.GetDevices().Add(std::move(device));
    }
    // StopRun comes before the base TearDown because the stepping thread still uses Device and
    // Channel. The base then calls the stop hook once more, on a hub that is already stopped.
    void TearDown() override {
        StopRun();
        OPCUAHubBase::TearDown();
    }

    TTag* Tag(const char* name) { return Device->GetTags().FindTagByFullName(std::string("Dev1.") + name); }

    // The run's steps that matter here: names, global list, device start, stepping, hub.
    void StartRun() {
        Config.GetDevices().UpdateTagsNames();
        Config.GetDevices().UpdateGlobalTagsList();
        for (std::size_t i = 0; i < Config.GetDevices().GetCount(); ++i)
            Config.GetDevices().GetDevice(i)->Start(false);
        // Set before the stepping thread and the hub exist, so nothing else touches the tags yet
        // and the hub finds good values when it makes the nodes. Tests rely on the 5 and the 7.
        Tag("W")->SetVQT(TVariant(std::int16_t(5)), OPC_QUALITY_GOOD, TDateTime(0));
        Tag("R")->SetVQT(TVariant(std::int16_t(7)), OPC_QUALITY_GOOD, TDateTime(0));
        // Cleared here and not only at construction, because a test may start a second run after
        // StopRun has set it.
        FStop = false;
        // Stands in for the processing thread: each pass handles system tags, then the write
        // queue, then answers on the channel. It serves Device and Channel only, so a second
        // device a test adds stays silent.
        FStepper = std::thread([this] {
            while (!FStop) {
                Device->ProcessSystemTags();
                Device->ProcessQueue();
                Channel->Serve({0x01});
                ++Steps;
                std::this_thread::sleep_for(2ms);
            }
        });
        // The hub starts last, when the device is already being stepped, so a client's first write
        // finds someone to carry it out.
        RunHooks().OPCUAServerStart();
    }
    void StopRun() {
        // The reverse of StartRun: the hub stops while the device is still stepped, then the
        // thread is joined, and only then are the devices stopped, so that no step runs on a
        // stopped device. A second call does no harm, since a joined thread is no longer joinable;
        // tests call this themselves and TearDown calls it again.
        if (RunHooks().OPCUAServerStop) RunHooks().OPCUAServerStop();
        FStop = true;
        if (FStepper.joinable()) FStepper.join();
        for (std::size_t i = 0; i < Config.GetDevices().GetCount(); ++i)
            Config.GetDevices().GetDevice(i)->Stop();
        // StartRun fills the global list again, so a test may replace the device's tags between
        // two runs without old entries staying in it.
        Config.GetTagsList().Clear();
    }
    json Connect(test::TUaClient& client) {
        // Every connection gets a new certificate folder, so a client carries nothing over from an
        // earlier one.
        return client.Call({{"op", "connect"}, {"url", Url}, {"pki", test::MakeTempDir("clientpki")}});
    }
    // Finds a node by its browse path, the way a client without prior knowledge would. A failed
    // browse marks the test as failed but lets it go on with an empty id.
    std::string NodeOf(test::TUaClient& client, const char* name, const char* device = "Dev1") {
        const json found = client.Call({{"op", "browse"}, {"path", {"Configuration", device, name}}});
        EXPECT_TRUE(found["ok"]) << found.dump();
        return found.value("nodeId", "");
    }
    // In the reply, "ok" says that the call itself went through and "status" is what the server
    // answered for the write. A refused write therefore has ok true and a bad status. The default
    // type fits the Smallint tags W and R.
    json Write(test::TUaClient& client, const std::string& node, const json& value,
               const char* type = "Int16") {
        return client.Call({{"op", "write"}, {"nodeId", node}, {"dataType", type}, {"value", value}});
    }
    // To be called before StartRun, since the hub makes its nodes when it starts. The returned
    // pointer lets a test set scaling or inversion before then.
    TSimpleTag* AddTag(const char* name, TVarType type) {
        auto* tag = new TSimpleTag();
        tag->SetName(name);
        tag->SetVarType(type);
        Device->AddTag(tag);
        return tag;
    }

    std::string Url;
    test::TManualChannel* Channel = nullptr;  // owned by the configuration
    test::TTestDevice* Device = nullptr;      // owned by the configuration
    // Passes made by the stepping thread; a growing number shows that polling goes on.
    std::atomic<int> Steps{0};

private:
    std::atomic<bool> FStop{false};
    std::thread FStepper;
};

// Follows one session from connect to disconnect: read, accepted write, refused write, write on a
// broken line, and a write that does not wait for the device.
TEST_F(OPCUAHubRun, ClientReadsWritesAndIsAnsweredWithTheDevicesResult) {
    StartRun();
    ASSERT_TRUE(Log->Contains(OPCUAHubTexts::Started));
    EXPECT_TRUE(Log->Contains("OPC UA \"testuser\""));  // the built-in password is still in use
    EXPECT_EQ(Log->Count(fmt::sprintf(OPCUAHubTexts::AddTagError, "")), 0u);

    test::TUaClient client;
    ASSERT_TRUE(Connect(client)["ok"]);
    // The session is counted from a callback on the library's thread, which may come after the
    // client already has its answer, hence the wait.
    ASSERT_TRUE(OPCUAServerWaitFor([] { return GetOPCUAClientsCount() == 1; }));
    const std::string w = NodeOf(client, "W"), r = NodeOf(client, "R");
    json read;
    EXPECT_TRUE(OPCUAServerWaitFor([&] {
        read = client.Call({{"op", "read"}, {"nodeId", w}});
        return read["value"] == 5 && read["status"] == 0;
    })) << read.dump();
    EXPECT_EQ(client.Call({{"op", "read"}, {"nodeId", r}})["value"], 7);

    // Written through the device, answered with its result, logged.
    json written = Write(client, w, 11);
    ASSERT_TRUE(written["ok"]) << written.dump();
    EXPECT_EQ(written["status"], 0);
    // Can be compared at once: with waiting on, the client's answer comes after the device has
    // done the write.
    EXPECT_EQ(Device->Written, std::vector<std::string>{"W=11"});
    EXPECT_TRUE(Log->Contains(fmt::sprintf(OPCUAHubTexts::WriteInfo, "11", "Dev1.W")));

    // A read-only tag is refused before anything reaches the device.
    written = Write(client, r, 3);
    // In OPC UA the top bit of a status marks it as Bad, so any value from 0x80000000 up is a
    // failure. The default of 0 makes a reply without a status fail the check.
    EXPECT_GE(written.value("status", 0u), 0x80000000u) << written.dump();
    EXPECT_EQ(Device->Written.size(), 1u);

    // The line is down: the write fails and the client hears so; the tag's bad quality shows.
    Channel->SetConnectedState(csDisconnected);
    written = Write(client, w, 12);
    EXPECT_GE(written.value("status", 0u), 0x80000000u) << written.dump();
    EXPECT_EQ(Device->Written.size(), 1u);
    Tag("W")->SetVQT(TVariant(std::int16_t(5)), OPC_QUALITY_NOT_CONNECTED, TDateTime(0));
    Tag("W")->UpdateOnChange();
    EXPECT_TRUE(OPCUAServerWaitFor([&] {
        read = client.Call({{"op", "read"}, {"nodeId", w}});
        return read.value("status", 0u) >= 0x80000000u;
    })) << read.dump();

    // Not waiting for the device, a queued write is good at once.
    Channel->SetConnectedState(csConnected);
    // The base TearDown resets the settings, so this does not reach the next test.
    AppSettings().WaitOPCUAWrite = false;
    written = Write(client, w, 13);
    EXPECT_EQ(written["status"], 0) << written.dump();
    // The good status now comes when the task is queued, possibly before the device has written,
    // so the count has to be waited for.
    EXPECT_TRUE(OPCUAServerWaitFor([&] { return Device->Written.size() == 2; }));

    client.Call({{"op", "disconnect"}});
    EXPECT_TRUE(OPCUAServerWaitFor([] { return GetOPCUAClientsCount() == 0; }));
    EXPECT_TRUE(Log->Contains(OPCUAHubTexts::ClientDisconnected));
}

// First shows that a tag keeps its node id over a restart with a changed tag order, then kills the
// helper process twice and expects the same id when the server is back.
TEST_F(OPCUAHubRun, NodeIdsStayFromRunToRunAndAKilledHelperComesBackWhilePollingGoesOn) {
    EXPECT_FALSE(Config.GetOPCUAIdentsSaved());
    StartRun();
    std::string first;
    {
        test::TUaClient client;
        ASSERT_TRUE(Connect(client)["ok"]);
        first = NodeOf(client, "R");
    }
    StopRun();
    ASSERT_TRUE(Config.GetOPCUAIdentsSaved());
    // Given to the tag during the first run. The client sees the same number as the numeric part
    // of its node id.
    const std::uint32_t id = Tag("R")->FOPCUAIdentifier;
    EXPECT_EQ(first, "ns=1;i=" + std::to_string(id));
    // The identifier goes into the tag's settings.
    IConfigPtr doc = CreateXmlConfig();
    Tag("R")->SaveSettings(*doc->GetRootNode());
    EXPECT_NE(doc->GetAsText().find("opcuaident=\"" + std::to_string(id) + "\""), std::string::npos)
        << doc->GetAsText();

    // A new tag ahead of the others takes no one's identifier.
    auto* extra = new TSimpleTag();
    extra->SetName("A0");
    Device->GetTags().Clear();  // rebuilt below in a different order
    Device->AddTag(extra);
    for (const char* name : {"W", "R"}) {
        auto* tag = new TSimpleTag();
        tag->SetName(name);
        tag->SetVarType(varSmallint);
        Device->AddTag(tag);
    }
    // The order is now A0, W, R, so R moved from index 1 to index 2. Only R gets its old
    // identifier back; had ids followed the position, A0 or W would now shift R's.
    Device->GetTags().GetItem(2)->FOPCUAIdentifier = id;  // R, as loaded from the file
    StartRun();
    {
        test::TUaClient client;
        ASSERT_TRUE(Connect(client)["ok"]);
        EXPECT_EQ(NodeOf(client, "R"), first);
        EXPECT_NE(NodeOf(client, "A0"), first);
    }

    // A killed helper: polling goes on, the log says when the server restarts, and it comes back at
    // the same node id.
    test::TUaClient client;
    ASSERT_TRUE(Connect(client)["ok"]);
    ASSERT_TRUE(OPCUAServerWaitFor([] { return GetOPCUAClientsCount() == 1; }));
    // Exactly one helper must be running; otherwise the kill below could hit a process that is not
    // this server's.
    const auto helpers = test::HelperChildren();
    ASSERT_EQ(helpers.size(), 1u);
    kill(helpers[0], SIGKILL);
    const std::string killed = fmt::sprintf(UaLibTexts::ExitSignal, SIGKILL);
    // Joins the whole log into one text for the failure messages, since the restart steps cannot
    // be seen otherwise.
    const auto logged = [&] {
        std::string all;
        for (const std::string& line : Log->Lines()) all += line + "\n";
        return all;
    };
    EXPECT_TRUE(OPCUAServerWaitFor([&] {
        return Log->Contains(fmt::sprintf(UaLibTexts::CrashedRestart, killed, 1));
    })) << logged();
    // The killed helper could not report its sessions as closed, yet the count must still return
    // to 0.
    EXPECT_TRUE(OPCUAServerWaitFor([] { return GetOPCUAClientsCount() == 0; }));
    const int before = Steps.load();
    EXPECT_TRUE(OPCUAServerWaitFor([&] { return Steps.load() > before + 10; }));
    EXPECT_TRUE(Device->GetConnected());
    // The helper started in its place is killed too, while it starts (whatever step of the restart
    // that fails) or once it serves: the pause doubles, and the log says so either way.
    std::vector<pid_t> next;
    // Waits for a process with another id than the first: the old one may still be listed for a
    // moment, and between the two there is none.
    ASSERT_TRUE(OPCUAServerWaitFor(
        [&] {
            next = test::HelperChildren();
            return next.size() == 1 && next[0] != helpers[0];
        },
        60s));
    kill(next[0], SIGKILL);
    const std::string failed = UaLibTexts::RestartFailed;
    // The failure text carries a reason that depends on the step the kill hit. It is therefore
    // split at its first %s: the head is compared as it stands, and the tail after the pause of 2
    // has been filled in.
    const std::string failedHead = failed.substr(0, failed.find("%s"));
    const std::string failedTail = fmt::sprintf(failed.substr(failed.find("%s") + 2), 2);
    const std::string crashedAgain = fmt::sprintf(UaLibTexts::CrashedRestart, killed, 2);
    EXPECT_TRUE(OPCUAServerWaitFor(
        [&] {
            for (const std::string& line : Log->Lines())
                if (line == crashedAgain || (line.starts_with(failedHead) && line.ends_with(failedTail)))
                    return true;
            return false;
        },
        60s))
        << logged();
    // The same client object keeps trying until the restarted server takes it, which also covers
    // the time of the longer pause.
    EXPECT_TRUE(OPCUAServerWaitFor([&] { return Connect(client)["ok"] == true; }, 60s));
    EXPECT_EQ(NodeOf(client, "R"), first);
    EXPECT_TRUE(
        Log->Contains(fmt::sprintf(UaLibTexts::Restarted, Config.GetOPCUAServers().GetItem(0)->FPort)));
    // The server was never given up: no line says it stopped.
    const std::string stopped = UaLibTexts::CrashedStopped;
    // The reason in front varies here too, so lines are compared by the fixed end of the text.
    const std::string stoppedTail = stopped.substr(stopped.find("%s") + 2);
    for (const std::string& line : Log->Lines()) EXPECT_FALSE(line.ends_with(stoppedTail)) << line;
}

// node-opcua refusing the node named "Broken", as it refuses a node it cannot build; otherwise the
// real helper.
std::string RefusingHelperFolder() {
    // Builds a folder whose helper.js patches addVariable and then loads the real helper. The
    // patch must come first, so that nodes are already made through it. It loads the library from
    // the real folder, because Node keeps one module instance per resolved file and the real
    // helper has to get the patched one.
    const std::string real = GetOPCUAHelperFolder();
    const std::string folder = test::MakeTempDir("refusinghelper");
    EXPECT_EQ(symlink((real + "/node_modules").c_str(), (folder + "/node_modules").c_str()), 0);
    test::WriteFile(
        folder + "/helper.js",
        "const real = " + json(real).dump() +
            ";\n"
            "const { NamespaceImpl } = require(real + '/node_modules/node-opcua-address-space');\n"
            "const addVariable = NamespaceImpl.prototype.addVariable;\n"
            "NamespaceImpl.prototype.addVariable = function (options) {\n"
            "    if (String(options.browseName) === 'Broken') throw new Error('refused by the test');\n"
            "    return addVariable.call(this, options);\n"
            "};\n"
            "require(real + '/helper.js');\n");
    return folder;
}

// One refused node must not stop the start or cost the other tags their nodes. The second half
// checks that a value changed without any client connected is not lost.
TEST_F(OPCUAHubRun, ARefusedNodeIsLoggedAndTheFirstReadOfASessionIsCurrentWithTheDevicesTime) {
    const std::string helper = GetOPCUAHelperFolder();
    SetOPCUAHelperFolder(RefusingHelperFolder());
    AddTag("Broken", varSmallint);
    StartRun();
    // The folder is a process-wide setting. It is put back before the first ASSERT, which could
    // leave the test early.
    SetOPCUAHelperFolder(helper);
    ASSERT_TRUE(Log->Contains(OPCUAHubTexts::Started));
    // The refusal comes back through a callback, so the line may appear after the start has been
    // logged as done.
    EXPECT_TRUE(OPCUAServerWaitFor(
        [&] { return Log->Contains(fmt::sprintf(OPCUAHubTexts::AddTagError, "Dev1.Broken")); }));
    EXPECT_EQ(Tag("Broken")->FOPCUAHandle.load(), OPCUA_NO_HANDLE);
    EXPECT_NE(Tag("W")->FOPCUAHandle.load(), OPCUA_NO_HANDLE);

    // A change while no client is connected is what a new session reads first, stamped with the
    // time the device answered.
    ASSERT_EQ(GetOPCUAClientsCount(), 0);
    // Seconds and milliseconds: 1614834367 and 890 must come out as the source time 1614834367890,
    // in milliseconds since 1970.
    Tag("W")->SetVQT(TVariant(std::int16_t(42)), OPC_QUALITY_GOOD, TDateTime::FromUnixLocal(1614834367, 890));
    Tag("W")->UpdateOnChange();
    test::TUaClient client;
    ASSERT_TRUE(Connect(client)["ok"]);
    // Read once, without a retry: a stale first answer is exactly what this must catch.
    const json read = client.Call({{"op", "read"}, {"nodeId", NodeOf(client, "W")}});
    EXPECT_EQ(read["value"], 42) << read.dump();
    EXPECT_EQ(read["status"], 0) << read.dump();
    EXPECT_EQ(read["sourceTime"], 1614834367890ll) << read.dump();
}

// Sends every time through a Date and a UnixTime tag; a client must see a DateTime with the same
// whole second from both.
TEST_F(OPCUAHubRun, DateTimesReachAClientAsTheNearestWholeSecond) {
    struct Case {
        TDateTime time;
        std::int64_t seconds;  // what the client reads, since 1970, no zone shift
    };
    // The plain rows can be checked by hand: 10:00 is 36000 seconds after midnight, and 1709596800
    // + 36000 = 1709632800. With 600 ms added the nearest second is one later, with 400 ms it is
    // the same.
    const std::vector<Case> cases{
        {TDateTime::Encode(2024, 3, 5), 1709596800},
        {TDateTime::Encode(2024, 3, 5, 10), 1709632800},
        {TDateTime::Encode(2024, 3, 5, 23), 1709679600},
        {TDateTime::Encode(2024, 3, 5, 0, 0, 2), 1709596802},
        // the pushed unit is the second: milliseconds go to the nearest one
        {TDateTime::Encode(2024, 3, 5, 10, 0, 0, 600), 1709632801},
        {TDateTime::Encode(2024, 3, 5, 10, 0, 0, 400), 1709632800},
        {TDateTime::Encode(9999, 12, 31, 23, 59, 59), 253402300799},
        {TDateTime::Encode(1812, 9, 7, 14, 30), -4964405400},
        {TDateTime::Encode(1601, 1, 1), -11644473600},
        // before OPC UA's first day: sent as its earliest time
        {TDateTime::Encode(1, 1, 1), -11644473600},
    };
    // Two tags per case, in the order D0, U0, D1, U1 and so on, so tag k belongs to case k / 2:
    // tags 8 and 9 both carry the 600 ms time.
    std::vector<std::pair<std::string, TTag*>> tags;
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (const auto& [prefix, type] : {std::pair{"D", varDate}, std::pair{"U", varUnixTime}}) {
            const std::string name = prefix + std::to_string(i);
            tags.emplace_back(name, AddTag(name.c_str(), type));
        }
    StartRun();
    test::TUaClient client;
    ASSERT_TRUE(Connect(client)["ok"]);
    for (std::size_t k = 0; k < tags.size(); ++k) {
        tags[k].second->SetVQT(TVariant(cases[k / 2].time), OPC_QUALITY_GOOD, TDateTime(0));
        tags[k].second->UpdateOnChange();
    }
    for (std::size_t k = 0; k < tags.size(); ++k) {
        const std::string& name = tags[k].first;
        const std::string node = NodeOf(client, name.c_str());
        json read;
        EXPECT_TRUE(OPCUAServerWaitFor([&] {
            read = client.Call({{"op", "read"}, {"nodeId", node}});
            return read["status"] == 0;
        })) << name
            << ": " << read.dump();
        EXPECT_EQ(read["dataType"], "DateTime") << name;
        EXPECT_EQ(read["value"], cases[k / 2].seconds) << name << ": " << read.dump();
    }
}

TEST_F(OPCUAHubRun, ACurrencyTagIsADoubleWithItsFirstValueAndEveryChange) {
    // This value exists before the hub starts and is never pushed as a change, so the first read
    // below tests the value the node starts with.
    auto* amount = new TDefaultValueTag(TVariant(12.3456), true);  // good from the start
    amount->SetName("Cur");
    amount->SetVarType(varCurrency);
    Device->AddTag(amount);
    StartRun();
    test::TUaClient client;
    ASSERT_TRUE(Connect(client)["ok"]);
    const std::string node = NodeOf(client, "Cur");
    json read;
    // Value, status and type must match in the same read. The exact comparison of doubles works
    // because the test values have no more than four decimals.
    auto shows = [&](double value) {
        return OPCUAServerWaitFor([&] {
            read = client.Call({{"op", "read"}, {"nodeId", node}});
            return read["value"] == value && read["status"] == 0 && read["dataType"] == "Double";
        });
    };
    EXPECT_TRUE(shows(12.3456)) << read.dump();
    for (double value : {-7.25, 123456789012.3456}) {
        amount->SetVQT(TVariant(Currency::FromDouble(value)), OPC_QUALITY_GOOD, TDateTime(0));
        amount->UpdateOnChange();
        EXPECT_TRUE(shows(value)) << value << ": " << read.dump();
    }
}

// Two clients write at the same time, one to a device nobody steps. The second must be answered
// while the first is still waiting.
TEST_F(OPCUAHubRun, AWriteWaitingForASilentDeviceHoldsUpNoOtherDevice) {
    // Dev2's line is never served: a write to it waits until the run stops.
    auto* line = new test::TManualChannel();
    line->SetName("K2");
    line->SetConnectedState(csConnected);
    Config.GetChannels().Add(line);
    auto silent = std::make_unique<test::TTestDevice>();
    silent->Init();
    silent->SetName("Dev2");
    silent->SetChannel(0, line);
    auto* s = new TSimpleTag();
    s->SetName("S");
    s->SetVarType(varSmallint);
    silent->AddTag(s);
    test::TTestDevice* dev2 = silent.get();
    Config.GetDevices().Add(std::move(silent));
    StartRun();

    std::atomic<bool> silentAnswered{false};
    json silentWrite;
    // The write blocks until it is answered, so it needs its own thread and its own client.
    std::thread writerA([&] {
        test::TUaClient a;
        if (!Connect(a)["ok"]) return;
        silentWrite = Write(a, NodeOf(a, "S", "Dev2"), 1);
        silentAnswered = true;
    });
    // Makes sure the first write is really waiting on Dev2 before the second begins; without this
    // the second could finish first and prove nothing.
    EXPECT_TRUE(OPCUAServerWaitFor([&] { return dev2->GetWriteTasksCount() == 1; }));
    test::TUaClient b;
    EXPECT_TRUE(Connect(b)["ok"]);
    const json written = Write(b, NodeOf(b, "W"), 21);
    EXPECT_EQ(written["status"], 0) << written.dump();
    EXPECT_EQ(Device->Written, std::vector<std::string>{"W=21"});
    EXPECT_FALSE(silentAnswered.load());
    // The stop gives up on the silent device, and its client hears so.
    StopRun();
    // Joined only after StopRun, since the silent write is not answered before that and an earlier
    // join would wait on it. The join also makes silentWrite fit to read here.
    writerA.join();
    EXPECT_NE(silentWrite.value("status", 1u), 0u) << silentWrite.dump();  // Bad, or the session closed
}

TEST_F(OPCUAHubRun, WritesAreConvertedToTheTagsTypeAndRefusedWithTheReasonWhenTheyDoNotFit) {
    AddTag("I8", varShortInt);
    AddTag("U8", varByte);
    AddTag("I64", varInt64);
    AddTag("U64", varUInt64);
    AddTag("Cur", varCurrency);                          // a Double node
    TSimpleTag* scaled = AddTag("Scaled", varSmallint);  // raw 0..1000 is 0..100 on a Double node
    scaled->FEnableScale = true;
    // These limits make raw ten times the client's value: 50.5 goes out as 505, while 4000 would
    // be 40000, above the 32767 an Int16 holds.
    scaled->ChangeScale([](TTagScale& sc) {
        sc.FMinRaw = TVariant(0);
        sc.FMaxRaw = TVariant(1000);
        sc.FMinEu = TVariant(0);
        sc.FMaxEu = TVariant(100);
    });
    TSimpleTag* inverted = AddTag("Inv", varBoolean);
    // The client sees the opposite of the raw value, so a written true must reach the device as
    // false.
    inverted->FEnableInverse = true;
    StartRun();
    test::TUaClient client;
    ASSERT_TRUE(Connect(client)["ok"]);

    struct Case {
        const char* tag;
        const char* type;
        json value;
        std::uint32_t status;
        std::string sent;  // what the device got, empty for nothing
    };
    // The 64-bit values travel as text, and 1099511627776 is 2 to the 40th, which would not
    // survive a cut to 32 bits. In the last row 5 would fit the tag; the write is refused for its
    // type alone.
    for (const Case& c : std::vector<Case>{
             {"I8", "SByte", -3, 0, "I8=-3"},
             {"U8", "Byte", 200, 0, "U8=200"},
             {"I64", "Int64", "-5", 0, "I64=-5"},
             {"U64", "UInt64", "1099511627776", 0, "U64=1099511627776"},
             {"Cur", "Double", 2.5, 0, "Cur=" + VarToStr(VarAsType(TVariant(2.5), varCurrency))},
             {"Cur", "Double", 1e300, uaBadOutOfRange, ""},
             {"Scaled", "Double", 50.5, 0, "Scaled=505"},
             {"Scaled", "Double", 4000.0, uaBadOutOfRange, ""},  // raw 40000 is no Int16
             {"Inv", "Boolean", true, 0, "Inv=" + VarToStr(TVariant(false))},
             {"I8", "Int32", 5, uaBadTypeMismatch, ""},  // not the node's type
         }) {
        // All rows share one run and one device, so each is judged by what it adds to the list.
        const std::size_t before = Device->Written.size();
        const json written = Write(client, NodeOf(client, c.tag), c.value, c.type);
        EXPECT_EQ(written["status"], c.status) << c.tag << " " << c.value << ": " << written.dump();
        if (c.sent.empty()) {
            EXPECT_EQ(Device->Written.size(), before) << c.tag << " " << c.value;
        } else {
            ASSERT_EQ(Device->Written.size(), before + 1) << c.tag << " " << c.value;
            EXPECT_EQ(Device->Written.back(), c.sent);
        }
    }
}

// A text longer than its node takes is refused before a device or a setting sees it: past the
// longest any node takes by the server itself, below that by the tag's own bound (a channel's host).
// What is taken is logged cut; no line of the log grows with the text.
TEST_F(OPCUAHubRun, ALongTextIsRefusedBeforeADeviceOrASettingSeesItAndNoLineGrowsWithIt) {
    AddTag("S", varOleStr);
    auto* tcp = new TEthernetChannel();
    tcp->SetName("K2");
    tcp->SetHost("127.0.0.1");
    Config.GetChannels().Add(tcp);
    // Gives the channel its system tags, among them the Host setting that is browsed below.
    Config.GetDevices().Add(std::unique_ptr<TDevice>(CreateChannelDevice(*tcp).release()));
    StartRun();
    test::TUaClient client;
    ASSERT_TRUE(Connect(client)["ok"]);
    const json found = client.Call(
        {{"op", "browse"}, {"path", {"Configuration", "_System", "Channels", "K2", "Settings", "Host"}}});
    ASSERT_TRUE(found["ok"]) << found.dump();
    const std::string host = found["nodeId"], text = NodeOf(client, "S");
    TTag* hostTag = Config.GetTagsList().FindTagByFullName("_System.Channels.K2.Settings.Host");
    ASSERT_NE(hostTag, nullptr);
    // Taken before any write, to be compared at the end: a refused text must not stay behind as
    // the tag's pending write either.
    const TVariant hostWriteValue = hostTag->GetWriteValue();

    struct Case {
        // A reference to host or text above, both of which outlive the table.
        const std::string& node;
        std::size_t length;
        std::uint32_t status;
    };
    // The bounds are tried at their edge: one past the longest host, and for the text node the
    // longest accepted length and one more. The sizes of 1 and 10 MiB check that an oversized
    // message still gets a status and does not end the session.
    for (const Case& c : std::vector<Case>{
             {host, ChannelHostLongest + 1, uaBadOutOfRange},
             {host, 1u << 20, uaBadOutOfRange},
             {host, 10u << 20, uaBadOutOfRange},
             {text, 1000, 0},
             {text, uaLongestWrittenText, 0},
             {text, uaLongestWrittenText + 1, uaBadOutOfRange},
             {text, 1u << 20, uaBadOutOfRange},
             {text, 10u << 20, uaBadOutOfRange},
         }) {
        const std::size_t before = Device->Written.size();
        const json written = Write(client, c.node, std::string(c.length, 'A'), "String");
        ASSERT_TRUE(written["ok"]) << c.length << ": " << written.value("error", "");
        EXPECT_EQ(written["status"], c.status) << c.length;
        if (c.status == 0) {
            ASSERT_EQ(Device->Written.size(), before + 1) << c.length;
            // The device records "S=" and the text, hence the 2: the full text arrives although
            // the log shows only its first 256 characters.
            EXPECT_EQ(Device->Written.back().size(), 2 + c.length);
            EXPECT_TRUE(Log->Contains(
                fmt::sprintf(OPCUAHubTexts::WriteInfo,
                             std::string(256, 'A') + fmt::sprintf("… (всего байт: %d)", c.length), "Dev1.S")))
                << c.length;
        } else {
            EXPECT_EQ(Device->Written.size(), before) << c.length;
        }
    }
    // The host's setting never saw a text: neither the channel nor the tag's pending write holds one.
    EXPECT_EQ(tcp->GetHost(), "127.0.0.1");
    EXPECT_TRUE(VarSameValue(hostTag->GetWriteValue(), hostWriteValue));
    // Holds for the whole log, refusals included. The message prints just the start of a line that
    // is too long.
    for (const std::string& line : Log->Lines()) EXPECT_LT(line.size(), 4096u) << line.substr(0, 120);
}

}  // namespace
}  // namespace orvik
