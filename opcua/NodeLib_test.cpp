#include "opcua/NodeLib.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/printf.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "opcua/NodeLibState.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UaTestClient.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The shared client; a command that does not even reach it fails the test.
class TUaTestClient : public test::TUaClient {
public:
    json Call(const json& command) {
        json answer = test::TUaClient::Call(command);
        EXPECT_FALSE(answer.is_object() && answer.value("error", std::string()) == NotSent) << command.dump();
        return answer;
    }
};

// What the callbacks saw; plain functions take no context, so it is one global of the test.
struct TSeen {
    std::mutex Lock;
    std::vector<std::string> Logs;
    std::vector<std::string> Opened, Closed;
    std::vector<std::vector<TItemValue>> Writes;
    std::vector<std::string> WrittenInts;  // integer values of writes, as decimal texts
};
TSeen* GSeen = nullptr;
// Runs inside the session callback, on the helper link's thread; set by the test's.
std::mutex GOnOpenHookLock;
std::function<void()> GOnOpenHook;  // guarded by GOnOpenHookLock

void SetOnOpenHook(std::function<void()> hook) {
    std::lock_guard g(GOnOpenHookLock);
    GOnOpenHook = std::move(hook);
}

void OnLog(const char16_t* source, const char16_t* text) {
    std::lock_guard g(GSeen->Lock);
    GSeen->Logs.push_back(UaUtf16ToUtf8(source) + "|" + UaUtf16ToUtf8(text));
}
void OnOpen(const char16_t* name) {
    std::function<void()> hook;
    {
        std::lock_guard g(GOnOpenHookLock);
        hook = GOnOpenHook;
    }
    if (hook) hook();
    std::lock_guard g(GSeen->Lock);
    GSeen->Opened.push_back(UaUtf16ToUtf8(name));
}
void OnClose(const char16_t* name) {
    std::lock_guard g(GSeen->Lock);
    GSeen->Closed.push_back(UaUtf16ToUtf8(name));
}
void OnWrite(std::uint32_t count, TItemValue* records) {
    std::lock_guard g(GSeen->Lock);
    GSeen->Writes.emplace_back(records, records + count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const void* v = records[i].Value;
        if (!v) continue;
        switch (records[i].DataType) {
            case uaInt16:
                GSeen->WrittenInts.push_back(std::to_string(*static_cast<const std::int16_t*>(v)));
                break;
            case uaInt64:
                GSeen->WrittenInts.push_back(std::to_string(*static_cast<const std::int64_t*>(v)));
                break;
            case uaUInt64:
                GSeen->WrittenInts.push_back(std::to_string(*static_cast<const std::uint64_t*>(v)));
                break;
            default:
                break;
        }
    }
}

template <typename F>
bool WaitFor(F condition, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Each test starts its own helper and ends it, callbacks restored.
class NodeLibServer : public ::testing::Test {
protected:
    void SetUp() override {
        GSeen = &FSeen;
        SetOnLogEvent(&OnLog);
        SetOnActivateSessionEvent(&OnOpen);
        SetOnCloseSessionEvent(&OnClose);
        SetOnTagWriteEvent(&OnWrite);
        FPort = test::UnusedTcpPort();
        FUrl = "opc.tcp://127.0.0.1:" + std::to_string(FPort);
        FRoot = GetOPCUACertificatesRoot();
    }
    void TearDown() override {
        StopServers();
        DeinitServers();
        SetOnLogEvent(nullptr);
        SetOnActivateSessionEvent(nullptr);
        SetOnCloseSessionEvent(nullptr);
        SetOnTagWriteEvent(nullptr);
        SetOnOpenHook(nullptr);
        GSeen = nullptr;
    }

    std::uint32_t Init(std::uint32_t policies, std::uint32_t auth, std::vector<TUaAccount> accounts = {},
                       std::uint8_t hasIdentifiers = 0, std::uint8_t acceptAll = 0) {
        TUaServerInit init;
        init.FileVersion = u"1.0.0.0";
        init.RootNodeName = u"Configuration";
        init.PolicyMask = policies;
        init.AuthMask = auth;
        init.AccountsCount = static_cast<std::uint32_t>(accounts.size());
        init.Accounts = accounts.empty() ? nullptr : accounts.data();
        init.Port = FPort;
        init.HasIdentifiers = hasIdentifiers;
        init.AcceptAllCertificates = acceptAll;
        FRoot16 = UaUtf8ToUtf16(FRoot);
        init.CertificatesRoot = FRoot16.c_str();
        return InitServer(&init);
    }

    std::int32_t Add(std::uint32_t server, const char16_t* name, const char16_t* path, std::uint32_t type,
                     std::uint32_t tag, std::uint32_t savedId = 0, std::uint32_t* used = nullptr) {
        TUaNode node;
        node.Name = name;
        node.Path = path;
        node.Description = u"";
        node.Server = server;
        node.Tag = tag;
        node.DataType = type;
        node.Identifier = savedId;
        node.Access = 3;
        std::uint32_t id = 0;
        const std::int32_t handle = AddOPCTag(&node, &id);
        if (used) *used = id;
        return handle;
    }

    bool Logged(const std::string& part) { return LoggedTimes(part) > 0; }
    int LoggedTimes(const std::string& part) {
        std::lock_guard g(FSeen.Lock);
        return static_cast<int>(
            std::count_if(FSeen.Logs.begin(), FSeen.Logs.end(),
                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }

    TSeen FSeen;
    std::uint16_t FPort = 0;
    std::string FUrl, FRoot;
    std::u16string FRoot16;
};

std::string CommandLine(pid_t pid) {
    std::string line = test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : line)
        if (c == 0) c = ' ';
    return line;
}

TEST(NodeLib, CallsWithoutAServerAreHarmless) {
    StopServers();
    DeinitServers();
    TUaNode node;
    node.Name = u"T0";
    std::uint32_t id = 77;
    EXPECT_EQ(AddOPCTag(&node, &id), -1);
    EXPECT_EQ(AddOPCTag(nullptr, &id), -1);
    TItemValue v;
    UpdateTagValue(&v);
    UpdateTagValue(nullptr);
    EXPECT_FALSE(StartServers());
    EXPECT_FALSE(ServersRunning());
    EXPECT_EQ(InitServer(nullptr), 0u);
}

TEST(NodeLib, LibraryLinesBecomeOPCUARecordsAndItsErrorsApplicationLines) {
    StartLogs();
    auto capture = std::make_shared<test::TLogCapture>();
    AddLogsConsumer(capture);
    OPCUAInitLogs();
    OPCUALogEvent(u"Server", u"  node-opcua warning \r\n");
    const std::string folder = GetOPCUAHelperFolder();
    SetOPCUAHelperFolder(test::MakeTempDir("nohelper"));
    TUaServerInit init;
    EXPECT_EQ(InitServer(&init), 0u);
    SetOPCUAHelperFolder(folder);
    OPCUADeinitLogs();
    OPCUALogEvent(u"", u"after");  // the function itself still logs; only the hook is gone
    RemoveLogsConsumer(capture);
    StopLogs();
    std::vector<std::string> lines;
    for (const auto& r : capture->Records())
        lines.push_back(std::to_string(r.SourceCode) + ";" + r.Source + ";" + r.Text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "16;Server;node-opcua warning");
    EXPECT_EQ(lines[1].rfind("1;APPLICATION;OPC UA: не удалось запустить процесс сервера", 0), 0u)
        << lines[1];
    EXPECT_EQ(lines[2], "1;APPLICATION;after");
}

TEST_F(NodeLibServer, ClientBrowsesReadsPushedStatusesAndWritesThroughTheCallback) {
    const std::uint32_t server = Init(uaPolicyNone, uaAuthAnonymous, {}, 1);
    ASSERT_NE(server, 0u);

    // Saved identifiers are kept; a duplicate or a new tag gets a fresh one; a name twice in one
    // folder, an unknown type or a foreign server value adds nothing.
    std::uint32_t id0 = 0, id1 = 0, id2 = 0;
    const std::int32_t t0 = Add(server, u"T0", u"Dev1.G", uaInt16, 1001, 500, &id0);
    ASSERT_GE(t0, 0);
    EXPECT_EQ(id0, 500u);
    ASSERT_GE(Add(server, u"T1", u"Dev1.G", uaDouble, 1002, 500, &id1), 0);
    EXPECT_NE(id1, 500u);
    ASSERT_GE(Add(server, u"T2", u"Dev2", uaString, 1003, 0xFFFFFFFFu, &id2), 0);
    EXPECT_NE(id2, 0xFFFFFFFFu);
    EXPECT_NE(id2, id1);
    EXPECT_EQ(Add(server, u"T0", u"Dev1..G", uaInt16, 1004), -1);
    EXPECT_EQ(Add(server, u"T9", u"Dev1.G", 13, 1005), -1);
    EXPECT_EQ(Add(server + 1, u"T8", u"Dev1.G", uaInt16, 1006), -1);

    ASSERT_TRUE(StartServers());
    EXPECT_TRUE(ServersRunning());
    const auto helpers = test::HelperChildren();
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_EQ(CommandLine(helpers[0]).find("--security-revert"), std::string::npos);

    // A session brings a push from inside its own callback. The hook holds what it pushes: a
    // session may still open after this body has ended.
    SetOnOpenHook([t0] {
        const std::int16_t first = 6;
        TItemValue v;
        v.Tag = static_cast<std::uint32_t>(t0);
        v.Value = &first;
        UpdateTagValue(&v);
    });
    TUaTestClient client;
    ASSERT_TRUE(
        client.Call({{"op", "connect"}, {"url", FUrl}, {"pki", test::MakeTempDir("clientpki")}})["ok"]);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard g(FSeen.Lock);
        return FSeen.Opened.size() == 1;
    }));
    const json found = client.Call({{"op", "browse"}, {"path", {"Configuration", "Dev1", "G", "T0"}}});
    ASSERT_TRUE(found["ok"]) << found.dump();
    const std::string nodeId = found["nodeId"];
    EXPECT_EQ(nodeId, "ns=1;i=500");
    json read;
    EXPECT_TRUE(WaitFor([&] {
        read = client.Call({{"op", "read"}, {"nodeId", nodeId}});
        return read["value"] == 6 && read["status"] == 0;
    })) << read.dump();

    struct Push {
        std::int16_t value;
        std::uint32_t status;
    };
    for (const Push& p : {Push{7, 0u}, Push{8, 0x40000000u}, Push{9, 0x80000000u}}) {
        TItemValue v;
        v.Tag = static_cast<std::uint32_t>(t0);
        v.Value = &p.value;
        v.Status = p.status;
        UpdateTagValue(&v);
        EXPECT_TRUE(WaitFor([&] {
            read = client.Call({{"op", "read"}, {"nodeId", nodeId}});
            return read["ok"] == true && read["value"] == p.value && read["status"] == p.status;
        })) << read.dump();
        EXPECT_EQ(read["dataType"], "Int16");
    }

    const json written =
        client.Call({{"op", "write"}, {"nodeId", nodeId}, {"dataType", "Int16"}, {"value", 5}});
    ASSERT_TRUE(written["ok"]) << written.dump();
    EXPECT_EQ(written["status"], 0);
    {
        std::lock_guard g(FSeen.Lock);
        ASSERT_EQ(FSeen.Writes.size(), 1u);
        ASSERT_EQ(FSeen.Writes[0].size(), 1u);
        EXPECT_EQ(FSeen.Writes[0][0].Tag, 1001u);
        EXPECT_EQ(FSeen.Writes[0][0].DataType, uaInt16);
        EXPECT_EQ(FSeen.WrittenInts, std::vector<std::string>{"5"});
    }
    // The node keeps showing what the device reported, not what the client asked for.
    EXPECT_EQ(client.Call({{"op", "read"}, {"nodeId", nodeId}})["value"], 9);

    client.Call({{"op", "disconnect"}});
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard g(FSeen.Lock);
        return FSeen.Closed.size() == 1;
    }));
    StopServers();
    EXPECT_FALSE(ServersRunning());
    // node-opcua's default stores under the configuration home were never touched.
    EXPECT_FALSE(fs::exists(std::string(getenv("XDG_CONFIG_HOME")) + "/node-opcua-default-nodejs"));
    EXPECT_FALSE(fs::exists(std::string(getenv("HOME")) + "/.config/node-opcua-default-nodejs"));
}

