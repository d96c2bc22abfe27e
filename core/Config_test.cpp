#include "core/Config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "channels/ComPort.h"
#include "channels/testing/ChannelTestSupport.h"
#include "core/TagHooks.h"
#include "foundation/Exceptions.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/TestSupport.h"

namespace orvik {

namespace {
std::string TextOf(IConfig& config) {
    return config.GetAsText();
}

// A remote server connection as its module will make one.
class TRemoteStandIn : public TOPCServerClient {
public:
    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TRemoteStandIn>();
    }
    bool EnableSaveLogs() override { return false; }
    std::string GetTypeString() const override { return "DA"; }
    std::string GetHost() const override { return {}; }
    void SetHost(const std::string&) override {}
    bool GetConnected() override { return false; }
    bool BrowseOPCServer(TOPCItemsGroup*, bool, bool, const std::string&) override { return false; }
    bool BrowseOPCServerRecursive(TOPCItemsGroup*, const std::string&) override { return false; }
    void CancelBrowse() override {}
};

test::TTestDevice* AddDevice(TConfiguration& config, const std::string& name) {
    auto device = std::make_unique<test::TTestDevice>();
    device->Init();
    device->SetName(name);
    auto* raw = device.get();
    config.GetDevices().Add(std::move(device));
    return raw;
}
}  // namespace

TEST(Configuration, ClearLeavesTheSystemDeviceAndOneDefaultServerEntry) {
    TConfiguration config;
    config.Clear();
    // Fill every part, then clear again.
    config.SetPassword("secret");
    config.SetCrypted(true);
    config.SetLocked(true);
    config.SetConfigProtected(true);
    config.SetConfigPath("/tmp/a.cfx");
    config.SetLoaded(true);
    config.SetOPCUAIdentsSaved(false);
    config.GetChannels().Add(std::make_unique<TSerialChannel>());
    config.GetGroupsList().Add(std::make_unique<TDeviceGroup>());
    config.GetMQTTBrokers().AddBroker(std::make_unique<TMQTTBroker>());
    config.GetOPCServers().Add(std::make_unique<TRemoteStandIn>());
    config.GetOPCUAServers().Add(new TOPCUAServer());
    config.GetOPCUAServers().GetItem(0)->FPort = 4000;
    AddDevice(config, "A");
    TXmlDocument doc;
    LoadXmlText(doc, "<device type=\"spt961\"/>");
    config.GetKeptElements().Keep(TConfiguration::DevicesSection, doc.document_element(), 0);
    // The old system device is marked: its address may well be reused by the new one.
    config.GetSysInfoDevice()->SetDescription("before Clear");

    config.Clear();
    ASSERT_EQ(config.GetDevices().GetCount(), 1u);
    EXPECT_EQ(config.GetDevices().GetDevice(0), config.GetSysInfoDevice());
    EXPECT_EQ(config.GetSysInfoDevice()->GetDescription(), "");  // made anew
    EXPECT_TRUE(config.GetSysInfoDevice()->GetHidden());
    ASSERT_EQ(config.GetOPCUAServers().GetCount(), 1u);
    EXPECT_EQ(config.GetOPCUAServers().GetItem(0)->FPort, 4840);
    EXPECT_EQ(config.GetChannels().GetCount(), 0u);
    EXPECT_EQ(config.GetGroupsList().GetCount(), 0u);
    EXPECT_EQ(config.GetMQTTBrokers().GetCount(), 0u);
    EXPECT_EQ(config.GetOPCServers().GetCount(), 0u);
    EXPECT_TRUE(config.GetKeptElements().IsEmpty());
    EXPECT_TRUE(config.GetOPCUAIdentsSaved());
    EXPECT_EQ(config.GetPassword(), "");
    EXPECT_FALSE(config.GetCrypted());
    EXPECT_FALSE(config.GetLocked());
    EXPECT_TRUE(config.GetConfigProtected());  // not Clear's to change
    EXPECT_EQ(config.GetConfigPath(), "");
    EXPECT_FALSE(config.GetLoaded());
}

