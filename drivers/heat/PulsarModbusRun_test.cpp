// The Pulsar counter over Modbus in a run: the task pool and the processing thread, with a TCP
// channel to a libmodbus slave on 127.0.0.1 holding the meter's registers, or a serial channel on
// the pty of the counter's simulator; values, a coil write and archive reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/ExecuteThreadUnit.h"
#include "channels/testing/ChannelTestSupport.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "drivers/heat/PulsarModbus.h"
#include "drivers/modbus/testing/ModbusTestSupport.h"
#include "foundation/OPCQuality.h"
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

// Runs the counter with live threads: a polling run for the task pool, the channel's own exchange
// and a processing thread over Device. A test calls one StartOn variant, finds its tags with
// AddTag and History, hands reads over with Queue and then waits with time limits, because values
// and results arrive from other threads.
class PulsarModbusRun : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        Pool.Take();
    }
    // The processing thread goes first because it holds a bare pointer to Device. Channels stop
    // before the device, and the pool and the polling run go last.
    void TearDown() override {
        Processing.reset();
        EthThread.reset();
        for (auto& channel : Channels) channel->Stop();
        Device.Stop();
        Pool.Release();
        Run.reset();
    }
    // The name must be "group.row" from the map, because the row is dereferenced without a check.
    // A group is created the first time one of its rows is asked for. The device takes the tag
    // over, so the returned pointer is borrowed.
    TPulsarModbusTag* AddTag(const std::string& fullName) {
        const TPulsarModbusParam* param = Device.FindParam(fullName);
        TGroup* group = Device.GetGroups().FindGroup(param->FGroupName);
        if (!group) {
            auto owned = std::make_unique<TGroup>(true);
            owned->SetName(param->FGroupName);
            group = owned.get();
            Device.GetGroups().Add(owned.release());
        }
        auto tag = Device.CreateTagFromParam(*param);
        // A short period keeps the tag polled again and again while the test runs.
        tag->SetPeriod(0, 100);
        tag->SetGroup(group);
        TPulsarModbusTag* raw = tag.get();
        Device.AddTag(tag.release());
        return raw;
    }
    void StartOn(std::uint16_t port) {
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetName("Канал №1");
        channel->SetHost("127.0.0.1");
        channel->SetPort(port);
        channel->SetTimeout(1000);
        channel->SetInterval(20);
        StartOn(std::move(channel));
    }
    void StartOnPty(const std::string& path) {
        auto channel = std::make_unique<TSerialChannel>();
        channel->SetName("COM");
        channel->SetPortName(path);
        channel->SetTimeout(1000);
        channel->SetInterval(10);
        StartOn(std::move(channel));
    }
    // Order matters here: the device is initialised and named, gets its channel and tags, and only
    // then do the threads start. Channels owns the channel; the device keeps the bare pointer,
    // which stays valid when the unique_ptr moves.
    void StartOn(std::unique_ptr<TChannel> channel) {
        Device.Init();
        Device.SetName("Dev1");
        Device.SetChannel(0, channel.get());
        Channels.push_back(std::move(channel));
        // Added first so that it is item 0, which Connected() and the tests read by index.
        AddTag("Текущие значения.Канал №1");
        Dst = AddTag("Флаги контроллера.Признак автоперехода");
        // Rebuilds full names after the device name and tags are set; History looks for names that
        // begin with "Dev1.".
        Device.UpdateTagsNames();
        Run = std::make_unique<test::TPollingRun>();
        test::StartChannels(Channels, EthThread);
        Device.Start(false);
        Processing = std::make_unique<TProcessDevicesThread>(std::vector<TDevice*>{&Device});
        Processing->Start();
    }
    // Compares full names one by one and returns null when none matches. The cast relies on the
    // list holding history tags.
    THistoryTag* History(const std::string& fullName) {
        for (std::size_t i = 0; i < Device.GetHistoryTags().GetCount(); ++i) {
            TTag* t = Device.GetHistoryTags().GetItem(static_cast<long>(i));
            if (t->GetFullName() == fullName) return static_cast<THistoryTag*>(t);
        }
        return nullptr;
    }
    // Filled and queued under the write section, so the processing thread does not meet a
    // half-built operation. The device gets a bare pointer and the caller keeps ownership, so the
    // result must be held until the read has ended.
    std::unique_ptr<THistoryOperation> Queue(THistoryTag* tag, TDateTime start, TDateTime end) {
        auto operation = std::make_unique<THistoryOperation>();
        TOPCWriteSectionGuard section;
        operation->FStartTime = start;
        operation->FEndTime = end;
        operation->FBound = true;
        operation->AddValuesSet(0, tag);
        Device.AddHistoryOperation(operation.get());
        return operation;
    }
    bool Connected() {
        TTag* current = Device.GetTags().GetItem(0);
        return WaitUntil([&] { return current->GetQuality() == OPC_QUALITY_GOOD; }, 10s);
    }

    // Members are destroyed in reverse order, so Device goes before the channels it points to, and
    // the pool goes last.
    test::TModbusPoolScope Pool;
    std::unique_ptr<test::TPollingRun> Run;
    std::vector<std::unique_ptr<TChannel>> Channels;
    TPulsarModbusCounter Device;
    TPulsarModbusTag* Dst = nullptr;
    std::unique_ptr<TEthernetThread> EthThread;
    std::unique_ptr<TProcessDevicesThread> Processing;
};

