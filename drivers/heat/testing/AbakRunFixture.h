#pragma once
// An Abak+ device "A1" run against its simulator on a pseudo-terminal (Modbus RTU) the way the
// server runs it: a serial channel, the Modbus task pool and the device-processing thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channels/ComPort.h"
#include "channels/ExecuteThreadUnit.h"
#include "channels/testing/ChannelTestSupport.h"
#include "core/SettingsUnit.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/testing/XParamsTestSupport.h"
#include "tests/support/ModbusRun.h"

namespace orvik::test {

class AbakRunFixture : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        Pool.Take();
    }
    void TearDown() override {
        Processing.reset();
        for (auto& channel : Channels) channel->Stop();
        Device.Stop();
        Pool.Release();
        Run.reset();
    }
    // The device on a channel to ptyPath, polled every 100 ms; the caller sets the rest before
    // StartDevice.
    void AttachDevice(const std::string& ptyPath, std::uint32_t timeoutMs) {
        auto channel = std::make_unique<TSerialChannel>();
        channel->SetName("COM");
        channel->SetPortName(ptyPath);
        channel->SetTimeout(timeoutMs);
        channel->SetInterval(10);
        Device.Init();
        Device.SetName("A1");
        Device.SetPeriod(0, 100);
        Device.SetChannel(0, channel.get());
        Channels.push_back(std::move(channel));
    }
    void StartDevice() {
        Device.UpdateTagsNames();
        Run = std::make_unique<TPollingRun>();
        std::unique_ptr<TEthernetThread> none;
        StartChannels(Channels, none);
        Device.Start(false);
        Processing = std::make_unique<TProcessDevicesThread>(std::vector<TDevice*>{&Device});
        Processing->Start();
    }

    TXParamsScope Scope;
    TModbusPoolScope Pool;
    std::unique_ptr<TPollingRun> Run;
    std::vector<std::unique_ptr<TChannel>> Channels;
    TAbakDevice Device;
    std::unique_ptr<TProcessDevicesThread> Processing;
};

}  // namespace orvik::test
