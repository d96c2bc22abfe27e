#include "channels/ChannelsList.h"

#include <gtest/gtest.h>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/EthernetServerChannel.h"
#include "channels/testing/ChannelTestSupport.h"
#include "core/Config.h"
#include "core/KeptElements.h"
#include "tests/support/DeviceFixtures.h"

namespace orvik {

namespace {
// A channel that only counts its starts and stops; its kind is chosen by the test.
class TCountingChannel : public TChannel {
public:
    explicit TCountingChannel(const std::string& name, TChannelType type = ctSerial) {
        FChannelType = type;
        SetName(name);
        InitSettings(std::make_unique<TChannelSettings>(), std::make_unique<TChannelSettings>(),
                     std::make_unique<TChannelSettings>());
    }
    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TCountingChannel>("");
    }
    void Start() override {
        ++Starts;
        TChannel::Start();
    }
    void Stop() override {
        ++Stops;
        TChannel::Stop();
    }
    void ClearIncomingBuffer() override {}
    bool Connect() override { return false; }
    bool DoSend() override { return false; }
    bool DoReceive(std::uint32_t) override { return false; }
    bool SetConnectionSetting() override { return true; }
    std::string GetShortDescription() override { return GetName(); }
    std::string GetShortLogInfo() override { return GetName(); }
    std::string GetChannelTypeString() const override { return "test"; }
    void ProcessQueue() override {}
    int Starts = 0, Stops = 0;
};

// A listening channel as far as the run is concerned: a socket channel of the server kind.
class TServerStandIn : public TSocketChannel {
public:
    TServerStandIn() {
        FChannelType = ctEthernetServer;
        InitSettings(std::make_unique<TSocketSettings>(), std::make_unique<TSocketSettings>(),
                     std::make_unique<TSocketSettings>());
    }
    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TServerStandIn>();
    }
    int GetSocket() const override { return -1; }
    void SetSocket(int) override {}
    bool Connect() override { return false; }
    bool DoSend() override { return false; }
    std::string GetShortDescription() override { return GetName(); }
    std::string GetShortLogInfo() override { return GetName(); }
    std::string GetChannelTypeString() const override { return "TCP server"; }
    void ProcessQueue() override {}
};

class TServersListStandIn : public ITCPServersList {
public:
    explicit TServersListStandIn(int& starts, int& stops) : FStarts(starts), FStops(stops) {}
    void Start() override { ++FStarts; }
    void Stop() override { ++FStops; }

private:
    int& FStarts;
    int& FStops;
};

// The current configuration for the test's length.
struct TCurrentConfiguration {
    TCurrentConfiguration() {
        Config.Clear();
        SetConfiguration(&Config);
    }
    ~TCurrentConfiguration() { SetConfiguration(nullptr); }
    template <typename T>
    T* AddChannel(std::unique_ptr<T> channel) {
        T* raw = channel.get();
        Config.GetChannels().Add(std::move(channel));
        return raw;
    }
    test::TTestDevice* AddDevice(TChannel* main, TChannel* reserve) {
        auto device = std::make_unique<test::TTestDevice>();
        device->Init();
        if (main) device->SetChannel(0, main);
        if (reserve) device->SetChannel(1, reserve);
        auto* raw = device.get();
        Config.GetDevices().Add(std::move(device));
        return raw;
    }
    TConfiguration Config;
};
}  // namespace

TEST(ChannelsList, UnnamedChannelsTakeTheLeastFreeNumberCaseIgnored) {
    TChannelsList list;
    for (int i = 0; i < 3; ++i) list.Add(std::make_unique<TCountingChannel>(""));
    EXPECT_EQ(list.GetChannel(0)->GetName(), "Канал №1");
    EXPECT_EQ(list.GetChannel(1)->GetName(), "Канал №2");
    EXPECT_EQ(list.GetChannel(2)->GetName(), "Канал №3");

    TChannelsList other;
    other.Add(std::make_unique<TCountingChannel>("канал №1"));
    other.Add(std::make_unique<TCountingChannel>(""));
    EXPECT_EQ(other.GetChannel(1)->GetName(), "Канал №2");
}

TEST(ChannelsList, FindByNameIgnoresCaseOfLatinAndCyrillicLetters) {
    TChannelsList list;
    for (const char* name : {"КАНАЛ", "Ёлка", "Port-A", "Ǆ-Ѳ"})
        list.Add(std::make_unique<TCountingChannel>(name));
    struct Case {
        const char* name;
        long index;
    };
    for (const Case& c : std::vector<Case>{{"канал", 0},
                                           {"КаНаЛ", 0},
                                           {"ёЛКА", 1},
                                           {"елка", -1},  // Ё is its own letter
                                           {"PORT-a", 2},
                                           {"Ǆ-ѳ", 3},
                                           {"канал ", -1},
                                           {"", -1}}) {
        EXPECT_EQ(list.FindChannelByName(c.name), c.index) << c.name;
    }
    // Broken UTF-8 passes through unchanged and never matches a letter it is not.
    EXPECT_EQ(Utf8LowerCase("\xD0\x41\xFF"), "\xD0\x61\xFF");
}