TEST(Configuration, FactoryByMemberAndByTypeString) {
    TConfiguration config;
    config.Clear();
    // Nothing registered for "modbus": no device, whatever the spelling.
    for (const char* type : {"modbus", "Modbus", "", "unknown"})
        EXPECT_FALSE(config.CreateDevice(type)) << type;

    const TDeviceCreator previous =
        RegisterDeviceCreator(dtModbus, [] { return std::make_unique<test::TTestDevice>(); });
    TFactoryDevice made = config.CreateDevice("modbus");
    ASSERT_TRUE(made.Owned);
    EXPECT_EQ(made.Owned->GetDeviceType(), dtModbus);  // the second phase has run
    EXPECT_FALSE(config.CreateDevice("Modbus"));
    RegisterDeviceCreator(dtModbus, previous);

    // The hidden system device is the configuration's own, by its registry string and its own text.
    for (const char* type : {"_sysinfo", "System Info Device"}) {
        TFactoryDevice system = config.CreateDevice(type);
        EXPECT_FALSE(system.Owned) << type;
        EXPECT_EQ(system.Get(), config.GetSysInfoDevice()) << type;
    }
    // "sysinfo" is the computer information device, another member.
    EXPECT_NE(DeviceTypeFromString("sysinfo"), std::optional<TDeviceType>(dtSystemInfo));

    for (TDeviceType type : {dtNone, dtChannel, dtMilur107, dtMilur307}) {
        EXPECT_FALSE(config.CreateDevice(type)) << int(type);
        EXPECT_THROW(RegisterDeviceCreator(type, [] { return std::make_unique<test::TTestDevice>(); }),
                     Exception);
        try {
            GetDeviceTypeString(type);
            ADD_FAILURE() << int(type);
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Неизвестный тип устройства");
        }
    }
}

TEST(Configuration, SaveTypeByExtensionInLowerCase) {
    struct Case {
        const char* path;
        TConfigSaveType type;
    };
    for (const Case& c : std::vector<Case>{{"/a/b.cfx", cstXml},
                                           {"/a/B.CFX", cstXml},
                                           {"c.Json", cstJson},
                                           {"/a.cfx/b.xml", cstNone},
                                           {"/a/b", cstNone},
                                           {"/a/b.cfx.bak", cstNone}})
        EXPECT_EQ(GetSaveType(c.path), c.type) << c.path;
}

TEST(Configuration, CurrentConfigurationServesDevicesTagsAndChannels) {
    {
        TConfiguration config;
        config.Clear();
        SetConfiguration(&config);
        auto channel = std::make_unique<test::TManualChannel>();
        channel->SetName("КАНАЛ");
        test::TManualChannel* raw = channel.get();
        config.GetChannels().Add(std::move(channel));
        auto broker = std::make_unique<TMQTTBroker>();
        broker->FName = "B";
        broker->FTopicPrefix = "plant";
        const TGuid brokerGuid = broker->GetUniqueNumber();
        config.GetMQTTBrokers().AddBroker(std::move(broker));

        // A device finds its channel by name, case ignored, and keeps it by identity.
        auto& env = DeviceEnvironment();
        ASSERT_TRUE(env.FindChannelByName);
        EXPECT_EQ(env.FindChannelByName("канал"), raw);
        EXPECT_EQ(env.FindChannelByGuid(raw->GetUniqueNumber()), raw);
        EXPECT_EQ(env.GlobalTagsList(), &config.GetTagsList());
        EXPECT_TRUE(env.BrokerExists(brokerGuid));
        EXPECT_EQ(env.SerialSettings(raw), nullptr);  // not a serial channel

        // Tags find their brokers, by name and by identity, in this configuration's list.
        TMQTTBrokersList* brokers = CurrentMQTTBrokers();
        ASSERT_EQ(brokers, &config.GetMQTTBrokers());
        TGuid byName;
        ASSERT_TRUE(brokers->GetGuidByName("B", byName));
        EXPECT_TRUE(byName == brokerGuid);
        EXPECT_EQ(brokers->GetItem(brokers->FindBrokerByUID(brokerGuid))->FTopicPrefix, "plant");
        auto& hooks = TagHooks();
        EXPECT_TRUE(hooks.KeepOPCUAIdentifiers());
        config.SetOPCUAIdentsSaved(false);
        EXPECT_FALSE(hooks.KeepOPCUAIdentifiers());

        // Switching a channel's devices off reaches the Enable tag of each device on it.
        test::TTestDevice* onChannel = AddDevice(config, "A");
        onChannel->SetChannel(0, raw);
        test::TTestDevice* elsewhere = AddDevice(config, "B");
        EXPECT_EQ(config.GetDevicesByChannel(raw->GetUniqueNumber())->GetCount(), 1u);
        {
            test::TChannelLogCapture log;
            test::TPollingRun run;
            raw->SetEnableDevices(false);
        }
        ASSERT_NE(onChannel->GetEnableTag(), nullptr);
        EXPECT_EQ(onChannel->GetEnableTag()->GetWriteValue(), TVariant(false));
        EXPECT_TRUE(elsewhere->GetEnableTag()->GetWriteValue().IsNull() ||
                    elsewhere->GetEnableTag()->GetWriteValue().IsEmpty());
    }
    // The configuration left the slot as it went; the hooks went with it.
    EXPECT_EQ(Configuration(), nullptr);
    EXPECT_FALSE(DeviceEnvironment().FindChannelByName);
    EXPECT_EQ(CurrentMQTTBrokers(), nullptr);
    EXPECT_FALSE(TagHooks().KeepOPCUAIdentifiers);
}

