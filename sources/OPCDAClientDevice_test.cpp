/*
 * Tests the OPC DA client device at three depths: settings, CSV text and status tags on devices
 * that are not connected, single processing steps against a switchable test connection, and a run
 * against the program's own server. The step and run fixtures start the device themselves and then
 * call ProcessQueue by hand in place of the processing thread, so a test decides when a change of
 * connection state is noticed. Starting a device enters its groups into the connection it is bound
 * to, and this has to come before the connection starts. Creators and the client name are shared
 * by the whole process, so the fixtures set them up and undo them around a test.
 */
#include "sources/OPCDAClientDevice.h"
#include "sources/testing/ClientConfigFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/CSVUnit.h"
#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/OPCWriteSection.h"
#include "core/testing/OpcClientTestServer.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Dispatcher.h"
#include "foundation/OPCQuality.h"
#include "sources/OPCDAClientUnit.h"
#include "sources/SimulationUnit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OpcClientKit.h"
#include "tests/support/OpcGroupsTestFixture.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

// The device of this unit and the test connection kind for the OPC DA section, for a test's scope:
// a connection that is not an OPC DA one, whose "connected" state is a switch.
class TDADeviceScope {
public:
    // Both calls return the creator they replace, and the members hold these for the destructor.
    // Passing nullptr takes the device creator out just to get hold of it, so the body has to
    // register the real one afterwards.
    TDADeviceScope()
        : FConnection(SetOPCServerClientCreator(TOPCServerClient::OPCDA,
                                                [] { return std::make_unique<test::TTestServerClient>(); })),
          FDevice(RegisterDeviceCreator(dtOPCDAServer, nullptr)) {
        RegisterOPCDAClientDevice();
    }
    // Puts the saved creators back, so a test that runs later in the same process finds what was
    // registered before this scope.
    ~TDADeviceScope() {
        SetOPCServerClientCreator(TOPCServerClient::OPCDA, std::move(FConnection));
        RegisterDeviceCreator(dtOPCDAServer, std::move(FDevice));
    }
    // A copy would put the saved creators back a second time, perhaps over a newer registration.
    TDADeviceScope(const TDADeviceScope&) = delete;
    TDADeviceScope& operator=(const TDADeviceScope&) = delete;

private:
    TOPCServerClientCreator FConnection;
    TDeviceCreator FDevice;
};

// The gaps in this sample are deliberate inputs for the tests. "DA2" names a connection that is
// not in the list, so it stays unbound; "Z" has no type, "G1" has no active flag, "Sub" has no
// deadband. A nested group is listed beside its parent and tags refer to it by the dotted path
// "G1.Sub".
constexpr const char* SampleFile = R"(<root>
<opcdaservers><server name="Plant"/></opcdaservers>
<devices>
<device type="opcdaserver" name="DA1" opcname="Plant" updaterate="1000">
<groups><group name="G1" updaterate="500" deadband="0.5"/><group name="Sub" parent="G1" updaterate="250" active="true"/></groups>
<tags><tag name="X" type="5" group="G1" itemid="Sim.G.T1"/><tag name="Z" group="G1" itemid="Sim.G.T2"/>
<tag name="S" type="3" group="G1.Sub" itemid="Sim.G.S"/></tags>
</device>
<device type="opcdaserver" name="DA2" opcname="Nobody"><groups><group name="G"/></groups>
<tags><tag name="Y" type="5" group="G" itemid="Sim.G.T1"/></tags></device>
</devices>
</root>)";