TEST_F(NodeLibServer, OnlyBasic128Rsa15TurnsTheOldRsaDecryptionBackOn) {
    // Basic256 encrypts with RSA-OAEP: its helper runs without the switch, and a client connects.
    struct Case {
        std::uint32_t policies;
        bool revert;
    };
    for (const Case& c : std::vector<Case>{{uaPolicyNone, false},
                                           {uaPolicyBasic256, false},
                                           {uaPolicyBasic256 | uaPolicyBasic256Sha256, false},
                                           {uaPolicyBasic128Rsa15, true},
                                           {uaPolicyBasic128Rsa15 | uaPolicyBasic256, true}}) {
        {
            std::lock_guard g(FSeen.Lock);
            FSeen.Logs.clear();
        }
        const std::uint32_t server = Init(c.policies, uaAuthAnonymous, {}, 0, 1);
        ASSERT_NE(server, 0u) << c.policies;
        const auto helpers = test::HelperChildren();
        ASSERT_EQ(helpers.size(), 1u) << c.policies;
        EXPECT_EQ(CommandLine(helpers[0]).find("--security-revert=CVE-2023-46809") != std::string::npos,
                  c.revert)
            << c.policies << ": " << CommandLine(helpers[0]);
        EXPECT_EQ(Logged(UaLibTexts::OldPolicies), c.revert) << c.policies;
        if (c.policies == uaPolicyBasic256) {
            const std::int32_t handle = Add(server, u"T0", u"Dev", uaInt32, 1);
            ASSERT_GE(handle, 0);
            const std::int32_t value = 256;
            TItemValue v;
            v.Tag = static_cast<std::uint32_t>(handle);
            v.Value = &value;
            UpdateTagValue(&v);
            ASSERT_TRUE(StartServers());
            TUaTestClient client;
            const json answer = client.Call({{"op", "connect"},
                                             {"url", FUrl},
                                             {"pki", test::MakeTempDir("basic256pki")},
                                             {"policy", "Basic256"},
                                             {"mode", "SignAndEncrypt"}});
            ASSERT_TRUE(answer["ok"]) << answer.dump();
            const json found = client.Call({{"op", "browse"}, {"path", {"Configuration", "Dev", "T0"}}});
            EXPECT_EQ(client.Call({{"op", "read"}, {"nodeId", found.value("nodeId", "")}})["value"], 256);
            client.Call({{"op", "disconnect"}});
        }
        DeinitServers();
    }
}

// The helper's caps and time bounds, lower and shorter, for the helpers a test starts.
constexpr const char* TestLimits = "ORVIK_OPCUA_TEST_LIMITS";

// The start of a cap's refusal line, up to the client's address.
std::string CapLine(const char* what, unsigned limit) {
    const std::string line = fmt::sprintf(UaLibTexts::CapRefused, what, limit, "", "");
    return "|" + line.substr(0, line.find("), ") + 2);
}

