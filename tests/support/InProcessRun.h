#pragma once
// The program run inside the test process: the logs captured, every library registered and a
// configuration made in code, with a Modbus slave's channel and device ready to be filled.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/RegisterAll.h"
#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/SettingsUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/Logs.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

namespace orvik::test {

class TInProcessRun {
public:
    // The empty configuration is the running one from here on.
    TInProcessRun() {
        AppSettings().Reset();
        StartLogs();
        AddLogsConsumer(Capture);
        RegisterAll();
        Config.Clear();
        SetConfiguration(&Config);
    }
    // Stops the run (if it was started) and undoes the rest, also when a test ends early.
    ~TInProcessRun() {
        AppState().StopSequence();
        Config.Clear();
        SetConfiguration(nullptr);
        RemoveLogsConsumer(Capture);
        StopLogs();
    }
    TInProcessRun(const TInProcessRun&) = delete;
    TInProcessRun& operator=(const TInProcessRun&) = delete;

    // Channel "K1": TCP to a slave on 127.0.0.1.
    TEthernetChannel* AddSlaveChannel(std::uint16_t port, std::uint32_t timeoutMs) {
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetName("K1");
        channel->SetHost("127.0.0.1");
        channel->SetPort(port);
        channel->SetTimeout(timeoutMs);
        TEthernetChannel* k1 = channel.get();
        Config.GetChannels().Add(std::move(channel));
        return k1;
    }
    // A serial line of that name on a port (a simulator's pty), quick enough for a test's polls.
    TSerialChannel* AddSerialLine(const std::string& name, const std::string& port) {
        auto line = std::make_unique<TSerialChannel>();
        line->SetName(name);
        line->SetPortName(port);
        line->SetTimeout(300);
        line->SetInterval(10);
        TSerialChannel* added = line.get();
        Config.GetChannels().Add(std::move(line));
        return added;
    }
    // Device "Modbus1" on the channel with one group "G"; the caller adds tags, then the device.
    std::pair<std::unique_ptr<TModbusDevice>, TGroup*> MakeModbusDevice(TChannel* channel) {
        auto device = std::make_unique<TModbusDevice>();
        device->Init();
        device->SetName("Modbus1");
        device->SetChannel(0, channel);
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        TGroup* g = group.get();
        device->GetGroups().Add(std::move(group));
        return {std::move(device), g};
    }

    // Broker "B1" on 127.0.0.1:port.
    TMQTTBroker* AddBroker(std::uint16_t port) {
        auto broker = std::make_unique<TMQTTBroker>();
        broker->FName = "B1";
        broker->FHost = "127.0.0.1";
        broker->FPort = port;
        TMQTTBroker* b1 = broker.get();
        Config.GetMQTTBrokers().AddBroker(std::move(broker));
        return b1;
    }
    // Binds the tag to "B1" as text: it takes writes on topic + "/set" and, with publish, its value
    // goes to topic + "/state", kept by the broker.
    static void BindToBroker(TTag& tag, const std::string& topic, bool publish) {
        TTagMQTT& mqtt = tag.EditMQTT();
        mqtt.FMQTTBroker = "B1";
        mqtt.FMQTTTopic = topic;
        mqtt.FMQTTSubscribe = true;
        mqtt.FMQTTSubscribeSuffix = "set";
        mqtt.FMQTTPublish = publish;
        mqtt.FMQTTPublishSuffix = "state";
        mqtt.FMQTTRetain = true;
        tag.FMQTTDataType = varOleStr;
    }

    const std::shared_ptr<TLogCapture> Capture = std::make_shared<TLogCapture>();
    TConfiguration Config;
};

}  // namespace orvik::test