// Common base of the tests that load SampleFile. The scope class is passed to the base fixture,
// which swaps the creators for the time of a test. The lookups below give null when nothing fits,
// so tests assert on the result before they use it.
class OPCDAClientDeviceTest : public test::ClientConfigFixture<TDADeviceScope, TOPCDAClientDevice> {
protected:
    OPCDAClientDeviceTest() : ClientConfigFixture("opcdadev") {}
    // Searches the device's ordinary tags by short name and takes the first match. That is enough
    // here because SampleFile repeats no tag name within a device. A tag of another class comes
    // back as null from the cast.
    static TOPCDAClientTag* Tag(TDevice& device, const std::string& name) {
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            if (TTag* tag = device.GetTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return dynamic_cast<TOPCDAClientTag*>(tag);
        return nullptr;
    }
    // Takes the dotted path, such as "G1.Sub", not the short name. A missing group and a group of
    // another class both end as null.
    static TOPCDAClientGroup* Group(TDevice& device, const std::string& fullName) {
        return dynamic_cast<TOPCDAClientGroup*>(device.GetGroups().FindGroup(fullName));
    }
};

// Takes one device through load, save, reload and clone, checking after each stage that the
// details a user set are still there and that omitted ones keep their defaults.
TEST_F(OPCDAClientDeviceTest, SettingsLoadSaveAndCloneWithTheKindsDefaults) {
    ASSERT_TRUE(Load(SampleFile));
    TOPCDAClientDevice* device = Device("DA1");
    ASSERT_TRUE(device);
    std::string text;
    device->GetDeviceTypeString(text);
    EXPECT_EQ(text, "OPC DA сервер");
    EXPECT_EQ(device->GetOPCDATagsCount(), 3);

    // A group element without "active" is inactive; one made in memory is active.
    TOPCDAClientGroup* g1 = Group(*device, "G1");
    TOPCDAClientGroup* sub = Group(*device, "G1.Sub");
    ASSERT_TRUE(g1 && sub);
    EXPECT_FALSE(g1->GetActive());
    EXPECT_TRUE(sub->GetActive());
    // Covers both places a group can be made: at the top of the device and below another group.
    for (TGroup* parent : {static_cast<TGroup*>(nullptr), static_cast<TGroup*>(g1)}) {
        std::unique_ptr<TGroup> made = device->CreateGroup(parent);
        auto* fresh = dynamic_cast<TOPCDAClientGroup*>(made.get());
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(fresh->GetActive());
        // The new group starts with its parent's rate. Below "G1" that is 500; at the top it is
        // 1000, the figure the device element carries.
        EXPECT_EQ(fresh->FUpdateRate, parent ? 500u : 1000u);
    }
    EXPECT_TRUE(dynamic_cast<TOPCDAClientGroup*>(device->GetGroups().CreateGroup().get()));

    // Tags: the item ID; without "type" the type is 0 and the first value gives it.
    TOPCDAClientTag* x = Tag(*device, "X");
    TOPCDAClientTag* z = Tag(*device, "Z");
    TOPCDAClientTag* s = Tag(*device, "S");
    ASSERT_TRUE(x && z && s);
    EXPECT_EQ(x->GetItemID(), "Sim.G.T1");
    EXPECT_EQ(x->GetVarType(), varDouble);
    EXPECT_EQ(z->GetVarType(), varEmpty);
    // The tag elements carry no rate or deadband, so these come from the group: "Z" reports the
    // 500 and 0.5 of "G1", and "S" the 250 of "G1.Sub".
    EXPECT_EQ(z->GetUpdateRate(), 500u);
    EXPECT_DOUBLE_EQ(z->GetDeadBand(), 0.5);
    EXPECT_EQ(s->GetUpdateRate(), 250u);
    // Storing a 32-bit integer in a tag of type 0 makes the tag take varInteger.
    z->SetVQT(TVariant(std::int32_t(42)), OPC_QUALITY_GOOD, TDateTime::Now());
    EXPECT_EQ(z->GetVarType(), varInteger);
    EXPECT_EQ(z->GetValue().AsInteger(), 42);
    // Takes back the type just learned. Otherwise the save below would write varInteger for "Z"
    // and the check for "0" would fail.
    z->SetVarType(varEmpty);

    // Saved: item IDs and active flags; the type stays 0.
    const std::string saved = Dir + "/s.cfx";
    ASSERT_TRUE(Config.SaveConfig(saved));
    TXmlDocument doc;
    LoadXmlText(doc, test::ReadFile(saved));
    TXmlNode element;
    // The saved file holds both devices, so the element is picked by name and not by position.
    for (TXmlNode d : doc.document_element().child("devices").children("device"))
        if (GetAttributeValue(d, "name") == "DA1") element = d;
    std::map<std::string, std::string> items, types;
    std::map<std::string, bool> active;
    for (TXmlNode tag : element.child("tags").children("tag")) {
        items[GetAttributeValue(tag, "name")] = GetAttributeValue(tag, "itemid");
        types[GetAttributeValue(tag, "name")] = GetAttributeValue(tag, "type");
    }
    // Reading with a default of true makes the check strict: "G1" comes out false just when the
    // save wrote its flag, as a missing attribute would read as true. Finding "Sub" in this loop
    // also shows that nested groups are saved flat, next to their parents.
    for (TXmlNode group : element.child("groups").children("group"))
        active[GetAttributeValue(group, "name")] = GetAttributeBool(group, "active", true);
    EXPECT_EQ(items,
              (std::map<std::string, std::string>{{"X", "Sim.G.T1"}, {"Z", "Sim.G.T2"}, {"S", "Sim.G.S"}}));
    EXPECT_EQ(types["Z"], "0");
    EXPECT_EQ(active, (std::map<std::string, bool>{{"G1", false}, {"Sub", true}}));

    // Empties the configuration first, so that what is checked next can come from the saved file
    // alone. The tag and group pointers taken above must not be used from here on.
    Config.Clear();
    ASSERT_TRUE(Config.LoadConfig(saved));
    // Looked up again because the earlier device belonged to the configuration that was cleared.
    device = Device("DA1");
    ASSERT_TRUE(device);
    ASSERT_TRUE(Tag(*device, "Z") && Group(*device, "G1") && Group(*device, "G1.Sub"));
    EXPECT_EQ(Tag(*device, "Z")->GetItemID(), "Sim.G.T2");
    EXPECT_EQ(Tag(*device, "Z")->GetVarType(), varEmpty);
    EXPECT_FALSE(Group(*device, "G1")->GetActive());
    EXPECT_TRUE(Group(*device, "G1.Sub")->GetActive());

    // A copy keeps the binding, the groups' flags and the tags' item IDs.
    std::unique_ptr<TDevice> copy = device->CloneSelf();
    auto* clone = dynamic_cast<TOPCDAClientDevice*>(copy.get());
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetOPCServerID(), device->GetOPCServerID());
    ASSERT_TRUE(Group(*clone, "G1.Sub") && Tag(*clone, "S"));
    EXPECT_TRUE(Group(*clone, "G1.Sub")->GetActive());
    EXPECT_EQ(Group(*clone, "G1.Sub")->FUpdateRate, 250u);
    EXPECT_EQ(Tag(*clone, "S")->GetItemID(), "Sim.G.S");
    // Compares pointers, not names: the copied tag has to refer to the group inside the copy. A
    // pointer to the source device's group would outlive that device.
    EXPECT_EQ(Tag(*clone, "S")->GetGroup(), Group(*clone, "G1.Sub"));
}

