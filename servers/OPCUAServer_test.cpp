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
#include <thread>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/SettingsUnit.h"
#include "foundation/Logs.h"
#include "platform/opcua/NodeLib.h"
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

TEST(OPCUAHubValues, WrittenRecordsBecomeVariantsOfTheirCode) {
    const std::uint8_t yes = 1;
    const std::int8_t i8 = -5;
    const std::int16_t i16 = -300;
    const std::uint32_t u32 = 4000000000u;
    const std::int64_t seconds = 86400;  // 1970-01-02 00:00:00, no zone shift
    const double d = 2.5;
    const float f = 1.5f;
    const char16_t* text = u"пуск";
    struct Case {
        std::uint32_t code;
        const void* value;
        std::string expected;  // VarToStr, "null" for Null
    };
    for (const Case& c : std::vector<Case>{{uaBoolean, &yes, VarToStr(TVariant(true))},
                                           {uaSByte, &i8, "-5"},
                                           {uaInt16, &i16, "-300"},
                                           {uaUInt32, &u32, "4000000000"},
                                           {uaFloat, &f, VarToStr(TVariant(1.5))},
                                           {uaDouble, &d, VarToStr(TVariant(2.5))},
                                           {uaString, text, "пуск"},
                                           {uaLocalizedText, text, "пуск"},
                                           {uaDouble, nullptr, "null"},
                                           {13, &d, "null"}}) {
        TItemValue record;
        record.DataType = c.code;
        record.Value = c.value;
        const TVariant v = GetValueFromOPCUAItemValue(record);
        EXPECT_EQ(v.IsNull() ? std::string("null") : VarToStr(v), c.expected) << c.code;
    }
    for (std::uint32_t code : {uaDateTime, uaUnixTime}) {
        TItemValue record;
        record.DataType = code;
        record.Value = &seconds;
        const TVariant v = GetValueFromOPCUAItemValue(record);
        EXPECT_DOUBLE_EQ(v.AsDateTime().ToUnix(), 86400.0) << code;
    }
}

TEST(OPCUAHubValues, NodeTypesFollowTheTagsTypes) {
    struct Case {
        TVarType type;
        bool scaled, unixTime;
        std::uint32_t code;
        bool supported;
    };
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
        bool supported = false;
        EXPECT_EQ(GetOPCUATypeCode(tag, &supported), c.code) << c.type;
        EXPECT_EQ(supported, c.supported) << c.type;
    }
}

// ---- logs ----

template <typename F>
bool WaitFor(F condition, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class OPCUAHubBase : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        StartLogs();
        AddLogsConsumer(Log);
        SetConfiguration(&Config);
        FSavedRun = RunHooks();
        FSavedTags = TagHooks();
        FSavedRunner = RunnerHooks();
        RegisterOPCUAServer();
    }
    void TearDown() override {
        if (RunHooks().OPCUAServerStop) RunHooks().OPCUAServerStop();
        RunHooks() = FSavedRun;
        TagHooks() = FSavedTags;
        RunnerHooks() = FSavedRunner;
        SetConfiguration(nullptr);
        RemoveLogsConsumer(Log);
        StopLogs();
        AppSettings().Reset();
    }
    std::shared_ptr<test::TLogCapture> Log = std::make_shared<test::TLogCapture>();
    TConfiguration Config;

private:
    TRunHooks FSavedRun;
    TTagHooks FSavedTags;
    TRunnerHooks FSavedRunner;
};

TEST_F(OPCUAHubBase, WithoutAServerOrWithPortZeroNothingStarts) {
    Config.GetOPCUAServers().Clear();
    RunHooks().OPCUAServerStart();
    EXPECT_TRUE(Log->Contains(OPCUAHubTexts::Starting));
    EXPECT_TRUE(Log->Contains("нет сконфигураированных серверов"));  // the log trims the trailing blank
    RunHooks().OPCUAServerStop();

    Config.GetOPCUAServers().Add(new TOPCUAServer());
    Config.GetOPCUAServers().GetItem(0)->FPort = 0;
    RunHooks().OPCUAServerStart();
    EXPECT_TRUE(Log->Contains(OPCUAHubTexts::PortZero));
    EXPECT_FALSE(ServersRunning());
    EXPECT_FALSE(Log->Contains(OPCUAHubTexts::Started));
    RunHooks().OPCUAServerStop();
}

