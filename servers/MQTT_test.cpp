#include "servers/MQTT.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <fmt/printf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/MQTTTopicCheck.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TagHooks.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "foundation/ScopeGuard.h"
#include "opcua/NodeLib.h"
#include "servers/MQTTDevice.h"
#include "servers/OPCUAServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UaTestClient.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using test::TMosquitto;
using test::TMosquittoOptions;

// The smallest device: it only owns tags and takes write tasks.
class TPlainDevice : public TDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override { return nullptr; }
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TSimpleTag>(); }
    // The queued writes, counted as the OPC write section guards them from other writers' threads.
    std::size_t QueuedWrites() const {
        TOPCWriteSectionGuard section;
        return GetWriteTasksCount();
    }
    // The tags of the queued writes, in order.
    std::vector<TTag*> QueuedTags() {
        TOPCWriteSectionGuard section;
        std::vector<TTag*> tags;
        for (std::size_t i = 0; i < FWriteTasks.GetCount(); ++i) {
            TDeviceWriteTask* task = FWriteTasks.GetItem(static_cast<long>(i));
            for (std::size_t k = 0; k < task->GetResultsCount(); ++k)
                tags.push_back(task->GetWriteTask(k).Tag);
        }
        return tags;
    }
    // Carries out the queued writes as the processing thread does, failing those of the named tag.
    void CarryOutWrites(const std::string& failing) {
        // As the processing thread: the write tasks under the OPC write section.
        TOPCWriteSectionGuard section;
        while (FWriteTasks.GetCount() > 0) {
            TDeviceWriteTask* task = FWriteTasks.GetItem(0);
            FWriteTasks.Delete(0);
            for (std::size_t k = 0; k < task->GetResultsCount(); ++k) {
                TWriteTaskResult& result = task->GetWriteTask(k);
                result.Error = result.Tag->GetName() == failing ? HR_E_FAIL : HR_S_OK;
            }
            task->SetReady(true);
        }
    }

protected:
    void SpecificInit() override {}
    bool ProcessChannelsDisconnectedState() override { return true; }
    bool ProcessCheckSecondChannelData(int) override { return true; }
    TBlock* GetCheckSecondChannelBlock() override { return nullptr; }
    void ProcessIncomingData() override {}
    void ProcessWriteQueue() override {}
    void PrepareReadTask(TChannelTask*, TBlock*, int, int) override {}
};

// What the broker keeps on a topic: its retained text, empty when it keeps none. A retained probe
// subscribed after the topic, in the same request, comes after whatever is kept on it, so no
// time-out decides that nothing is there.
std::string KeptOn(const TMosquitto& mosq, const std::string& topic) {
    const std::string probe = "test/kept-probe";
    if (!mosq.PublishText(probe, "-", true)) return "<no broker>";
    const std::string first =
        test::RunCommand("mosquitto_sub " + mosq.ClientArgs() + " -t " + test::ShellQuote(topic) + " -t " +
                         probe + " -C 1 -W 10 -F '%t %p' 2>/dev/null");
    if (first == probe + " -\n") return "";
    const std::string head = topic + " ";
    if (!first.starts_with(head)) return "<nothing came: " + first + ">";
    return first.substr(head.size(), first.size() - head.size() - 1);
}

// Ends this process's TCP connections to the port on 127.0.0.1 without a word to the peer, as a
// killed process's connections end; true when there was one.
bool DropConnectionTo(std::uint16_t port) {
    bool dropped = false;
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port)
            continue;
        dropped = shutdown(fd, SHUT_RDWR) == 0 || dropped;
    }
    return dropped;
}

class MQTTLink : public ::testing::Test {
protected:
    void SetUp() override {
        SavedHooks = TagHooks();
        AppSettings().Reset();
        StartLogs();
        Capture = std::make_shared<test::TLogCapture>();
        AddLogsConsumer(Capture);
        // Tags find their brokers in the running configuration, and writes go only to its devices.
        SetConfiguration(&Config);
        RegisterMQTTLink();
        Device = std::make_unique<TPlainDevice>();
        Device->Init();
        Device->SetName("D");
        Config.GetDevices().Add(Device.get());
    }
    void TearDown() override {
        Brokers.Stop();
        Config.GetMQTTPublishTags().Clear();
        Config.GetDevices().Extract(Device.get());
        Device.reset();
        Brokers.Clear();
        SetConfiguration(nullptr);
        UnregisterMQTT();
        TagHooks() = SavedHooks;
        RemoveLogsConsumer(Capture);
        StopLogs();
        AppSettings().Reset();
    }

    TMQTTBroker& AddBroker(std::uint16_t port) {
        auto b = std::make_unique<TMQTTBroker>();
        b->FName = "B1";
        b->FHost = "127.0.0.1";
        b->FPort = port;
        TMQTTBroker* raw = b.get();
        Brokers.AddBroker(std::move(b));
        return *raw;
    }

    // A device tag bound to the broker with a topic.
    TSimpleTag* AddTag(TMQTTBroker& broker, const std::string& name, const std::string& topic,
                       TVarType type) {
        auto* tag = new TSimpleTag();
        tag->SetName(name);
        tag->SetFullName("D." + name);
        tag->SetVarType(type);
        Device->AddTag(tag);
        tag->EditMQTT().FMQTTBroker = broker.FName;
        tag->EditMQTT().FMQTTBrokerGuid = broker.GetUniqueNumber();
        tag->EditMQTT().FMQTTTopic = topic;
        tag->FMQTTDataType = type;
        tag->Start(Device.get(), false);
        return tag;
    }

    // "t0" on "plant/t0", published and retained, so a subscriber coming later sees its last value.
    TSimpleTag* AddRetainedTag(TMQTTBroker& broker) {
        TSimpleTag* tag = AddTag(broker, "t0", "plant/t0", varSmallint);
        tag->EditMQTT().FMQTTPublish = true;
        tag->EditMQTT().FMQTTRetain = true;
        return tag;
    }

    // What the configuration does before polling: topics of the bound tags, the in-use flag, the
    // list of published tags.
    void PrepareTopics() {
        Brokers.ClearTopics();
        Config.GetMQTTPublishTags().Clear();
        for (std::size_t i = 0; i < Device->GetTags().GetCount(); ++i) {
            TTag* tag = Device->GetTags().GetItem(static_cast<long>(i));
            const long index = Brokers.FindBrokerByUID(tag->MQTT().FMQTTBrokerGuid);
            tag->EditMQTT().FMQTTBrokerIndex = static_cast<std::int32_t>(index);
            TMQTTBroker* broker = Brokers.GetItem(index);
            if (!broker) continue;
            broker->FInUse = true;
            tag->UpdateMQTTTopicNames();
            if (tag->MQTT().FMQTTSubscribe) {
                TMQTTTopic* topic = broker->FTopics.GetTopicIfNotExistsCreate(tag->MQTT().FMQTTSubTopic);
                topic->FQOS = tag->MQTT().FSUBMQTTQOS;
                topic->FSubscribeTags.Add(tag);
            }
            if (tag->MQTT().FMQTTPublish) Config.GetMQTTPublishTags().Add(tag);
        }
    }

    // Steps the brokers as the processing thread does until the condition holds.
    bool LoopUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            Brokers.Loop();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void LoopFor(int ms) {
        LoopUntil([] { return false; }, ms);
    }
    bool Connected(TMQTTBroker& broker) {
        return LoopUntil([&] { return broker.GetConnected(); });
    }
    static void SetGood(TTag* tag, const TVariant& value) {
        tag->SetVQT(value, OPC_QUALITY_GOOD, TDateTime(0));
        tag->UpdateOnChange();
    }
    TMQTTBrokerLink& Link(TMQTTBroker& broker) { return *static_cast<TMQTTBrokerLink*>(broker.GetLink()); }
    // A message as the network thread hands it over.
    static void Inject(TMQTTBrokerLink& link, const std::string& topic, const std::string& payload,
                       bool retain = false) {
        mosquitto_message m{};
        std::string t = topic, p = payload;
        m.topic = t.data();
        m.payload = p.data();
        m.payloadlen = static_cast<int>(p.size());
        m.retain = retain;
        link.OnMessage(m);
    }
    // A tag that subscribes to "<topic>/set" and takes the payload as text.
    TSimpleTag* AddSetTag(TMQTTBroker& broker, const std::string& name, TVarType type) {
        TSimpleTag* tag = AddTag(broker, name, name, type);
        tag->EditMQTT().FMQTTSubscribe = true;
        tag->EditMQTT().FMQTTSubscribeSuffix = "set";
        tag->FMQTTDataType = varOleStr;
        return tag;
    }

    TTagHooks SavedHooks;
    std::shared_ptr<test::TLogCapture> Capture;
    TConfiguration Config;
    TMQTTBrokersList& Brokers = Config.GetMQTTBrokers();
    std::unique_ptr<TPlainDevice> Device;
};

TEST_F(MQTTLink, PublishesGoodValuesInTheTagsByteOrderAndAsText) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* tag = AddRetainedTag(broker);
    tag->EditMQTT().FMQTTDataFormat = TMQTTDataFormat::mqttdfMSB;
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    EXPECT_TRUE(Capture->Has("B1 (127.0.0.1) - Подключение к брокеру"));
    EXPECT_TRUE(Capture->Has("B1 (127.0.0.1) - Успешное подключение к брокеру"));

    SetGood(tag, TVariant(258));
    EXPECT_EQ(mosq.SubscribeOne("plant/t0", "%x"), "0102");

    tag->EditMQTT().FMQTTDataFormat = TMQTTDataFormat::mqttdfLSB;
    tag->PublishToMQTT(true);
    EXPECT_EQ(mosq.SubscribeOne("plant/t0", "%x"), "0201");

    // A bad value is not published: the retained one stays.
    tag->SetVQT(TVariant(7), OPC_QUALITY_COMM_FAILURE, TDateTime(0));
    tag->UpdateOnChange();
    EXPECT_EQ(mosq.SubscribeOne("plant/t0", "%x"), "0201");

    TSimpleTag* dbl = AddTag(broker, "t1", "plant/t1", varDouble);
    dbl->EditMQTT().FMQTTPublish = true;
    dbl->EditMQTT().FMQTTRetain = true;
    dbl->FMQTTDataType = varOleStr;
    dbl->EditMQTT().FMQTTPoints = 3;
    dbl->EditMQTT().FMQTTBrokerIndex = 0;
    dbl->UpdateMQTTTopicNames();
    SetGood(dbl, TVariant(1.5));
    EXPECT_EQ(mosq.SubscribeOne("plant/t1", "%p"), "1.500");
}