TEST(ChannelsList, FactoryKnowsTheKindsByExactKey) {
    auto serial = TChannelsList::CreateChannel("serial");
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->GetChannelType(), ctSerial);
    auto ethernet = TChannelsList::CreateChannel("ethernet");
    ASSERT_TRUE(ethernet);
    EXPECT_EQ(ethernet->GetChannelType(), ctEthernet);
    for (const char* key : {"Serial", "SERIAL", "serial ", "", "modbus"})
        EXPECT_FALSE(TChannelsList::CreateChannel(key)) << key;

    // A kind registered by its unit is made by its key until it is taken out again.
    auto previous = RegisterChannelKind(
        "tcpserver", [] { return std::unique_ptr<TChannel>(std::make_unique<TServerStandIn>()); });
    auto server = TChannelsList::CreateChannel("tcpserver");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->GetChannelType(), ctEthernetServer);
    RegisterChannelKind("tcpserver", previous);
    EXPECT_TRUE(dynamic_cast<TEthernetServerChannel*>(TChannelsList::CreateChannel("tcpserver").get()));
}

TEST(ChannelsList, RunStartsOnlyTheChannelsDevicesUseEachOnce) {
    TCurrentConfiguration current;
    auto* shared = current.AddChannel(std::make_unique<TCountingChannel>("shared"));
    auto* unused = current.AddChannel(std::make_unique<TCountingChannel>("unused"));
    auto* reserve = current.AddChannel(std::make_unique<TCountingChannel>("reserve"));
    auto* orphanReserve = current.AddChannel(std::make_unique<TCountingChannel>("orphan reserve"));
    current.AddDevice(shared, nullptr);
    current.AddDevice(shared, reserve);
    current.AddDevice(nullptr, orphanReserve);  // a reserve without a main channel is of no use

    TChannelsList& channels = current.Config.GetChannels();
    channels.Start();
    EXPECT_EQ(shared->Starts, 1);
    EXPECT_EQ(reserve->Starts, 1);
    EXPECT_EQ(unused->Starts, 0);
    EXPECT_EQ(orphanReserve->Starts, 0);
    EXPECT_TRUE(shared->GetStarted());
    EXPECT_FALSE(unused->GetStarted());
    EXPECT_EQ(EthernetThread(), nullptr);  // no socket channel, no TCP thread

    channels.Stop();
    for (auto* c : {shared, unused, reserve, orphanReserve}) {
        EXPECT_EQ(c->Stops, 1) << c->GetName();  // every channel, started or not
        EXPECT_FALSE(c->GetStarted());
    }
    channels.Stop();  // a second stop finds nothing left to end
    EXPECT_EQ(shared->Stops, 2);
}

TEST(ChannelsList, ServerChannelsAloneStillGetTheTcpThreadAndServerList) {
    TCurrentConfiguration current;
    int listStarts = 0, listStops = 0;
    auto previous = SetTCPServersListFactory([&] {
        return std::unique_ptr<ITCPServersList>(std::make_unique<TServersListStandIn>(listStarts, listStops));
    });
    auto* server = current.AddChannel(std::make_unique<TServerStandIn>());
    current.AddDevice(server, nullptr);

    TChannelsList& channels = current.Config.GetChannels();
    channels.Start();
    EXPECT_NE(EthernetThread(), nullptr);
    EXPECT_NE(TCPServersList(), nullptr);
    EXPECT_EQ(listStarts, 1);
    EXPECT_TRUE(server->GetStarted());

    channels.Stop();
    EXPECT_EQ(EthernetThread(), nullptr);
    EXPECT_EQ(TCPServersList(), nullptr);
    EXPECT_EQ(listStops, 1);
    EXPECT_FALSE(server->GetStarted());
    SetTCPServersListFactory(previous);
}

TEST(ChannelsList, ElementOfUnknownKindIsKeptAndWrittenBackInPlace) {
    test::TChannelLogCapture log;
    const std::string text =
        "<channels>"
        "<channel type=\"serial\" name=\"A\" port=\"COM2\"/>"
        "<channel type=\"snmp\" name=\"S\" host=\"10.0.0.1\"><v3 user=\"u\"/></channel>"
        "<channel type=\"serial\" name=\"B\"/>"
        "</channels>";
    TXmlDocument doc;
    LoadXmlText(doc, text);
    TChannelsList list;
    TKeptElements kept;
    list.LoadSettings(doc.document_element(), &kept);
    ASSERT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list.GetChannel(0)->GetName(), "A");
    EXPECT_EQ(list.GetChannel(1)->GetName(), "B");
    EXPECT_EQ(log.Count("Неизвестный тип канала: snmp"), 1u);

    auto config = CreateXmlConfig();
    list.SaveSettings(*config->GetRootNode()->AppendArray("channels"), &kept);
    const TXmlNode saved = XmlConfigDocument(*config).document_element().child("channels");
    std::vector<std::string> names;
    for (const TXmlNode c : saved.children()) names.push_back(GetAttributeValue(c, "name"));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "S", "B"}));
    const TXmlNode snmp = saved.find_child_by_attribute("name", "S");
    EXPECT_EQ(GetAttributeValue(snmp, "type"), "snmp");
    EXPECT_EQ(GetAttributeValue(snmp, "host"), "10.0.0.1");
    EXPECT_EQ(GetAttributeValue(snmp.child("v3"), "user"), "u");
}

}  // namespace orvik
