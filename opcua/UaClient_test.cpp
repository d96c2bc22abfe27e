/*
 * Runs the OPC UA client half against a live test server and judges it through its public calls,
 * its callbacks and the helper process it starts. The callbacks store what they receive in one
 * global guarded by a mutex, values by item handle and write results by transaction. The tests
 * poll that global with WaitUntil, because the results arrive on another thread. A test that needs
 * a connection registers its clients and items first, then starts them, then waits for the session
 * before it writes.
 */
#include "opcua/UaClient.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/OSUnit.h"
#include "opcua/NodeLib.h"
#include "opcua/UaHelperChannel.h"
#include "opcua/testing/UaClientTestServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UaTestClient.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What the callbacks saw (plain functions: one global of the test).
struct TClientSeen {
    // Count stays 0 until the first update, so a default record means that nothing has come for
    // the item. Value is kept as JSON, which lets a test compare it directly with 21.5 or -2,
    // whatever the native type was.
    struct TValue {
        std::uint32_t Type = 0, Status = 0;
        std::uint64_t Time = 0;
        json Value;
        int Count = 0;
    };
    // Guards the three containers below: the callbacks fill them on the library's thread while the
    // test's thread reads them.
    std::mutex Lock;
    std::map<std::uint32_t, TValue> Values;                      // by item handle: the last one
    std::map<std::uint32_t, std::vector<std::uint32_t>> Writes;  // by transaction
    std::vector<std::string> Logs;
};
TClientSeen GClientSeen;

// The text is stored as UTF-8 so that Logged can search it with ordinary string literals; the log
// source is ignored.
void OnClientLog(const char16_t*, const char16_t* text) {
    std::lock_guard g(GClientSeen.Lock);
    GClientSeen.Logs.push_back(UaUtf16ToUtf8(text));
}

// Searches everything logged since SetUp, so a line from an earlier round of a loop matches too. A
// test that means one particular round must put something of that round into the text.
bool Logged(const std::string& part) {
    std::lock_guard g(GClientSeen.Lock);
    for (const auto& line : GClientSeen.Logs)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// The kernel separates the arguments in cmdline with zero bytes; they become spaces to keep the
// line readable in a failure message.
std::string ClientCommandLine(pid_t pid) {
    std::string line = test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : line)
        if (c == 0) c = ' ';
    return line;
}

// The clients' helper of this process; -1 while there is not exactly one.
pid_t ClientsHelper() {
    const auto helpers = test::HelperChildren();
    return helpers.size() == 1 ? helpers[0] : -1;
}

// Encodes the value before returning, so no pointer of the library is kept past the callback. A
// later update overwrites an earlier one, and only Count tells that there were several.
void OnUpdate(const TItemValue* v) {
    std::lock_guard g(GClientSeen.Lock);
    auto& seen = GClientSeen.Values[v->Tag];
    seen.Type = v->DataType;
    seen.Status = v->Status;
    seen.Time = v->Timestamp;
    seen.Value = uahelper::EncodeValue(v->DataType, v->Value);
    ++seen.Count;
}

// Copies the statuses during the call. The client handle is dropped, which suffices because the
// tests with successful writes use one client each.
void UaClientOnWrite(std::uint32_t, std::uint32_t transaction, std::uint32_t count,
                     const std::uint32_t* statuses) {
    std::lock_guard g(GClientSeen.Lock);
    GClientSeen.Writes[transaction].assign(statuses, statuses + count);
}

// Returns a copy taken under the lock, so two calls in one condition may see different updates.
// The lookup uses find, so polling for an item adds no empty entry.
TClientSeen::TValue Seen(std::uint32_t item) {
    std::lock_guard g(GClientSeen.Lock);
    auto found = GClientSeen.Values.find(item);
    return found == GClientSeen.Values.end() ? TClientSeen::TValue{} : found->second;
}

// An empty result means that the write has not finished; wait for a non-empty one before reading a
// status from it.
std::vector<std::uint32_t> WriteResult(std::uint32_t transaction) {
    std::lock_guard g(GClientSeen.Lock);
    auto found = GClientSeen.Writes.find(transaction);
    return found == GClientSeen.Writes.end() ? std::vector<std::uint32_t>{} : found->second;
}