TEST_F(MQTTLink, MessagesOnTheSubscribeTopicBecomeWriteValuesAndWriteTasks) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* tag = AddTag(broker, "t0", "plant/t0", varInteger);
    tag->EditMQTT().FMQTTSubscribe = true;
    tag->EditMQTT().FMQTTSubscribeSuffix = "set";
    tag->FMQTTDataType = varOleStr;
    TSimpleTag* bin = AddTag(broker, "t2", "plant/t2", varInteger);
    bin->EditMQTT().FMQTTSubscribe = true;
    bin->EditMQTT().FSUBMQTTQOS = 1;
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    EXPECT_TRUE(Capture->Has("B1 (127.0.0.1) - Подписка на получение данных"));

    ASSERT_TRUE(mosq.PublishText("plant/t0/set", "7"));
    ASSERT_TRUE(LoopUntil([&] { return !tag->GetWriteValue().IsNull(); }));
    EXPECT_TRUE(VarSameValue(tag->GetWriteValue(), TVariant(7)));
    EXPECT_TRUE(Capture->Has(
        "B1 (127.0.0.1) - Получение данных от брокера, топик: \"plant/t0/set\", кол-во байт: 1"));
    EXPECT_TRUE(Capture->Has("Запись значения 7 в тег D.t0, источник MQTT"));
    ASSERT_EQ(Link(broker).GetTasksCount(), 1u);
    EXPECT_EQ(Link(broker).GetTask(0)->IndexOfTag(tag), 0);
    EXPECT_EQ(Device->GetWriteTasksCount(), 1u);

    // Three bytes are no Int32: the tag is left alone; four bytes are.
    ASSERT_TRUE(mosq.PublishText("plant/t2", "abc"));
    ASSERT_TRUE(LoopUntil([&] { return Capture->Count("топик: \"plant/t2\", кол-во байт: 3") == 1; }));
    LoopFor(100);
    EXPECT_TRUE(bin->GetWriteValue().IsNull());
    const std::string file = test::MakeTempDir("payload") + "/int32";
    test::WriteFile(file, std::string("\x05\x00\x00\x00", 4));
    ASSERT_TRUE(mosq.PublishFile("plant/t2", file));
    ASSERT_TRUE(LoopUntil([&] { return !bin->GetWriteValue().IsNull(); }));
    EXPECT_TRUE(VarSameValue(bin->GetWriteValue(), TVariant(5)));
}

TEST_F(MQTTLink, WriteRoadSharesTasksPerDeviceAndSkipsEchoesEqualValuesAndReadOnlyTags) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* a = AddTag(broker, "a", "x", varInteger);
    TSimpleTag* b = AddTag(broker, "b", "x", varInteger);
    TSimpleTag* ro = AddTag(broker, "ro", "x", varInteger);
    for (TSimpleTag* t : {a, b, ro}) {
        t->EditMQTT().FMQTTSubscribe = true;
        t->FMQTTDataType = varOleStr;
    }
    ro->SetAccessType(TTagAccessType::atRead);
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    TMQTTBrokerLink& link = Link(broker);

    // Two tags of one device on one topic: one task; the same tag again in the run: a second one.
    Inject(link, "x", "1");
    Inject(link, "x", "2");
    Brokers.Loop();
    ASSERT_EQ(link.GetTasksCount(), 2u);
    EXPECT_EQ(link.GetTask(0)->GetResultsCount(), 2u);
    EXPECT_EQ(link.GetTask(1)->GetResultsCount(), 2u);
    EXPECT_TRUE(VarSameValue(a->GetWriteValue(), TVariant(2)));
    EXPECT_TRUE(ro->GetWriteValue().IsNull());

    // A message 500 ms after the tag's own publication is its echo, ignored once.
    a->EditMQTT().FMQTTPublished = true;
    a->EditMQTT().FMQTTLastPublishTime = NowAsInt64() - 500;
    Inject(link, "x", "3");
    Brokers.Loop();
    EXPECT_TRUE(VarSameValue(a->GetWriteValue(), TVariant(2)));
    EXPECT_TRUE(VarSameValue(b->GetWriteValue(), TVariant(3)));
    Inject(link, "x", "4");
    Brokers.Loop();
    EXPECT_TRUE(VarSameValue(a->GetWriteValue(), TVariant(4)));

    // A value equal to the current one and to the last MQTT value writes nothing.
    for (TSimpleTag* t : {a, b}) {
        t->SetVQT(TVariant(4), OPC_QUALITY_GOOD, TDateTime(0));
        t->EditMQTT().FMQTTValue = TVariant(4);
    }
    const std::size_t tasks = link.GetTasksCount();
    const std::size_t lines = Capture->Count("источник MQTT");
    Inject(link, "x", "4");
    Brokers.Loop();
    EXPECT_EQ(link.GetTasksCount(), tasks);
    EXPECT_EQ(Capture->Count("источник MQTT"), lines);

    // Ready tasks leave the broker's list on its next connected step.
    for (std::size_t i = 0; i < link.GetTasksCount(); ++i) link.GetTask(i)->SetReady(true);
    Brokers.Loop();
    EXPECT_EQ(link.GetTasksCount(), 0u);

    // A device that left the configuration takes no writes.
    Config.GetDevices().Extract(Device.get());
    const std::size_t pending = Device->GetWriteTasksCount();
    Inject(link, "x", "9");
    Brokers.Loop();
    EXPECT_EQ(link.GetTasksCount(), 0u);
    EXPECT_EQ(Device->GetWriteTasksCount(), pending);
    EXPECT_EQ(Capture->Count("Запись значения 9"), 0u);
    Config.GetDevices().Add(Device.get());
}

TEST_F(MQTTLink, ADeviceWithThirtyTwoPendingWritesTakesNoMore) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* a = AddTag(broker, "a", "x", varInteger);
    a->EditMQTT().FMQTTSubscribe = true;
    a->FMQTTDataType = varOleStr;
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    Link(broker).SetRefusalLogPeriod(300);
    for (int i = 0; i < 40; ++i) Inject(Link(broker), "x", std::to_string(i));
    Brokers.Loop();
    EXPECT_EQ(Device->GetWriteTasksCount(), 32u);
    EXPECT_EQ(Capture->Count("Запись значения"), 32u);
    // Eight refused: said once, then once more with the count when the period is over.
    const std::string refused =
        "Устройство \"D\": Превышено максимальное количество запросов на присвоение в устройстве, тег D.a, "
        "источник MQTT";
    EXPECT_EQ(Capture->CountLine(refused + "."), 1u);
    EXPECT_TRUE(LoopUntil([&] { return Capture->Has(refused + " (ещё отказов: 7)."); }));
    EXPECT_EQ(Capture->Count("Превышено"), 2u);
}

TEST_F(MQTTLink, WritesTheDeviceDidNotCarryOutAreLoggedByTheDeviceWithTheirValues) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    AddSetTag(broker, "a", varWord);
    AddSetTag(broker, "b", varWord);
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    TMQTTBrokerLink& link = Link(broker);
    const auto failed = [](const std::string& value, const std::string& tag) {
        return fmt::sprintf(
            "Ошибка в устройстве \"D\": Запись значения %s в тег %s не выполнена, источник MQTT", value, tag);
    };

    // One task for both tags: the device carries out a's write and fails b's.
    Inject(link, "a/set", "5");
    Inject(link, "b/set", "6");
    Brokers.Loop();
    ASSERT_EQ(link.GetTasksCount(), 1u);
    Device->CarryOutWrites("b");
    ASSERT_TRUE(LoopUntil([&] { return link.GetTasksCount() == 0; }));
    EXPECT_EQ(Capture->CountLine(failed("6", "D.b")), 1u);
    EXPECT_EQ(Capture->Count("не выполнена"), 1u);

    // A device without a connection fails the write it is given: said with the value written, though
    // the tag has another write value by then.
    Inject(link, "a/set", "7");
    Brokers.Loop();
    Inject(link, "a/set", "8");
    Brokers.Loop();
    ASSERT_EQ(link.GetTasksCount(), 2u);
    Device->ProcessQueue();
    ASSERT_TRUE(LoopUntil([&] { return link.GetTasksCount() == 1; }));
    EXPECT_EQ(Capture->CountLine(failed("7", "D.a")), 1u);
    EXPECT_EQ(Capture->Count("не выполнена"), 2u);
    Device->CarryOutWrites("");
    ASSERT_TRUE(LoopUntil([&] { return link.GetTasksCount() == 0; }));
    EXPECT_EQ(Capture->Count("не выполнена"), 2u);
}

TEST_F(MQTTLink, EchoesAreDroppedOnlyWhereATagPublishesToTheTopicItSubscribes) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* split = AddSetTag(broker, "split", varInteger);  // publishes to "split", takes "split/set"
    TSimpleTag* same = AddTag(broker, "same", "same", varInteger);
    same->EditMQTT().FMQTTSubscribe = true;
    same->FMQTTDataType = varOleStr;
    for (TSimpleTag* t : {split, same}) t->EditMQTT().FMQTTPublish = true;
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    TMQTTBrokerLink& link = Link(broker);
    // Each tag published 1 half a window ago.
    auto published = [](TSimpleTag* t) {
        t->EditMQTT().FMQTTPublished = true;
        t->EditMQTT().FMQTTLastPublishTime = NowAsInt64() - TMQTTBrokerLink::EchoWindowMs / 2;
        t->EditMQTT().FMQTTValue = TVariant(1);
    };
    const std::string dropped = "Сообщение топика \"same\" не записано в тег D.same";

    // A tag with a set topic of its own takes every write, however lately it published.
    published(split);
    Inject(link, "split/set", "7");
    Brokers.Loop();
    EXPECT_TRUE(VarSameValue(split->GetWriteValue(), TVariant(7)));

    // Its own bytes coming back: dropped without a word.
    published(same);
    Inject(link, "same", "1");
    Brokers.Loop();
    EXPECT_TRUE(same->GetWriteValue().IsNull());
    EXPECT_EQ(Capture->Count(dropped), 0u);
    // Another value within the window is dropped too, and said once a window.
    for (const char* value : {"8", "9"}) {
        published(same);
        Inject(link, "same", value);
        Brokers.Loop();
    }
    EXPECT_TRUE(same->GetWriteValue().IsNull());
    EXPECT_EQ(Capture->Count(dropped), 1u);
    // Once the echo is taken, the next message is served.
    Inject(link, "same", "5");
    Brokers.Loop();
    EXPECT_TRUE(VarSameValue(same->GetWriteValue(), TVariant(5)));
}

// A command the broker kept would be written over the field's value again at every reconnect.
TEST_F(MQTTLink, RetainedMessagesWriteNoDeviceButStillFeedMQTTDeviceTags) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* tag = AddSetTag(broker, "t0", varInteger);
    auto* own = new TMQTTDeviceTag();  // the broker is its source: a kept message is its last value
    own->SetName("m");
    own->SetVarType(varInteger);
    Device->AddTag(own);
    own->EditMQTT().FMQTTBroker = broker.FName;
    own->EditMQTT().FMQTTBrokerGuid = broker.GetUniqueNumber();
    own->EditMQTT().FMQTTTopic = "m";
    own->Start(Device.get(), false);
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    TMQTTBrokerLink& link = Link(broker);

    Inject(link, "t0/set", "7", true);
    Inject(link, "t0/set", "8", true);
    Inject(link, "m", "3", true);
    Brokers.Loop();
    EXPECT_TRUE(tag->GetWriteValue().IsNull());
    EXPECT_EQ(link.GetTasksCount(), 0u);
    EXPECT_EQ(Capture->CountLine(
                  "B1 (127.0.0.1) - Сохранённое брокером сообщение топика \"t0/set\" не записывается в "
                  "теги устройств"),
              1u);
    EXPECT_TRUE(VarSameValue(own->GetValue(), TVariant(3)));

    // A live message is a write.
    Inject(link, "t0/set", "9");
    Brokers.Loop();
    EXPECT_TRUE(VarSameValue(tag->GetWriteValue(), TVariant(9)));
    EXPECT_EQ(link.GetTasksCount(), 1u);
}

