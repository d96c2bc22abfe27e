// A write from MQTT to a field device, the whole way in one process: the program's registration,
// a configuration made in code, its run (channels, devices, processing thread, broker link), a
// mosquitto broker and a libmodbus slave on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/OPCWriteSection.h"
#include "tests/integration/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/Mosquitto.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done) { return test::WaitUntil(done, 15s, 10ms); }

TEST(MQTTToModbus, AMessageOnTheSetTopicWritesTheSlavesRegister) {
    test::TModbusServer slave(test::TModbusServer::TMode::mTcp);
    slave.Start();
    test::TMosquitto mosq;
    mosq.Start();
    test::TInProcessRun run;
    TConfiguration& config = run.Config;
    config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
    auto broker = std::make_unique<TMQTTBroker>();
    broker->FName = "B1";
    broker->FHost = "127.0.0.1";
    broker->FPort = mosq.GetPort();
    TMQTTBroker* b1 = broker.get();
    config.GetMQTTBrokers().AddBroker(std::move(broker));

    auto [device, g] = run.MakeModbusDevice(run.AddSlaveChannel(slave.GetPort(), 1000));
    auto tag = std::make_unique<TModbusRegister>();
    tag->SetName("t0");
    tag->SetVarType(varWord);
    tag->FSpaceType = TModbusSpaceType::msRHR;
    tag->FAddr = 0;
    tag->FWriteAddr = 0;
    tag->SetGroup(g);
    tag->EditMQTT().FMQTTBroker = "B1";
    tag->EditMQTT().FMQTTTopic = "plant/t0";
    tag->EditMQTT().FMQTTSubscribe = true;
    tag->EditMQTT().FMQTTSubscribeSuffix = "set";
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
    EXPECT_TRUE(run.Capture->Has("Запись значения 7 в тег Modbus1.G.t0, источник MQTT"));
}

}  // namespace
}  // namespace orvik