TEST_F(OPCUAHubBase, SessionsAreCountedByNameAndNeverBelowZero) {
    SetOPCUAClientsCount(0);
    OPCUAClientConnect("a");
    OPCUAClientConnect("");
    OPCUAClientConnect("a");
    EXPECT_EQ(GetOPCUAClientsCount(), 3);
    OPCUAClientDisconnect("unknown");  // never opened here: changes nothing
    EXPECT_EQ(GetOPCUAClientsCount(), 3);
    for (const char* name : {"a", "", "a", "a", ""}) OPCUAClientDisconnect(name);
    EXPECT_EQ(GetOPCUAClientsCount(), 0);
    EXPECT_TRUE(Log->Contains("OPC UA client connected, session name is \"a\""));
    EXPECT_EQ(Log->Count("OPC UA client disconnected"), 6u);
}

// ---- with the library and a node-opcua client ----

// One device with a writable and a read-only tag on a channel the stepping thread serves, as the
// processing thread would drive it.
class OPCUAHubRun : public OPCUAHubBase {
protected:
    void SetUp() override {
        OPCUAHubBase::SetUp();
        TOPCUAServer& server = *Config.GetOPCUAServers().GetItem(0);
        server.FPort = test::UnusedTcpPort();
        // Only None keeps the start quick: no server key pair is needed.
        server.FPolicyBasic128Rsa15Enable = server.FPolicyBasic256Enable = server.FPolicyBasic256Sha256Enable =
            server.FPolicyAes128Sha256RsaoAepEnable = false;
        Url = "opc.tcp://127.0.0.1:" + std::to_string(server.FPort);
        Channel = new test::TManualChannel();
        Channel->SetName("K1");
        Channel->SetConnectedState(csConnected);
        Config.GetChannels().Add(Channel);
        auto device = std::make_unique<test::TTestDevice>();
        device->Init();
        device->SetName("Dev1");
        device->SetChannel(0, Channel);
        device->AddBlock("A", 100);
        Device = device.get();
        for (auto [name, access] : {std::pair{"W", TTagAccessType::atFull}, std::pair{"R", TTagAccessType::atRead}}) {
            auto* tag = new TSimpleTag();
            tag->SetName(name);
            tag->SetVarType(varSmallint);
            tag->SetAccessType(access);
            Device->AddTag(tag);
        }
        Config.GetDevices().Add(std::move(device));
    }
    void TearDown() override {
        StopRun();
        OPCUAHubBase::TearDown();
    }

    TTag* Tag(const char* name) { return Device->GetTags().FindTagByFullName(std::string("Dev1.") + name); }

    // The run's steps that matter here: names, global list, device start, stepping, hub.
    void StartRun() {
        Config.GetDevices().UpdateTagsNames();
        Config.GetDevices().UpdateGlobalTagsList();
        Device->Start(false);
        Tag("W")->SetVQT(TVariant(std::int16_t(5)), OPC_QUALITY_GOOD, TDateTime(0));
        Tag("R")->SetVQT(TVariant(std::int16_t(7)), OPC_QUALITY_GOOD, TDateTime(0));
        FStop = false;
        FStepper = std::thread([this] {
            while (!FStop) {
                Device->ProcessSystemTags();
                Device->ProcessQueue();
                Channel->Serve({0x01});
                ++Steps;
                std::this_thread::sleep_for(2ms);
            }
        });
        RunHooks().OPCUAServerStart();
    }
    void StopRun() {
        if (RunHooks().OPCUAServerStop) RunHooks().OPCUAServerStop();
        FStop = true;
        if (FStepper.joinable()) FStepper.join();
        Device->Stop();
        Config.GetTagsList().Clear();
    }
    json Connect(test::TUaClient& client) {
        return client.Call({{"op", "connect"}, {"url", Url}, {"pki", test::MakeTempDir("clientpki")}});
    }
    std::string NodeOf(test::TUaClient& client, const char* name) {
        const json found = client.Call({{"op", "browse"}, {"path", {"Configuration", "Dev1", name}}});
        EXPECT_TRUE(found["ok"]) << found.dump();
        return found.value("nodeId", "");
    }
    json Write(test::TUaClient& client, const std::string& node, int value) {
        return client.Call({{"op", "write"}, {"nodeId", node}, {"dataType", "Int16"}, {"value", value}});
    }

    std::string Url;
    test::TManualChannel* Channel = nullptr;  // owned by the configuration
    test::TTestDevice* Device = nullptr;      // owned by the configuration
    std::atomic<int> Steps{0};

private:
    std::atomic<bool> FStop{false};
    std::thread FStepper;
};

