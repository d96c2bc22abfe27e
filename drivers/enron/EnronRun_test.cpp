// The Enron family in a run: real channels, the task pool and the processing thread against a
// libmodbus slave on 127.0.0.1 and the family's simulator on a pty.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/ExecuteThreadUnit.h"
#include "channels/testing/ChannelTestSupport.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TasksPoolHooks.h"
#include "drivers/enron/OmniDevice.h"
#include "drivers/enron/ProstarUnit.h"
#include "drivers/enron/SPT940Modbus.h"
#include "foundation/AuxilFunctions.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/ModbusRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/PtySim.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::TModbusServer;
using test::WaitUntil;

class EnronRun : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        Pool.Take();
    }
    void TearDown() override {
        Processing.reset();
        EthThread.reset();
        // The channels' threads may still be serving the device's task: stop them before the device.
        for (auto& channel : Channels) channel->Stop();
        if (Device) Device->Stop();
        Pool.Release();
        Run.reset();
    }
    TChannel& AddTcpChannel(std::uint16_t port) {
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetName("Канал №1");
        channel->SetHost("127.0.0.1");
        channel->SetPort(port);
        channel->SetTimeout(1000);
        channel->SetInterval(20);
        Channels.push_back(std::move(channel));
        return *Channels.back();
    }
    TChannel& AddSerialChannel(const std::string& port) {
        auto channel = std::make_unique<TSerialChannel>();
        channel->SetName("COM");
        channel->SetPortName(port);
        channel->SetTimeout(1000);
        channel->SetInterval(10);
        Channels.push_back(std::move(channel));
        return *Channels.back();
    }
    template <typename T>
    T& Make(TChannel& channel) {
        auto device = std::make_unique<T>();
        device->Init();
        device->SetName("Dev1");
        device->SetChannel(0, &channel);
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        Group = group.get();
        device->GetGroups().Add(std::move(group));
        T& raw = *device;
        Device = std::move(device);
        return raw;
    }
    TModbusRegister* AddTag(const std::string& name, std::uint16_t address, TVarType type) {
        auto owned = Device->CreateTag();
        auto* tag = static_cast<TModbusRegister*>(owned.get());
        tag->SetName(name);
        tag->SetVarType(type);
        tag->FAddr = address;
        tag->FWriteAddr = address;
        tag->SetPeriod(0, 100);
        tag->SetPeriod(1, 100);
        tag->SetGroup(Group);
        tag->SetFullName("Dev1.G." + name);
        Device->AddTag(owned.release());
        return tag;
    }
    void StartAll() {
        Run = std::make_unique<test::TPollingRun>();
        test::StartChannels(Channels, EthThread);
        Device->Start(false);
        Processing = std::make_unique<TProcessDevicesThread>(std::vector<TDevice*>{Device.get()});
        Processing->Start();
    }

    test::TChannelLogCapture Log;
    test::TModbusPoolScope Pool;
    std::unique_ptr<test::TPollingRun> Run;
    std::vector<std::unique_ptr<TChannel>> Channels;
    std::unique_ptr<TModbusDevice> Device;
    std::unique_ptr<TEthernetThread> EthThread;
    std::unique_ptr<TProcessDevicesThread> Processing;
    TGroup* Group = nullptr;
};

TEST_F(EnronRun, OmniWithModiconReadsAFloatFromAModbusSlave) {
    TModbusServer server(TModbusServer::TMode::mTcp, {16, 16, 7010, 10});
    server.SetRegister(7000, 0x0000);
    server.SetRegister(7001, 0x4148);
    server.Start();
    auto& omni = Make<TOmniDevice>(AddTcpChannel(server.GetPort()));
    omni.FModicon = true;
    TModbusRegister* tag = AddTag("F", 7001, varSingle);
    StartAll();
    ASSERT_TRUE(WaitUntil([&] { return tag->GetQuality() == 192; }, 60s));
    EXPECT_EQ(tag->GetValue().AsDouble(), 12.5);
    ASSERT_TRUE(Log.WaitFor(";SEND;12;"));
    const std::string send = Log.Find(";SEND;12;")[0].Text;
    EXPECT_TRUE(send.ends_with(" 00 00 00 06 01 03 1B 58 00 02")) << send;
    // Alone in its process (as the test runner runs it), this is the process's first request.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
        EXPECT_TRUE(send.ends_with("SEND;12;00 00 00 00 00 06 01 03 1B 58 00 02")) << send;
    }
}