class UaClientLayer : public ::testing::Test {
protected:
    // The inner block releases the lock before the setters run, so it is not held across a call
    // into the library. The callbacks are in place before a test registers anything, so the first
    // update is not missed.
    void SetUp() override {
        {
            std::lock_guard g(GClientSeen.Lock);
            GClientSeen.Values.clear();
            GClientSeen.Writes.clear();
            GClientSeen.Logs.clear();
        }
        SetOnClientTagUpdateEvent(OnUpdate);
        SetOnClientWriteComplete(UaClientOnWrite);
        SetOnLogEvent(OnClientLog);
    }
    // The clients stop first: no callback comes after that call returns, so the handlers can then
    // be removed without one still running. This also ends the helper when a failed ASSERT has
    // left a test halfway. Some tests have already stopped the clients themselves, so a second
    // stop has to do no harm.
    void TearDown() override {
        StopOPCUAClients();
        SetOnClientTagUpdateEvent(nullptr);
        SetOnClientWriteComplete(nullptr);
        SetOnLogEvent(nullptr);
    }

    // Only the pointer is stored, so the text must live until the item is registered; the literals
    // used here do. Sampling every 100 ms instead of the default 1000 shortens the waits.
    static TUaMonitoredItem StringItem(const char16_t* id) {
        TUaMonitoredItem item;
        item.NameSpace = 1;
        item.IdentType = 1;
        item.StringId = id;
        item.SamplingInterval = 100;
        return item;
    }
    // IdentType has to be set here: the default 1 asks for a string identifier, and an item
    // without its text is refused.
    static TUaMonitoredItem NumericItem(std::uint32_t id) {
        TUaMonitoredItem item;
        item.NameSpace = 1;
        item.IdentType = 0;
        item.NumericId = id;
        item.SamplingInterval = 100;
        return item;
    }
    // T must be the native type of the type code, such as std::int16_t for 3 or double for 10,
    // because the value is passed on as an untyped pointer. The value and the record live only
    // until this function returns, which relies on WriteValuesToServer copying them during the
    // call. The return value is the transaction handle; the statuses come later through the
    // callback.
    template <class T>
    static std::uint32_t Write(std::uint32_t client, std::uint32_t item, std::uint32_t type, T value) {
        TItemValue record;
        record.Tag = item;
        record.DataType = type;
        record.Value = &value;
        std::uint32_t result = 0;
        TUaWriteRequest request{1, &record, &result};
        return WriteValuesToServer(client, &request);
    }
};