TEST_F(MQTTLink, WritesThatDoNotFitTheTagSendNothingAndAreLoggedByTheDevice) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    struct Case {
        TVarType type;
        const char* payload;
        bool fits;
        const char* typeName;
        const char* reason;  // of a refusal
    };
    const std::vector<Case> cases = {
        {varWord, "-3", false, "UInt16", "значение -3 вне диапазона от 0 до 65535"},
        {varWord, "65535", true, "UInt16", ""},
        {varWord, "65536", false, "UInt16", "значение 65536 вне диапазона от 0 до 65535"},
        {varByte, "256", false, "UInt8", "значение 256 вне диапазона от 0 до 255"},
        {varShortInt, "-129", false, "Int8", "значение -129 вне диапазона от -128 до 127"},
        {varShortInt, "200", false, "Int8", "значение 200 вне диапазона от -128 до 127"},
        {varShortInt, "-3", true, "Int8", ""},
        {varSmallint, "-32769", false, "Int16", "значение -32769 вне диапазона от -32768 до 32767"},
        {varLongWord, "-1", false, "UInt32", "значение -1 вне диапазона от 0 до 4294967295"},
        {varLongWord, "4294967296", false, "UInt32", "значение 4294967296 вне диапазона от 0 до 4294967295"},
        {varInteger, "2147483648", false, "Int32",
         "значение 2147483648 вне диапазона от -2147483648 до 2147483647"},
        {varUInt64, "-1", false, "UInt64", "значение -1 вне диапазона от 0 до 18446744073709551615"},
        {varInteger, "abc", false, "Int32", "значение \"abc\" — не число"},
        {varDouble, "-3.5", true, "Double", ""},
    };
    std::vector<TSimpleTag*> tags;
    for (std::size_t i = 0; i < cases.size(); ++i)
        tags.push_back(AddSetTag(broker, "t" + std::to_string(i), cases[i].type));
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    for (std::size_t i = 0; i < cases.size(); ++i)
        Inject(Link(broker), "t" + std::to_string(i) + "/set", cases[i].payload);
    Brokers.Loop();
    std::size_t fitting = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.typeName) + " " + c.payload);
        const std::string name = "D.t" + std::to_string(i);
        const std::string refusal = fmt::sprintf(
            "Ошибка в устройстве \"D\": Значение не подходит для тега %s (%s): %s, запись из MQTT не "
            "выполнена",
            name, c.typeName, c.reason);
        EXPECT_EQ(Capture->CountLine(refusal), c.fits ? 0u : 1u);
        EXPECT_EQ(tags[i]->GetWriteValue().IsNull(), !c.fits);
        EXPECT_EQ(Capture->Count("в тег " + name + ","), c.fits ? 1u : 0u);
        if (c.fits) ++fitting;
    }
    // Only the fitting ones reach the device, in one task.
    ASSERT_EQ(Link(broker).GetTasksCount(), 1u);
    EXPECT_EQ(Link(broker).GetTask(0)->GetResultsCount(), fitting);
}

TEST_F(MQTTLink, RefusedWritesAreLoggedOncePerTagAndPeriodWithACount) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    AddSetTag(broker, "a", varWord);
    AddSetTag(broker, "b", varWord);
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    TMQTTBrokerLink& link = Link(broker);
    link.SetRefusalLogPeriod(2000);
    const std::string a =
        "Ошибка в устройстве \"D\": Значение не подходит для тега D.a (UInt16): значение -3 вне "
        "диапазона от 0 до 65535, запись из MQTT не выполнена";
    const std::string b =
        "Ошибка в устройстве \"D\": Значение не подходит для тега D.b (UInt16): значение -4 вне "
        "диапазона от 0 до 65535, запись из MQTT не выполнена";
    for (int i = 0; i < 1000; ++i) Inject(link, "a/set", "-3");
    for (int i = 0; i < 3; ++i) Inject(link, "b/set", "-4");
    Brokers.Loop();
    EXPECT_EQ(Capture->Count("не подходит"), 2u);
    EXPECT_EQ(Capture->CountLine(a), 1u);
    EXPECT_EQ(Capture->CountLine(b), 1u);
    EXPECT_TRUE(LoopUntil(
        [&] { return Capture->Has(a + " (ещё отказов: 999)") && Capture->Has(b + " (ещё отказов: 2)"); }));
    // A new period starts with the next refusal, said at once.
    Inject(link, "a/set", "-3");
    Brokers.Loop();
    EXPECT_EQ(Capture->CountLine(a), 2u);
    EXPECT_EQ(Capture->Count("не подходит"), 5u);
    EXPECT_EQ(Device->GetWriteTasksCount(), 0u);
}

TEST_F(MQTTLink, ALostBrokerIsReportedAndTheClientConnectsAgainWhenItReturns) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    broker.FReconnectPeriod = 200;  // the link, not the library, connects again
    TSimpleTag* tag = AddRetainedTag(broker);
    PrepareTopics();
    Brokers.Start();
    Link(broker).SetRestartDelay(100);
    ASSERT_TRUE(Connected(broker));

    SetGood(tag, TVariant(4));
    EXPECT_EQ(mosq.SubscribeOne("plant/t0", "%x"), "0400");

    mosq.Stop();
    const std::string lost = fmt::sprintf("B1 (127.0.0.1) - Потеря связи с брокером: \"%s\"",
                                          GetMosquittoErrorString(MOSQ_ERR_CONN_LOST));
    ASSERT_TRUE(LoopUntil([&] { return Capture->Has(lost); }));
    EXPECT_FALSE(broker.GetConnected());
    // Changed while the broker is away (the publish period is 0: no periodic publication).
    SetGood(tag, TVariant(5));
    mosq.Start();
    ASSERT_TRUE(Connected(broker));
    EXPECT_GE(Capture->Count("Успешное подключение к брокеру"), 2u);
    // The processing thread's periodic step publishes what waited.
    tag->PublishToMQTT(false);
    EXPECT_EQ(mosq.SubscribeOne("plant/t0", "%x"), "0500");
    EXPECT_EQ(Capture->Count("Потеря связи"), 1u);
}

TEST_F(MQTTLink, ABrokerThatRestartedKeepingNothingGetsEveryPublishedStateBackWithoutAChange) {
    TMosquitto mosq;  // keeps nothing over a restart
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    broker.FReconnectPeriod = 200;  // the link, not the library, connects again
    std::vector<TSimpleTag*> tags;
    for (int i = 0; i < 3; ++i) {
        TSimpleTag* tag = AddTag(broker, "c" + std::to_string(i), "plant/c" + std::to_string(i), varSmallint);
        tag->EditMQTT().FMQTTPublish = true;
        tag->EditMQTT().FMQTTRetain = true;
        tag->EditMQTT().FPUBMQTTQOS = static_cast<std::uint8_t>(i);
        tag->EditMQTT().FMQTTPublishSuffix = "state";
        tag->FMQTTDataType = varOleStr;
        tags.push_back(tag);
    }
    // Published, but with a bad value: nothing to bring back for it.
    TSimpleTag* bad = AddTag(broker, "bad", "plant/bad", varSmallint);
    bad->EditMQTT().FMQTTPublish = true;
    bad->EditMQTT().FMQTTRetain = true;
    PrepareTopics();
    Brokers.Start();
    Link(broker).SetRestartDelay(100);
    ASSERT_TRUE(Connected(broker));
    for (std::size_t i = 0; i < tags.size(); ++i) SetGood(tags[i], TVariant(static_cast<int>(10 + i)));
    for (std::size_t i = 0; i < tags.size(); ++i)
        ASSERT_EQ(mosq.SubscribeOne(fmt::sprintf("plant/c%d/state", i), "%p"), std::to_string(10 + i));

    mosq.Stop();
    ASSERT_TRUE(LoopUntil([&] { return Capture->Contains("Потеря связи с брокером"); }));
    mosq.Start();  // the same port, nothing kept
    ASSERT_TRUE(LoopUntil([&] { return Capture->Count("Успешное подключение к брокеру") == 2; }));
    ASSERT_TRUE(Connected(broker));
    // No value changed and the periodic step was never run: the reconnect itself sent them.
    for (std::size_t i = 0; i < tags.size(); ++i)
        EXPECT_EQ(mosq.SubscribeOne(fmt::sprintf("plant/c%d/state", i), "%p retained=%r"),
                  fmt::sprintf("%d retained=1", 10 + i));
    EXPECT_EQ(KeptOn(mosq, "plant/bad"), "");
    EXPECT_EQ(Capture->Count("Ошибка при при публикации"), 0u);
}

// A kept "offline" would tell peers the server is down while it runs.
TEST_F(MQTTLink, ARetainedWillIsClearedOnConnectAndStaysAfterAConnectionThatDiedUncleanly) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    broker.FReconnectPeriod = 200;  // the link, not the library, connects again
    broker.FWillName = "plant/server";
    broker.FWillValue = "offline";
    broker.FWillRetain = true;
    broker.FWillQos = 1;
    TSimpleTag* tag = AddRetainedTag(broker);
    tag->FMQTTDataType = varOleStr;
    tag->SetVQT(TVariant(1), OPC_QUALITY_GOOD, TDateTime(0));
    PrepareTopics();
    const auto kept = [&](const std::string& text) {
        return test::WaitUntil([&] { return KeptOn(mosq, "plant/server") == text; }, std::chrono::seconds(30),
                               std::chrono::milliseconds(50));
    };
    // Left by a crash before this start.
    ASSERT_TRUE(mosq.PublishText("plant/server", "offline", true));
    ASSERT_EQ(KeptOn(mosq, "plant/server"), "offline");

    Brokers.Start();
    Link(broker).SetRestartDelay(100);
    ASSERT_TRUE(Connected(broker));
    EXPECT_TRUE(kept(""));

    // The connection dies without a DISCONNECT, as a killed process's does: the broker sends the
    // will and keeps it while the server is away (its next connect is made by the processing
    // thread's step, not run here).
    ASSERT_TRUE(DropConnectionTo(mosq.GetPort()));
    EXPECT_TRUE(kept("offline"));
    ASSERT_TRUE(LoopUntil([&] { return Capture->Count("Успешное подключение к брокеру") == 2; }));
    ASSERT_TRUE(Connected(broker));
    EXPECT_TRUE(kept(""));

    // A will the broker does not keep leaves the topic alone: a retained text there is not the
    // server's to clear.
    Brokers.Stop();
    broker.FWillRetain = false;
    ASSERT_TRUE(mosq.PublishText("plant/server", "other", true));
    tag->SetVQT(TVariant(2), OPC_QUALITY_GOOD, TDateTime(0));
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    // The value published on connect has come, and with it anything the client sent before it.
    ASSERT_TRUE(test::WaitUntil([&] { return mosq.SubscribeOne("plant/t0", "%p") == "2"; },
                                std::chrono::seconds(60), std::chrono::milliseconds(50)));
    EXPECT_EQ(KeptOn(mosq, "plant/server"), "other");
}

TEST_F(MQTTLink, AfterTheReconnectPeriodTheClientIsMadeAgain) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    broker.FReconnectPeriod = 200;
    AddTag(broker, "t0", "plant/t0", varSmallint)->EditMQTT().FMQTTPublish = true;
    PrepareTopics();
    Brokers.Start();
    Link(broker).SetRestartDelay(200);
    ASSERT_TRUE(Connected(broker));
    Link(broker).OnDisconnect(MOSQ_ERR_CONN_LOST);
    ASSERT_TRUE(LoopUntil([&] { return Capture->Count("Переподключение к брокеру") == 1; }));
    EXPECT_GE(Capture->Count("Отключение от брокера"), 1u);
    ASSERT_TRUE(Connected(broker));
    EXPECT_EQ(Capture->Count("Успешное подключение к брокеру"), 2u);
}