// Exports, checks the text line by line, imports into a fresh device and exports that again. The
// final byte comparison catches anything the import dropped that the export writes, including
// columns not checked one by one.
TEST_F(OPCDAClientDeviceTest, CsvHasRateDeadbandAndItemColumnsAndNoBlocks) {
    ASSERT_TRUE(Load(SampleFile));
    TOPCDAClientDevice* device = Device("DA1");
    ASSERT_TRUE(device);
    const std::string file = Dir + "/da.csv";
    device->ExportTo(file);
    const std::string bytes = test::ReadFile(file);
    std::vector<std::string> lines;
    // Cuts the text at CRLF and converts each line from the ANSI code page to UTF-8. For "a\r\nb"
    // it finds the break at 1, stores "a" and goes on at 3; there it finds no break, stores the
    // rest "b" and sets the position to the size, which ends the loop.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = bytes.find("\r\n", at);
        lines.push_back(AnsiToUtf8(bytes.substr(at, end - at)));
        at = end == std::string::npos ? bytes.size() : end + 2;
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "blocks"), 0);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "groups");
    EXPECT_EQ(lines[1], "name;parent;updaterate;deadband");
    EXPECT_EQ(lines[2], "G1;;500;0.5");
    // "Sub" has no deadband in the sample and is exported with 0, so the 0.5 of its parent "G1" is
    // not passed down on load.
    EXPECT_EQ(lines[3], "Sub;G1;250;0");

    const auto tags = std::find(lines.begin(), lines.end(), "tags");
    ASSERT_NE(tags, lines.end());
    // The section title must be followed by a header line and at least one tag row, since tags[1]
    // and tags[2] are read next.
    ASSERT_LT(tags + 2, lines.end());
    const std::vector<std::string> header = ExtractRow(tags[1]);
    EXPECT_TRUE(tags[1].starts_with("name;type;group;desc;access;itemid;mqttauto;")) << tags[1];
    EXPECT_EQ(std::count(header.begin(), header.end(), "scale"), 0);
    const std::vector<std::string> row = ExtractRow(tags[2]);
    // If the column were missing, this would give header.size(); the next check stops there for a
    // row no longer than the header, before the row is indexed.
    const auto column = std::find(header.begin(), header.end(), "itemid") - header.begin();
    ASSERT_LT(static_cast<std::size_t>(column), row.size());
    EXPECT_EQ(row[0], "X");
    EXPECT_EQ(row[static_cast<std::size_t>(column)], "Sim.G.T1");
    // The kind's own columns end the main settings; the general tag's MQTT columns follow.
    EXPECT_TRUE(Tag(*device, "X")->MakeMainSettingsStringForCSV().ends_with(";Sim.G.T1"));

    // Read back into a new device: groups with their rate and deadband, tags with their items.
    std::unique_ptr<TDevice> made = CreateDevice(dtOPCDAServer);
    auto* imported = dynamic_cast<TOPCDAClientDevice*>(made.get());
    ASSERT_TRUE(imported);
    imported->SetName(device->GetName());
    imported->ImportFrom(file);
    ASSERT_TRUE(Group(*imported, "G1") && Group(*imported, "G1.Sub"));
    EXPECT_EQ(Group(*imported, "G1")->FUpdateRate, 500u);
    EXPECT_DOUBLE_EQ(Group(*imported, "G1")->FDeadBand, 0.5);
    EXPECT_EQ(Group(*imported, "G1.Sub")->FUpdateRate, 250u);
    ASSERT_EQ(imported->GetTags().GetCount(), 3u);
    EXPECT_EQ(Tag(*imported, "X")->GetItemID(), "Sim.G.T1");
    EXPECT_EQ(Tag(*imported, "S")->GetItemID(), "Sim.G.S");
    EXPECT_EQ(Tag(*imported, "S")->GetGroup(), Group(*imported, "G1.Sub"));
    const std::string again = Dir + "/again.csv";
    imported->ExportTo(again);
    EXPECT_EQ(test::ReadFile(again), bytes);
}