TEST_F(UaClientLayer, ValuesStatusesTimesWritesAndReconnection) {
    test::TUaTestServer server;
    ASSERT_TRUE(server.Ready());
    const std::string url = server.Url();
    TUaClientParams params;
    params.Url = url.c_str();
    params.ClientName = u"UA1";
    // Both periods are cut to a second, from 60000 and 30000 ms, so that the loss of the server
    // and its return further down are noticed well within the waits.
    params.ReinitPeriod = 1000;
    params.CheckPeriod = 1000;
    const std::uint32_t client = AddOPCUAClient(&params);
    ASSERT_NE(client, UaInvalidHandle);
    auto temp = StringItem(u"Temp");
    auto flag = StringItem(u"Flag");
    auto i1001 = NumericItem(1001);
    // Items of one request with differing parameters: the filter only on one of them.
    i1001.EnableFilter = 1;
    i1001.ChangeTrigger = 2;
    const std::uint32_t hTemp = AddOPCUAClientItem(client, &temp);
    const std::uint32_t hInt = AddOPCUAClientItem(client, &i1001);
    const std::uint32_t hFlag = AddOPCUAClientItem(client, &flag);
    ASSERT_NE(hTemp, UaInvalidHandle);
    ASSERT_NE(hInt, hTemp);
    StartOPCUAClients();

    ASSERT_TRUE(test::WaitUntil([&] { return GetConnectedState(client); }, 120s));
    ASSERT_TRUE(test::WaitUntil([&] { return Seen(hTemp).Count > 0 && Seen(hInt).Count > 0; }, 60s));
    // DataType is the built-in type id less one: Double has id 11 and Int16 id 4, hence 10 here
    // and 3 below.
    EXPECT_EQ(Seen(hTemp).Type, 10u);  // Double
    EXPECT_EQ(Seen(hTemp).Value, 21.5);
    EXPECT_EQ(Seen(hTemp).Status, 0u);
    EXPECT_GT(Seen(hTemp).Time, 0u);  // the server's time when the source gave none
    EXPECT_EQ(Seen(hInt).Type, 3u);   // Int16

    // Source time in milliseconds since 1970 UTC; statuses as they stand.
    ASSERT_TRUE(server.Set("ns=1;s=Temp", {{"value", 22.25}, {"time", "2024-03-05T10:00:00.250Z"}}));
    ASSERT_TRUE(test::WaitUntil([&] { return Seen(hTemp).Value == 22.25; }, 60s));
    // 10:00:00 UTC on that day is 1709632800 seconds since 1970; times 1000 plus the 250 ms gives
    // the expected number, so the fraction must survive.
    EXPECT_EQ(Seen(hTemp).Time, 1709632800250u);
    // One status each of Uncertain, Bad and Good. The value already stands at Good, so 0 comes
    // last: placed first, it would be met without any update.
    for (std::uint32_t status : {0x40000000u, 0x80000000u, 0u}) {
        ASSERT_TRUE(server.Set("ns=1;s=Temp", {{"status", status}}));
        EXPECT_TRUE(test::WaitUntil([&] { return Seen(hTemp).Status == status; }, 60s)) << status;
    }

    // One status per written value: Good for a writable node, Bad for a read-only one.
    const std::uint32_t w1 = Write<std::int16_t>(client, hInt, 3, -2);
    const std::uint32_t w2 = Write<std::uint8_t>(client, hFlag, 0, 1);
    const std::uint32_t w3 = Write<double>(client, hTemp, 10, 1.5);
    for (auto w : {w1, w2, w3}) ASSERT_NE(w, UaInvalidHandle);
    // The three results may come in any order, so each is waited for before any is compared.
    ASSERT_TRUE(test::WaitUntil([&] { return !WriteResult(w3).empty(); }, 60s));
    ASSERT_TRUE(test::WaitUntil([&] { return !WriteResult(w1).empty() && !WriteResult(w2).empty(); }, 60s));
    EXPECT_EQ(WriteResult(w1), std::vector<std::uint32_t>{0});
    EXPECT_EQ(WriteResult(w2), std::vector<std::uint32_t>{0});
    // The top bit marks a Bad status; the exact code is left open.
    EXPECT_GE(WriteResult(w3).at(0), 0x80000000u);
    // Reading the nodes back on the server shows that the values arrived, not just that Good was
    // reported. The byte 1 sent with type code 0 must arrive as the boolean true.
    EXPECT_EQ(server.Get("ns=1;i=1001"), -2);
    EXPECT_EQ(server.Get("ns=1;s=Flag"), true);

    // The server goes away: the client is down and takes no writes; it comes back on its own.
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(test::WaitUntil([&] { return !GetConnectedState(client); }, 60s));
    EXPECT_EQ(Write<std::int16_t>(client, hInt, 3, 7), UaInvalidHandle);
    {
        // The handles stay the same over the reconnection, so the old records must go: otherwise
        // Count > 0 would be met by updates from before the stop.
        std::lock_guard g(GClientSeen.Lock);
        GClientSeen.Values.clear();
    }
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(test::WaitUntil(
        [&] { return GetConnectedState(client) && Seen(hTemp).Count > 0 && Seen(hInt).Count > 0; }, 120s));
    EXPECT_EQ(Seen(hInt).Value, -2);
}

// Values that stand still leave the connection silent between the subscription's keep-alives (ten
// publishing intervals); the request time-out must not count that silence against it, or every quiet
// session drops and waits out the reconnection period.
TEST_F(UaClientLayer, ASessionWhoseValuesStandStillOutlivesItsRequestTimeout) {
    test::TUaTestServer server;
    ASSERT_TRUE(server.Ready());
    const std::string url = server.Url();
    TUaClientParams params;
    params.Url = url.c_str();
    params.ClientName = u"UA1";
    // The time-out is a tenth of the keep-alive distance, so the silence outlasts it several times
    // over. The server status check is switched off because its regular traffic would break that
    // silence and hide the effect.
    params.Timeout = 1000;
    params.CheckPeriod = 0;
    const std::uint32_t client = AddOPCUAClient(&params);
    auto i1001 = NumericItem(1001);
    i1001.SamplingInterval = 1000;  // keep-alives 10 s apart
    const std::uint32_t hInt = AddOPCUAClientItem(client, &i1001);
    ASSERT_NE(hInt, UaInvalidHandle);
    StartOPCUAClients();
    ASSERT_TRUE(test::WaitUntil([&] { return GetConnectedState(client) && Seen(hInt).Count > 0; }, 120s));

    // Three request time-outs of silence, ended early by a drop.
    const auto quietUntil = std::chrono::steady_clock::now() + 3 * 1000ms;
    // The result of the wait is not needed, since it ends either on a drop or when the time is up;
    // the expectation after it tells which.
    test::WaitUntil(
        [&] { return !GetConnectedState(client) || std::chrono::steady_clock::now() >= quietUntil; }, 30s);
    EXPECT_TRUE(GetConnectedState(client));
    // A drop could fall between two polls of the state, so the log is searched for it as well.
    EXPECT_FALSE(Logged("потеряна"));
    const std::uint32_t written = Write<std::int16_t>(client, hInt, 3, 5);
    ASSERT_NE(written, UaInvalidHandle);
    ASSERT_TRUE(test::WaitUntil([&] { return !WriteResult(written).empty(); }, 60s));
    EXPECT_EQ(WriteResult(written), std::vector<std::uint32_t>{0});
    EXPECT_EQ(server.Get("ns=1;i=1001"), 5);
}