TEST_F(MQTTLink, RefusedCredentialsAreLoggedAsRefusedAndNothingIsSubscribed) {
    TMosquittoOptions options;
    options.AllowAnonymous = false;
    options.Users = {"op:right"};
    TMosquitto mosq(options);
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    broker.FUser = "op";
    broker.FPassword = "wrong-secret";
    TSimpleTag* tag = AddTag(broker, "t0", "plant/t0", varSmallint);
    tag->EditMQTT().FMQTTSubscribe = true;
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(
        LoopUntil([&] { return Capture->Count("B1 (127.0.0.1) - Брокер отклонил подключение: \"") > 0; }));
    LoopFor(1500);
    EXPECT_FALSE(broker.GetConnected());
    // Refused once; the library does not go on retrying the same login.
    EXPECT_EQ(Capture->Count("Брокер отклонил подключение"), 1u);
    EXPECT_EQ(Capture->Count("Успешное подключение к брокеру"), 0u);
    EXPECT_EQ(Capture->Count("Подписка на получение данных"), 0u);
    EXPECT_EQ(Capture->Count("wrong-secret"), 0u);
    EXPECT_EQ(Capture->Count("Потеря связи"), 0u) << "a refused login is no loss";

    // The right password gets in.
    Brokers.Stop();
    broker.FPassword = "right";
    Brokers.Start();
    EXPECT_TRUE(Connected(broker));
}

// TLS asked for never becomes a plain connection, and a broker left unchecked is said at each attempt.
TEST_F(MQTTLink, TLSConnectsWithTheRightCAOnlyAndWarnsWhenNotVerifying) {
    const auto certs = test::MakeTestCertificates(test::MakeTempDir("certs"));
    const auto other = test::MakeTestCertificates(test::MakeTempDir("othercerts"));
    TMosquittoOptions options;
    options.CAFile = certs.CAFile;
    options.CertFile = certs.CertFile;
    options.KeyFile = certs.KeyFile;
    TMosquitto mosq(options);
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    broker.FReconnectPeriod = 1000;
    broker.FSSLEnable = true;
    broker.FSSLVerify = true;
    broker.FSSLCACertPath = other.CAFile;
    AddTag(broker, "t0", "plant/t0", varSmallint)->EditMQTT().FMQTTPublish = true;
    PrepareTopics();

    // The certificate's failure is named, not taken for a broker that does not answer.
    const std::string failed = "B1 (127.0.0.1) - Ошибка SSL/TLS при подключении к брокеру: \"";
    Brokers.Start();
    ASSERT_TRUE(LoopUntil([&] { return Capture->Count(failed) > 0; }));
    EXPECT_EQ(Capture->Count(failed + "certificate verify failed ("), 1u);
    Brokers.Stop();
    // Signed by the right CA for 127.0.0.1, asked for as localhost.
    broker.FSSLCACertPath = certs.CAFile;
    broker.FHost = "localhost";
    Brokers.Start();
    ASSERT_TRUE(LoopUntil([&] { return Capture->Count("Ошибка SSL/TLS") == 2; }));
    EXPECT_EQ(
        Capture->Count(
            "B1 (localhost) - Ошибка SSL/TLS при подключении к брокеру: \"host name verification failed\""),
        1u);
    Brokers.Stop();
    EXPECT_FALSE(broker.GetConnected());
    EXPECT_EQ(Capture->Count("Успешное подключение к брокеру"), 0u);
    EXPECT_EQ(Capture->Count("Нет ответа брокера"), 0u);
    EXPECT_EQ(Capture->Count("Потеря связи"), 0u);

    broker.FHost = "127.0.0.1";
    Brokers.Start();
    EXPECT_TRUE(Connected(broker));
    EXPECT_EQ(Capture->Count("сертификат брокера не проверяется"), 0u);
    Brokers.Stop();

    // Without verification any certificate passes, with a warning in the log.
    broker.FSSLCACertPath = other.CAFile;
    broker.FSSLVerify = false;
    Brokers.Start();
    EXPECT_TRUE(Connected(broker));
    EXPECT_EQ(Capture->Count("B1 (127.0.0.1) - Внимание: сертификат брокера не проверяется"), 1u);
    Brokers.Stop();

    // Without a CA file of its own the broker is checked against the system's trusted certificates,
    // which never hold this test's CA: TLS still, and refused.
    const std::size_t connects = Capture->Count("Успешное подключение к брокеру");
    broker.FSSLCACertPath.clear();
    broker.FSSLVerify = true;
    Brokers.Start();
    ASSERT_TRUE(LoopUntil([&] { return Capture->Count(failed + "certificate verify failed (") >= 2; }));
    Brokers.Stop();
    EXPECT_EQ(Capture->Count("Ошибка инициализации SSL/TLS"), 0u);
    EXPECT_EQ(Capture->Count("Успешное подключение к брокеру"), connects);
}

// The library reports every packet it sends; those lines reach the log only with "extendmqtt".
TEST_F(MQTTLink, TheLibrarysPacketLinesAreLoggedOnlyWhenExtendedLoggingIsOn) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* tag = AddRetainedTag(broker);
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    SetGood(tag, TVariant(4));
    EXPECT_EQ(mosq.SubscribeOne("plant/t0", "%x"), "0400");
    Link(broker).OnLog(MOSQ_LOG_DEBUG, "quiet packet line");
    AppSettings().ExtendMQTT = true;
    Link(broker).OnLog(MOSQ_LOG_DEBUG, "told packet line");
    SetGood(tag, TVariant(5));
    EXPECT_EQ(mosq.SubscribeOne("plant/t0", "%x"), "0500");
    // Lines reach the capture in order: those logged after the quiet ones are there, so the quiet
    // ones would be too. Of the two publications only the second was told.
    ASSERT_TRUE(LoopUntil([&] {
        return Capture->Has("B1 (127.0.0.1) - told packet line") && Capture->Count("sending PUBLISH") > 0;
    }));
    EXPECT_EQ(Capture->Count("quiet packet line"), 0u);
    EXPECT_EQ(Capture->Count("sending PUBLISH"), 1u);
}

TEST_F(MQTTLink, AnAttemptWithoutAnswerFailsAfterTheReconnectPeriod) {
    // A peer that accepts connections and never answers.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    TMQTTBroker& broker = AddBroker(ntohs(addr.sin_port));
    broker.FReconnectPeriod = 300;
    AddTag(broker, "t0", "plant/t0", varSmallint)->EditMQTT().FMQTTPublish = true;
    PrepareTopics();
    Brokers.Start();
    Link(broker).SetRestartDelay(100);
    EXPECT_TRUE(LoopUntil([&] { return Capture->Count("Подключение к брокеру") >= 2; }));
    EXPECT_GE(Capture->Count("B1 (127.0.0.1) - Нет ответа брокера на подключение"), 1u);
    EXPECT_GE(Capture->Count("Переподключение к брокеру"), 1u);
    Brokers.Stop();
    close(listener);
}

TEST_F(MQTTLink, PublishingFromAnotherThreadNeverMeetsAClientBeingDestroyed) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* tag = AddTag(broker, "t0", "plant/t0", varSmallint);
    tag->EditMQTT().FMQTTPublish = true;
    PrepareTopics();
    tag->SetVQT(TVariant(1), OPC_QUALITY_GOOD, TDateTime(0));
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        while (!stop) {
            tag->PublishToMQTT(true);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 3; ++i) {
        Brokers.Start();
        Connected(broker);
        Brokers.Stop();
    }
    stop = true;
    publisher.join();
    EXPECT_EQ(Capture->Count("Успешное подключение к брокеру"), 3u);
    EXPECT_EQ(Capture->Count("Потеря связи"), 0u) << "a stop is no loss";
}

// ---- publications: topics refused at load, failures counted, payloads sent once ----

// An independent subscriber through the client library: every payload on one topic, in order.
class TMQTTPayloadListener {
public:
    TMQTTPayloadListener(std::uint16_t port, std::string topic) : FTopic(std::move(topic)) {
        FClient = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(FClient, [](mosquitto* client, void* self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(client, nullptr, static_cast<TMQTTPayloadListener*>(self)->FTopic.c_str(),
                                    1);
        });
        mosquitto_subscribe_callback_set(FClient, [](mosquitto*, void* self, int, int, const int*) {
            ++static_cast<TMQTTPayloadListener*>(self)->FSubscriptions;
        });
        mosquitto_message_callback_set(FClient, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* listener = static_cast<TMQTTPayloadListener*>(self);
            std::lock_guard g(listener->FLock);
            const auto* bytes = static_cast<const char*>(m->payload);
            listener->FPayloads.emplace_back(bytes, bytes ? static_cast<std::size_t>(m->payloadlen) : 0u);
        });
        mosquitto_connect(FClient, "127.0.0.1", port, 30);
        mosquitto_loop_start(FClient);
    }
    ~TMQTTPayloadListener() {
        mosquitto_disconnect(FClient);
        mosquitto_loop_stop(FClient, false);
        mosquitto_destroy(FClient);
    }
    TMQTTPayloadListener(const TMQTTPayloadListener&) = delete;
    TMQTTPayloadListener& operator=(const TMQTTPayloadListener&) = delete;

    // The client library connects again by itself after a broker's restart, and subscribes anew.
    bool WaitSubscribed(int count = 1) const {
        return test::WaitUntil([&] { return FSubscriptions.load() >= count; }, std::chrono::seconds(30));
    }
    int Subscriptions() const { return FSubscriptions.load(); }
    std::vector<std::string> Payloads() const {
        std::lock_guard g(FLock);
        return FPayloads;
    }
    // Waits until count payloads equal to text came.
    bool WaitFor(const std::string& text, std::size_t count = 1) const {
        return test::WaitUntil(
            [&] {
                const auto all = Payloads();
                return static_cast<std::size_t>(std::count(all.begin(), all.end(), text)) >= count;
            },
            std::chrono::seconds(30));
    }

private:
    std::string FTopic;
    mosquitto* FClient = nullptr;
    std::atomic<int> FSubscriptions{0};
    mutable std::mutex FLock;
    std::vector<std::string> FPayloads;
};

TEST_F(MQTTLink, AValueAfterWhichTheBrokerClosesTheConnectionIsHeldBackAndEveryOtherTagPublishes) {
    TMosquittoOptions options;
    options.MaxPacketSize = 200;
    TMosquitto mosq(options);
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    broker.FReconnectPeriod = 300;
    broker.FWillName = "plant/server";
    broker.FWillValue = "offline";
    // The broker's lines reach the application's log file through the broker's own source.
    AppSettings().SaveMQTT = true;
    // First in the list: on the first connection it goes before the others.
    TSimpleTag* big = AddTag(broker, "big", "plant/big", varOleStr);
    std::vector<TSimpleTag*> tags{big};
    for (int i = 0; i < 4; ++i)
        tags.push_back(AddTag(broker, "o" + std::to_string(i), "plant/o" + std::to_string(i), varSmallint));
    for (TSimpleTag* t : tags) {
        t->EditMQTT().FMQTTPublish = true;
        t->FMQTTDataType = varOleStr;
    }
    PrepareTopics();
    TMQTTPayloadListener listener(mosq.GetPort(), "plant/#");
    ASSERT_TRUE(listener.WaitSubscribed());
    SetGood(big, TVariant(std::string(400, 'x')));
    for (int i = 1; i <= 4; ++i) SetGood(tags[i], TVariant(i));

    const auto started = std::chrono::steady_clock::now();
    Brokers.Start();
    Link(broker).SetRestartDelay(0);
    const std::string held = "B1 (127.0.0.1) - " + fmt::sprintf(mqtttext::HeldBack, "D.big", 400);
    const auto othersCame = [&] {
        const auto all = listener.Payloads();
        return std::all_of(tags.begin() + 1, tags.end(), [&](TSimpleTag* t) {
            return std::count(all.begin(), all.end(), VarToStr(t->GetValue())) > 0;
        });
    };
    ASSERT_TRUE(
        LoopUntil([&] { return Capture->Has(held) && othersCame() && broker.GetConnected(); }, 60000));
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    const std::size_t connects = Capture->Count("Успешное подключение к брокеру");
    EXPECT_LE(connects, static_cast<std::size_t>(elapsedMs / broker.FReconnectPeriod + 1));
    // Lost once for the value, once more with it sent after every other.
    EXPECT_EQ(Capture->Count("Потеря связи с брокером"), 2u);

    // The connection stays: a change goes out, and nothing is lost or said again.
    SetGood(tags[1], TVariant(10));
    ASSERT_TRUE(listener.WaitFor("10"));
    big->PublishToMQTT(true);
    SetGood(big, TVariant(std::string(400, 'y')));  // another value as long
    SetGood(tags[2], TVariant(20));
    ASSERT_TRUE(listener.WaitFor("20"));
    Brokers.Loop();
    EXPECT_TRUE(broker.GetConnected());
    EXPECT_EQ(Capture->Count("Успешное подключение к брокеру"), connects);
    EXPECT_EQ(Capture->CountLine(held), 1u);
    EXPECT_EQ(Capture->Count("не публикуются"), 1u);
    const auto payloads = listener.Payloads();
    EXPECT_EQ(
        std::count_if(payloads.begin(), payloads.end(), [](const std::string& p) { return p.size() == 400; }),
        0);
    EXPECT_EQ(Capture->Count("Потеря связи с брокером"), 2u);

    // A shorter payload goes out.
    SetGood(big, TVariant("fits"));
    EXPECT_TRUE(listener.WaitFor("fits"));
}