// A client holding all it may: every session it can open with every subscription a session may
// hold, asking for an hour's session and subscriptions of 7,200 × 500 ms. Another client still
// gets its session and subscription; killed, the greedy one's sessions and subscriptions go once
// the bounds (short here) have passed, not after an hour.
TEST_F(NodeLibServer, NoClientTakesEverySubscriptionAndADeadClientsGoAfterTheBounds) {
    test::TSavedEnv limits(TestLimits,
                           json{{"sessions", 3}, {"sessionTimeoutMs", 5000}, {"lifetimeMs", 5000}}.dump());
    const std::uint32_t server = Init(uaPolicyNone, uaAuthAnonymous);
    ASSERT_NE(server, 0u);
    ASSERT_GE(Add(server, u"T0", u"Dev1", uaInt32, 1), 0);
    ASSERT_TRUE(StartServers());
    const std::string clientPki = test::MakeTempDir("clientpki");

    auto greedy = std::make_unique<TUaTestClient>();
    const json held =
        greedy->Call({{"op", "hold"}, {"url", FUrl}, {"pki", clientPki}, {"count", 2}, {"perSession", 6}});
    ASSERT_TRUE(held["ok"]) << held.dump();
    EXPECT_EQ(held["held"], json::array({5, 5})) << held.dump();
    EXPECT_NE(held["refused"].get<std::string>().find("BadTooManySubscriptions"), std::string::npos)
        << held.dump();
    // Granted within the bounds, keep-alives included.
    const json& granted = held["granted"];
    EXPECT_LE(granted["sessionTimeout"].get<double>(), 5000) << held.dump();
    EXPECT_LE(granted["lifetimeCount"].get<double>() * granted["publishingInterval"].get<double>(), 5000)
        << held.dump();
    EXPECT_LE(granted["maxKeepAliveCount"].get<double>() * 3, granted["lifetimeCount"].get<double>())
        << held.dump();
    // Two refusals, one line.
    EXPECT_TRUE(WaitFor([&] { return Logged(CapLine(UaLibTexts::CapSubscriptions, 5)); }));
    EXPECT_EQ(LoggedTimes(CapLine(UaLibTexts::CapSubscriptions, 5)), 1);

    TUaTestClient other;
    json answer = other.Call({{"op", "connect"}, {"url", FUrl}, {"pki", clientPki}});
    ASSERT_TRUE(answer["ok"]) << answer.dump();
    answer = other.Call({{"op", "monitor"}, {"nodeId", "ns=0;i=2258"}, {"samplingInterval", 100}});
    EXPECT_TRUE(answer["ok"]) << answer.dump();
    // The server's own counts of subscriptions and sessions.
    auto count = [&](const char* node) { return other.Call({{"op", "read"}, {"nodeId", node}})["value"]; };
    EXPECT_EQ(count("ns=0;i=2285"), 11);

    greedy.reset();
    EXPECT_TRUE(WaitFor([&] { return count("ns=0;i=2285") == 1 && count("ns=0;i=2277") == 1; }, 60s));
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard g(FSeen.Lock);
        return FSeen.Closed.size() == 2;
    }));
}

// At the session cap a newcomer reads BadTooManySessions at once, and the log has one line however
// often it retries; a connection that opens no session is closed after its bound (short here), and
// those with sessions stay.
TEST_F(NodeLibServer, AtTheSessionCapANewcomerReadsBadTooManySessionsAndTheLogOneLine) {
    test::TSavedEnv limits(TestLimits, json{{"sessions", 2}, {"idleChannelMs", 5000}}.dump());
    const std::uint32_t server = Init(uaPolicyNone, uaAuthAnonymous);
    ASSERT_NE(server, 0u);
    ASSERT_GE(Add(server, u"T0", u"Dev1", uaInt32, 1), 0);
    ASSERT_TRUE(StartServers());
    const std::string clientPki = test::MakeTempDir("clientpki");
    TUaTestClient holder;
    json answer = holder.Call({{"op", "sessions"}, {"url", FUrl}, {"pki", clientPki}, {"count", 2}});
    ASSERT_TRUE(answer["ok"]) << answer.dump();

    TUaTestClient newcomer;
    for (int attempt = 0; attempt < 3; ++attempt) {
        answer = newcomer.Call({{"op", "connect"}, {"url", FUrl}, {"pki", clientPki}});
        EXPECT_FALSE(answer["ok"]) << answer.dump();
        EXPECT_NE(answer.value("error", "").find("BadTooManySessions"), std::string::npos) << answer.dump();
    }
    EXPECT_TRUE(WaitFor([&] { return Logged(CapLine(UaLibTexts::CapSessions, 2)); }));
    EXPECT_EQ(LoggedTimes(CapLine(UaLibTexts::CapSessions, 2)), 1);
    EXPECT_TRUE(Logged("127.0.0.1: BadTooManySessions"));

    const json bare = newcomer.Call({{"op", "channel"}, {"url", FUrl}, {"pki", clientPki}});
    ASSERT_TRUE(bare["ok"]) << bare.dump();
    EXPECT_TRUE(WaitFor(
        [&] {
            return newcomer.Call({{"op", "channelLost"}, {"index", bare["index"]}})["lost"] == true;
        },
        60s));
    std::lock_guard g(FSeen.Lock);
    EXPECT_EQ(FSeen.Opened.size(), 2u);
    EXPECT_TRUE(FSeen.Closed.empty());
}

