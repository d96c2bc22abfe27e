// A write from MQTT to a field device, the whole way in one process: the program's registration,
// a configuration made in code, its run (channels, devices, processing thread, broker link), a
// mosquitto broker and a libmodbus slave on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "app/RegisterAll.h"
#include "channels/EthernetChannel.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/Logs.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/Mosquitto.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

struct TCapture : ILogsConsumer {
    std::mutex Lock;
    std::vector<std::string> Lines;
    std::vector<std::string> GetSources() const override { return {"*"}; }
    void AddLog(const ILogRecordPtr& r) override {
        std::lock_guard g(Lock);
        Lines.push_back(r->GetLogString());
    }
    void Clear() override {}
    std::vector<ILogRecordPtr> ExtractLogs() override { return {}; }
    bool Has(const std::string& line) {
        std::lock_guard g(Lock);
        return std::find(Lines.begin(), Lines.end(), line) != Lines.end();
    }
};

TEST(MQTTToModbus, AMessageOnTheSetTopicWritesTheSlavesRegister) {
    test::TModbusServer slave(test::TModbusServer::TMode::mTcp);
    slave.Start();
    test::TMosquitto mosq;
    mosq.Start();
    AppSettings().Reset();
    StartLogs();
    auto capture = std::make_shared<TCapture>();
    AddLogsConsumer(capture);
    RegisterAll();

    TConfiguration config;
    config.Clear();
    config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
    SetConfiguration(&config);
    auto broker = std::make_unique<TMQTTBroker>();
    broker->FName = "B1";
    broker->FHost = "127.0.0.1";
    broker->FPort = mosq.GetPort();
    TMQTTBroker* b1 = broker.get();
    config.GetMQTTBrokers().AddBroker(std::move(broker));

    auto channel = std::make_unique<TEthernetChannel>();
    channel->SetName("K1");
    channel->SetHost("127.0.0.1");
    channel->SetPort(slave.GetPort());
    channel->SetTimeout(1000);
    TEthernetChannel* k1 = channel.get();
    config.GetChannels().Add(std::move(channel));

    auto device = std::make_unique<TModbusDevice>();
    device->Init();
    device->SetName("Modbus1");
    device->SetChannel(0, k1);
    auto group = std::make_unique<TGroup>(true);
    group->SetName("G");
    TGroup* g = group.get();
    device->GetGroups().Add(std::move(group));
    auto tag = std::make_unique<TModbusRegister>();
    tag->SetName("t0");
    tag->SetVarType(varWord);
    tag->FSpaceType = TModbusSpaceType::msRHR;
    tag->FAddr = 0;
    tag->FWriteAddr = 0;
    tag->SetGroup(g);
    tag->FMQTTBroker = "B1";
    tag->FMQTTTopic = "plant/t0";
    tag->FMQTTSubscribe = true;
    tag->FMQTTSubscribeSuffix = "set";
    tag->FMQTTDataType = varOleStr;  // the payload is the text "7"
    TModbusRegister* t0 = tag.get();
    device->AddTag(tag.release());
    config.GetDevices().Add(std::move(device));
    config.AssignMQTT(true);
    config.GetDevices().UpdateTagsNames();

    AppState().StartSequence(false);
    EXPECT_TRUE(WaitFor([&] { return b1->GetConnected() && t0->GetQuality() == OPC_QUALITY_GOOD; }));
    ASSERT_TRUE(mosq.PublishText("plant/t0/set", "7"));
    EXPECT_TRUE(WaitFor([&] { return slave.GetRegister(0) == 7; }));
    EXPECT_TRUE(capture->Has("Запись значения 7 в тег Modbus1.G.t0, источник MQTT"));

    AppState().StopSequence();
    config.Clear();
    SetConfiguration(nullptr);
    RemoveLogsConsumer(capture);
    StopLogs();
}

}  // namespace
}  // namespace orvik