// Works on a device that was only created, with no configuration loaded, so the system tags must
// exist from creation.
TEST_F(OPCDAClientDeviceTest, TenStatusTagsUnderServerStatus) {
    std::unique_ptr<TDevice> made = CreateDevice(dtOPCDAServer);
    auto* device = dynamic_cast<TOPCDAClientDevice*>(made.get());
    ASSERT_TRUE(device);
    TGroup* status = device->GetStatusGroup();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->GetName(), "Server status");
    EXPECT_EQ(status->GetParent(), device->GetSystemGroup());
    EXPECT_GE(device->GetSystemGroups().IndexOf(status), 0);

    // One row of the expected table. Row order matters, because the row number is also the index
    // given to GetStatusTag.
    struct Expected {
        const char* Name;
        const char* Description;
        TVarType Type;
    };
    const std::vector<Expected> expected = {
        {"StartDate", "Время старта", varDate},
        {"CurrentTime", "Текущее время", varDate},
        {"LastUpdateTime", "Время обновления", varDate},
        {"ServerState", "Состояние сервера", varLongWord},
        {"GroupCount", "Количество групп", varLongWord},
        {"BandWidth", "Band Width", varLongWord},
        {"MajorVersion", "Мажорная версия", varWord},
        {"MinorVersion", "Минорная версия", varWord},
        {"BuildNumber", "Номер сборки", varWord},
        {"VendorInfo", "Информация о производителе", varOleStr},
    };
    TTagsList& system = device->GetSystemTags();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < system.GetCount(); ++i)
        names.push_back(system.GetItem(static_cast<long>(i))->GetName());
    // Two general system tags come first, then the ten status tags: 2 + 10 = 12.
    ASSERT_EQ(names.size(), 12u);
    EXPECT_EQ(names[0], "Connected");
    EXPECT_EQ(names[1], "Description");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Status tag i sits at i + 2 in the system list, behind "Connected" and "Description". So
        // "StartDate" is status tag 0 and system tag 2.
        TTag* tag = system.GetItem(static_cast<long>(i + 2));
        const Expected& e = expected[i];
        EXPECT_EQ(tag, device->GetStatusTag(i));
        EXPECT_EQ(tag->GetName(), e.Name);
        EXPECT_EQ(tag->GetDescription(), e.Description) << e.Name;
        EXPECT_EQ(tag->GetVarType(), e.Type) << e.Name;
        EXPECT_EQ(tag->GetGroup(), status) << e.Name;
        EXPECT_EQ(tag->GetAccessType(), TTagAccessType::atRead) << e.Name;
        EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD) << e.Name;
        // Before the first processing step a status tag already has a value of its own type, an
        // empty string or zero, with good quality. Null with bad quality comes later, from a step
        // without a connection, as ExpectStatusNull checks.
        const TVariant value = tag->GetValue();
        EXPECT_EQ(value.Type(), e.Type) << e.Name;
        if (e.Type == varOleStr)
            EXPECT_EQ(value.AsString(), "");
        else
            EXPECT_EQ(value.AsDouble(), 0) << e.Name;
    }
}