X509* ReadCertificate(const std::string& file) {
    FILE* f = fopen(file.c_str(), "r");
    if (!f) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

int CertificateBits(const std::string& file) {
    X509* x = ReadCertificate(file);
    if (!x) return 0;
    EVP_PKEY* key = X509_get_pubkey(x);
    const int bits = key ? EVP_PKEY_bits(key) : 0;
    EVP_PKEY_free(key);
    X509_free(x);
    return bits;
}

// A certificate's subject ("C=.., O=.., CN=..", in its own order) and SHA-1 thumbprint in hex, as a
// refusal names them.
std::pair<std::string, std::string> CertificateIdentity(const std::string& file) {
    X509* x = ReadCertificate(file);
    if (!x) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, X509_get_subject_name(x), 0,
                       ASN1_STRFLGS_ESC_2253 | ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_UTF8_CONVERT |
                           XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string subject(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(x, EVP_sha1(), digest, &length);
    X509_free(x);
    std::string thumbprint;
    for (unsigned int i = 0; i < length; ++i) thumbprint += fmt::sprintf("%02x", digest[i]);
    return {subject, thumbprint};
}

TEST_F(NodeLibServer, CertificatesPoliciesAndLogins) {
    const std::string cert = FRoot + "/own/certs/certificate.pem";
    const std::string key = FRoot + "/own/private/private_key.pem";
    const std::u16string root = UaUtf8ToUtf16(FRoot);
    ASSERT_TRUE(CreateSertificate(root.c_str(), 0, 1));
    ASSERT_TRUE(fs::exists(key));
    EXPECT_EQ(CertificateBits(cert), 2048);
    const std::string first = test::ReadFile(cert);
    ASSERT_TRUE(CreateSertificate(root.c_str(), 0, 1));
    EXPECT_EQ(test::ReadFile(cert), first);
    ASSERT_TRUE(CreateSertificate(root.c_str(), 1, 1));
    EXPECT_NE(test::ReadFile(cert), first);
    EXPECT_EQ(CertificateBits(cert), 2048);

    const std::u16string login = u"operator", password = u"s3cret";
    const std::uint32_t server = Init(uaPolicyBasic256Sha256, uaAuthPassword | uaAuthCertificate,
                                      {TUaAccount{login.c_str(), password.c_str()}});
    ASSERT_NE(server, 0u);
    ASSERT_GE(Add(server, u"T0", u"Dev1", uaInt32, 1), 0);
    ASSERT_TRUE(StartServers());

    TUaTestClient client;
    const std::string clientPki = test::MakeTempDir("clientpki");
    const json endpoints = client.Call({{"op", "endpoints"}, {"url", FUrl}, {"pki", clientPki}});
    ASSERT_TRUE(endpoints["ok"]) << endpoints.dump();
    std::set<std::string> modes;
    for (const auto& e : endpoints["endpoints"]) {
        EXPECT_EQ(e["policy"], "Basic256Sha256");
        modes.insert(e["mode"].get<std::string>());
        EXPECT_EQ(e["tokens"], json::array({"UserName", "Certificate"}));
    }
    EXPECT_EQ(modes, (std::set<std::string>{"Sign", "SignAndEncrypt"}));

    const json secure = {
        {"op", "connect"},          {"url", FUrl},        {"pki", clientPki},    {"policy", "Basic256Sha256"},
        {"mode", "SignAndEncrypt"}, {"user", "operator"}, {"password", "s3cret"}};
    EXPECT_FALSE(client.Call(secure)["ok"]);
    // Trusting is moving the refused file; the next try is taken.
    auto refusedFiles = [](const std::string& folder) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
        return files;
    };
    auto trust = [&](const std::string& store) {
        for (const fs::path& f : refusedFiles(store + "/untrusted/certs"))
            fs::rename(f, fs::path(store + "/trusted/certs") / f.filename());
    };
    ASSERT_TRUE(WaitFor([&] { return refusedFiles(FRoot + "/untrusted/certs").size() == 1; }));
    trust(FRoot);

    json wrong = secure;
    wrong["password"] = "guess";
    json answer = client.Call(wrong);
    EXPECT_NE(answer.value("error", "").find("BadUserAccessDenied"), std::string::npos) << answer.dump();
    answer = client.Call(secure);
    EXPECT_TRUE(answer["ok"]) << answer.dump();

    // A user's certificate lands in the user store's untrusted folder, logged with its subject;
    // moved to trusted, it logs in.
    json card = client.Call(
        {{"op", "makeusercert"}, {"folder", test::MakeTempDir("card")}, {"name", "operator-card"}});
    ASSERT_TRUE(card["ok"]) << card.dump();
    json byCard = {{"op", "connect"},          {"url", FUrl},
                   {"pki", clientPki},         {"policy", "Basic256Sha256"},
                   {"mode", "SignAndEncrypt"}, {"userCert", card["cert"]},
                   {"userKey", card["key"]}};
    answer = client.Call(byCard);
    EXPECT_FALSE(answer["ok"]) << answer.dump();
    const std::string userUntrusted = FRoot + "/user/untrusted/certs";
    ASSERT_TRUE(WaitFor([&] { return refusedFiles(userUntrusted).size() == 1; }));
    const std::string cardThumbprint = CertificateIdentity(card["cert"]).second;
    ASSERT_FALSE(cardThumbprint.empty());
    EXPECT_TRUE(WaitFor([&] {
        return Logged("|" + fmt::sprintf(UaLibTexts::CertificateRejected, UaLibTexts::CertificateOfUser,
                                         "CN=operator-card", cardThumbprint, userUntrusted));
    }));
    trust(FRoot + "/user");
    answer = client.Call(byCard);
    EXPECT_TRUE(answer["ok"]) << answer.dump();

    // "Accept all" covers user certificates as well.
    client.Call({{"op", "disconnect"}});
    ASSERT_NE(Init(uaPolicyBasic256Sha256, uaAuthCertificate, {}, 0, 1), 0u);
    ASSERT_TRUE(StartServers());
    card = client.Call(
        {{"op", "makeusercert"}, {"folder", test::MakeTempDir("card2")}, {"name", "another-card"}});
    byCard["userCert"] = card["cert"];
    byCard["userKey"] = card["key"];
    answer = client.Call(byCard);
    EXPECT_TRUE(answer["ok"]) << answer.dump();
}

// Trusting is moving the refused file to the trusted folder, as the certificates dialog does. Moved
// as soon as the client is refused, before the store has seen the file it wrote (a busy helper, a
// quick user), or a second later, a client application's certificate and a user's are taken at the
// next login.
TEST_F(NodeLibServer, ARefusedCertificateMovedToTrustedIsTakenAtTheNextLoginHoweverSoonItMoved) {
    ASSERT_NE(Init(uaPolicyNone | uaPolicyBasic256Sha256, uaAuthAnonymous | uaAuthCertificate), 0u);
    ASSERT_TRUE(StartServers());
    TUaTestClient client;
    struct Case {
        const char* name;
        bool user;
        std::chrono::milliseconds delay;
        const char* refusal;
    };
    const Case cases[] = {{"application, at once", false, 0ms, "BadSecurityChecksFailed"},
                          {"application, a second later", false, 1000ms, "BadSecurityChecksFailed"},
                          {"user, at once", true, 0ms, "BadIdentityTokenRejected"},
                          {"user, a second later", true, 1000ms, "BadIdentityTokenRejected"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "moved-" + std::to_string(&c - cases);
        const std::string store = c.user ? FRoot + "/user" : FRoot;
        json login = {{"op", "connect"}, {"url", FUrl}, {"pki", test::MakeTempDir(name)}};
        if (c.user) {
            const json card = client.Call(
                {{"op", "makeusercert"}, {"folder", test::MakeTempDir(name + "-card")}, {"name", name}});
            ASSERT_TRUE(card["ok"]) << card.dump();
            login.update(json{{"userCert", card["cert"]}, {"userKey", card["key"]}});
        } else {
            login.update(
                json{{"certificate", name}, {"policy", "Basic256Sha256"}, {"mode", "SignAndEncrypt"}});
        }
        json answer = client.Call(login);
        EXPECT_FALSE(answer["ok"]) << answer.dump();
        EXPECT_NE(answer.value("error", "").find(c.refusal), std::string::npos) << answer.dump();
        std::vector<fs::path> refused;
        ASSERT_TRUE(WaitFor([&] {
            refused.clear();
            for (const auto& e : fs::directory_iterator(store + "/untrusted/certs"))
                refused.push_back(e.path());
            return !refused.empty();
        }));
        ASSERT_EQ(refused.size(), 1u);
        std::this_thread::sleep_for(c.delay);  // the user's pace
        const std::string moved = refused[0].filename().string();
        fs::rename(refused[0], store + "/trusted/certs/" + moved);
        answer = client.Call(login);
        EXPECT_TRUE(answer["ok"]) << answer.dump();
        // Taken as it lies: not filed as refused again.
        EXPECT_TRUE(fs::exists(store + "/trusted/certs/" + moved));
        EXPECT_TRUE(fs::is_empty(store + "/untrusted/certs"));
        client.Call({{"op", "disconnect"}});
    }
}

TEST(NodeLib, ARepeatedKeyIsLetThroughOncePerPeriod) {
    nodelib::TOncePerPeriod gate(std::chrono::minutes(1));
    const nodelib::TClock::time_point t0{};
    struct Step {
        const char* key;
        int second;
        bool taken;
    };
    for (const Step& s : std::vector<Step>{{"a", 0, true},
                                           {"a", 59, false},
                                           {"b", 59, true},
                                           {"a", 60, true},
                                           {"b", 60, false},
                                           {"a", 119, false},
                                           {"b", 119, true}})
        EXPECT_EQ(gate.Take(s.key, t0 + std::chrono::seconds(s.second)), s.taken) << s.key << " " << s.second;
}

TEST_F(NodeLibServer, ARefusedClientCertificateIsLoggedOnceWithSubjectThumbprintAndFolder) {
    ASSERT_NE(Init(uaPolicyBasic256Sha256, uaAuthAnonymous), 0u);
    ASSERT_TRUE(StartServers());
    TUaTestClient client;
    const std::string first = test::MakeTempDir("refusedpki1"), second = test::MakeTempDir("refusedpki2");
    // Refused twice, then another certificate once.
    for (const std::string& pki : {first, first, second}) {
        const json answer = client.Call({{"op", "connect"},
                                         {"url", FUrl},
                                         {"pki", pki},
                                         {"certificate", pki == first ? "client" : "another-client"},
                                         {"policy", "Basic256Sha256"},
                                         {"mode", "SignAndEncrypt"}});
        EXPECT_FALSE(answer["ok"]) << answer.dump();
        EXPECT_NE(answer.value("error", "").find("BadSecurityChecksFailed"), std::string::npos)
            << answer.dump();
    }
    const std::string untrusted = FRoot + "/untrusted/certs";
    auto lineOf = [&](const std::string& pki) {
        const auto [subject, thumbprint] = CertificateIdentity(pki + "/own/certs/client_certificate.pem");
        EXPECT_NE(subject.find("CN=OrvikTestClient"), std::string::npos) << subject;
        EXPECT_EQ(thumbprint.size(), 40u);
        EXPECT_TRUE(fs::exists(fs::path(untrusted) /
                               (subject.substr(subject.rfind("CN=") + 3) + "[" + thumbprint + "].pem")))
            << thumbprint;
        // To the application log (no source), which the log file always keeps.
        return "|" + fmt::sprintf(UaLibTexts::CertificateRejected, UaLibTexts::CertificateOfApplication,
                                  subject, thumbprint, untrusted);
    };
    const std::string firstLine = lineOf(first), secondLine = lineOf(second);
    // The helper's messages come in order: once the second certificate is logged, both refusals of
    // the first have been seen.
    ASSERT_TRUE(WaitFor([&] { return Logged(secondLine); }));
    std::lock_guard g(FSeen.Lock);
    EXPECT_EQ(std::count(FSeen.Logs.begin(), FSeen.Logs.end(), firstLine), 1) << firstLine;
    EXPECT_EQ(std::count(FSeen.Logs.begin(), FSeen.Logs.end(), secondLine), 1) << secondLine;
}

TEST(NodeLib, ARefusalIsSaidOnceThenItsRepeatsAreCountedOnOneLaterLine) {
    nodelib::TRepeatedRefusals refusals(std::chrono::minutes(1));
    const nodelib::TClock::time_point t0{};
    auto at = [&](int second) { return t0 + std::chrono::seconds(second); };
    auto repeated = [](const std::string& line, int count) {
        return fmt::sprintf(UaLibTexts::RefusalsRepeated, line, count);
    };
    using Lines = std::vector<std::string>;
    EXPECT_EQ(refusals.NextDue(), std::nullopt);
    EXPECT_EQ(refusals.Add("a", "a1", at(0)), Lines{"a1"});
    // Nothing counted yet: nothing falls due.
    EXPECT_EQ(refusals.NextDue(), std::nullopt);
    EXPECT_EQ(refusals.Add("a", "a2", at(10)), Lines{});
    EXPECT_EQ(refusals.Add("b", "b1", at(20)), Lines{"b1"});
    EXPECT_EQ(refusals.Add("a", "a3", at(59)), Lines{});
    EXPECT_EQ(refusals.NextDue(), at(60));
    EXPECT_EQ(refusals.Flush(at(59), false), Lines{});
    // The minute of "a" has passed: its count (with the latest text), then "a" afresh.
    EXPECT_EQ(refusals.Add("a", "a4", at(61)), (Lines{repeated("a3", 2), "a4"}));
    // "b" was never repeated: its minute ends without a line.
    EXPECT_EQ(refusals.Flush(at(81), false), Lines{});
    EXPECT_EQ(refusals.Add("b", "b2", at(82)), Lines{"b2"});
    EXPECT_EQ(refusals.Add("b", "b3", at(83)), Lines{});
    EXPECT_EQ(refusals.NextDue(), at(142));
    // The end says every count at once.
    EXPECT_EQ(refusals.Flush(at(90), true), Lines{repeated("b3", 1)});
    EXPECT_EQ(refusals.Flush(at(200), true), Lines{});
}

// Every kind of refused login gives one line with the kind, the user and the client's address, and
// its repeat is counted on a line at the stop; no password reaches the log, and the client is
// answered with the code node-opcua gives.
TEST_F(NodeLibServer, EachRefusedLoginKindIsLoggedOnceThenCountedWithoutItsPassword) {
    const std::uint32_t server =
        Init(uaPolicyNone | uaPolicyBasic256Sha256, uaAuthPassword | uaAuthCertificate,
             {TUaAccount{u"operator", u"Right-Pass-1"}, TUaAccount{u"viewer", u"View-Pass-4"}});
    ASSERT_NE(server, 0u);
    ASSERT_GE(Add(server, u"T0", u"Dev1", uaInt32, 1), 0);
    ASSERT_TRUE(StartServers());
    TUaTestClient client;
    const std::string clientPki = test::MakeTempDir("clientpki");
    const json card = client.Call(
        {{"op", "makeusercert"}, {"folder", test::MakeTempDir("card")}, {"name", "stranger-card"}});
    ASSERT_TRUE(card["ok"]) << card.dump();
    const json connect = {{"op", "connect"}, {"url", FUrl}, {"pki", clientPki}};
    struct Case {
        const char* name;
        json login;        // what the connect adds
        const char* kind;  // the line's kind
        const char* user;
        const char* code;  // the code the client and the line give
    };
    const std::vector<Case> cases = {
        {"wrong password",
         {{"user", "operator"}, {"password", "Wrong-Pass-2"}},
         UaLibTexts::LoginByPassword,
         "operator",
         "BadUserAccessDenied"},
        {"unknown user",
         {{"user", "intruder"}, {"password", "Other-Pass-3"}},
         UaLibTexts::LoginByPassword,
         "intruder",
         "BadUserAccessDenied"},
        {"empty password",
         {{"user", "viewer"}, {"password", ""}},
         UaLibTexts::LoginByPassword,
         "viewer",
         "BadUserAccessDenied"},
        {"untrusted certificate",
         {{"userCert", card["cert"]}, {"userKey", card["key"]}},
         UaLibTexts::LoginByCertificate,
         "CN=stranger-card",
         "BadIdentityTokenRejected"},
        {"anonymous while it is off",
         {{"anonymousAnyway", true}},
         UaLibTexts::LoginAnonymous,
         "",
         "BadIdentityTokenInvalid"},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        json command = connect;
        command.update(c.login);
        const std::string line =
            "|" + fmt::sprintf(UaLibTexts::LoginRefused, c.kind, c.user, "127.0.0.1", c.code);
        lines.push_back(line);
        // Twice: the second is only counted.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const json answer = client.Call(command);
            EXPECT_FALSE(answer["ok"]) << c.name << ": " << answer.dump();
            EXPECT_NE(answer.value("error", "").find(c.code), std::string::npos)
                << c.name << ": " << answer.dump();
        }
        EXPECT_TRUE(WaitFor([&] { return Logged(line); })) << c.name << ": " << line;
    }
    // The right password still logs in.
    json right = connect;
    right.update(json{{"user", "operator"}, {"password", "Right-Pass-1"}});
    const json answer = client.Call(right);
    EXPECT_TRUE(answer["ok"]) << answer.dump();
    client.Call({{"op", "disconnect"}});
    StopServers();
    std::lock_guard g(FSeen.Lock);
    for (const std::string& line : lines) {
        EXPECT_EQ(std::count(FSeen.Logs.begin(), FSeen.Logs.end(), line), 1) << line;
        EXPECT_EQ(std::count(FSeen.Logs.begin(), FSeen.Logs.end(),
                             fmt::sprintf(UaLibTexts::RefusalsRepeated, line, 1)),
                  1)
            << line;
    }
    for (const std::string& logged : FSeen.Logs)
        for (const char* secret : {"Right-Pass-1", "Wrong-Pass-2", "Other-Pass-3", "View-Pass-4"})
            EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
}

TEST_F(NodeLibServer, AnAddressSpaceOfSeveralMessagesArrivesWhole) {
    const std::uint32_t server = Init(uaPolicyNone, uaAuthAnonymous);
    ASSERT_NE(server, 0u);
    // Long names make the nodes' text several megabytes: it travels in more than one message.
    constexpr int Count = 9000;
    const std::u16string padding(150, u'x');
    auto nameOf = [&](int i) { return u"T" + UaUtf8ToUtf16(std::to_string(i)) + padding; };
    for (int i = 0; i < Count; ++i) {
        const std::u16string name = nameOf(i);
        ASSERT_EQ(Add(server, name.c_str(), u"Big", uaInt32, static_cast<std::uint32_t>(i)), i);
    }
    ASSERT_TRUE(StartServers());
    TUaTestClient client;
    ASSERT_TRUE(
        client.Call({{"op", "connect"}, {"url", FUrl}, {"pki", test::MakeTempDir("clientpki")}})["ok"]);
    for (int i : {0, Count / 2, Count - 1}) {
        const json found = client.Call(
            {{"op", "browse"}, {"path", {"Configuration", "Big", UaUtf16ToUtf8(nameOf(i).c_str())}}});
        EXPECT_TRUE(found["ok"]) << i << ": " << found.dump();
    }
    StopServers();
    DeinitServers();
}

TEST_F(NodeLibServer, EveryTypeCodeIsANodeOfItsTypeWithThePushedValueAndSourceTime) {
    const std::uint32_t server = Init(uaPolicyNone, uaAuthAnonymous);
    ASSERT_NE(server, 0u);
    const std::uint8_t yes = 1, u8 = 200;
    const std::int8_t i8 = -3;
    const std::int16_t i16 = -300;
    const std::uint16_t u16 = 60000;
    const std::int32_t i32 = -70000;
    const std::uint32_t u32 = 4000000000u;
    const std::int64_t i64 = -5, seconds = 86400;
    const std::uint64_t u64 = 1ull << 40;
    const float f32 = 1.5f;
    const double f64 = 2.25;
    struct Case {
        std::uint32_t code;
        const void* value;
        const char* dataType;
        json expected;  // 64-bit integers as decimal texts, date-times as seconds since 1970
    };
    const std::vector<Case> cases{{uaBoolean, &yes, "Boolean", true},
                                  {uaSByte, &i8, "SByte", -3},
                                  {uaByte, &u8, "Byte", 200},
                                  {uaInt16, &i16, "Int16", -300},
                                  {uaUInt16, &u16, "UInt16", 60000},
                                  {uaInt32, &i32, "Int32", -70000},
                                  {uaUInt32, &u32, "UInt32", 4000000000u},
                                  {uaInt64, &i64, "Int64", "-5"},
                                  {uaUInt64, &u64, "UInt64", "1099511627776"},
                                  {uaFloat, &f32, "Float", 1.5},
                                  {uaDouble, &f64, "Double", 2.25},
                                  {uaString, u"пуск", "String", "пуск"},
                                  {uaDateTime, &seconds, "DateTime", 86400},
                                  {uaLocalizedText, u"текст", "LocalizedText", "текст"},
                                  {uaUnixTime, &seconds, "DateTime", 86400}};
    // Pushed before the start: the endpoint opens with them.
    const std::uint64_t deviceTime = 1614834367890;  // when the device answered, ms since 1970
    for (const Case& c : cases) {
        const std::u16string name = u"T" + UaUtf8ToUtf16(std::to_string(c.code));
        const std::int32_t handle = Add(server, name.c_str(), u"Types", c.code, c.code);
        ASSERT_GE(handle, 0) << c.code;
        TItemValue v;
        v.Tag = static_cast<std::uint32_t>(handle);
        v.Value = c.value;
        v.Timestamp = deviceTime;
        UpdateTagValue(&v);
    }
    ASSERT_TRUE(StartServers());
    EXPECT_FALSE(Logged("Ошибка добавления узла"));

    TUaTestClient client;
    ASSERT_TRUE(
        client.Call({{"op", "connect"}, {"url", FUrl}, {"pki", test::MakeTempDir("clientpki")}})["ok"]);
    std::map<std::uint32_t, std::string> nodeIds;
    for (const Case& c : cases) {
        const json found = client.Call(
            {{"op", "browse"}, {"path", {"Configuration", "Types", "T" + std::to_string(c.code)}}});
        ASSERT_TRUE(found["ok"]) << c.code << ": " << found.dump();
        nodeIds[c.code] = found["nodeId"];
        const json read = client.Call({{"op", "read"}, {"nodeId", nodeIds[c.code]}});
        EXPECT_EQ(read["dataType"], c.dataType) << c.code;
        EXPECT_EQ(read["value"], c.expected) << c.code << ": " << read.dump();
        EXPECT_EQ(read["status"], 0) << c.code;
        EXPECT_EQ(read["sourceTime"], deviceTime) << c.code;
    }

    // Client writes of 64-bit integers arrive whole, at both ends of their range.
    for (const auto& [code, type, value] : {std::tuple{uaInt64, "Int64", "-9223372036854775808"},
                                            std::tuple{uaUInt64, "UInt64", "18446744073709551615"}}) {
        const json written =
            client.Call({{"op", "write"}, {"nodeId", nodeIds[code]}, {"dataType", type}, {"value", value}});
        EXPECT_EQ(written["status"], 0) << written.dump();
    }
    std::lock_guard g(FSeen.Lock);
    EXPECT_EQ(FSeen.WrittenInts, (std::vector<std::string>{"-9223372036854775808", "18446744073709551615"}));
}

TEST_F(NodeLibServer, AStatusOnlyPushKeepsTheValueAndAnEmptyTextArrivesEmpty) {
    const std::uint32_t server = Init(uaPolicyNone, uaAuthAnonymous);
    ASSERT_NE(server, 0u);
    const std::int32_t text = Add(server, u"S", u"Dev", uaString, 1);
    const std::int32_t number = Add(server, u"N", u"Dev", uaInt32, 2);
    ASSERT_GE(text, 0);
    ASSERT_GE(number, 0);
    auto push = [](std::int32_t handle, const void* value, std::uint32_t status) {
        TItemValue v;
        v.Tag = static_cast<std::uint32_t>(handle);
        v.Value = value;
        v.Status = status;
        UpdateTagValue(&v);
    };
    push(text, u"", 0);
    push(number, nullptr, 0x40000000u);  // no value ever: the node keeps its initial one
    ASSERT_TRUE(StartServers());
    TUaTestClient client;
    ASSERT_TRUE(
        client.Call({{"op", "connect"}, {"url", FUrl}, {"pki", test::MakeTempDir("clientpki")}})["ok"]);
    const std::string s = client.Call({{"op", "browse"}, {"path", {"Configuration", "Dev", "S"}}})["nodeId"];
    const std::string n = client.Call({{"op", "browse"}, {"path", {"Configuration", "Dev", "N"}}})["nodeId"];
    json read;
    auto shows = [&](const std::string& nodeId, const json& value, std::uint32_t status) {
        return WaitFor([&] {
            read = client.Call({{"op", "read"}, {"nodeId", nodeId}});
            return read["value"] == value && read["status"] == status;
        });
    };
    EXPECT_TRUE(shows(s, "", 0)) << read.dump();
    EXPECT_TRUE(shows(n, 0, 0x40000000u)) << read.dump();

    const std::int32_t answer = 42;
    push(number, &answer, 0);
    push(text, nullptr, 0x80000000u);
    EXPECT_TRUE(shows(s, "", 0x80000000u)) << read.dump();
    EXPECT_TRUE(shows(n, 42, 0)) << read.dump();
    push(number, nullptr, 0x80000000u);
    EXPECT_TRUE(shows(n, 42, 0x80000000u)) << read.dump();
}

TEST_F(NodeLibServer, AClientAskingForTheFastestRateIsServedEveryChange) {
    // The nodes are pushed, never sampled: an item at interval 0 keeps 0, with no window that would
    // fold changes coming close together.
    const std::uint32_t server = Init(uaPolicyNone, uaAuthAnonymous);
    ASSERT_NE(server, 0u);
    const std::int32_t node = Add(server, u"V", u"Dev", uaInt32, 1);
    ASSERT_GE(node, 0);
    ASSERT_TRUE(StartServers());
    TUaTestClient client;
    ASSERT_TRUE(
        client.Call({{"op", "connect"}, {"url", FUrl}, {"pki", test::MakeTempDir("clientpki")}})["ok"]);
    const std::string id = client.Call({{"op", "browse"}, {"path", {"Configuration", "Dev", "V"}}})["nodeId"];
    const json item = client.Call({{"op", "monitor"}, {"nodeId", id}, {"samplingInterval", 0}});
    ASSERT_TRUE(item["ok"]) << item.dump();
    EXPECT_EQ(item["samplingInterval"], 0) << item.dump();
    json read;
    for (std::int32_t value = 1; value <= 5; ++value) {
        TItemValue v;
        v.Tag = static_cast<std::uint32_t>(node);
        v.Value = &value;
        UpdateTagValue(&v);
        // Shown before the next push, so each change goes out in a batch of its own.
        ASSERT_TRUE(WaitFor([&] {
            read = client.Call({{"op", "read"}, {"nodeId", id}});
            return read["value"] == value;
        })) << read.dump();
    }
    json seen;
    ASSERT_TRUE(WaitFor([&] {
        seen = client.Call({{"op", "notified"}})["values"];
        return !seen.empty() && seen.back() == 5;
    })) << seen.dump();
    std::vector<int> changes;
    for (const auto& value : seen)
        if (value.is_number() && value.get<int>() > 0) changes.push_back(value.get<int>());
    EXPECT_EQ(changes, (std::vector<int>{1, 2, 3, 4, 5})) << seen.dump();
}

TEST_F(NodeLibServer, AKilledHelperIsStartedAgainWithTheSameNodesAndTheLatestValues) {
    // The old policy also shows that its decryption switch reaches every helper.
    const std::uint32_t server = Init(uaPolicyNone | uaPolicyBasic128Rsa15, uaAuthAnonymous, {}, 1);
    ASSERT_NE(server, 0u);
    const std::int32_t t0 = Add(server, u"T0", u"Dev1", uaInt32, 1, 700);
    ASSERT_GE(t0, 0);
    auto push = [&](std::int32_t value) {
        TItemValue v;
        v.Tag = static_cast<std::uint32_t>(t0);
        v.Value = &value;
        UpdateTagValue(&v);
    };
    push(1);
    ASSERT_TRUE(StartServers());
    const json connect = {{"op", "connect"}, {"url", FUrl}, {"pki", test::MakeTempDir("clientpki")}};
    TUaTestClient client;
    ASSERT_TRUE(client.Call(connect)["ok"]);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard g(FSeen.Lock);
        return FSeen.Opened.size() == 1;
    }));

    const auto helpers = test::HelperChildren();
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_NE(CommandLine(helpers[0]).find("--security-revert=CVE-2023-46809"), std::string::npos);
    EXPECT_TRUE(Logged("--security-revert=CVE-2023-46809"));
    ASSERT_EQ(kill(helpers[0], SIGKILL), 0);
    EXPECT_TRUE(WaitFor([&] { return Logged("аварийно завершился") && Logged("перезапуск через"); }));
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard g(FSeen.Lock);
        return FSeen.Closed.size() == 1;
    }));
    push(2);  // no helper to take it now

    // Back within seconds (a pause of one, then the helper's start), at the same node id, with what
    // was pushed meanwhile. The bound is loose: a loaded machine starts node slowly.
    json answer;
    EXPECT_TRUE(WaitFor([&] { return (answer = client.Call(connect))["ok"] == true; }, 30s)) << answer.dump();
    const json found = client.Call({{"op", "browse"}, {"path", {"Configuration", "Dev1", "T0"}}});
    EXPECT_EQ(found.value("nodeId", ""), "ns=1;i=700") << found.dump();
    EXPECT_EQ(client.Call({{"op", "read"}, {"nodeId", "ns=1;i=700"}})["value"], 2);
    EXPECT_TRUE(ServersRunning());
    EXPECT_TRUE(Logged("сервер перезапущен"));
    const auto restarted = test::HelperChildren();
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_NE(restarted[0], helpers[0]);
    EXPECT_NE(CommandLine(restarted[0]).find("--security-revert=CVE-2023-46809"), std::string::npos);
    client.Call({{"op", "disconnect"}});
    StopServers();
    DeinitServers();
    EXPECT_TRUE(test::HelperChildren().empty());
}

