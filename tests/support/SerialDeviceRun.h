#pragma once
// A device in a run on a serial line: a serial channel on a simulator's pty, the device on it, the
// processing thread and the traffic log, all stopped at the end of the test.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channels/ComPort.h"
#include "channels/ExecuteThreadUnit.h"
#include "channels/testing/ChannelTestSupport.h"
#include "core/SettingsUnit.h"
#include "tests/support/WaitUntil.h"

namespace orvik::test {

class TSerialDeviceRun : public ::testing::Test {
protected:
    void SetUp() override { AppSettings().Reset(); }
    void TearDown() override {
        Processing.reset();
        // The channel's thread may still be serving the device's task: stop it before the device.
        if (Channel) Channel->Stop();
        if (Device) Device->Stop();
        Run.reset();
    }

    // The device's tag of that name; null when there is none.
    static TTag* Tag(TDevice& device, const std::string& name) {
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            if (TTag* tag = device.GetTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return tag;
        return nullptr;
    }

    // A channel named channelName on the pty at path (300 ms answer time) and a device named
    // deviceName on it, set up further by setup before it joins the channel; both started with the
    // processing thread.
    template <typename TDev>
    TDev& StartDevice(const std::string& path, const std::string& channelName, const std::string& deviceName,
                      const std::function<void(TDev&)>& setup = {}) {
        Channel = std::make_unique<TSerialChannel>();
        Channel->SetName(channelName);
        Channel->SetPortName(path);
        Channel->SetTimeout(300);
        Channel->SetInterval(10);
        auto device = std::make_unique<TDev>();
        device->Init();
        device->SetName(deviceName);
        if (setup) setup(*device);
        device->SetChannel(0, Channel.get());
        device->UpdateTagsNames();
        auto& raw = *device;
        Device = std::move(device);
        Run = std::make_unique<TPollingRun>();
        Channel->Start();
        Device->Start(false);
        Processing = std::make_unique<TProcessDevicesThread>(std::vector<TDevice*>{Device.get()});
        Processing->Start();
        return raw;
    }

    // The first request sent on the line at path, as the traffic log shows it; empty when none.
    std::string FirstSend(const std::string& path) {
        const auto sends = Log.Find(path + ";SEND;");
        return sends.empty() ? std::string() : sends[0].Text;
    }

    TChannelLogCapture Log;
    std::unique_ptr<TPollingRun> Run;
    std::unique_ptr<TSerialChannel> Channel;
    std::unique_ptr<TDevice> Device;
    std::unique_ptr<TProcessDevicesThread> Processing;
};

}  // namespace orvik::test