// ---- a sound broker's faults: restarts and a flap blame no value; one over its packet size is held ----

// How the broker misbehaves while a date tag publishes a new 19-byte text every second (the largest
// payload of the link, as the system's date is), beside small tags and, in one case, a value over
// the broker's packet size.
struct TBrokerFaultCase {
    const char* Name;
    std::uint32_t MaxPacketSize;  // 0: the broker's own limit
    std::size_t BigSize;          // bytes of a text tag published first (0: none)
    int Restarts;                 // SIGTERM and a new start, each once the link is back and publishing
    int FlapCycles;               // the broker up 5 s, then down 5 s
};

// Two minutes of flap are twelve cycles; the suite runs three (each test has two minutes in all).
// ORVIK_MQTT_FLAP_CYCLES=12 runs the whole flap by hand.
int FlapCyclesOf(const TBrokerFaultCase& c) {
    if (c.FlapCycles == 0) return 0;
    const char* env = std::getenv("ORVIK_MQTT_FLAP_CYCLES");
    return env && std::atoi(env) > 0 ? std::atoi(env) : c.FlapCycles;
}

const TBrokerFaultCase BrokerFaultCases[] = {
    {"restarts", 0, 0, 2, 0},
    {"flap", 0, 0, 0, 3},
    {"oversize", 200, 400, 2, 0},
};

// Names the case in the test's name, not its bytes.
void PrintTo(const TBrokerFaultCase& c, std::ostream* os) {
    *os << c.Name;
}

class MQTTBrokerFaults : public MQTTLink, public ::testing::WithParamInterface<TBrokerFaultCase> {};

TEST_P(MQTTBrokerFaults, LeaveEveryTagPublishingAndHoldBackOnlyAValueOverThePacketSize) {
    const TBrokerFaultCase& c = GetParam();
    TMosquittoOptions options;
    options.MaxPacketSize = c.MaxPacketSize;
    TMosquitto mosq(options);
    mosq.Start();
    auto brokerUp = std::chrono::steady_clock::now();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    broker.FReconnectPeriod = 300;
    // First in the list: on the first connection it goes before the others.
    TSimpleTag* big = c.BigSize != 0 ? AddTag(broker, "big", "plant/big", varOleStr) : nullptr;
    TSimpleTag* date = AddTag(broker, "date", "plant/date", varOleStr);
    std::vector<TSimpleTag*> small;
    for (int i = 1; i <= 3; ++i)
        small.push_back(AddTag(broker, "s" + std::to_string(i), "plant/s" + std::to_string(i), varSmallint));
    std::vector<TSimpleTag*> all = small;
    all.push_back(date);
    if (big) all.push_back(big);
    for (TSimpleTag* t : all) {
        t->EditMQTT().FMQTTPublish = true;
        t->FMQTTDataType = varOleStr;
    }
    PrepareTopics();
    TMQTTPayloadListener listener(mosq.GetPort(), "plant/#");
    ASSERT_TRUE(listener.WaitSubscribed());
    if (big) SetGood(big, TVariant(std::string(c.BigSize, 'x')));

    // The date, as the processing thread steps it: a new text each second.
    int seconds = 0;
    auto nextSecond = std::chrono::steady_clock::now();
    const auto stepDate = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now < nextSecond) return;
        nextSecond = now + std::chrono::seconds(1);
        ++seconds;
        SetGood(date, TVariant(fmt::format("01.02.2024 {:02}:{:02}:{:02}", seconds / 3600 % 24,
                                           seconds / 60 % 60, seconds % 60)));
    };
    const auto loopUntil = [&](const std::function<bool()>& done) {
        return LoopUntil(
            [&] {
                stepDate();
                return done();
            },
            60000);
    };
    const auto dates = [&] {
        const auto payloads = listener.Payloads();
        return std::count_if(payloads.begin(), payloads.end(),
                             [](const std::string& p) { return p.starts_with("01.02.2024 "); });
    };
    // The link is back and carries every tag: a new value of each small tag comes, and so do four
    // new dates (the connection outlives what it sent at its start). The listener, a client of the
    // broker too, has subscribed again (count) first, so nothing published is missed.
    int round = 0;
    const auto publishing = [&](int subscriptions) {
        if (!listener.WaitSubscribed(subscriptions)) return false;
        if (!loopUntil([&] { return broker.GetConnected(); })) return false;
        ++round;
        for (std::size_t i = 0; i < small.size(); ++i)
            SetGood(small[i], TVariant(static_cast<int>(round * 10 + i)));
        const auto datesBefore = dates();
        return loopUntil([&] {
            const auto payloads = listener.Payloads();
            for (std::size_t i = 0; i < small.size(); ++i)
                if (std::count(payloads.begin(), payloads.end(), std::to_string(round * 10 + i)) == 0)
                    return false;
            return dates() >= datesBefore + 4 && broker.GetConnected();
        });
    };
    const std::string held =
        big ? "B1 (127.0.0.1) - " + fmt::sprintf(mqtttext::HeldBack, "D.big", static_cast<int>(c.BigSize))
            : "";
    const auto losses = [&] { return Capture->Count("Потеря связи с брокером"); };
    const auto connects = [&] { return Capture->Count("Успешное подключение к брокеру"); };

    Brokers.Start();
    Link(broker).SetRestartDelay(0);
    const bool oversize = big && c.MaxPacketSize != 0 && c.BigSize > c.MaxPacketSize;
    // Closed after the value, and again with it sent after every other: then held back.
    if (oversize) {
        ASSERT_TRUE(loopUntil([&] { return Capture->Has(held); }));
    }
    const std::size_t connectsBefore = oversize ? 3u : 1u;
    // The flap starts with the link: no connection of it lives longer than the broker's time up.
    const int cycles = FlapCyclesOf(c);
    if (cycles == 0) {
        ASSERT_TRUE(publishing(1));
        EXPECT_EQ(connects(), connectsBefore);
    }

    for (int r = 0; r < c.Restarts; ++r) {
        const int subscriptions = listener.Subscriptions();
        const std::size_t lost = losses();
        mosq.Stop();
        ASSERT_TRUE(loopUntil([&] { return losses() > lost; }));
        mosq.Start();
        ASSERT_TRUE(publishing(subscriptions + 1))
            << "after restart " << r + 1 << "; held back: " << Capture->Count("Брокер закрывает соединение");
    }
    // The flap's shape is the broker's time up and down, as a failing network gives it.
    const auto loopTill = [&](std::chrono::steady_clock::time_point end) {
        LoopUntil(
            [&] {
                stepDate();
                return std::chrono::steady_clock::now() >= end;
            },
            60000);
    };
    for (int k = 0; k < cycles; ++k) {
        loopTill(brokerUp + std::chrono::seconds(5));
        const int subscriptions = listener.Subscriptions();
        mosq.Stop();
        loopTill(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        mosq.Start();
        brokerUp = std::chrono::steady_clock::now();
        if (k + 1 == cycles) {
            ASSERT_TRUE(publishing(subscriptions + 1))
                << "after the flap; held back: " << Capture->Count("Брокер закрывает соединение");
        }
    }

    // Each fault cost the link its connection once (a refused attempt while the broker is away is
    // none).
    EXPECT_EQ(connects(), connectsBefore + static_cast<std::size_t>(c.Restarts + cycles));
    EXPECT_EQ(Capture->Count("Брокер закрывает соединение"), oversize ? 1u : 0u);
    if (oversize) {
        EXPECT_EQ(Capture->CountLine(held), 1u);
        const auto payloads = listener.Payloads();
        EXPECT_EQ(std::count_if(payloads.begin(), payloads.end(),
                                [&](const std::string& p) { return p.size() == c.BigSize; }),
                  0);
        // A shorter value of the tag goes out.
        SetGood(big, TVariant("fits"));
        EXPECT_TRUE(listener.WaitFor("fits"));
    }
}

INSTANTIATE_TEST_SUITE_P(, MQTTBrokerFaults, ::testing::ValuesIn(BrokerFaultCases),
                         [](const ::testing::TestParamInfo<TBrokerFaultCase>& info) {
                             return info.param.Name;
                         });

// A count of refusals is a log line: written when its period ends, whether the broker is there or not.
TEST_F(MQTTLink, ARefusalsCountIsWrittenWhenItsPeriodEndsWhileTheBrokerIsAway) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    broker.FReconnectPeriod = 200;
    AddSetTag(broker, "a", varWord);
    PrepareTopics();
    Brokers.Start();
    Link(broker).SetRestartDelay(100);
    ASSERT_TRUE(Connected(broker));
    TMQTTBrokerLink& link = Link(broker);
    link.SetRefusalLogPeriod(3600000);
    for (int i = 0; i < 5; ++i) Inject(link, "a/set", "-3");
    Brokers.Loop();
    const std::string line =
        "Ошибка в устройстве \"D\": Значение не подходит для тега D.a (UInt16): значение -3 вне "
        "диапазона от 0 до 65535, запись из MQTT не выполнена";
    EXPECT_EQ(Capture->CountLine(line), 1u);

    mosq.Stop();
    ASSERT_TRUE(LoopUntil([&] { return Capture->Contains("Потеря связи с брокером"); }));
    EXPECT_EQ(Capture->Count("(ещё отказов"), 0u);
    // The period ends while the broker is away and the link keeps trying.
    link.SetRefusalLogPeriod(1);
    EXPECT_TRUE(LoopUntil([&] { return Capture->Has(line + " (ещё отказов: 4)"); }, 60000));
    EXPECT_FALSE(broker.GetConnected());
    EXPECT_EQ(Capture->Count("Успешное подключение к брокеру"), 1u);
}