// A stop asked for while the start waits for a helper that is still loading (here one that never
// reads its channel): the start gives up at once instead of waiting minutes for an answer, that
// helper is ended rather than asked to stop, and its end is no crash.
TEST_F(NodeLibServer, ACancelEndsAStartThatWaitsForItsHelper) {
    const std::string folder = GetOPCUAHelperFolder();
    const std::string silent = test::MakeTempDir("silenthelper");
    fs::create_directories(silent + "/node_modules");
    test::WriteFile(silent + "/helper.js", "setInterval(() => {}, 1000);\n");
    SetOPCUAHelperFolder(silent);
    const std::uint32_t server = Init(uaPolicyNone, uaAuthAnonymous);
    SetOPCUAHelperFolder(folder);
    ASSERT_NE(server, 0u);
    ASSERT_GE(Add(server, u"T0", u"Dev1", uaInt32, 1), 0);
    std::atomic<int> started{-1};
    std::thread starter([&] { started = StartServers() ? 1 : 0; });
    ASSERT_TRUE(WaitFor([] { return test::HelperChildren().size() == 1; }));
    CancelServersStart();
    const bool ended = WaitFor([&] { return started != -1; }, 60s);
    if (!ended)
        for (const pid_t pid : test::HelperChildren()) kill(pid, SIGKILL);  // lets the thread go
    starter.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(WaitFor([] { return test::HelperChildren().empty(); }));
    StopServers();
    DeinitServers();
    EXPECT_FALSE(ServersRunning());
    EXPECT_FALSE(Logged("аварийно завершился"));
    EXPECT_FALSE(Logged("не удалось запустить сервер"));
}