TEST_F(UaClientLayer, AKilledHelperIsStartedAgainWithItsClientsAndItems) {
    test::TUaTestServer server;
    ASSERT_TRUE(server.Ready());
    const std::string url = server.Url();
    TUaClientParams params;
    params.Url = url.c_str();
    params.ClientName = u"UA1";
    const std::uint32_t client = AddOPCUAClient(&params);
    auto temp = StringItem(u"Temp");
    auto i1001 = NumericItem(1001);
    const std::uint32_t hTemp = AddOPCUAClientItem(client, &temp);
    const std::uint32_t hInt = AddOPCUAClientItem(client, &i1001);
    StartOPCUAClients();
    ASSERT_TRUE(test::WaitUntil([&] { return GetConnectedState(client) && Seen(hTemp).Count > 0; }, 120s));

    // Twice within a minute: the pause before the restart doubles.
    for (const int round : {1, 2}) {
        SCOPED_TRACE(round);
        const pid_t helper = ClientsHelper();
        ASSERT_GT(helper, 0);
        ASSERT_EQ(kill(helper, SIGKILL), 0);
        // The state is answered from the helper's last report, and SIGKILL leaves the helper no
        // chance to send another. The library itself has to mark the client as down.
        ASSERT_TRUE(test::WaitUntil([&] { return !GetConnectedState(client); }, 60s));
        const std::string ended =
            "OPC UA: процесс клиентов аварийно завершился (сигнал 9), клиенты "
            "отключены, перезапуск через " +
            std::to_string(round) + " с";
        EXPECT_TRUE(test::WaitUntil([&] { return Logged(ended); }, 60s)) << ended;
        // Only the next helper can bring this value, under the handle registered before.
        const double value = 30 + round;
        ASSERT_TRUE(server.Set("ns=1;s=Temp", {{"value", value}}));
        EXPECT_TRUE(
            test::WaitUntil([&] { return GetConnectedState(client) && Seen(hTemp).Value == value; }, 120s));
        // ClientsHelper gives -1 unless there is exactly one helper, so this also rules out a
        // second one left running.
        const pid_t next = ClientsHelper();
        EXPECT_GT(next, 0);
        EXPECT_NE(next, helper);
    }
    EXPECT_TRUE(Logged("OPC UA: процесс клиентов перезапущен"));
    const std::uint32_t written = Write<std::int16_t>(client, hInt, 3, 9);
    ASSERT_NE(written, UaInvalidHandle);
    ASSERT_TRUE(test::WaitUntil([&] { return !WriteResult(written).empty(); }, 60s));
    EXPECT_EQ(WriteResult(written), std::vector<std::uint32_t>{0});
    EXPECT_EQ(server.Get("ns=1;i=1001"), 9);

    // Stopped, nothing is started again.
    StopOPCUAClients();
    EXPECT_TRUE(test::HelperChildren().empty());
}