TEST_F(OPCUAHubRun, ClientReadsWritesAndIsAnsweredWithTheDevicesResult) {
    StartRun();
    ASSERT_TRUE(Log->Contains(OPCUAHubTexts::Started));
    EXPECT_TRUE(Log->Contains("OPC UA \"testuser\""));  // the built-in password is still in use
    EXPECT_EQ(Log->Count(fmt::sprintf(OPCUAHubTexts::AddTagError, "")), 0u);

    test::TUaClient client;
    ASSERT_TRUE(Connect(client)["ok"]);
    ASSERT_TRUE(WaitFor([] { return GetOPCUAClientsCount() == 1; }));
    const std::string w = NodeOf(client, "W"), r = NodeOf(client, "R");
    json read;
    EXPECT_TRUE(WaitFor([&] {
        read = client.Call({{"op", "read"}, {"nodeId", w}});
        return read["value"] == 5 && read["status"] == 0;
    })) << read.dump();
    EXPECT_EQ(client.Call({{"op", "read"}, {"nodeId", r}})["value"], 7);

    // Written through the device, answered with its result, logged.
    json written = Write(client, w, 11);
    ASSERT_TRUE(written["ok"]) << written.dump();
    EXPECT_EQ(written["status"], 0);
    EXPECT_EQ(Device->Written, std::vector<std::string>{"W=11"});
    EXPECT_TRUE(Log->Contains(fmt::sprintf(OPCUAHubTexts::WriteInfo, "11", "Dev1.W")));

    // A read-only tag is refused before anything reaches the device.
    written = Write(client, r, 3);
    EXPECT_GE(written.value("status", 0u), 0x80000000u) << written.dump();
    EXPECT_EQ(Device->Written.size(), 1u);

    // The line is down: the write fails and the client hears so; the tag's bad quality shows.
    Channel->SetConnectedState(csDisconnected);
    written = Write(client, w, 12);
    EXPECT_GE(written.value("status", 0u), 0x80000000u) << written.dump();
    EXPECT_EQ(Device->Written.size(), 1u);
    Tag("W")->SetVQT(TVariant(std::int16_t(5)), OPC_QUALITY_NOT_CONNECTED, TDateTime(0));
    Tag("W")->UpdateOnChange();
    EXPECT_TRUE(WaitFor([&] {
        read = client.Call({{"op", "read"}, {"nodeId", w}});
        return read.value("status", 0u) >= 0x80000000u;
    })) << read.dump();

    // Not waiting for the device, a queued write is good at once.
    Channel->SetConnectedState(csConnected);
    AppSettings().WaitOPCUAWrite = false;
    written = Write(client, w, 13);
    EXPECT_EQ(written["status"], 0) << written.dump();
    EXPECT_TRUE(WaitFor([&] { return Device->Written.size() == 2; }));

    client.Call({{"op", "disconnect"}});
    EXPECT_TRUE(WaitFor([] { return GetOPCUAClientsCount() == 0; }));
    EXPECT_TRUE(Log->Contains(OPCUAHubTexts::ClientDisconnected));
}

TEST_F(OPCUAHubRun, NodeIdsStayFromRunToRunAndAKilledHelperLeavesPollingOn) {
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
    const std::uint32_t id = Tag("R")->FOPCUAIdentifier;
    EXPECT_EQ(first, "ns=1;i=" + std::to_string(id));
    // The identifier goes into the tag's settings.
    IConfigPtr doc = CreateXmlConfig();
    Tag("R")->SaveSettings(*doc->GetRootNode());
    EXPECT_NE(doc->GetAsText().find("opcuaident=\"" + std::to_string(id) + "\""), std::string::npos) << doc->GetAsText();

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
    Device->GetTags().GetItem(2)->FOPCUAIdentifier = id;  // R, as loaded from the file
    StartRun();
    {
        test::TUaClient client;
        ASSERT_TRUE(Connect(client)["ok"]);
        EXPECT_EQ(NodeOf(client, "R"), first);
        EXPECT_NE(NodeOf(client, "A0"), first);
    }

    const auto helpers = test::HelperChildren();
    ASSERT_EQ(helpers.size(), 1u);
    kill(helpers[0], SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return Log->Contains("процесс сервера аварийно завершился"); }));
    EXPECT_TRUE(WaitFor([] { return GetOPCUAClientsCount() == 0; }));
    const int before = Steps.load();
    EXPECT_TRUE(WaitFor([&] { return Steps.load() > before + 10; }));
    EXPECT_TRUE(Device->GetConnected());
}

}  // namespace
}  // namespace orvik