// A helper that dies before its first start is answered: that start fails, nothing starts it again,
// and this is the one end whose line says the server stopped.
TEST_F(NodeLibServer, AHelperDyingBeforeItsFirstStartIsAnsweredLeavesTheServerStopped) {
    const std::string folder = GetOPCUAHelperFolder();
    const std::string dying = test::MakeTempDir("dyinghelper");
    fs::create_directories(dying + "/node_modules");
    test::WriteFile(dying + "/helper.js",
                    "const s = new (require('node:net').Socket)({ fd: 3, readable: true, writable: true });\n"
                    "let seen = '';\n"
                    "s.on('data', (d) => { seen += d.toString('latin1');"
                    " if (seen.includes('\"start\"')) process.exit(5); });\n");
    SetOPCUAHelperFolder(dying);
    const std::uint32_t server = Init(uaPolicyNone, uaAuthAnonymous);
    SetOPCUAHelperFolder(folder);
    ASSERT_NE(server, 0u);
    ASSERT_GE(Add(server, u"T0", u"Dev1", uaInt32, 1), 0);
    EXPECT_FALSE(StartServers());
    EXPECT_FALSE(ServersRunning());
    const std::string exit = fmt::sprintf(UaLibTexts::ExitCode, 5);
    EXPECT_TRUE(WaitFor([&] { return Logged(fmt::sprintf(UaLibTexts::CrashedStopped, exit)); }));
    EXPECT_TRUE(Logged(fmt::sprintf(UaLibTexts::StartFailed, FPort, UaLibTexts::HelperEnded)));
    const std::string restart = UaLibTexts::CrashedRestart;  // its words after the exit
    const std::size_t after = restart.find("%s") + 2;
    EXPECT_FALSE(Logged(restart.substr(after, restart.find("%d") - after)));
    StopServers();
    DeinitServers();
}