// Basic128Rsa15 decrypts with RSA PKCS#1 v1.5, which node refuses without the switch; Basic256 uses
// RSA-OAEP and does without it.
TEST_F(UaClientLayer, TheDecryptionSwitchOnlyWhereBasic128Rsa15MayBeUsed) {
    struct Case {
        const char* Name;
        std::uint32_t Policies;
        std::uint8_t Mode;
        bool Switch;
    };
    // The last two rows share the mask 63 and differ only in the mode: with mode 0 the switch must
    // be absent although the mask allows Basic128Rsa15.
    for (const Case& c :
         {Case{"Basic256 only", uaPolicyBasic256, 2, false},
          Case{"Basic256 and Basic256Sha256", uaPolicyBasic256 | uaPolicyBasic256Sha256, 1, false},
          Case{"Basic128Rsa15", uaPolicyBasic128Rsa15, 2, true}, Case{"every policy", 63, 1, true},
          Case{"every policy, no security", 63, 0, false}}) {
        SCOPED_TRACE(c.Name);
        TUaClientParams params;
        // Only the helper's command line is examined, so the address needs no server and the loop
        // does not wait for a connection.
        params.Url = "opc.tcp://127.0.0.1:1";
        params.PolicyMask = c.Policies;
        params.SecurityMode = c.Mode;
        ASSERT_NE(AddOPCUAClient(&params), UaInvalidHandle);
        StartOPCUAClients();
        const pid_t helper = ClientsHelper();
        ASSERT_GT(helper, 0);
        EXPECT_EQ(ClientCommandLine(helper).find("--security-revert=CVE-2023-46809") != std::string::npos,
                  c.Switch)
            << ClientCommandLine(helper);
        // Stopping also forgets the client. Otherwise the mask of the Basic128Rsa15 case would
        // still be registered in the last case, which expects no switch.
        StopOPCUAClients();
    }

    // And each connects: Basic256 without the switch, Basic128Rsa15 with it.
    struct Link {
        const char* Policy;
        std::uint32_t Mask;
        // The test server runs on node too, so for Basic128Rsa15 it needs the switch on its own
        // side.
        std::vector<std::string> ServerNodeOptions;
    };
    for (const Link& l :
         {Link{"Basic256", uaPolicyBasic256, {}},
          Link{"Basic128Rsa15", uaPolicyBasic128Rsa15, {"--security-revert=CVE-2023-46809"}}}) {
        SCOPED_TRACE(l.Policy);
        test::TUaTestServer server({"--policy", l.Policy}, l.ServerNodeOptions);
        ASSERT_TRUE(server.Ready());
        // The client trusts the server's certificate; the server takes any client's.
        const std::string trusted = GetOPCUACertificatesRoot() + "/trusted/certs";
        std::filesystem::create_directories(trusted);
        // copy_file fails when the target exists, so each policy gets a file name of its own. The
        // copy is made before the clients start, so that the certificate is there at the first
        // connect.
        std::filesystem::copy_file(server.CertificateFile(), trusted + "/" + l.Policy + ".pem");
        const std::string url = server.Url();
        TUaClientParams params;
        params.Url = url.c_str();
        params.PolicyMask = l.Mask;
        params.SecurityMode = 2;
        const std::uint32_t client = AddOPCUAClient(&params);
        auto temp = StringItem(u"Temp");
        const std::uint32_t hTemp = AddOPCUAClientItem(client, &temp);
        StartOPCUAClients();
        EXPECT_TRUE(
            test::WaitUntil([&] { return GetConnectedState(client) && Seen(hTemp).Value == 21.5; }, 120s));
        // Shows which policy and mode were really agreed on. The name differs per round, so the
        // first round's line cannot satisfy the second.
        EXPECT_TRUE(Logged(std::string("(") + l.Policy + ", SignAndEncrypt)"));
        StopOPCUAClients();
    }
}

TEST_F(UaClientLayer, RefusedRegistrationsAndWrites) {
    TUaClientParams params;
    EXPECT_EQ(AddOPCUAClient(nullptr), UaInvalidHandle);
    EXPECT_EQ(AddOPCUAClient(&params), UaInvalidHandle);  // no URL
    params.Url = "opc.tcp://127.0.0.1:1/";
    // The same parameters registered twice must give two separate clients.
    const std::uint32_t a = AddOPCUAClient(&params), b = AddOPCUAClient(&params);
    EXPECT_NE(a, UaInvalidHandle);
    EXPECT_NE(a, b);
    TUaMonitoredItem noText;  // a string identifier without its text
    EXPECT_EQ(AddOPCUAClientItem(a, &noText), UaInvalidHandle);
    auto item = NumericItem(5);
    EXPECT_EQ(AddOPCUAClientItem(b + 100, &item), UaInvalidHandle);
    // One node monitored through two clients needs two handles, as an update names only the item
    // and not the client.
    const std::uint32_t h1 = AddOPCUAClientItem(a, &item), h2 = AddOPCUAClientItem(b, &item);
    EXPECT_NE(h1, UaInvalidHandle);
    EXPECT_NE(h1, h2);
    // Not connected (never started): no write, no state.
    EXPECT_FALSE(GetConnectedState(a));
    EXPECT_EQ(Write<std::int32_t>(a, h1, 5, 1), UaInvalidHandle);
    TUaWriteRequest empty;
    EXPECT_EQ(WriteValuesToServer(a, &empty), UaInvalidHandle);
    // Registration lasts one run.
    StopOPCUAClients();
    // The handle was valid until the stop, even though the clients were never started in this
    // test.
    EXPECT_EQ(AddOPCUAClientItem(a, &item), UaInvalidHandle);
}

}  // namespace
}  // namespace orvik