// Uses a real OPC DA connection that is not started. Starting the device is enough to enter its
// groups, so the group collection can be inspected with no server present.
TEST_F(OPCDAClientDeviceTest, NestedGroupTagIsEnteredOnlyWithItsOwnGroup) {
    test::TLogCaptureScope logs;
    ASSERT_TRUE(Load(SampleFile));
    auto owned = std::make_unique<TOPCDAServerClient>();
    owned->FName = "Real";
    // Kept as a plain pointer because the configuration takes ownership below.
    TOPCDAServerClient* real = owned.get();
    Config.GetOPCServers().Add(std::move(owned));
    TOPCDAClientDevice* device = Device("DA1");
    ASSERT_TRUE(device);
    // The sample binds "DA1" to "Plant", which is a test connection here. Binding it to the real
    // one by GUID makes Start enter its groups there.
    device->SetOPCServerID(real->GetGuidString());
    device->Start(false);

    // "G1" (500 ms, 0.5) holds X and Z; "G1.Sub" (250 ms) holds S, which is not entered with "G1".
    TOpcGroupCollection& groups = real->GetDAClient().Groups();
    ASSERT_EQ(groups.Count(), 2);
    // An item's position in this list is its OPC index, so the expected order also fixes the
    // indexes checked below. Counting restarts in the second group, which is why "S" has index 0
    // again.
    EXPECT_EQ(groups.GetGroup(0)->GetItems(), (std::vector<std::string>{"Sim.G.T1", "Sim.G.T2"}));
    EXPECT_EQ(groups.GetGroup(1)->GetItems(), std::vector<std::string>{"Sim.G.S"});
    struct Entered {
        const char* Tag;
        int Group, Index;
    };
    for (const Entered& e : {Entered{"X", 0, 0}, Entered{"Z", 0, 1}, Entered{"S", 1, 0}}) {
        EXPECT_EQ(Tag(*device, e.Tag)->GetOPCGroup(), groups.GetGroup(e.Group)) << e.Tag;
        EXPECT_EQ(Tag(*device, e.Tag)->GetOPCIndex(), e.Index) << e.Tag;
    }
    // The group name is formatted from the collection's size after the new group is added, so the
    // second group is "Group_2".
    ASSERT_TRUE(logs.Capture().WaitFor("Добавление группы \"Group_2\""));
    EXPECT_EQ(logs.Capture().Count("Добавление тега \"DA1.G1.Sub.S (Sim.G.S)\""), 1u);
    EXPECT_EQ(logs.Capture().Count("Добавление тега"), 3u);

    // The device of another connection ("DA2" is unbound) enters nothing; a new run clears the
    // groups the last one set.
    Device("DA2")->Start(false);
    EXPECT_EQ(groups.Count(), 2);
    device->Stop();
    device->SetOPCServerID("");
    device->Start(false);
    EXPECT_EQ(Tag(*device, "S")->GetOPCGroup(), nullptr);
    device->Stop();
}

// Devices bound to a connection that is not an OPC DA one ("DA1") and to none ("DA2"), started as
// the processing thread starts them.
class OPCDAClientStepTest : public OPCDAClientDeviceTest {
protected:
    // The server object is started before the devices, and the devices take no step here. A test
    // therefore sees the very first step of the run itself.
    void SetUp() override {
        OPCDAClientDeviceTest::SetUp();
        ASSERT_TRUE(Load(SampleFile));
        Server = dynamic_cast<test::TTestServerClient*>(Config.GetOPCServers().FindByName("Plant"));
        DA1 = Device("DA1");
        DA2 = Device("DA2");
        ASSERT_TRUE(Server && DA1 && DA2);
        Server->Start();
        DA1->Start(false);
        DA2->Start(false);
    }
    // SetUp may stop at a failed assertion before the pointers are set, hence the null checks. The
    // objects belong to the configuration, so they are stopped before the base class tears it
    // down.
    void TearDown() override {
        if (DA1) DA1->Stop();
        if (DA2) DA2->Stop();
        if (Server) Server->Stop();
        OPCDAClientDeviceTest::TearDown();
    }
    // Walks the table the device code shares, so a failure names the status tag and a tag added to
    // the table is covered too.
    static void ExpectStatusNull(TOPCDAClientDevice& device) {
        for (std::size_t i = 0; i < OPCDAStatusTags.size(); ++i) {
            EXPECT_TRUE(device.GetStatusTag(i)->GetValue().IsNull()) << OPCDAStatusTags[i].Name;
            EXPECT_EQ(device.GetStatusTag(i)->GetQuality(), OPC_QUALITY_BAD) << OPCDAStatusTags[i].Name;
        }
    }
    // Qualities in the order of the tag list, so that a test can compare a whole device at once.
    // For "DA1" the order is X, Z, S.
    static std::vector<std::uint16_t> Qualities(TDevice& device) {
        std::vector<std::uint16_t> out;
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            out.push_back(device.GetTags().GetItem(static_cast<long>(i))->GetQuality());
        return out;
    }