// A key file and the certificate file of the server's own pair whose key it holds.
bool PairMatches(const std::string& certificateFile, const std::string& keyFile) {
    X509* x = ReadCertificate(certificateFile);
    FILE* f = fopen(keyFile.c_str(), "r");
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    const bool matches = x && key && X509_check_private_key(x, key) == 1;
    EVP_PKEY_free(key);
    X509_free(x);
    return matches;
}

// The files a move put beside file, by name.
std::vector<std::string> MovedAside(const std::string& file) {
    std::vector<std::string> out;
    const fs::path path(file);
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        if (e.path().filename().string().rfind(path.filename().string() + ".unusable-", 0) == 0)
            out.push_back(e.path().string());
    return out;
}

// Makes the own pair's files in a new certificate root: the key and the certificate as given,
// none for no file.
std::string PkiWith(const std::string& name, const std::optional<std::string>& key,
                    const std::optional<std::string>& certificate) {
    const std::string root = test::MakeTempDir(name);
    fs::create_directories(root + "/own/private");
    fs::create_directories(root + "/own/certs");
    if (key) test::WriteFile(root + "/own/private/private_key.pem", *key);
    if (certificate) test::WriteFile(root + "/own/certs/certificate.pem", *certificate);
    return root;
}

// A first start on a full disk left a key of no bytes: the key is moved aside with one line, a new
// pair is made that OPC UA serves with, and the next start keeps it and says nothing.
TEST_F(NodeLibServer, AFirstStartWithAnUnreadableKeyMakesANewPairServesAndLogsTheMoveOnce) {
    for (const std::string content : {"", "not a key\n"}) {
        SCOPED_TRACE(content);
        const std::string root = PkiWith(content.empty() ? "emptykey" : "nokey", content, std::nullopt);
        const std::string key = root + "/own/private/private_key.pem";
        const std::string certificate = root + "/own/certs/certificate.pem";
        const std::u16string root16 = UaUtf8ToUtf16(root);
        ASSERT_TRUE(CreateSertificate(root16.c_str(), 0, 1));
        EXPECT_TRUE(PairMatches(certificate, key));
        const std::vector<std::string> moved = MovedAside(key);
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(test::ReadFile(moved[0]), content);
        const std::string line = "|OPC UA: файл " + key + " непригоден";
        EXPECT_EQ(LoggedTimes(line), 1);
        EXPECT_TRUE(Logged("перемещён в " + moved[0] + ";"));

        const std::string made = test::ReadFile(certificate);
        ASSERT_TRUE(CreateSertificate(root16.c_str(), 0, 1));
        EXPECT_EQ(test::ReadFile(certificate), made);
        EXPECT_EQ(LoggedTimes(line), 1);
        EXPECT_EQ(MovedAside(key).size(), 1u);
        for (const auto& e : fs::directory_iterator(root + "/own"))
            EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();

        // It serves, over a secure channel too.
        FRoot = root;
        const std::uint32_t server = Init(uaPolicyNone | uaPolicyBasic256Sha256, uaAuthAnonymous, {}, 0, 1);
        ASSERT_NE(server, 0u);
        ASSERT_GE(Add(server, u"T0", u"Dev1", uaInt32, 1), 0);
        ASSERT_TRUE(StartServers());
        TUaTestClient client;
        const json answer = client.Call({{"op", "connect"},
                                         {"url", FUrl},
                                         {"pki", test::MakeTempDir("clientpki")},
                                         {"policy", "Basic256Sha256"},
                                         {"mode", "SignAndEncrypt"}});
        EXPECT_TRUE(answer["ok"]) << answer.dump();
        client.Call({{"op", "disconnect"}});
        StopServers();
        DeinitServers();
    }
}