TEST(Configuration, TagsFollowTheirBrokersIntoTheRun) {
    TConfiguration config;
    config.Clear();
    SetConfiguration(&config);
    auto broker = std::make_unique<TMQTTBroker>();
    broker->FName = "Main";
    TMQTTBroker* main = broker.get();
    config.GetMQTTBrokers().AddBroker(std::move(broker));
    test::TTestDevice* device = AddDevice(config, "D");
    auto addTag = [&](const std::string& name, const std::string& brokerName, const std::string& topic) {
        auto* tag = new TSimpleTag();
        tag->SetName(name);
        tag->EditMQTT().FMQTTBroker = brokerName;
        tag->EditMQTT().FMQTTTopic = topic;
        tag->EditMQTT().FMQTTPublish = true;
        tag->EditMQTT().FMQTTSubscribe = true;
        tag->EditMQTT().FSUBMQTTQOS = 1;
        device->AddTag(tag);
        return tag;
    };
    TTag* bound = addTag("Bound", "Main", "t1");
    TTag* noTopic = addTag("NoTopic", "Main", "");
    TTag* gone = addTag("Gone", "Deleted", "t3");
    gone->EditMQTT().FMQTTBrokerIndex = 0;
    device->FMQTTBroker = "Deleted";

    config.AssignMQTT(true);
    EXPECT_EQ(bound->MQTT().FMQTTBrokerGuid, main->GetUniqueNumber());
    EXPECT_EQ(gone->MQTT().FMQTTBroker, "");  // the broker is gone: the binding goes too
    EXPECT_EQ(device->FMQTTBroker, "");
    EXPECT_EQ(main->FTags.GetCount(), 2u);

    config.GetDevices().UpdateTagsNames();
    config.GetDevices().UpdateGlobalTagsList();
    config.PrepareMQTTTopics();
    EXPECT_EQ(bound->MQTT().FMQTTBrokerIndex, 0);
    EXPECT_EQ(noTopic->MQTT().FMQTTBrokerIndex, -1);
    EXPECT_EQ(gone->MQTT().FMQTTBrokerIndex, -1);
    ASSERT_EQ(config.GetMQTTPublishTags().GetCount(),
              1u);  // neither published nor subscribed without a topic
    EXPECT_EQ(config.GetMQTTPublishTags().GetItem(0), bound);
    EXPECT_TRUE(main->FInUse.load());
    ASSERT_EQ(main->FTopics.GetCount(), 1u);
    EXPECT_EQ(main->FTopics.GetItem(0)->FSubscribeTags.GetItem(0), bound);
    EXPECT_EQ(main->FTopics.GetItem(0)->FQOS, 1);

    // Renamed in the broker dialog: binding by identity takes the new name.
    main->FName = "Renamed";
    config.AssignMQTT(false);
    EXPECT_EQ(bound->MQTT().FMQTTBroker, "Renamed");
    SetConfiguration(nullptr);
}