TEST_F(MQTTLink, ATopicTheBrokerCannotTakeIsRefusedAtLoadWithOneLineAndTheTagRunsWithoutMQTT) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* bad = AddTag(broker, "bad", "orvik/bad/+", varInteger);
    bad->EditMQTT().FMQTTPublish = true;
    // A filter as a command topic: the broker would take it, but no message could be served by it.
    TSimpleTag* filter = AddTag(broker, "filter", "orvik/cmd/#", varInteger);
    filter->EditMQTT().FMQTTSubscribe = true;
    TSimpleTag* good = AddTag(broker, "good", "orvik/good", varInteger);
    good->EditMQTT().FMQTTPublish = true;
    good->EditMQTT().FMQTTRetain = true;
    good->EditMQTT().FMQTTSubscribe = true;
    good->EditMQTT().FMQTTSubscribeSuffix = "set";
    for (TSimpleTag* t : {bad, filter, good}) {
        t->FMQTTDataType = varOleStr;
        Config.GetTagsList().Add(t);
    }
    const TScopeGuard forget([&] { Config.GetTagsList().Clear(); });
    Config.PrepareMQTTTopics();
    const auto refused = [](const char* tag, const char* topic) {
        return fmt::sprintf(MQTTTopicTexts::TagRunsWithoutMQTT, tag, topic, MQTTTopicTexts::Wildcard);
    };
    EXPECT_EQ(Capture->CountLine(refused("D.bad", "orvik/bad/+")), 1u);
    EXPECT_EQ(Capture->CountLine(refused("D.filter", "orvik/cmd/#")), 1u);
    EXPECT_EQ(Capture->Count("работает без MQTT"), 2u);
    EXPECT_FALSE(bad->EnableMQTTPublish());
    ASSERT_EQ(Config.GetMQTTPublishTags().GetCount(), 1u);
    EXPECT_EQ(Config.GetMQTTPublishTags().GetItem(0), good);
    ASSERT_EQ(broker.FTopics.GetCount(), 1u);
    EXPECT_EQ(broker.FTopics.GetItem(0)->FTopic, "orvik/good/set");

    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    // The refused tag changes and the processing thread's periodic step runs: it is never offered.
    for (int i = 1; i <= 20; ++i) {
        SetGood(bad, TVariant(i));
        SetGood(good, TVariant(i));
        Config.MQTTPublish();
        Brokers.Loop();
    }
    // The library's network thread sends what was queued: wait for the last value to be kept.
    EXPECT_TRUE(
        test::WaitUntil([&] { return KeptOn(mosq, "orvik/good") == "20"; }, std::chrono::seconds(60)));
    EXPECT_EQ(Capture->Count("Ошибка при при публикации"), 0u);
    EXPECT_EQ(Capture->Count("работает без MQTT"), 2u);
    // Nothing was subscribed for the filter: a message under it never comes, the next one on the
    // good tag's command topic does.
    ASSERT_TRUE(mosq.PublishText("orvik/cmd/x", "5"));
    ASSERT_TRUE(mosq.PublishText("orvik/good/set", "7"));
    ASSERT_TRUE(LoopUntil([&] { return !good->GetWriteValue().IsNull(); }));
    EXPECT_EQ(Capture->Count("orvik/cmd/x"), 0u);
    EXPECT_TRUE(filter->GetWriteValue().IsNull());
}

TEST_F(MQTTLink, AFailingPublicationIsLoggedOncePerTagThenCountedAndWaitsForTheTagsPeriod) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* a = AddTag(broker, "a", "plant/a", varInteger);
    TSimpleTag* b = AddTag(broker, "b", "plant/b", varInteger);
    for (TSimpleTag* t : {a, b}) t->EditMQTT().FMQTTPublish = true;
    PrepareTopics();
    // Names the load would refuse, put past it: a publication the library refuses, as any failure.
    a->EditMQTT().FMQTTPubTopic = "plant/a/+";
    b->EditMQTT().FMQTTPubTopic = "plant/b/#";
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    Link(broker).SetRefusalLogPeriod(3600000);  // no count said before the stop
    const auto failed = [](const char* tag) {
        return fmt::sprintf("B1 (127.0.0.1) - Ошибка при при публикации: \"%s\", тег %s",
                            GetMosquittoErrorString(MOSQ_ERR_INVAL), tag);
    };

    // Within a's period (an hour) neither its changes nor the periodic step try it again.
    a->SetPeriod(0, 3600000);
    for (int i = 1; i <= 30; ++i) {
        SetGood(a, TVariant(i));
        Config.MQTTPublish();
        Brokers.Loop();
    }
    EXPECT_EQ(Capture->CountLine(failed("D.a")), 1u);
    // With no period of its own every change tries again: each failure is counted, not said.
    a->SetPeriod(0, 0);
    b->SetPeriod(0, 0);
    for (int i = 31; i <= 60; ++i) {
        SetGood(a, TVariant(i));
        SetGood(b, TVariant(i));
    }
    EXPECT_EQ(Capture->CountLine(failed("D.a")), 1u);
    EXPECT_EQ(Capture->CountLine(failed("D.b")), 1u);
    EXPECT_EQ(Capture->Count("Ошибка при при публикации"), 2u);
    Brokers.Stop();
    EXPECT_EQ(Capture->CountLine(failed("D.a") + " (ещё отказов: 30)"), 1u);
    EXPECT_EQ(Capture->CountLine(failed("D.b") + " (ещё отказов: 29)"), 1u);
    EXPECT_EQ(Capture->Count("Ошибка при при публикации"), 4u);
}

// A value changing below its payload's precision would send the same text at every change.
TEST_F(MQTTLink, AValueWhosePayloadIsUnchangedIsNotPublishedAgainExceptByThePublishPeriod) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    // Like a time shown to the second and stepped by tenths: its text changes once in five steps.
    TSimpleTag* date = AddTag(broker, "date", "plant/date", varDouble);
    date->EditMQTT().FMQTTPublish = true;
    date->FMQTTDataType = varOleStr;
    date->EditMQTT().FMQTTPoints = 0;
    PrepareTopics();
    TMQTTPayloadListener listener(mosq.GetPort(), "plant/date");
    ASSERT_TRUE(listener.WaitSubscribed());
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));

    for (int second = 1; second <= 4; ++second)
        for (int tenth = 0; tenth < 5; ++tenth) {
            SetGood(date, TVariant(second + tenth / 10.0));
            Config.MQTTPublish();
            Brokers.Loop();
        }
    // The last payload twice more, forced as a client session's activation forces every tag.
    date->PublishToMQTT(true);
    date->PublishToMQTT(true);
    // A new payload after them: whatever was sent before it has come by then.
    SetGood(date, TVariant(9.0));
    ASSERT_TRUE(listener.WaitFor("9"));
    EXPECT_EQ(listener.Payloads(), (std::vector<std::string>{"1", "2", "3", "4", "9"}));

    // The publish period still sends the unchanged payload again. A run's period never changes (the
    // broker is edited only while nothing runs): set here between publications, the tag's next visit
    // is asked for as a visit of it would ask.
    broker.FPublishPeriod = 20;
    date->PublishToMQTT(false);
    EXPECT_TRUE(LoopUntil([&] {
        Config.MQTTPublish();
        return listener.Payloads().size() > 5;
    }));
    EXPECT_EQ(listener.Payloads().back(), "9");
}

// Both client write roads to one device's tags: their MQTT set topics and an OPC UA server's nodes.
class WriteRoads : public MQTTLink {
protected:
    void SetUp() override {
        MQTTLink::SetUp();
        FSavedRun = RunHooks();
        FSavedRunner = RunnerHooks();
        RegisterOPCUAServer();
        // A write is answered once it is queued: the device here carries writes out when told to.
        AppSettings().WaitOPCUAWrite = false;
        TOPCUAServer& server = *Config.GetOPCUAServers().GetItem(0);
        server.FPort = test::UnusedTcpPort();
        // Only None keeps the start quick: no server key pair is needed.
        server.FPolicyBasic128Rsa15Enable = server.FPolicyBasic256Enable =
            server.FPolicyBasic256Sha256Enable = server.FPolicyAes128Sha256RsaoAepEnable = false;
        Url = "opc.tcp://127.0.0.1:" + std::to_string(server.FPort);
    }
    void TearDown() override {
        if (RunHooks().OPCUAServerStop) RunHooks().OPCUAServerStop();
        Config.GetTagsList().Clear();
        RunHooks() = FSavedRun;
        RunnerHooks() = FSavedRunner;
        MQTTLink::TearDown();
    }
    void StartOPCUA() {
        Config.GetDevices().UpdateGlobalTagsList();
        RunHooks().OPCUAServerStart();
    }
    std::string NodeOf(test::TUaClient& client, const std::string& name) {
        const nlohmann::json found = client.Call({{"op", "browse"}, {"path", {"Configuration", "D", name}}});
        EXPECT_TRUE(found["ok"]) << found.dump();
        return found.value("nodeId", "");
    }

    std::string Url;

private:
    TRunHooks FSavedRun;
    TRunnerHooks FSavedRunner;
};

TEST_F(WriteRoads, MQTTAndOPCUATakeAndRefuseTheSameValues) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    struct Case {
        const char* tag;     // also its type's name on the OPC UA node
        const char* text;    // the MQTT set topic's payload
        const char* uaType;  // how an OPC UA client sends the same value
        nlohmann::json uaValue;
        bool mqtt, ua;  // taken
    };
    // One answer for both roads. A Boolean tag's MQTT text is a Boolean word or refused; an OPC UA
    // client writes a Boolean node a Boolean only.
    const std::vector<Case> cases = {
        {"UInt16", "12", "UInt16", 12, true, true},
        {"UInt16", "12.7", "Double", 12.7, false, false},
        {"UInt16", "13.0", "UInt16", 13, true, true},
        {"UInt16", "70000", "UInt32", 70000, false, false},
        {"UInt16", "-3", "Int32", -3, false, false},
        {"UInt16", "abc", "String", "abc", false, false},
        {"Int16", "-12", "Int16", -12, true, true},
        {"Int16", "-12.5", "Double", -12.5, false, false},
        {"Int16", "40000", "Int32", 40000, false, false},
        {"Int16", "abc", "String", "abc", false, false},
        {"Float", "12", "Float", 12, true, true},
        {"Float", "12.7", "Float", 12.7, true, true},
        {"Float", "1e300", "Double", 1e300, false, false},
        {"Float", "abc", "String", "abc", false, false},
        {"String", "12", "String", "12", true, true},
        {"String", "12.7", "String", "12.7", true, true},
        {"String", "1e300", "String", "1e300", true, true},
        {"String", "abc", "String", "abc", true, true},
        {"Boolean", "1", "Boolean", true, true, true},
        {"Boolean", "ON", "Boolean", true, true, true},
        {"Boolean", "нет", "Boolean", false, true, true},
        {"Boolean", "12.7", "Double", 12.7, false, false},
        {"Boolean", "2", "Int32", 2, false, false},
        {"Boolean", "abc", "String", "abc", false, false},
        {"Boolean", "ON", "String", "ON", true, false},
    };
    for (auto [name, type] :
         {std::pair{"UInt16", varWord}, std::pair{"Int16", varSmallint}, std::pair{"Float", varSingle},
          std::pair{"String", varOleStr}, std::pair{"Boolean", varBoolean}})
        AddSetTag(broker, name, type);
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    StartOPCUA();
    ASSERT_TRUE(Capture->Contains(OPCUAHubTexts::Started));
    test::TUaClient client;
    ASSERT_TRUE(
        client.Call({{"op", "connect"}, {"url", Url}, {"pki", test::MakeTempDir("clientpki")}})["ok"]);
    std::map<std::string, std::string> nodes;
    for (const Case& c : cases)
        if (!nodes.contains(c.tag)) nodes[c.tag] = NodeOf(client, c.tag);

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + c.text + " / " + c.uaType + " " + c.uaValue.dump());
        // The one difference: an OPC UA text is never a Boolean node's value, whatever the word.
        EXPECT_TRUE(c.mqtt == c.ua || std::string(c.uaType) == "String") << "the roads must agree";
        std::size_t before = Device->QueuedWrites();
        Inject(Link(broker), std::string(c.tag) + "/set", c.text);
        Brokers.Loop();
        EXPECT_EQ(Device->QueuedWrites() > before, c.mqtt) << "MQTT";
        Device->CarryOutWrites("");

        before = Device->QueuedWrites();
        const nlohmann::json written = client.Call(
            {{"op", "write"}, {"nodeId", nodes[c.tag]}, {"dataType", c.uaType}, {"value", c.uaValue}});
        EXPECT_EQ(written["status"] == 0, c.ua) << "OPC UA " << written.dump();
        EXPECT_EQ(Device->QueuedWrites() > before, c.ua) << "OPC UA";
        Device->CarryOutWrites("");
    }
    // The MQTT refusals are the device's lines, one per tag within the period.
    EXPECT_EQ(Capture->Count("Значение не подходит для тега D.UInt16 (UInt16): дробное значение 12.7 для "
                             "целого типа, запись из MQTT не выполнена"),
              1u);
    EXPECT_EQ(Capture->Count("Значение не подходит для тега D.Int16 (Int16): дробное значение -12.5 для "
                             "целого типа"),
              1u);
}