// Whatever of the pair cannot serve is moved aside with a line each, never deleted; a readable key
// is kept and gets a certificate of its own.
TEST_F(NodeLibServer, AKeyOrCertificateThatCannotServeIsMovedAsideAndAReadableKeyKept) {
    std::string soundKey, soundCertificate, otherCertificate;
    for (const char* name : {"soundpki", "otherpki"}) {
        const std::string root = test::MakeTempDir(name);
        const std::u16string root16 = UaUtf8ToUtf16(root);
        ASSERT_TRUE(CreateSertificate(root16.c_str(), 0, 1));
        soundKey = test::ReadFile(root + "/own/private/private_key.pem");
        otherCertificate = soundCertificate;
        soundCertificate = test::ReadFile(root + "/own/certs/certificate.pem");
    }
    const std::optional<std::string> none;
    struct TCase {
        const char* Name;
        std::optional<std::string> Key, Certificate;
        bool KeyMoved, CertificateMoved;
    };
    const TCase cases[] = {
        {"a key cut short beside its certificate", soundKey.substr(0, 100), soundCertificate, true, true},
        {"a sound key beside a certificate that is none", soundKey, std::string("garbage"), false, true},
        {"a sound key beside another key's certificate", soundKey, otherCertificate, false, true},
        {"a sound key with no certificate", soundKey, none, false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string root = PkiWith("pki" + std::to_string(&c - cases), c.Key, c.Certificate);
        const std::string key = root + "/own/private/private_key.pem";
        const std::string certificate = root + "/own/certs/certificate.pem";
        const std::u16string root16 = UaUtf8ToUtf16(root);
        const int linesBefore = LoggedTimes("непригоден");
        ASSERT_TRUE(CreateSertificate(root16.c_str(), 0, 1));
        EXPECT_TRUE(PairMatches(certificate, key));
        if (!c.KeyMoved) {
            EXPECT_EQ(test::ReadFile(key), soundKey);
        }
        const std::vector<std::string> keys = MovedAside(key), certificates = MovedAside(certificate);
        ASSERT_EQ(keys.size(), c.KeyMoved ? 1u : 0u);
        ASSERT_EQ(certificates.size(), c.CertificateMoved ? 1u : 0u);
        if (c.KeyMoved) {
            EXPECT_EQ(test::ReadFile(keys[0]), *c.Key);
        }
        if (c.CertificateMoved) {
            EXPECT_EQ(test::ReadFile(certificates[0]), *c.Certificate);
            EXPECT_EQ(LoggedTimes("|OPC UA: файл " + certificate + " непригоден"), 1);
        }
        EXPECT_EQ(LoggedTimes("непригоден") - linesBefore, int(c.KeyMoved) + int(c.CertificateMoved));
    }
}

// The first certificate takes seconds (node-opcua's load, a key); a stop asked for meanwhile ends
// its helper (here one that never answers) instead of waiting for it, says no failure, and leaves no
// key that was made without its certificate.
TEST_F(NodeLibServer, ACancelEndsACertificateCreationUnderWay) {
    const std::string folder = GetOPCUAHelperFolder();
    const std::string silent = test::MakeTempDir("silentcerthelper");
    fs::create_directories(silent + "/node_modules");
    test::WriteFile(silent + "/helper.js", "setInterval(() => {}, 1000);\n");
    SetOPCUAHelperFolder(silent);
    const std::string root = test::MakeTempDir("newpki");
    const std::u16string root16 = UaUtf8ToUtf16(root);
    std::atomic<int> made{-1};
    std::thread creator([&] { made = CreateSertificate(root16.c_str(), 0, 1) ? 1 : 0; });
    const bool running = WaitFor([] { return test::HelperChildren().size() == 1; });
    SetOPCUAHelperFolder(folder);
    // What a creation killed midway may leave.
    fs::create_directories(root + "/own/private");
    test::WriteFile(root + "/own/private/private_key.pem", "-----BEGIN PRIVATE");
    CancelServersStart();
    const bool ended = WaitFor([&] { return made != -1; }, 60s);
    if (!ended)
        for (const pid_t pid : test::HelperChildren()) kill(pid, SIGKILL);  // lets the thread go
    creator.join();
    EXPECT_TRUE(running);
    EXPECT_TRUE(ended);
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(WaitFor([] { return test::HelperChildren().empty(); }));
    EXPECT_FALSE(fs::exists(root + "/own/private/private_key.pem"));
    EXPECT_FALSE(Logged(fmt::sprintf(UaLibTexts::CertificateFailed, "")));
    // A cancel ends only the creation under way: the next one makes the certificate.
    ASSERT_TRUE(CreateSertificate(root16.c_str(), 0, 1));
    EXPECT_EQ(CertificateBits(root + "/own/certs/certificate.pem"), 2048);
}

// A certificate that cannot be made (its folder lies under a file) says why: the caller gets the
// reason the log line gives, to show it to the user.
TEST_F(NodeLibServer, ACertificateThatCannotBeMadeGivesItsCallerTheLoggedReason) {
    test::WriteFile(FRoot + "/file", "x");
    const std::u16string root16 = UaUtf8ToUtf16(FRoot + "/file/pki");
    std::string reason;
    EXPECT_FALSE(CreateSertificate(root16.c_str(), 1, 1, &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_TRUE(Logged(fmt::sprintf(UaLibTexts::CertificateFailed, reason)));
}

}  // namespace
}  // namespace orvik