TEST(Configuration, KeptElementIsWrittenBackAsReadInXmlAndAsArraysOfObjectsInJson) {
    const std::string element =
        "<device type=\"spt961\" name=\"Heat\" owner=\"F\">"
        "<groups><group name=\"G\"/></groups>"
        "<tags><tag name=\"T1\" addr=\"3\"/><tag name=\"T2\"/></tags>"
        "<uspd serial=\"7\"><counter num=\"1\"/><counter num=\"2\"><chan cmd=\"5\"/></counter></uspd>"
        "</device>";
    TXmlDocument source;
    LoadXmlText(source, element);
    TKeptElements kept;
    kept.Keep(TConfiguration::DevicesSection, source.document_element(), 0);

    auto xml = CreateXmlConfig();
    kept.SaveAt(TConfiguration::DevicesSection, 0, true, *xml->GetRootNode()->AppendArray("devices"));
    TXmlDocument expected;
    LoadXmlText(expected, "<root><devices>" + element + "</devices></root>");
    EXPECT_EQ(TextOf(*xml), XmlDocumentText(expected));

    auto json = CreateJsonConfig();
    kept.SaveAt(TConfiguration::DevicesSection, 0, true, *json->GetRootNode()->AppendArray("devices"));
    const std::string text = TextOf(*json);
    // Repeated children of an element with attributes all stay (none overwrites the one before).
    for (const char* part : {"\"name\": \"Heat\"", "\"groups\": [", "\"tags\": [", "\"addr\": \"3\"",
                             "\"serial\": \"7\"", "\"num\": \"1\"", "\"num\": \"2\"", "\"cmd\": \"5\""})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// The XML writer makes the text of flags and integers in place: every width, sign and kind keeps
// the text the file always had (the variant's own), and texts are escaped as they always were.
TEST(Configuration, XmlWriterKeepsTheTextOfEveryValueKind) {
    struct Case {
        TVariant Value;
        const char* Text;
    };
    const std::vector<Case> numbers = {
        {TVariant(std::int64_t{0}), "0"},
        {TVariant(std::int64_t{-1}), "-1"},
        {TVariant(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {TVariant(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {TVariant(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {TVariant(std::int8_t{-128}), "-128"},
        {TVariant(std::uint8_t{255}), "255"},
        {TVariant(std::uint16_t{65535}), "65535"},
        {TVariant(std::int32_t{-2147483647 - 1}), "-2147483648"},
        {TVariant(std::uint32_t{4294967295u}), "4294967295"},
        {TVariant(true), "True"},
        {TVariant(false), "False"},
        {TVariant(0.5), "0.5"},
        {TVariant(-2.0), "-2"},
        {TVariant(1e20), "1E20"},
        {TVariant(0.1f), "0.1"},
        {TVariant(Currency{12345}), "1.2345"},
    };
    IConfigPtr config = CreateXmlConfig();
    INodePtr root = config->GetRootNode();
    std::string expected = "<root";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::string key = "n" + std::to_string(i);
        root->AppendNumber(key, numbers[i].Value);
        EXPECT_EQ(VarToStr(numbers[i].Value), numbers[i].Text) << key;
        expected += " " + key + "=\"" + numbers[i].Text + "\"";
    }
    root->AppendBool("flag", true);
    root->AppendString("text", "a<b & \"c\"\r\n\tд>");
    root->AppendString("empty", "");  // an empty text is left out
    expected += " flag=\"True\" text=\"a&lt;b &amp; &quot;c&quot;&#13;&#10;&#9;д&gt;\"/>\r\n";
    EXPECT_EQ(TextOf(*config), expected);
}

// A name written again replaces its value where it stands, however many names the element has.
TEST(Configuration, XmlWriterReplacesANameWrittenAgain) {
    IConfigPtr config = CreateXmlConfig();
    INodePtr root = config->GetRootNode();
    for (int i = 0; i < 200; ++i) root->AppendNumber("k" + std::to_string(i), TVariant(i));
    for (int i = 0; i < 200; i += 7) root->AppendString("k" + std::to_string(i), "again");
    // Written by other means between: the writer sees those names too.
    XmlConfigDocument(*config).child("root").append_attribute("outside").set_value("1");
    root->AppendBool("outside", false);
    const TXmlNode element = XmlConfigDocument(*config).child("root");
    int count = 0;
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute(), ++count) {
        if (count == 200) {
            EXPECT_STREQ(a.name(), "outside");
            EXPECT_STREQ(a.value(), "False");
            continue;
        }
        EXPECT_EQ(a.name(), "k" + std::to_string(count));
        EXPECT_EQ(a.value(), count % 7 == 0 ? std::string("again") : std::to_string(count)) << a.name();
    }
    EXPECT_EQ(count, 201);
}

// Devices written apart, each on a thread of its own, and joined give the text of the same writes
// made in place: in the file, and in a DOM asked for after the joins or before them.
TEST(Configuration, PartsWrittenApartJoinAsIfWrittenInPlace) {
    const auto writeDevice = [](INode& device, int n) {
        device.AppendString("name", "Устройство " + std::to_string(n));
        INodePtr tags = device.AppendArray("tags");
        // More elements and text than a part's first steps of memory hold.
        for (int t = 0; t < 100; ++t) {
            INodePtr tag = tags->AppendNode("tag");
            tag->AppendString("name", "T" + std::to_string(t) + std::string(300, 'x'));
            tag->AppendNumber("addr", TVariant(t));
        }
        device.AppendString("name", "переименовано " + std::to_string(n));
    };
    constexpr std::size_t Devices = 6;
    TXmlDocument dom;
    {
        INodePtr devices = CreateXmlNode(dom.append_child("root"))->AppendArray("devices");
        for (std::size_t n = 0; n < Devices; ++n)
            writeDevice(*devices->AppendNode("device"), static_cast<int>(n));
    }
    const std::string expected = XmlDocumentText(dom);

    for (const bool domFirst : {false, true}) {
        IConfigPtr config = CreateXmlConfig();
        INodePtr devices = config->GetRootNode()->AppendArray("devices");
        std::vector<INodePtr> parts(Devices);
        for (INodePtr& part : parts) {
            part = devices->MakePart("device");
            ASSERT_TRUE(part);
        }
        std::vector<std::thread> threads;
        for (std::size_t n = 0; n < Devices; ++n)
            threads.emplace_back([&parts, &writeDevice, n] { writeDevice(*parts[n], static_cast<int>(n)); });
        for (std::thread& thread : threads) thread.join();
        if (domFirst) XmlConfigDocument(*config);
        for (const INodePtr& part : parts) EXPECT_TRUE(devices->AppendPart(part));
        EXPECT_EQ(config->GetAsText(), expected) << domFirst;
        EXPECT_EQ(XmlDocumentText(XmlConfigDocument(*config)), expected) << domFirst;
    }
    // The export's form has no parts: its devices are written in place.
    EXPECT_FALSE(
        CreateJsonConfig()->GetRootNode()->AppendArray("devices")->AppendNode("device")->MakePart("x"));
}

// The configuration is written without a DOM. The same writes into a DOM element (the way
// templates are written) give the same text; so do the file and the DOM made of the configuration
// when a caller asks for one: escapes, a name written again, a value cut at a zero byte, a kept
// element with text among the written ones, and attributes of an element set after its children
// (an enciphered save sets the root's last).
TEST(Configuration, XmlConfigTextIsTheTextOfTheSameWritesIntoADocument) {
    TXmlDocument keptSource;
    LoadXmlText(keptSource, "<x a=\"&lt;&quot;\" b=\"\">text &amp; more<y c=\"1\"/>tail</x>");
    const auto writeAll = [&](INode& root) {
        root.AppendString("name", "Конфигурация");
        INodePtr device = root.AppendNode("device");
        device->AppendString("text", "a<b & \"c\"\r\n\tд>");
        device->AppendNumber("id", TVariant(42));
        INodePtr tags = device->AppendArray("tags");
        tags->AppendNode("tag");
        INodePtr tag = tags->AppendNode("tag");
        tag->AppendString("cut", std::string_view("ab\0cd", 5));
        tag->AppendNumber("value", TVariant(0.5));
        // Longer than the blocks the text is kept in.
        tag->AppendString("long", std::string(std::size_t{3} << 20, 'x') + "&");
        ASSERT_TRUE(device->AppendXmlCopy(keptSource.document_element()));
        device->AppendNode("last");
        device->AppendString("text", "again & again");
        root.AppendString("passwordhash", "h");
        root.AppendBool("blocked", true);
        root.AppendString("name", "renamed");
    };
    TXmlDocument dom;
    writeAll(*CreateXmlNode(dom.append_child("root")));
    const std::string expected = XmlDocumentText(dom);
    ASSERT_NE(expected.find("tail</x>\r\n<last/>"), std::string::npos) << expected;

    IConfigPtr config = CreateXmlConfig();
    writeAll(*config->GetRootNode());
    EXPECT_EQ(config->GetAsText(), expected);
    const std::string file = test::MakeTempDir("xml-config-text") + "/c.cfx";
    config->Save(file);
    EXPECT_EQ(test::ReadFile(file), "\xEF\xBB\xBF" + expected);
    EXPECT_EQ(XmlDocumentText(XmlConfigDocument(*config)), expected);
    EXPECT_STREQ(XmlConfigDocument(*config).child("root").child("device").attribute("text").value(),
                 "again & again");
    EXPECT_EQ(config->GetAsText(), expected);
}

TEST(OPCUAServerSettings, NewEntryDefaultsAndRoundTrip) {
    TOPCUAServer server;
    EXPECT_EQ(server.GetAuthMask(), 7u);
    EXPECT_EQ(server.GetPolicyMask(), 31u);
    EXPECT_EQ(server.FPort, 4840);
    EXPECT_EQ(server.FRootNodeName, "Configuration");
    ASSERT_EQ(server.FAccounts.size(), 1u);
    EXPECT_EQ(server.FAccounts[0].Login, "testuser");

    server.FAnonimusEnable = false;
    server.FPolicyAes256Sha256RsaPssEnable = true;
    server.FPolicyNoneEnable = false;
    server.FAccounts = {{"op", "p@ss word"}, {"admin", "x"}};
    server.FPort = 4850;
    server.FCeritificatesPath = "/var/lib/Orvik/pki";
    server.FAcceptAllCeritificates = true;
    server.FRootNodeName = "Plant";
    auto config = CreateXmlConfig();
    server.SaveSettings(*config->GetRootNode());
    const std::string text = TextOf(*config);
    EXPECT_EQ(text.find("p@ss word"), std::string::npos);  // passwords are stored enciphered

    TOPCUAServer loaded;
    loaded.LoadSettings(XmlConfigDocument(*config).document_element());
    EXPECT_EQ(loaded.GetAuthMask(), 6u);
    EXPECT_EQ(loaded.GetPolicyMask(), 62u);
    ASSERT_EQ(loaded.FAccounts.size(), 2u);
    EXPECT_EQ(loaded.FAccounts[0].Login, "op");
    EXPECT_EQ(loaded.FAccounts[0].Password, "p@ss word");
    EXPECT_EQ(loaded.FAccounts[1].Login, "admin");
    EXPECT_EQ(loaded.FPort, 4850);
    EXPECT_EQ(loaded.FCeritificatesPath, "/var/lib/Orvik/pki");
    EXPECT_TRUE(loaded.FAcceptAllCeritificates);
    EXPECT_EQ(loaded.FRootNodeName, "Plant");

    // An element without attributes is a new entry without accounts.
    TXmlDocument bare;
    LoadXmlText(bare, "<server/>");
    TOPCUAServer fromBare;
    fromBare.LoadSettings(bare.document_element());
    EXPECT_EQ(fromBare.GetAuthMask(), 7u);
    EXPECT_EQ(fromBare.FPort, 4840);
    EXPECT_TRUE(fromBare.FAccounts.empty());
}

TEST(OPCUAServerSettings, DefaultAccountIsASetting) {
    const TOPCUADefaultAccount saved = OPCUADefaultAccount();
    OPCUADefaultAccount() = {"", ""};
    TOPCUAServer none;
    EXPECT_TRUE(none.FAccounts.empty());
    OPCUADefaultAccount() = {"site", "chosen"};
    TOPCUAServer chosen;
    ASSERT_EQ(chosen.FAccounts.size(), 1u);
    EXPECT_EQ(chosen.FAccounts[0].Password, "chosen");
    OPCUADefaultAccount() = saved;
}

}  // namespace orvik