// ---- received payloads: refusals with a reason, payloads cut in the log ----

// mosquitto_pub of any bytes, zeros and empty included, through a file of its own.
bool ReceivePublishBytes(const TMosquitto& mosq, const std::string& topic, const std::string& bytes) {
    static int files = 0;
    static const std::string folder = test::MakeTempDir("received");
    const std::string file = folder + "/" + std::to_string(++files);
    test::WriteFile(file, bytes);
    return mosq.PublishFile(topic, file);
}

std::string ReceiveRefusedLine(const std::string& topic, const std::string& tag, const std::string& reason) {
    return fmt::sprintf(
        "Ошибка в устройстве \"D\": Сообщение топика \"%s\" не подходит для тега %s: %s, запись из MQTT не "
        "выполнена",
        topic, tag, reason);
}

TEST_F(MQTTLink, PayloadsThatAreNoValueOfTheirTagAreRefusedWithTheReasonAndWriteNothing) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    struct Case {
        const char* name;
        TVarType tagType, dataType;  // the payload is text unless dataType is a number type
        std::string payload;
        // The refusal's line with the tag's set topic "cN/set"; the tag is D.cN. None: the message is
        // dropped with its receive line alone.
        std::optional<std::string> line;
    };
    const std::string oneMiB(1 << 20, '\x07');
    const std::vector<Case> cases = {
        {"empty text", varOleStr, varOleStr, "", std::nullopt},
        {"empty UInt16", varWord, varWord, "", std::nullopt},
        {"not UTF-8", varOleStr, varOleStr, "ab\xFF\xFE", "байты не в кодировке UTF-8"},
        {"UInt16 of 1 byte", varWord, varWord, "\x01", "длина 1 байт, а тип данных MQTT требует 2"},
        {"UInt16 of 3 bytes", varWord, varWord, "abc", "длина 3 байт, а тип данных MQTT требует 2"},
        {"UInt16 of 1 MiB", varWord, varWord, oneMiB, "длина 1048576 байт, а тип данных MQTT требует 2"},
        {"a number, a zero, a number", varInteger, varOleStr, std::string("12\0 34", 6),
         "символ с кодом 0 внутри текста"},
        {"a number and letters", varInteger, varOleStr, "12abc", ""},
    };
    std::vector<TSimpleTag*> tags;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        tags.push_back(AddSetTag(broker, "c" + std::to_string(i), cases[i].tagType));
        tags.back()->FMQTTDataType = cases[i].dataType;
    }
    // A tag of the MQTT device takes no write, but refuses the same way and keeps its value.
    auto* own = new TMQTTDeviceTag();
    own->SetName("m");
    own->SetFullName("D.m");
    Device->AddTag(own);
    own->EditMQTT().FMQTTBroker = broker.FName;
    own->EditMQTT().FMQTTBrokerGuid = broker.GetUniqueNumber();
    own->EditMQTT().FMQTTTopic = "m";
    own->EditMQTT().FMQTTPublish = false;  // no echo of its own to wait for
    own->Start(Device.get(), false);
    own->SetValue(TVariant("kept"));
    // A Boolean one keeps its value for a text that is no Boolean word, as a written tag would.
    auto* ownFlag = new TMQTTDeviceTag();
    ownFlag->SetName("mb");
    ownFlag->SetFullName("D.mb");
    ownFlag->SetVarType(varBoolean);
    Device->AddTag(ownFlag);
    ownFlag->EditMQTT().FMQTTBroker = broker.FName;
    ownFlag->EditMQTT().FMQTTBrokerGuid = broker.GetUniqueNumber();
    ownFlag->EditMQTT().FMQTTTopic = "mb";
    ownFlag->EditMQTT().FMQTTPublish = false;
    ownFlag->FMQTTDataType = varOleStr;
    ownFlag->Start(Device.get(), false);
    ownFlag->SetValue(TVariant(true));
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));

    std::vector<std::string> lines;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "c" + std::to_string(i);
        ASSERT_TRUE(ReceivePublishBytes(mosq, name + "/set", cases[i].payload)) << cases[i].name;
        if (!cases[i].line)
            lines.push_back(
                fmt::sprintf("B1 (127.0.0.1) - Получение данных от брокера, топик: \"%s/set\", "
                             "кол-во байт: 0",
                             name));
        else if (cases[i].line->empty())
            lines.push_back(
                fmt::sprintf("Ошибка в устройстве \"D\": Значение не подходит для тега D.%s "
                             "(Int32): значение \"%s\" — не число, запись из MQTT не выполнена",
                             name, cases[i].payload));
        else
            lines.push_back(ReceiveRefusedLine(name + "/set", "D." + name, *cases[i].line));
    }
    ASSERT_TRUE(ReceivePublishBytes(mosq, "m", ""));
    ASSERT_TRUE(ReceivePublishBytes(mosq, "m", "\xC0\x80"));
    lines.push_back(ReceiveRefusedLine("m", "D.m", "байты не в кодировке UTF-8"));
    ASSERT_TRUE(ReceivePublishBytes(mosq, "mb", "abc"));
    lines.push_back(ReceiveRefusedLine("mb", "D.mb", fmt::sprintf(VariantTexts::NotABoolean, "abc")));
    // Each refusal is an error of the tag's device in the application log, with "savemqtt" off.
    ASSERT_FALSE(AppSettings().SaveMQTT);
    EXPECT_TRUE(LoopUntil([&] {
        return std::all_of(lines.begin(), lines.end(), [&](const std::string& l) { return Capture->Has(l); });
    }));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i < cases.size() ? cases[i].name : "MQTT device tag");
        EXPECT_EQ(Capture->CountLine(lines[i]), 1u);
        if (i < cases.size() && !cases[i].line)
            EXPECT_EQ(Capture->Count("D.c" + std::to_string(i)), 0u);  // no refusal, no write
        else
            EXPECT_EQ(Capture->Find(lines[i], AppLogSourceName).size(), 1u);
        if (i < tags.size()) {
            EXPECT_TRUE(tags[i]->GetWriteValue().IsNull());
        }
    }
    // An empty message is nothing to refuse: peers send one to clear a topic the broker keeps.
    EXPECT_EQ(Capture->Count("пустое сообщение"), 0u);
    EXPECT_EQ(Capture->Count("Запись значения"), 0u);
    EXPECT_EQ(Link(broker).GetTasksCount(), 0u);
    EXPECT_EQ(Device->GetWriteTasksCount(), 0u);
    EXPECT_EQ(own->GetValue(), TVariant("kept"));
    EXPECT_EQ(ownFlag->GetValue(), TVariant(true));
}

TEST_F(MQTTLink, AMalformedPayloadRepeatedIsLoggedOnceThenCounted) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* bin = AddSetTag(broker, "w", varWord);
    bin->FMQTTDataType = varWord;
    TSimpleTag* last = AddSetTag(broker, "last", varWord);
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    const std::string line = ReceiveRefusedLine("w/set", "D.w", "длина 3 байт, а тип данных MQTT требует 2");

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ReceivePublishBytes(mosq, "w/set", "abc"));
    // Messages are served in order: once the last one's write is there, the three were refused.
    ASSERT_TRUE(mosq.PublishText("last/set", "1"));
    ASSERT_TRUE(LoopUntil([&] { return !last->GetWriteValue().IsNull(); }));
    EXPECT_EQ(Capture->CountLine(line), 1u);
    EXPECT_EQ(Capture->Count("не подходит для тега D.w"), 1u);
    // The period over: the repeats are said with their count.
    Link(broker).SetRefusalLogPeriod(1);
    EXPECT_TRUE(LoopUntil([&] { return Capture->Has(line + " (ещё отказов: 2)"); }));
    EXPECT_EQ(Capture->Count("не подходит для тега D.w"), 2u);
    EXPECT_TRUE(bin->GetWriteValue().IsNull());
}

TEST_F(MQTTLink, EachReasonATagIsRefusedForIsNamedOnceAndItsRepeatsAreCounted) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    AddSetTag(broker, "w", varWord);  // takes text
    TSimpleTag* bin = AddSetTag(broker, "b", varWord);
    bin->FMQTTDataType = varWord;  // takes two bytes
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    TMQTTBrokerLink& link = Link(broker);
    // All within the minute of the first refusal; an empty message between them is no refusal at all.
    using namespace std::string_literals;
    for (const std::string& payload : {""s, "1\0 2"s, "ab\xFF"s, "-3"s, ""s, "3\0 4"s, "\xFE"s, "-4"s})
        Inject(link, "w/set", payload);
    for (const char* payload : {"", "abc", "a", "abcd"}) Inject(link, "b/set", payload);
    Brokers.Loop();
    const std::string wZero = ReceiveRefusedLine("w/set", "D.w", "символ с кодом 0 внутри текста");
    const std::string wCoding = ReceiveRefusedLine("w/set", "D.w", "байты не в кодировке UTF-8");
    const std::string wFit =
        "Ошибка в устройстве \"D\": Значение не подходит для тега D.w (UInt16): значение -3 вне "
        "диапазона от 0 до 65535, запись из MQTT не выполнена";
    // Another length is the same reason: counted, and the count's line shows the last.
    const std::string bLength =
        ReceiveRefusedLine("b/set", "D.b", "длина 3 байт, а тип данных MQTT требует 2");
    for (const std::string& line : {wZero, wCoding, wFit, bLength}) EXPECT_EQ(Capture->CountLine(line), 1u);
    EXPECT_EQ(Capture->Count("не подходит для тега"), 4u);
    EXPECT_EQ(Capture->Count("пустое сообщение"), 0u);

    link.SetRefusalLogPeriod(1);
    const std::string bLast = ReceiveRefusedLine("b/set", "D.b", "длина 4 байт, а тип данных MQTT требует 2");
    const std::string wFitLast =
        "Ошибка в устройстве \"D\": Значение не подходит для тега D.w (UInt16): значение -4 вне "
        "диапазона от 0 до 65535, запись из MQTT не выполнена";
    EXPECT_TRUE(LoopUntil([&] {
        return Capture->Has(wZero + " (ещё отказов: 1)") && Capture->Has(wCoding + " (ещё отказов: 1)") &&
               Capture->Has(wFitLast + " (ещё отказов: 1)") && Capture->Has(bLast + " (ещё отказов: 2)");
    }));
    EXPECT_EQ(Capture->Count("не подходит для тега"), 8u);
    EXPECT_EQ(Capture->Count("(ещё отказов"), 4u);  // nothing for the reason said only once
}