    // Borrowed from the loaded configuration; null until SetUp has found them.
    test::TTestServerClient* Server = nullptr;
    TOPCDAClientDevice* DA1 = nullptr;
    TOPCDAClientDevice* DA2 = nullptr;
};

// Follows "DA1" through no connection, connection up and connection lost, storing good values in
// between. These show whether a step marks the tags again or leaves them alone.
TEST_F(OPCDAClientStepTest, TagsGetNotConnectedOncePerLossAndStatusTagsNull) {
    using Q = std::vector<std::uint16_t>;
    constexpr std::uint16_t NC = OPC_QUALITY_NOT_CONNECTED, Good = OPC_QUALITY_GOOD;
    // The first step of the run, before the connection is up.
    for (TOPCDAClientDevice* device : {DA1, DA2}) {
        EXPECT_FALSE(device->ProcessQueue());
        // Round brackets build a list of that many NC values, three for "DA1" and one for "DA2".
        // Braces would make a list of two elements, the count and the quality.
        EXPECT_EQ(Qualities(*device), Q(device->GetTags().GetCount(), NC)) << device->GetName();
        ExpectStatusNull(*device);
        EXPECT_FALSE(device->GetConnectedTag()->GetValue().AsBool());
    }
    // Once per loss: a value stored meanwhile keeps its quality on the next disconnected steps.
    TOPCDAClientTag* x = Tag(*DA1, "X");
    x->SetVQT(TVariant(1.5), Good, TDateTime::Now());
    DA1->ProcessQueue();
    EXPECT_EQ(Qualities(*DA1), (Q{Good, NC, NC}));

    // Up: the tags are left alone; the status tags stay null, the connection not being an OPC DA one.
    Server->FConnected = true;
    DA1->ProcessQueue();
    EXPECT_TRUE(DA1->GetConnectedTag()->GetValue().AsBool());
    EXPECT_EQ(Qualities(*DA1), (Q{Good, NC, NC}));
    ExpectStatusNull(*DA1);
    // All three tags are set to good, so that the marking at the next loss shows on every one of
    // them.
    for (TOPCDAClientTag* tag : {x, Tag(*DA1, "Z"), Tag(*DA1, "S")})
        tag->SetVQT(TVariant(2.0), Good, TDateTime::Now());

    // Lost again: marked at the first step after the loss, then left alone.
    Server->FConnected = false;
    DA1->ProcessQueue();
    EXPECT_EQ(Qualities(*DA1), (Q{NC, NC, NC}));
    EXPECT_DOUBLE_EQ(x->GetValue().AsDouble(), 2.0);  // the value stays
    x->SetVQT(TVariant(3.0), Good, TDateTime::Now());
    DA1->ProcessQueue();
    EXPECT_EQ(x->GetQuality(), Good);
}