// Stores the high word first: 12.5 is 0x41480000, so index gets 0x4148 and index + 1 gets 0x0000.
void PutFloat(TModbusServer& server, int index, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    server.SetRegister(index, static_cast<std::uint16_t>(bits >> 16));
    server.SetRegister(index + 1, static_cast<std::uint16_t>(bits));
}

TEST_F(PulsarModbusRun, ValuesACoilWriteAndADailyArchiveOverModbusTcp) {
    TModbusServer server(TModbusServer::TMode::mTcp, {48, 16, 0x180, 10});
    // 15.03.2024 10:30:00, first byte of each register first on the wire.
    server.SetRegister(0, 0x1803);
    // Day 15 and hour 10. Register 0 holds year 24 and month 3, register 2 minute 30 and second 0.
    server.SetRegister(1, 0x0F0A);
    server.SetRegister(2, 0x1E00);
    PutFloat(server, 0x20, 12.5f);
    // These registers do not react to the archive command, so record k reads 10 + k whatever
    // window is asked for. The timestamps checked below therefore come from the device's own
    // window arithmetic.
    for (int k = 0; k < 62; ++k) PutFloat(server, 0x100 + 2 * k, 10.0f + static_cast<float>(k));
    server.Start();
    StartOn(server.GetPort());

    TTag* current = Device.GetTags().GetItem(0);
    ASSERT_TRUE(WaitUntil([&] { return current->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    EXPECT_FLOAT_EQ(current->GetValue().AsDouble(), 12.5);

    EXPECT_EQ(test::WriteTag(Device, Dst, TVariant(true)), HR_S_OK);
    EXPECT_TRUE(server.GetCoil(0));

    THistoryTag* tag = History("Dev1.Архивы.Суточные архивы.Канал №3");
    ASSERT_TRUE(tag);
    // Both ends belong to the window, so 1 to 10 March gives ten records.
    auto operation = Queue(tag, TDateTime::Encode(2024, 3, 1), TDateTime::Encode(2024, 3, 10));
    ASSERT_TRUE(operation->WaitReady(60s));
    EXPECT_TRUE(operation->FSuccess);
    const THistoryValuesSet* values = operation->GetItems(0);
    ASSERT_EQ(values->GetCount(), 10u);
    for (std::size_t k = 0; k < 10; ++k) {
        EXPECT_EQ(values->GetValue(k)->TimeStamp, TDateTime::Encode(2024, 3, static_cast<int>(k) + 1));
        EXPECT_FLOAT_EQ(values->GetValue(k)->Value.AsDouble(), 10.0 + static_cast<double>(k));
        EXPECT_EQ(values->GetValue(k)->Quality, OPC_QUALITY_GOOD);
    }
    // The command the meter got: 01.03.2024 to 10.03.2024, daily, channel 3.
    EXPECT_EQ(server.GetRegister(3), 0x1803);
    // Day 1 in the high byte, hour 0 in the low one.
    EXPECT_EQ(server.GetRegister(4), 0x0100);
    EXPECT_EQ(server.GetRegister(6), 0x1803);
    EXPECT_EQ(server.GetRegister(7), 0x0A00);
    // Archive type 2 (daily) in the high byte, channel 3 in the low one.
    EXPECT_EQ(server.GetRegister(9), 0x0203);
}

TEST_F(PulsarModbusRun, SimulatorArchivesOverRtuWithNaNAndABadClock) {
    test::TPtySim sim(ORVIK_PULSAR_MODBUS_SIM, "pulsar-modbus-sim",
                      {"--clock", "2024-03-15 10:30:00", "--nan-day", "5", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    StartOnPty(sim.Path());
    ASSERT_TRUE(Connected()) << sim.Output();
    EXPECT_FLOAT_EQ(Device.GetTags().GetItem(0)->GetValue().AsDouble(), 100.5);
    EXPECT_EQ(test::WriteTag(Device, Dst, TVariant(true)), HR_S_OK);

    auto daily = Queue(History("Dev1.Архивы.Суточные архивы.Канал №3"), TDateTime::Encode(2024, 3, 1),
                       TDateTime::Encode(2024, 3, 10));
    ASSERT_TRUE(daily->WaitReady(60s));
    EXPECT_TRUE(daily->FSuccess);
    const THistoryValuesSet* values = daily->GetItems(0);
    ASSERT_EQ(values->GetCount(), 10u);
    for (std::size_t k = 0; k < 10; ++k) {
        const int day = static_cast<int>(k) + 1;
        const THistoryValue* v = values->GetValue(k);
        EXPECT_EQ(v->TimeStamp, TDateTime::Encode(2024, 3, day));
        // The simulator's NaN record keeps its place and timestamp in the result but carries a
        // null value of uncertain quality.
        if (day == 5) {
            EXPECT_TRUE(v->Value.IsNull());
            EXPECT_EQ(v->Quality, OPC_QUALITY_UNCERTAIN);
        } else {
            // Fits channel * 1000 + month * 100 + day: channel 3 on 7 March gives 3307.
            EXPECT_FLOAT_EQ(v->Value.AsDouble(), 3300.0 + day);
        }
    }
    // Hourly, sixteen channels: the window is cut at the meter's current hour.
    auto hourly = Queue(History("Dev1.Архивы.Часовые архивы.Канал №1"), TDateTime::Encode(2024, 3, 15, 8),
                        TDateTime::Encode(2024, 3, 16));
    ASSERT_TRUE(hourly->WaitReady(60s));
    // The clock stands at 10:30, so of the window from 08:00 only 08:00, 09:00 and 10:00 remain.
    ASSERT_EQ(hourly->GetItems(0)->GetCount(), 3u);
    // Channel 1, 15 March, 10:00: 1000 + 315 + 0.10.
    EXPECT_FLOAT_EQ(hourly->GetItems(0)->GetValue(2)->Value.AsDouble(), 1315.10);
}

TEST_F(PulsarModbusRun, SimulatorClockAtMonthThirteenFailsTheRead) {
    test::TModbusLogCapture log;
    test::TPtySim sim(ORVIK_PULSAR_MODBUS_SIM, "pulsar-modbus-sim", {"--bad-clock", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    StartOnPty(sim.Path());
    // The bad clock does not hinder ordinary polling; the device connects and only the archive
    // read needs the meter's time.
    ASSERT_TRUE(Connected()) << sim.Output();
    auto operation = Queue(History("Dev1.Архивы.Суточные архивы.Канал №1"), TDateTime::Encode(2024, 3, 1),
                           TDateTime::Encode(2024, 3, 10));
    ASSERT_TRUE(operation->WaitReady(60s));
    EXPECT_FALSE(operation->FSuccess);
    EXPECT_EQ(operation->GetItems(0)->GetCount(), 0u);
    // Waited for, so the test does not depend on the log line being written before the operation
    // turns ready.
    EXPECT_TRUE(
        WaitUntil([&] { return log.Contains("Ошибка при чтении текущего времени из прибора"); }, 60s));
}

}  // namespace
}  // namespace orvik
