/*
 * Exercises the OPC UA client connection and its device, from plain value mappings through loading
 * and saving of configurations to live runs against a test server. The configuration tests load
 * XML text, look the connection or device up by name and read its fields, saved keys and CSV rows
 * back. The live tests take the place of the processing thread: their fixture starts the device
 * and the connections, and the test then calls ProcessQueue in a polling loop until the expected
 * state is reached. Creator registrations, processing hooks and the time zone are process-wide, so
 * they are saved before a test changes them and put back afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channels/ExecuteThreadUnit.h"
#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/OPCWriteSection.h"
#include "foundation/CryptUnit.h"
#include "foundation/Dispatcher.h"
#include "foundation/FormatsUnit.h"
#include "foundation/OPCQuality.h"
#include "opcua/NodeLib.h"
#include "opcua/testing/UaClientTestServer.h"
#include "sources/OPCUAClientDevice.h"
#include "sources/OPCUAClientUnit.h"
#include "sources/testing/ClientConfigFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(OPCUAClientMapping, StatusesPoliciesAndWriteTypes) {
    struct QualityCase {
        std::uint32_t Status;
        std::uint16_t Quality;
    };
    // The pairs sit on the edges of the ranges. 0x0FFFFFFF still gives 192 as 0 does, but
    // 0x10000000, one higher, gives 0; 0x4FFFFFFF still gives 64, and 0x50000000 gives 0. So bits
    // below the top four do not change the result in these cases, while a top digit other than 0
    // or 4 counts as bad.
    for (const auto& c : std::vector<QualityCase>{{0, 192},
                                                  {0x0FFFFFFF, 192},
                                                  {0x10000000, 0},
                                                  {0x40000000, 64},
                                                  {0x4FFFFFFF, 64},
                                                  {0x50000000, 0},
                                                  {0x80000000, 0}})
        EXPECT_EQ(QualityFromUaStatus(c.Status), c.Quality) << std::hex << c.Status;

    // Indexed by the policy's enum value, one bit each; the last entry is the union of the six
    // before it: 1+2+4+8+16+32 = 63. The loop runs up to spAuto, so a policy added to the enum
    // needs an entry here too, or masks[p] reads past the end.
    const std::uint32_t masks[] = {1, 2, 4, 8, 16, 32, 63};
    for (int p = spNone; p <= spAuto; ++p)
        EXPECT_EQ(GetSecurityPolicyMask(static_cast<TUASecurityPolicy>(p)), masks[p]) << p;

    struct TypeCase {
        TVarType Tag;
        std::uint32_t Code;
    };
    // Both string types share code 11. varBoolean has code 0, so 0 is a real answer and cannot
    // stand for "no such type"; whether a type may be written at all is asked through
    // IsUaWritableType.
    for (const auto& c : std::vector<TypeCase>{{varSmallint, 3},
                                               {varBoolean, 0},
                                               {varDouble, 10},
                                               {varLocalText, 11},
                                               {varOleStr, 11},
                                               {varUnixTime, 130},
                                               {varDate, 12},
                                               {varShortInt, 1},
                                               {varUInt64, 8}})
        EXPECT_EQ(UaWriteTypeCode(c.Tag), c.Code) << c.Tag;
    for (TVarType refused : {varCurrency, varEmpty, varInt, TVarType(0x2005)})
        EXPECT_FALSE(IsUaWritableType(refused));
}

// The kinds of this unit registered for a test's scope, with the processing thread's hooks.
class TUaKindsScope {
public:
    // The order matters. The hooks are copied before any registration, and the two calls with
    // nullptr hand back the creators in force, which the destructor reinstalls. If this unit's
    // kinds were registered first, the scope would save those as the earlier ones.
    TUaKindsScope() : FHooks(ProcessingHooks()) {
        FConnection = SetOPCServerClientCreator(TOPCServerClient::OPCUA, nullptr);
        FDevice = RegisterDeviceCreator(dtOPCUAServer, nullptr);
        RegisterOPCUAClient();
        RegisterOPCUAClientDevice();
    }
    ~TUaKindsScope() {
        ProcessingHooks() = FHooks;
        SetOPCServerClientCreator(TOPCServerClient::OPCUA, std::move(FConnection));
        RegisterDeviceCreator(dtOPCUAServer, std::move(FDevice));
    }
    // A copy would put the same hooks and creators back a second time, over whatever had been
    // registered in between.
    TUaKindsScope(const TUaKindsScope&) = delete;
    TUaKindsScope& operator=(const TUaKindsScope&) = delete;

private:
    TProcessingHooks FHooks;
    TOPCServerClientCreator FConnection;
    TDeviceCreator FDevice;
};

class OPCUAClientTest : public test::ClientConfigFixture<TUaKindsScope, TOPCUAClientDevice> {
protected:
    OPCUAClientTest() : ClientConfigFixture("uaclient") {}
    // A connection of another kind comes back as null through the dynamic_cast, so the pointer
    // needs an assert after a fresh load.
    TOPCUAServerClient* Connection(const std::string& name) {
        return dynamic_cast<TOPCUAServerClient*>(Config.GetOPCServers().FindByName(name));
    }
};

TEST_F(OPCUAClientTest, ConnectionKeysSaveInOrderWithTheirPasswordEnciphered) {
    // Built outside any configuration, so it shows the values the constructor alone gives.
    TOPCUAServerClient fresh;
    EXPECT_EQ(fresh.GetHost(), "opc.tcp://localhost:4840/");
    EXPECT_EQ(fresh.GetTypeString(), "UA");
    EXPECT_EQ(fresh.FType, TOPCServerClient::OPCUA);

    ASSERT_TRUE(Load(R"(<root><opcuaservers><server name="UA1" host="opc.tcp://127.0.0.1:1/" delim="/"
        timeout="1500" initperiod="2000" session="S" secpol="6" secmode="1" utoken="1" user="u"/></opcuaservers></root>)"));
    TOPCUAServerClient* ua = Connection("UA1");
    ASSERT_TRUE(ua);
    // The loaded text says delim="/", yet the answer is ".": the key does not decide the delimiter
    // of this kind of connection.
    EXPECT_EQ(ua->GetDelimiter(), ".");
    EXPECT_EQ(ua->FTimeout, 1500u);
    EXPECT_EQ(ua->FReinitPeriod, 2000u);
    EXPECT_EQ(ua->FSessionTimeout, 300000u);  // not stored: the value before loading
    // secpol="6" is the automatic choice, so the mask below offers all six single policies at
    // once, 63.
    EXPECT_EQ(ua->FSecurePolicy, spAuto);
    EXPECT_EQ(ua->GetSecurityPolicyMask(), 63u);
    EXPECT_EQ(ua->FSecurityMode, smSign);
    EXPECT_EQ(ua->FUserToken, utUsername);

    // The password holds Cyrillic letters, so enciphering, saving and loading must carry
    // multi-byte text unchanged.
    const std::string secret = "Пароль-42";
    ua->FPassword = secret;
    ua->FCertificate = "/c.pem";
    ua->FPrivateKey = "/k.pem";
    const std::string saved = Dir + "/s.cfx";
    ASSERT_TRUE(Config.SaveConfig(saved));
    const std::string text = test::ReadFile(saved);
    // Searches the raw file text, so the plain password may not turn up under any key, not just
    // under passw.
    EXPECT_EQ(text.find(secret), std::string::npos);
    TXmlDocument doc;
    LoadXmlText(doc, text);
    const TXmlNode server = doc.document_element().child("opcuaservers").child("server");
    std::vector<std::string> keys;
    for (const auto& attribute : server.attributes()) keys.emplace_back(attribute.name());
    // Comparing whole vectors makes a missing, added or moved key fail. Keys the loaded text left
    // out, such as sesstimeout and maxmonitems, are expected as well: saving writes the current
    // values, not just those that were read.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"name", "host", "delim", "timeout", "sesstimeout", "checkperiod",
                                        "initperiod", "maxmonitems", "maxreaditems", "session", "secpol",
                                        "secmode", "utoken", "user", "passw", "cert", "key"}));
    EXPECT_EQ(DecryptPassword(GetAttributeValue(server, "passw")), secret);

    Config.Clear();
    ASSERT_TRUE(Config.LoadConfig(saved));
    // The earlier pointer belonged to the configuration that was just cleared, so the connection
    // is looked up again.
    ua = Connection("UA1");
    ASSERT_TRUE(ua);
    EXPECT_EQ(ua->FPassword, secret);
    EXPECT_EQ(ua->FPrivateKey, "/k.pem");
    // Ownership passes from the base pointer to one of the concrete type. The static_cast is valid
    // only while CreateUnique makes an object of the same kind as ua.
    auto copy =
        std::unique_ptr<TOPCUAServerClient>(static_cast<TOPCUAServerClient*>(ua->CreateUnique().release()));
    copy->Assign(*ua);
    EXPECT_EQ(copy->FPassword, secret);
    EXPECT_EQ(copy->FSecurePolicy, spAuto);
}

TEST_F(OPCUAClientTest, TagKeysIdentifierDefaultsAndCsv) {
    ASSERT_TRUE(Load(R"(<root><opcuaservers><server name="UA1"/></opcuaservers><devices>
        <device type="opcuaserver" name="UAdev" opcname="UA1"><groups><group name="G" updaterate="250"/></groups>
        <tags><tag name="N" type="2" group="G" identtype="0"/><tag name="S" type="5" group="G" identtype="1"/>
        <tag name="D" type="5" group="G"/></tags></device></devices></root>)"));
    TOPCUAClientDevice* device = Device("UAdev");
    ASSERT_TRUE(device);
    std::string text;
    device->GetDeviceTypeString(text);
    EXPECT_EQ(text, "OPC UA сервер");
    ASSERT_EQ(device->GetTags().GetCount(), 3u);
    // The index follows the order in the XML: 0 is N, 1 is S, 2 is D.
    auto tag = [&](long i) { return dynamic_cast<TOPCUAClientTag*>(device->GetTags().GetItem(i)); };
    EXPECT_EQ(tag(0)->FIdentType, uaitNumber);
    // With no ident key, the default depends on the identifier type: "0" for a numeric one, empty
    // for a string one. D leaves out identtype as well and becomes a string one.
    EXPECT_EQ(tag(0)->FIdent, "0");
    EXPECT_EQ(tag(1)->FIdent, "");
    EXPECT_EQ(tag(2)->FIdentType, uaitString);

    // A new tag's defaults.
    auto made = device->CreateTag();
    // A reference into the tag that made owns, so made has to live as long as fresh is used, down
    // to the CSV checks.
    auto& fresh = dynamic_cast<TOPCUAClientTag&>(*made);
    EXPECT_EQ(fresh.FIdentType, uaitString);
    EXPECT_EQ(fresh.FNameSpace, 0);
    EXPECT_EQ(fresh.FSamplingInterval, 1000u);
    EXPECT_EQ(fresh.FChangeTrigger, trigStatValues);
    EXPECT_EQ(fresh.FDeadbandType, uadtNone);
    EXPECT_EQ(fresh.FQueueSize, 1);
    EXPECT_TRUE(fresh.FDiscardOldest);
    EXPECT_FALSE(fresh.FEnableFilter);
    EXPECT_EQ(fresh.FHandle.load(), UaInvalidHandle);

    // Numeric identifiers: decimal digits within 32 bits, or the tag is not registered.
    struct IdentCase {
        std::string Ident;
        bool Built;
        std::uint32_t Id;
    };
    // "12a" is refused as a whole, not read as 12, and empty text is not taken as 0. 4294967296 is
    // 2 to the power 32, one more than the largest 32-bit identifier.
    for (const auto& c : std::vector<IdentCase>{{"1001", true, 1001},
                                                {"12a", false, 0},
                                                {"", false, 0},
                                                {"-1", false, 0},
                                                {"4294967296", false, 0}}) {
        fresh.FIdentType = uaitNumber;
        fresh.FIdent = c.Ident;
        TUaMonitoredItem item;
        std::u16string id;
        EXPECT_EQ(fresh.FillTagItem(item, id), c.Built) << c.Ident;
        if (c.Built) {
            // The item is looked at only after success; for a refused identifier nothing is
            // expected of its contents.
            EXPECT_EQ(item.NumericId, c.Id);
        }
    }

    // CSV: headers, the tag row's columns, unknown columns not handled, the group row's rate.
    const std::string tagHeader = device->MakeTagMainSettingsHeaderForCSV();
    // Only the end of the header is compared, so the columns in front of it can change without
    // breaking this test.
    EXPECT_TRUE(
        tagHeader.ends_with(";updchanges;deadband;identtype;ident;sampinterval;trigger;deadtype;namespace;"
                            "queuesize;discard;filter"));
    EXPECT_TRUE(device->MakeGroupsHeader().ends_with(";updaterate"));
    EXPECT_EQ(device->MakeScaledSetingsHeaderForCSV(), "");
    // Read from the right against the header: filter False, discard True, queuesize 1, namespace
    // 0, deadtype 0, trigger 1, sampinterval 1000, ident 0, identtype 0, deadband 0, updchanges
    // False. FULL belongs to the column before those.
    EXPECT_TRUE(tag(0)->MakeMainSettingsStringForCSV().ends_with(";FULL;False;0;0;0;1000;1;0;0;1;True;False"))
        << tag(0)->MakeMainSettingsStringForCSV();
    // The result says whether the column was recognised; the values themselves are checked on the
    // tag's fields below.
    EXPECT_TRUE(fresh.GetSpecificDataFromCSV("namespace", "3", nullptr));
    EXPECT_TRUE(fresh.GetSpecificDataFromCSV("discard", "False", nullptr));
    EXPECT_FALSE(fresh.GetSpecificDataFromCSV("nosuch", "1", nullptr));
    EXPECT_EQ(fresh.FNameSpace, 3);
    EXPECT_FALSE(fresh.FDiscardOldest);
    TGroup* group = device->GetGroups().FindGroup("G");
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->MakeCSVExportString().ends_with(";250"));

    // Saved keys, in order after the base tag's.
    const std::string saved = Dir + "/t.cfx";
    ASSERT_TRUE(Config.SaveConfig(saved));
    TXmlDocument doc;
    LoadXmlText(doc, test::ReadFile(saved));
    // The device is found by name, so its position in the saved list does not matter; child("tag")
    // then takes its first tag, N.
    TXmlNode element;
    for (TXmlNode d : doc.document_element().child("devices").children("device"))
        if (GetAttributeValue(d, "name") == "UAdev") element = d.child("tags").child("tag");
    std::vector<std::string> keys;
    for (const auto& attribute : element.attributes()) keys.emplace_back(attribute.name());
    const std::vector<std::string> tail = {"deadband", "identtype", "ident",     "sampinterval", "trigger",
                                           "deadtype", "namespace", "queuesize", "discard",      "filter"};
    // Has to stop the test when it fails: with fewer keys than the tail holds, the iterator below
    // would point before the start of the vector.
    ASSERT_GE(keys.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(keys.end() - static_cast<long>(tail.size()), keys.end()), tail);
}

TEST_F(OPCUAClientTest, UnboundConnectionLogsOnceAcrossRunsAndCallsNothing) {
    test::TLogCaptureScope logs;
    // No device names this connection in an opcname, which is what leaves it unbound.
    ASSERT_TRUE(Load(
        R"(<root><opcuaservers><server name="Lonely" host="opc.tcp://127.0.0.1:1/"/></opcuaservers></root>)"));
    TOPCUAServerClient* lonely = Connection("Lonely");
    ASSERT_TRUE(lonely);
    // Each pass is a refused Start followed by Stop. Both passes together may produce one log
    // line, so Stop must not reset whatever remembers that the reason was already logged.
    for (int run = 0; run < 2; ++run) {
        EXPECT_FALSE(lonely->Start());
        EXPECT_FALSE(lonely->GetConnected());
        lonely->Stop();
    }
    // The repeat test is synchronous: a second line would be on its way already.
    ASSERT_TRUE(logs.Capture().WaitFor(OPCUAClientTexts::NotBound, 1, 5000));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logs.Capture().CountLine(OPCUAClientTexts::NotBound), 1u);
    EXPECT_EQ(lonely->GetHandle(), 0u);  // never registered with the library
}

// A run as the processing thread drives it, against the foreign test server.
class OPCUAClientRunTest : public OPCUAClientTest {
protected:
    // The steps depend on each other: the server must be ready before its address goes into the
    // configuration, and the tags must be collected before the device and then the connections
    // start. A failed assert returns early, and TearDown still runs afterwards, which is why
    // Started is set last.
    void SetUp() override {
        OPCUAClientTest::SetUp();
        const char* tz = std::getenv("TZ");
        // Copied into a string at once, because the setenv call below may invalidate the pointer
        // getenv returned.
        SavedTZ = tz ? std::optional<std::string>(tz) : std::nullopt;
        // A fixed zone three hours ahead of UTC makes the expected local times independent of the
        // machine; tzset makes the C library read the variable again.
        setenv("TZ", "Europe/Moscow", 1);
        tzset();
        ASSERT_TRUE(Server.Ready());
        // Bad is numeric but has the identifier "12a", which FillTagItem refuses, so each run
        // carries one tag that never gets a handle. The password goes in already enciphered, as a
        // saved file would hold it.
        const std::string config = R"(<root><opcuaservers>
            <server name="UA1" host=")" +
                                   Server.Url() + R"(" initperiod="2000" checkperiod="1000" passw=")" +
                                   EncryptPassword("Секрет-7") + R"("/>
            <server name="Lonely" host="opc.tcp://127.0.0.1:1/"/></opcuaservers><devices>
            <device type="opcuaserver" name="UAdev" opcname="UA1"><groups><group name="G"/></groups><tags>
            <tag name="Temp" type="5" group="G" identtype="1" ident="Temp" namespace="1" sampinterval="100"/>
            <tag name="I1001" type="2" group="G" identtype="0" ident="1001" namespace="1" sampinterval="100"/>
            <tag name="Flag" type="11" group="G" identtype="1" ident="Flag" namespace="1" sampinterval="100"/>
            <tag name="Text" type="273" group="G" identtype="1" ident="Text" namespace="1" sampinterval="100"/>
            <tag name="Bad" type="2" group="G" identtype="0" ident="12a" namespace="1"/>
            </tags></device></devices></root>)";
        ASSERT_TRUE(Load(config));
        Dev = Device("UAdev");
        ASSERT_TRUE(Dev);
        // Matching by name keeps the map independent of the tags' order. A name that is not found
        // gets no entry, and Tags.at then throws instead of giving null.
        for (const char* name : {"Temp", "I1001", "Flag", "Text", "Bad"})
            for (std::size_t i = 0; i < Dev->GetTags().GetCount(); ++i)
                if (Dev->GetTags().GetItem(static_cast<long>(i))->GetName() == name)
                    Tags[name] = dynamic_cast<TOPCUAClientTag*>(Dev->GetTags().GetItem(static_cast<long>(i)));
        Dev->Start(false);
        ProcessingHooks().OPCClientsStart();
        Started = true;
    }
    void TearDown() override {
        // After a failed SetUp, Dev may still be null and nothing runs, so both stops are skipped.
        if (Started) {
            Dev->Stop();
            ProcessingHooks().OPCClientsStop();
        }
        // Freed only after the device has stopped, because the device was given plain pointers to
        // these tasks.
        Writers.clear();
        // An unset variable is not the same as an empty one, so the two cases are restored
        // differently.
        if (SavedTZ)
            setenv("TZ", SavedTZ->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        OPCUAClientTest::TearDown();
    }
    // Steps the device as the processing thread does until done holds.
    bool StepUntil(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
        // Each pass processes the queue once on the test's own thread and then asks done, so done
        // sees the effects of that pass. The result is false if the limit runs out first.
        return test::WaitUntil(
            [&] {
                Dev->ProcessQueue();
                return done();
            },
            limit, 20ms);
    }
    // Queues one task for all the values and returns a plain pointer to it. Writers owns the task,
    // so the pointer is good until Writers is cleared. Indexes follow the order of the list:
    // GetWriteTask(1) is the second value.
    TDeviceWriteTask* Write(std::vector<std::pair<std::string, TVariant>> values) {
        std::unique_ptr<TDeviceWriteTask> task = Dev->CreateWriteTask(nullptr);
        std::uint32_t index = 0;
        for (auto& [name, value] : values) {
            // Set before the task is queued, so the value is in place by the time the device
            // handles the write.
            Tags.at(name)->SetWriteValue(value);
            task->AddTag(Tags.at(name), index++);
        }
        // Held until the function returns, so the task is both queued and stored under the
        // section. Moving the unique_ptr changes the owner only; the address the device got stays
        // the same.
        TOPCWriteSectionGuard section;
        Dev->AddWriteTask(task.get());
        Writers.push_back(std::move(task));
        return Writers.back().get();
    }
    // Text and Bad are left out. Bad never turns good, and a test that has waited for this cannot
    // assume that Text has arrived.
    bool AllGood() {
        for (const char* name : {"Temp", "I1001", "Flag"})
            if (Tags.at(name)->GetQuality() != OPC_QUALITY_GOOD) return false;
        return true;
    }

    // Declared before the server, so it is built first and destroyed last, and covers the server's
    // whole life.
    test::TLogCaptureScope Logs;
    test::TUaTestServer Server;
    TOPCUAClientDevice* Dev = nullptr;
    std::map<std::string, TOPCUAClientTag*> Tags;
    std::vector<std::unique_ptr<TDeviceWriteTask>> Writers;
    std::optional<std::string> SavedTZ;
    bool Started = false;
};

TEST_F(OPCUAClientRunTest, ValuesQualitiesAndTimesArrive) {
    ASSERT_TRUE(StepUntil([&] { return AllGood(); }));
    // Nothing has been written yet, so 21.5 and 0 are what the server offers from its start.
    EXPECT_DOUBLE_EQ(Tags.at("Temp")->GetValue().AsDouble(), 21.5);
    EXPECT_EQ(Tags.at("I1001")->GetValue().AsInt64(), 0);
    // Never registered: no values, the device's quality.
    EXPECT_EQ(Tags.at("Bad")->FHandle.load(), UaInvalidHandle);
    EXPECT_NE(Tags.at("Bad")->GetQuality(), OPC_QUALITY_GOOD);

    // Value and time are set in one call, so the time checked after 23.0 arrives goes with that
    // value. 10:00 UTC becomes 13:00 in the zone chosen by SetUp, and the 250 milliseconds must be
    // kept.
    ASSERT_TRUE(Server.Set("ns=1;s=Temp", {{"value", 23.0}, {"time", "2024-03-05T10:00:00.250Z"}}));
    ASSERT_TRUE(StepUntil([&] { return Tags.at("Temp")->GetValue().AsDouble() == 23.0; }));
    EXPECT_EQ(FormatDateTime("dd.mm.yyyy hh:nn:ss.zzz", Tags.at("Temp")->GetUpdateTime()),
              "05.03.2024 13:00:00.250");
    // Quality starts good and goes uncertain, bad, good. Each status differs from the one before,
    // so no wait can be met by an old value.
    for (auto [status, quality] : std::vector<std::pair<std::uint32_t, std::uint16_t>>{
             {0x40000000u, OPC_QUALITY_UNCERTAIN}, {0x80000000u, OPC_QUALITY_BAD}, {0u, OPC_QUALITY_GOOD}}) {
        ASSERT_TRUE(Server.Set("ns=1;s=Temp", {{"status", status}}));
        EXPECT_TRUE(StepUntil([&, q = quality] { return Tags.at("Temp")->GetQuality() == q; })) << status;
    }

    // The connection no device binds: logged once, never registered, not connected.
    TOPCUAServerClient* lonely = Connection("Lonely");
    ASSERT_TRUE(lonely);
    EXPECT_EQ(Logs.Capture().CountLine("Исключен из опроса, нет привязок к устройствам"), 1u);
    EXPECT_EQ(lonely->GetHandle(), 0u);
    EXPECT_FALSE(lonely->GetConnected());
    // The password is in no log line.
    for (const auto& line : Logs.Capture().Lines())
        EXPECT_EQ(line.find("Секрет-7"), std::string::npos) << line;
}

TEST_F(OPCUAClientRunTest, WritesReportEachTagsOwnResult) {
    ASSERT_TRUE(StepUntil([&] { return AllGood(); }));
    auto* ints = Write({{"I1001", TVariant(std::int16_t(-2))}});
    // One task with different outcomes: the refused write is in the middle, at index 1, and must
    // not keep index 2 from being carried out.
    auto* mixed =
        Write({{"Flag", TVariant(true)}, {"Temp", TVariant(1.5)}, {"Text", TVariant(std::string("Привет"))}});
    // A task whose only tag has no handle must still become ready, with an error; otherwise the
    // wait below would run to its limit.
    auto* unregistered = Write({{"Bad", TVariant(std::int16_t(1))}});
    ASSERT_TRUE(StepUntil([&] { return ints->GetReady() && mixed->GetReady() && unregistered->GetReady(); }));
    EXPECT_EQ(ints->GetWriteTask(0).Error, HR_S_OK);
    // Read without waiting: a ready task with HR_S_OK means the server already holds the value.
    EXPECT_EQ(Server.Get("ns=1;i=1001"), -2);
    EXPECT_EQ(mixed->GetWriteTask(0).Error, HR_S_OK);
    EXPECT_EQ(Server.Get("ns=1;s=Flag"), true);
    EXPECT_EQ(mixed->GetWriteTask(1).Error, HR_E_FAIL);  // read-only at the server
    EXPECT_EQ(mixed->GetWriteTask(2).Error, HR_S_OK);
    EXPECT_EQ(Server.Get("ns=1;s=Text"), "Привет");
    EXPECT_EQ(unregistered->GetWriteTask(0).Error, HR_E_FAIL);
    // Failed writes must leave nothing behind in the pending operations either.
    EXPECT_EQ(Connection("UA1")->GetPendingCount(), 0u);
    // The others go on.
    ASSERT_TRUE(StepUntil([&] { return Tags.at("I1001")->GetValue().AsInt64() == -2; }));
}

TEST_F(OPCUAClientRunTest, ALateCompletionTouchesNoDroppedTask) {
    ASSERT_TRUE(StepUntil([&] { return AllGood(); }));
    TOPCUAServerClient* ua = Connection("UA1");
    {
        // The completion waits for the operations lock, so it can only come after the loss.
        auto guard = ua->Lock();
        auto* task = Write({{"I1001", TVariant(std::int16_t(5))}});
        // A single step sends the write. Its completion cannot get in while the test holds the
        // lock, so exactly one operation is pending.
        Dev->ProcessQueue();
        ASSERT_EQ(ua->GetPendingCount(), 1u);
        ua->FinishAllOperations(true);
        // Either sign is accepted, because no further device step runs here that could turn a
        // finished task into a ready one.
        EXPECT_TRUE(task->GetReady() || dynamic_cast<TOPCWriteTask*>(task)->GetTaskState() == otsFinished);
        // The device gives up its pointers first and the tasks are freed next; the other way round
        // it would hold pointers to freed memory.
        Dev->RemoveWriteTasks();
        Writers.clear();  // the writer frees it
        EXPECT_EQ(ua->GetPendingCount(), 0u);
    }
    // The server did the write; its completion found nothing (the sanitizer watches).
    EXPECT_TRUE(test::WaitUntil([&] { return Server.Get("ns=1;i=1001") == 5; }, 60s));
    // The server's value can change before its answer reaches the client, so the late completion
    // gets time to arrive before the count is read again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ua->GetPendingCount(), 0u);
}

TEST_F(OPCUAClientRunTest, LossMarksTagsOnceAndRestartBringsValuesBack) {
    ASSERT_TRUE(StepUntil([&] { return AllGood(); }));
    ASSERT_TRUE(Server.Stop());
    ASSERT_TRUE(StepUntil([&] { return !Dev->GetConnectedTag()->GetValue().AsBool(); }));
    // Waited for on its own, since the log line may come later than the change of the connected
    // tag.
    EXPECT_TRUE(StepUntil([&] { return Logs.Capture().Has("Устройство \"UAdev\": Не отвечает."); }, 10s));
    for (const char* name : {"Temp", "I1001", "Flag", "Text", "Bad"})
        EXPECT_EQ(Tags.at(name)->GetQuality(), OPC_QUALITY_NOT_CONNECTED) << name;
    EXPECT_DOUBLE_EQ(Tags.at("Temp")->GetValue().AsDouble(), 21.5);  // the values stay
    // Once per loss: a quality set meanwhile is left alone by the next disconnected steps.
    Tags.at("Bad")->SetQuality(OPC_QUALITY_BAD);
    // The write has two uses: it must fail within ten seconds instead of waiting for the server,
    // and stepping until it does supplies the disconnected passes that must leave Bad's quality
    // alone.
    auto* lost = Write({{"I1001", TVariant(std::int16_t(9))}});
    ASSERT_TRUE(StepUntil([&] { return lost->GetReady(); }, 10s));
    EXPECT_EQ(lost->GetWriteTask(0).Error, HR_E_FAIL);
    EXPECT_EQ(Tags.at("Bad")->GetQuality(), OPC_QUALITY_BAD);

    ASSERT_TRUE(Server.Start());
    // Nothing here starts the device or the connection again, so they have to recover by
    // themselves once the server is back.
    EXPECT_TRUE(StepUntil([&] { return AllGood(); }));
    // Counted over the whole test: neither the failed write nor the reconnection may repeat the
    // message.
    EXPECT_EQ(Logs.Capture().CountLine("Устройство \"UAdev\": Не отвечает."), 1u);
}

}  // namespace
}  // namespace orvik