TEST_F(EnronRun, ProstarReadsParametersAndDrivesTheCommandRegisters) {
    TModbusServer server(TModbusServer::TMode::mTcp, {16, 16, 0x2010, 10});
    server.SetRegister(2, 1234);
    server.SetRegister(3, 0x00FF);
    server.Start();
    auto& drive = Make<TProstarPR6100>(AddTcpChannel(server.GetPort()));
    TModbusRegister* p2 = AddTag("P2", 0x0002, varWord);
    TModbusRegister* bits = AddTag("Bits", 0x0003, varWord);
    bits->FEnableBits = true;
    bits->FFirstBit = 2;
    bits->FLastBit = 3;
    StartAll();
    ASSERT_TRUE(WaitUntil([&] { return p2->GetQuality() == 192 && bits->GetQuality() == 192; }, 60s));
    EXPECT_EQ(p2->GetValue().AsInt64(), 1234);
    EXPECT_EQ(bits->GetValue().AsInt64(), 3);
    EXPECT_GE(server.CountRequests(3, 2), 1u);
    const auto requests = server.GetRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(test::TBytes(requests[0].begin() + 6, requests[0].end()), test::Hex("01 03 00 02 00 01"));

    EXPECT_EQ(test::WriteTag(drive, bits, TVariant(1)), HR_S_OK);
    EXPECT_EQ(server.GetRegister(3), 0x00F7);

    const auto control = [&](TSystemTag* tag, const TVariant& value) {
        TOPCWriteSectionGuard section;
        tag->SetWriteValue(value);
    };
    const auto registers = [&](std::uint16_t command, std::uint16_t frequency) {
        return WaitUntil(
            [&] { return server.GetRegister(0x2000) == command && server.GetRegister(0x2001) == frequency; },
            5s);
    };
    control(drive.GetFreqTag(), TVariant(50.0f));
    control(drive.GetStartTag(), TVariant(true));
    EXPECT_TRUE(registers(0x0012, 0x1388));
    control(drive.GetStartTag(), TVariant(false));
    EXPECT_TRUE(registers(0x0001, 0x1388));
    control(drive.GetFreqTag(), TVariant(-5.0f));
    control(drive.GetStartTag(), TVariant(true));
    EXPECT_TRUE(registers(0x0012, 0x0000));
    EXPECT_TRUE(WaitUntil([&] { return drive.GetFreqTag()->GetValue().AsDouble() == 0.0; }, 60s));
}

TEST_F(EnronRun, Spt940SwitchesTheSimulatorIntoModbusModeOnAPty) {
    test::TPtySim sim(ORVIK_ENRON_SIM, "enron-sim", {"--mode", "spt940", "--rtu-pty"});
    const std::string pty = sim.Path();
    ASSERT_FALSE(pty.empty());
    Make<TSPT940Modbus>(AddSerialChannel(pty));
    std::vector<TModbusRegister*> tags;
    for (int i = 1; i <= 3; ++i)
        tags.push_back(AddTag("R" + std::to_string(i), static_cast<std::uint16_t>(i), varWord));
    StartAll();
    ASSERT_TRUE(WaitUntil(
        [&] { return std::all_of(tags.begin(), tags.end(), [](TTag* t) { return t->GetQuality() == 192; }); },
        60s));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tags[i]->GetValue().AsInt64(), i + 2);
    ASSERT_TRUE(Log.WaitFor(";SEND;"));
    EXPECT_EQ(Log.Find(";SEND;")[0].Text, pty + ";SEND;9;10 FF 71 00 00 00 00 8F 16");
}

}  // namespace
}  // namespace orvik
