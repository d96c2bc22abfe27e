#include "servers/MQTT.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using test::TMosquitto;
using test::TMosquittoOptions;

// The smallest device: it only owns tags and takes write tasks.
class TPlainDevice : public TDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override { return nullptr; }
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TSimpleTag>(); }

protected:
    void SpecificInit() override {}
    bool ProcessChannelsDisconnectedState() override { return true; }
    bool ProcessCheckSecondChannelData(int) override { return true; }
    TBlock* GetCheckSecondChannelBlock() override { return nullptr; }
    void ProcessIncomingData() override {}
    void ProcessWriteQueue() override {}
    void PrepareReadTask(TChannelTask*, TBlock*, int, int) override {}
};

class MQTTLink : public ::testing::Test {
protected:
    void SetUp() override {
        SavedHooks = TagHooks();
        AppSettings().Reset();
        StartLogs();
        Capture = std::make_shared<test::TLogCapture>();
        AddLogsConsumer(Capture);
        // Writes go only to devices of the running configuration.
        SetConfiguration(&Config);
        RegisterMQTT(Brokers);
        Device = std::make_unique<TPlainDevice>();
        Device->Init();
        Device->SetName("D");
        Config.GetDevices().Add(Device.get());
    }
    void TearDown() override {
        Brokers.Stop();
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
    TSimpleTag* AddTag(TMQTTBroker& broker, const std::string& name, const std::string& topic, TVarType type) {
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

    // What the configuration does before polling: topics of the bound tags, the in-use flag.
    void PrepareTopics() {
        Brokers.ClearTopics();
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
    static void Inject(TMQTTBrokerLink& link, const std::string& topic, const std::string& payload) {
        mosquitto_message m{};
        std::string t = topic, p = payload;
        m.topic = t.data();
        m.payload = p.data();
        m.payloadlen = static_cast<int>(p.size());
        link.OnMessage(m);
    }

    TTagHooks SavedHooks;
    std::shared_ptr<test::TLogCapture> Capture;
    TConfiguration Config;
    TMQTTBrokersList Brokers;
    std::unique_ptr<TPlainDevice> Device;
};

TEST_F(MQTTLink, PublishesGoodValuesInTheTagsByteOrderAndAsText) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* tag = AddTag(broker, "t0", "plant/t0", varSmallint);
    tag->EditMQTT().FMQTTPublish = true;
    tag->EditMQTT().FMQTTRetain = true;  // so an independent subscriber coming later sees the last value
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
    EXPECT_TRUE(Capture->Has("B1 (127.0.0.1) - Получение данных от брокера, топик: \"plant/t0/set\", кол-во байт: 1"));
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
    for (int i = 0; i < 33; ++i) Inject(Link(broker), "x", std::to_string(i));
    Brokers.Loop();
    EXPECT_EQ(Device->GetWriteTasksCount(), 32u);
    EXPECT_TRUE(Capture->Has(
        "Устройство \"D\": Превышено максимальное количество запросов на присвоение в устройстве."));
    EXPECT_EQ(Capture->Count("источник MQTT"), 32u);
}

TEST_F(MQTTLink, ALostBrokerIsReportedAndTheClientConnectsAgainWhenItReturns) {
    TMosquitto mosq;
    mosq.Start();
    TMQTTBroker& broker = AddBroker(mosq.GetPort());
    TSimpleTag* tag = AddTag(broker, "t0", "plant/t0", varSmallint);
    tag->EditMQTT().FMQTTPublish = true;
    tag->EditMQTT().FMQTTRetain = true;
    PrepareTopics();
    Brokers.Start();
    ASSERT_TRUE(Connected(broker));

    mosq.Stop();
    ASSERT_TRUE(LoopUntil([&] { return Capture->Count("B1 (127.0.0.1) - Потеря связи с брокером: \"") > 0; }));
    EXPECT_FALSE(broker.GetConnected());
    mosq.Start();
    ASSERT_TRUE(Connected(broker));
    EXPECT_GE(Capture->Count("Успешное подключение к брокеру"), 2u);
    SetGood(tag, TVariant(5));
    EXPECT_EQ(mosq.SubscribeOne("plant/t0", "%x"), "0500");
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
    ASSERT_TRUE(LoopUntil([&] { return Capture->Count("B1 (127.0.0.1) - Брокер отклонил подключение: \"") > 0; }));
    LoopFor(1500);
    EXPECT_FALSE(broker.GetConnected());
    // Refused once; the library does not go on retrying the same login.
    EXPECT_EQ(Capture->Count("Брокер отклонил подключение"), 1u);
    EXPECT_EQ(Capture->Count("Успешное подключение к брокеру"), 0u);
    EXPECT_EQ(Capture->Count("Подписка на получение данных"), 0u);
    EXPECT_EQ(Capture->Count("wrong-secret"), 0u);

    // The right password gets in.
    Brokers.Stop();
    broker.FPassword = "right";
    Brokers.Start();
    EXPECT_TRUE(Connected(broker));
}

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

    Brokers.Start();
    LoopFor(1500);
    EXPECT_FALSE(broker.GetConnected());
    EXPECT_EQ(Capture->Count("Успешное подключение к брокеру"), 0u);
    Brokers.Stop();

    broker.FSSLCACertPath = certs.CAFile;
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
}

}  // namespace
}  // namespace orvik