TEST_F(MQTTLink, AOneMebibytePayloadIsQuotedAsItsFirstBytesAndItsLength) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    AddSetTag(broker, "s", varOleStr);
    AddSetTag(broker, "n", varInteger);
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    // "a" then two-byte letters: the 256th byte is the first half of a letter, which is left out.
    std::string text = "a";
    while (text.size() < (1u << 20)) text += "Д";
    const std::string digits(1 << 20, '1');
    const std::string textCut = text.substr(0, 255) + fmt::format("… (всего байт: {})", text.size());
    const std::string digitsCut = digits.substr(0, 256) + "… (всего байт: 1048576)";

    ASSERT_TRUE(ReceivePublishBytes(mosq, "s/set", text));
    ASSERT_TRUE(ReceivePublishBytes(mosq, "n/set", digits));
    const std::string written = "Запись значения " + textCut + " в тег D.s, источник MQTT";
    const std::string refused =
        "Ошибка в устройстве \"D\": Значение не подходит для тега D.n (Int32): значение " + digitsCut +
        " вне диапазона от -2147483648 до 2147483647, запись из MQTT не выполнена";
    ASSERT_TRUE(LoopUntil([&] { return Capture->Has(written) && Capture->Has(refused); }));
    // The device fails the write: its line quotes the value cut the same way.
    Device->CarryOutWrites("s");
    const std::string failed =
        "Ошибка в устройстве \"D\": Запись значения " + textCut + " в тег D.s не выполнена, источник MQTT";
    EXPECT_TRUE(LoopUntil([&] { return Capture->Has(failed); }));
    // No line grows with the value: its cut quote, in Russian words (two bytes a letter) and a range.
    for (const std::string& l : Capture->Lines()) EXPECT_LT(l.size(), 640u) << l.substr(0, 80);
}

// ---- what a peer's payload does: a value for the device, or one line and nothing written ----

// Through the broker as a peer sends them, to tags that take text: each payload reaches the device as
// the tag's write value, or is refused with one line of the tag's device and writes nothing. Every
// refusal is said here (the period is 0), so each payload shows its own line.
TEST_F(MQTTLink, EachPayloadReachesTheDeviceAsItsValueOrIsRefusedWithOneLine) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* flag = AddSetTag(broker, "b", varBoolean);
    TSimpleTag* word = AddSetTag(broker, "w", varWord);
    TSimpleTag* real = AddSetTag(broker, "f", varSingle);
    TSimpleTag* date = AddSetTag(broker, "d", varDate);
    TSimpleTag* ro = AddSetTag(broker, "ro", varWord);
    ro->SetAccessType(TTagAccessType::atRead);
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    Link(broker).SetRefusalLogPeriod(0);
    TDateTime when;
    ASSERT_TRUE(TryStrToDateTime("05.03.2024 14:07:09", when));
    const std::string notABoolean =
        "не логическое значение (принимаются 1 и 0, true и false, yes и no, on и "
        "off, да и нет)";
    const auto payloadRefused = [](const std::string& tag, const std::string& reason) {
        return ReceiveRefusedLine(tag + "/set", "D." + tag, reason);
    };
    const auto doesNotFit = [](const std::string& tag, const std::string& type, const std::string& reason) {
        return fmt::sprintf(
            "Ошибка в устройстве \"D\": Значение не подходит для тега D.%s (%s): %s, запись из MQTT не "
            "выполнена",
            tag, type, reason);
    };
    struct Case {
        TSimpleTag* tag;
        std::string payload;
        std::optional<TVariant> written;  // what the device gets; none: refused
        std::string refusal;              // the one line of a refusal
    };
    const std::vector<Case> cases = {
        // The words peers send, in any case, blanks around ignored.
        {flag, "ON", TVariant(true), ""},
        {flag, "off", TVariant(false), ""},
        {flag, "Да", TVariant(true), ""},
        {flag, "НЕТ", TVariant(false), ""},
        {flag, " yes ", TVariant(true), ""},
        {flag, "no\n", TVariant(false), ""},
        {flag, "TRUE", TVariant(true), ""},
        {flag, "False", TVariant(false), ""},
        {flag, "1", TVariant(true), ""},
        {flag, "0", TVariant(false), ""},
        // Any other text is no Boolean: nothing is switched off for it.
        {flag, "abc", std::nullopt, payloadRefused("b", "значение \"abc\" — " + notABoolean)},
        {flag, "xyz", std::nullopt, payloadRefused("b", "значение \"xyz\" — " + notABoolean)},
        {flag, "2", std::nullopt, payloadRefused("b", "значение \"2\" — " + notABoolean)},
        {flag, "-1", std::nullopt, payloadRefused("b", "значение \"-1\" — " + notABoolean)},
        {flag, "yes please", std::nullopt, payloadRefused("b", "значение \"yes please\" — " + notABoolean)},
        {flag, " ", std::nullopt, payloadRefused("b", "значение \" \" — " + notABoolean)},
        {flag, std::string(1, '\0'), std::nullopt, payloadRefused("b", "значение \"\" — " + notABoolean)},
        {word, "12", TVariant(std::uint16_t(12)), ""},
        {word, "2.5", std::nullopt, doesNotFit("w", "UInt16", "дробное значение 2.5 для целого типа")},
        {word, "-5", std::nullopt, doesNotFit("w", "UInt16", "значение -5 вне диапазона от 0 до 65535")},
        {word, "70000", std::nullopt,
         doesNotFit("w", "UInt16", "значение 70000 вне диапазона от 0 до 65535")},
        {word, "abc", std::nullopt, doesNotFit("w", "UInt16", "значение \"abc\" — не число")},
        {real, "12.7", TVariant(12.7f), ""},
        {real, "1e300", std::nullopt,
         doesNotFit("f", "Float",
                    "значение 1e300 вне диапазона от -3.40282346638529E38 до 3.40282346638529E38")},
        {real, "abc", std::nullopt, doesNotFit("f", "Float", "значение \"abc\" — не число")},
        {date, "05.03.2024 14:07:09", TVariant(when), ""},
        {date, "32.13.2024", std::nullopt,
         doesNotFit("d", "DateTime", "значение \"32.13.2024\" — не дата и время")},
        {ro, "9", std::nullopt,
         "Ошибка в устройстве \"D\": Тег D.ro только для чтения, запись из MQTT не выполнена"},
    };
    for (const Case& c : cases) {
        const std::string name = c.tag->GetName();
        SCOPED_TRACE(name + " \"" + c.payload + "\"");
        c.tag->SetWriteValue(TVariant::Null());
        const std::string line = c.written ? fmt::sprintf("Запись значения %s в тег D.%s, источник MQTT",
                                                          VarToStr(*c.written), name)
                                           : c.refusal;
        const std::size_t before = Capture->CountLine(line);
        const std::size_t writes = Capture->Count("Запись значения");
        ASSERT_TRUE(ReceivePublishBytes(mosq, name + "/set", c.payload));
        ASSERT_TRUE(LoopUntil([&] { return Capture->CountLine(line) == before + 1; })) << line;
        if (c.written) {
            EXPECT_EQ(c.tag->GetWriteValue(), *c.written);
            EXPECT_EQ(Device->QueuedTags(), std::vector<TTag*>{c.tag});
            Device->CarryOutWrites("");
        } else {
            EXPECT_TRUE(c.tag->GetWriteValue().IsNull());
            EXPECT_EQ(Device->QueuedWrites(), 0u);
            EXPECT_EQ(Capture->Count("Запись значения"), writes);
            EXPECT_EQ(Capture->Find(line, AppLogSourceName).size(), before + 1);
        }
    }
    // An empty message is no value and no refusal: peers clear a topic the broker keeps with it.
    ASSERT_TRUE(ReceivePublishBytes(mosq, "b/set", ""));
    ASSERT_TRUE(LoopUntil([&] {
        return Capture->Has("B1 (127.0.0.1) - Получение данных от брокера, топик: \"b/set\", кол-во байт: 0");
    }));
    ASSERT_TRUE(ReceivePublishBytes(mosq, "b/set", "1"));
    ASSERT_TRUE(LoopUntil([&] { return Device->QueuedWrites() == 1; }));
    EXPECT_EQ(flag->GetWriteValue(), TVariant(true));
    EXPECT_EQ(Capture->Count("не подходит для тега D.b"), 7u);
}

// 2.5, -5, 70000, "abc" and a text not in UTF-8 to one tag, four times each within the minute: each
// reason is named once, by the first value that has it, and its repeats are counted on their own. -5
// and 70000 are one reason (out of the tag's range): its count's line shows the last value.
TEST_F(MQTTLink, FourReasonsToOneTagAreEachNamedOnceAndCountedByReason) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    AddSetTag(broker, "w", varWord);
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    TMQTTBrokerLink& link = Link(broker);
    for (int round = 0; round < 4; ++round)
        for (const char* payload : {"2.5", "-5", "70000", "abc", "ab\xFF"}) Inject(link, "w/set", payload);
    Brokers.Loop();
    const auto fit = [](const std::string& reason) {
        return "Ошибка в устройстве \"D\": Значение не подходит для тега D.w (UInt16): " + reason +
               ", запись из MQTT не выполнена";
    };
    const std::string fraction = fit("дробное значение 2.5 для целого типа");
    const std::string below = fit("значение -5 вне диапазона от 0 до 65535");
    const std::string above = fit("значение 70000 вне диапазона от 0 до 65535");
    const std::string noNumber = fit("значение \"abc\" — не число");
    const std::string coding = ReceiveRefusedLine("w/set", "D.w", "байты не в кодировке UTF-8");
    for (const std::string& line : {fraction, below, noNumber, coding})
        EXPECT_EQ(Capture->CountLine(line), 1u);
    EXPECT_EQ(Capture->Count("не подходит для тега D.w"), 4u);
    EXPECT_EQ(Device->QueuedWrites(), 0u);

    link.SetRefusalLogPeriod(1);
    EXPECT_TRUE(LoopUntil([&] {
        return Capture->Has(fraction + " (ещё отказов: 3)") && Capture->Has(above + " (ещё отказов: 7)") &&
               Capture->Has(noNumber + " (ещё отказов: 3)") && Capture->Has(coding + " (ещё отказов: 3)");
    }));
    EXPECT_EQ(Capture->Count("(ещё отказов"), 4u);
    EXPECT_EQ(Capture->Count("не подходит для тега D.w"), 8u);
}

// A read-only tag's writes are refused on the MQTT road as on the others: one line, then counted.
TEST_F(MQTTLink, WritesToAReadOnlyTagAreRefusedOnceThenCounted) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* ro = AddSetTag(broker, "ro", varWord);
    ro->SetAccessType(TTagAccessType::atRead);
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));
    TMQTTBrokerLink& link = Link(broker);
    for (const char* payload : {"9", "10", "abc", "70000"}) Inject(link, "ro/set", payload);
    Brokers.Loop();
    const std::string line =
        "Ошибка в устройстве \"D\": Тег D.ro только для чтения, запись из MQTT не выполнена";
    EXPECT_EQ(Capture->CountLine(line), 1u);
    EXPECT_EQ(Capture->Count("D.ro"), 1u);  // no value's own reason: the tag takes none
    link.SetRefusalLogPeriod(1);
    EXPECT_TRUE(LoopUntil([&] { return Capture->Has(line + " (ещё отказов: 3)"); }));
    EXPECT_TRUE(ro->GetWriteValue().IsNull());
    EXPECT_EQ(Device->QueuedWrites(), 0u);
    EXPECT_EQ(Link(broker).GetTasksCount(), 0u);
}

}  // namespace
}  // namespace orvik
