#pragma once
// The run the electricity-meter tests share: a meter on its simulator's pty (or on a TCP channel to
// it on 127.0.0.1), the processing thread and, for the meters that send through it, the Modbus task
// pool.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels/EthernetChannel.h"
#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "tests/support/ModbusRun.h"
#include "tests/support/SerialDeviceRun.h"
#include "tests/support/TestSupport.h"

namespace orvik::test {

class TMeterRun : public TSerialDeviceRun {
protected:
    void TearDown() override {
        Processing.reset();
        EthThread.reset();
        if (Tcp) Tcp->Stop();  // before the device it may still be serving
        TSerialDeviceRun::TearDown();
    }

    // The rest of the line of a child's output file that starts with prefix; empty after 10 s.
    static std::string WaitLine(const std::string& file, const std::string& prefix) {
        std::string line;
        WaitUntil(
            [&] {
                const std::string text = ReadFile(file);
                const auto at = text.find(prefix);
                const auto end = at == std::string::npos ? at : text.find('\n', at);
                if (end == std::string::npos) return false;
                line = text.substr(at + prefix.size(), end - at - prefix.size());
                return true;
            },
            std::chrono::seconds(10));
        return line;
    }

    // The running device's system tag of that name; null when there is none.
    TTag* SystemTag(const std::string& name) {
        for (std::size_t i = 0; i < Device->GetSystemTags().GetCount(); ++i)
            if (TTag* tag = Device->GetSystemTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return tag;
        return nullptr;
    }

    // A channel "TCP" to 127.0.0.1:port (1 s answer time) and a device on it, set up further by setup
    // before it joins the channel; both started with the processing thread.
    template <typename TDev>
    TDev& StartOnTcp(const std::string& port, const std::function<void(TDev&)>& setup) {
        Tcp = std::make_unique<TEthernetChannel>();
        Tcp->SetName("TCP");
        Tcp->SetHost("127.0.0.1");
        Tcp->SetPort(static_cast<std::uint16_t>(std::stoi(port)));
        Tcp->SetTimeout(1000);
        Tcp->SetInterval(20);
        auto device = std::make_unique<TDev>();
        device->Init();
        setup(*device);
        device->SetChannel(0, Tcp.get());
        device->UpdateTagsNames();
        auto& raw = *device;
        Device = std::move(device);
        Run = std::make_unique<TPollingRun>();
        EthThread = std::make_unique<TEthernetThread>();
        EthThread->AddChannel(Tcp.get());
        Tcp->Start();
        EthThread->Start();
        Device->Start(false);
        Processing = std::make_unique<TProcessDevicesThread>(std::vector<TDevice*>{Device.get()});
        Processing->Start();
        return raw;
    }

    std::unique_ptr<TEthernetChannel> Tcp;
    std::unique_ptr<TEthernetThread> EthThread;
};

// For the meters whose requests go through the Modbus task pool.
class TPooledMeterRun : public TMeterRun {
protected:
    void SetUp() override {
        TMeterRun::SetUp();
        Pool.Take();
    }
    void TearDown() override {
        TMeterRun::TearDown();
        Pool.Release();
    }

    TModbusPoolScope Pool;
};

}  // namespace orvik::test