// A write that cannot be sent still has to finish, with an error for each tag, or whoever waits
// for the task would wait on.
TEST_F(OPCDAClientStepTest, ConnectionOfAnotherKindEntersNothingAndWritesFail) {
    // Nothing was entered: no tag has an OPC group, so none can be written.
    for (TOPCDAClientDevice* device : {DA1, DA2})
        for (std::size_t i = 0; i < device->GetTags().GetCount(); ++i)
            EXPECT_EQ(dynamic_cast<TOPCDAClientTag&>(*device->GetTags().GetItem(static_cast<long>(i)))
                          .GetOPCGroup(),
                      nullptr);
    Server->FConnected = true;
    std::unique_ptr<TDeviceWriteTask> task = DA1->CreateWriteTask(nullptr);
    task->AddTag(Tag(*DA1, "X"), 0);
    task->AddTag(Tag(*DA1, "Z"), 1);
    {
        // The section is held just while the task is queued and is released before the step that
        // handles it.
        TOPCWriteSectionGuard section;
        DA1->AddWriteTask(task.get());
    }
    DA1->ProcessQueue();
    EXPECT_TRUE(task->GetReady());
    ASSERT_EQ(task->GetResultsCount(), 2u);
    EXPECT_EQ(task->GetWriteTask(0).Error, HR_E_FAIL);
    EXPECT_EQ(task->GetWriteTask(1).Error, HR_E_FAIL);
    // No write was prepared on the connection: the tags failed in the device, and the task left
    // the queue in the same step.
    EXPECT_EQ(Server->FPrepared, 0);
    EXPECT_EQ(DA1->GetWriteTasksCount(), 0u);
}

// A run against the program's own server: simulation device "Sim" (group "G": double T1, read-only
// T2), connection "Self" to our server, and device "DA1" with group "G1" (1000 ms, deadband 0)
// holding X (T1, double), Z (T2) and Y (no such item). The device is stepped here, on the main
// thread, which serves the loop meanwhile; the run the connection starts as the first client polls
// only "Sim".
class OPCDAClientDeviceRun : public test::OpcServerObjectFixture {
protected:
    // Builds both ends in one configuration: the simulated tags the server offers and the
    // connection that reads them back. The device under test stays outside the configuration.
    void SetUp() override {
        OpcServerObjectFixture::SetUp();
        // The run leaves the connection to the test.
        ProcessingHooks().OPCClientsStart = nullptr;
        ProcessingHooks().OPCClientsStop = nullptr;
        // Has to come before the connection is made, because its constructor takes over the client
        // name once.
        MakeOPCDAClientName();
        auto sim = std::make_unique<TSimulationDevice>();
        sim->Init();
        sim->SetName("Sim");
        auto simGroup = sim->CreateGroup(nullptr);
        simGroup->SetName("G");
        TGroup* g = simGroup.get();
        sim->GetGroups().Add(std::move(simGroup));
        for (const auto& [name, access] :
             {std::pair{"T1", TTagAccessType::atFull}, std::pair{"T2", TTagAccessType::atRead}}) {
            std::unique_ptr<TTag> tag = sim->CreateTag();
            tag->SetName(name);
            tag->SetGroup(g);
            tag->SetVarType(varDouble);
            tag->SetAccessType(access);
            // The pointer is noted before the tag is released to the device, which owns it from
            // then on.
            if (std::string(name) == "T1") SimT1 = tag.get();
            sim->AddTag(tag.release());
        }
        Config.GetDevices().Add(std::move(sim));
        Config.GetDevices().UpdateTagsNames();

        auto connection = std::make_unique<TOPCDAServerClient>();
        connection->SetName("Self");
        connection->SetProgID(test::ServerProgID);
        connection->SetHost("");
        Self = connection.get();
        Config.GetOPCServers().Add(std::move(connection));

        // Owned by the fixture and not added to the configuration, so the test alone steps it and
        // no processing thread touches it.
        DA1 = std::make_unique<TOPCDAClientDevice>();
        DA1->Init();
        DA1->SetName("DA1");
        DA1->SetOPCServerID(Self->GetGuidString());
        std::unique_ptr<TGroup> made = DA1->CreateGroup(nullptr);
        auto* g1 = dynamic_cast<TOPCDAClientGroup*>(made.get());
        ASSERT_TRUE(g1);
        g1->SetName("G1");
        g1->FUpdateRate = 1000;
        g1->FDeadBand = 0;
        DA1->GetGroups().Add(std::move(made));
        for (const auto& [name, item] :
             {std::pair{"X", "Sim.G.T1"}, std::pair{"Z", "Sim.G.T2"}, std::pair{"Y", "Sim.G.Nope"}}) {
            // "Y" asks for an item the server does not have, so the run also shows that one
            // refused item does not keep the others from working. "Z" and "Y" are left without a
            // type.
            std::unique_ptr<TTag> tag = DA1->CreateTag();
            auto& da = dynamic_cast<TOPCDAClientTag&>(*tag);
            da.SetName(name);
            da.SetGroup(g1);
            da.SetItemID(item);
            // Set by hand, because the device list's UpdateTagsNames was run for "Sim" and does
            // not reach a device outside the configuration.
            da.SetFullName(std::string("DA1.G1.") + name);
            if (std::string(name) == "X") {
                da.SetVarType(varDouble);
                X = &da;
            }
            DA1->AddTag(tag.release());
        }
    }
    // The connection stops first. Its Stop clears the OPC group of the tags it has entered, and
    // those tags belong to DA1, so they must still be alive.
    void TearDown() override {
        if (Self) Self->Stop();
        if (DA1) DA1->Stop();
        DA1.reset();
        ClearOPCDAClientName();
        OpcServerObjectFixture::TearDown();
    }
    // Steps the device until done holds, serving the loop meanwhile.
    bool StepUntil(const std::function<bool()>& done) {
        // A device step runs before each check, so done sees the state that step has left. Pumping
        // the loop is needed because calls to the program's own server are served on this thread.
        // The wait gives up after 20 seconds.
        return Loop.WaitPumping(
            [&] {
                DA1->ProcessQueue();
                return done();
            },
            std::chrono::seconds(20));
    }

    TTag* SimT1 = nullptr;               // owned by the configuration
    TOPCDAServerClient* Self = nullptr;  // owned by the configuration
    std::unique_ptr<TOPCDAClientDevice> DA1;
    TOPCDAClientTag* X = nullptr;  // owned by DA1
};

TEST_F(OPCDAClientDeviceRun, ValuesAndServerStatusReachTheDevice) {
    // The device comes first: it enters its group into the connection, and a connection without
    // groups does not start its thread.
    DA1->Start(false);
    ASSERT_NE(X->GetOPCGroup(), nullptr);
    ASSERT_TRUE(Self->Start());
    ASSERT_TRUE(StepUntil([&] { return DA1->GetConnectedTag()->GetValue().AsBool(); }));
    // The device can see the connection before the server's own run is under way, so this is
    // waited for separately, before a value is set.
    ASSERT_TRUE(WaitFor([&] { return AppState().GetRunning(); }));

    SimT1->SetVQT(TVariant(42.0), OPC_QUALITY_GOOD, TDateTime());
    EXPECT_TRUE(StepUntil([&] {
        // The null check stands before the conversion, since the tag may hold null until the first
        // value arrives.
        return X->GetQuality() == OPC_QUALITY_GOOD && !X->GetValue().IsNull() &&
               X->GetValue().AsDouble() == 42.0;
    }));
    // Finds a status tag by name through the shared table. An unknown name gives null, and the
    // calls below use the result unchecked, so the names must match the table.
    auto status = [&](const char* name) -> TTag* {
        for (std::size_t i = 0; i < OPCDAStatusTags.size(); ++i)
            if (std::string(OPCDAStatusTags[i].Name) == name) return DA1->GetStatusTag(i);
        return nullptr;
    };
    // The server status is polled at a period of its own, so it may arrive some steps after the
    // connected flag.
    ASSERT_TRUE(StepUntil([&] {
        TTag* state = status("ServerState");
        return state->GetQuality() == OPC_QUALITY_GOOD && !state->GetValue().IsNull() &&
               state->GetValue().AsInt64() == 1;
    }));
    // The largest unsigned 32-bit number, read as a 64-bit one. Read as a signed 32-bit number it
    // would come out as -1.
    EXPECT_EQ(status("BandWidth")->GetValue().AsInt64(), 4294967295LL);
    EXPECT_EQ(status("BandWidth")->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_TRUE(status("VendorInfo")->GetValue().AsString().ends_with("Orvik сервер"))
        << status("VendorInfo")->GetValue().AsString();
    EXPECT_EQ(status("VendorInfo")->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_EQ(status("StartDate")->GetValue().Type(), varDate);

    // The connection gone: the tags are marked not connected, the status tags null.
    Self->Stop();
    // The step that clears the connected flag also marks the tags, so the checks below need no
    // further waiting.
    ASSERT_TRUE(StepUntil([&] { return !DA1->GetConnectedTag()->GetValue().AsBool(); }));
    EXPECT_EQ(X->GetQuality(), OPC_QUALITY_NOT_CONNECTED);
    EXPECT_TRUE(status("ServerState")->GetValue().IsNull());
    EXPECT_EQ(status("ServerState")->GetQuality(), OPC_QUALITY_BAD);
}

}  // namespace
}  // namespace orvik
