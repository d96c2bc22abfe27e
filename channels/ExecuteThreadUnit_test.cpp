#include "channels/ExecuteThreadUnit.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/Logs.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/LogCapture.h"

namespace orvik {

using test::TManualChannel;
using test::TTestDevice;

namespace {
class ProcessingThread : public ::testing::Test {
protected:
    void SetUp() override {
        StartLogs();
        AddLogsConsumer(Capture);
        auto& hooks = ProcessingHooks();
        hooks.MQTTStart = [this] { Calls.push_back("mqtt start"); };
        hooks.MQTTStop = [this] { Calls.push_back("mqtt stop"); };
        hooks.OPCClientsStart = [this] { Calls.push_back("opc start"); };
        hooks.OPCClientsStop = [this] { Calls.push_back("opc stop"); };
    }
    void TearDown() override {
        ProcessingHooks() = TProcessingHooks{};
        RemoveLogsConsumer(Capture);
        StopLogs();
    }
    std::unique_ptr<TTestDevice> MakeDevice(const std::string& name, TManualChannel& channel,
                                            bool exclusive = false, std::uint32_t period = 0) {
        auto device = std::make_unique<TTestDevice>();
        device->Init();
        device->SetName(name);
        device->Exclusive = exclusive;
        device->AddBlock("A", period);
        device->SetChannel(0, &channel);
        device->Start(false);
        return device;
    }
    static bool WaitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    std::shared_ptr<test::TLogCapture> Capture = std::make_shared<test::TLogCapture>();
    std::vector<std::string> Calls;
};
}  // namespace

TEST_F(ProcessingThread, WithNoDevicesItStillStartsAndStopsTheOthers) {
    {
        TProcessDevicesThread thread({});
        thread.Start();
        ASSERT_TRUE(WaitUntil([&] { return thread.GetCycles() > 2; }));
        thread.Stop();
    }
    EXPECT_EQ(Calls, (std::vector<std::string>{"mqtt start", "opc start", "opc stop", "mqtt stop"}));
    EXPECT_EQ(Capture->Count("Запуск потока опроса устройств"), 1u);
    EXPECT_EQ(Capture->Count("Останов потока опроса устройств"), 1u);
}

TEST_F(ProcessingThread, OneFailingDeviceDoesNotStopThePlant) {
    TManualChannel channel;
    channel.SetConnectedState(csConnected);
    auto good = MakeDevice("Good", channel);
    auto bad = MakeDevice("Bad", channel);
    bad->ThrowOnAnswer = true;
    TProcessDevicesThread thread({bad.get(), good.get()});
    thread.Start();
    // The line answers everything it is given, for a while.
    std::atomic<bool> stop{false};
    std::thread line([&] {
        while (!stop) {
            channel.Serve({0x01});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(WaitUntil([&] { return good->GetGoodTag()->GetValue().AsUInt64() > 5; }));
    EXPECT_TRUE(WaitUntil([&] { return bad->GetSentTag()->GetValue().AsUInt64() > 5; }));  // polled on
    stop = true;
    line.join();
    thread.Stop();
    EXPECT_GE(Capture->Count("Устройство \"Bad\": ProcessQueue Exception: garbled answer."), 1u);
    EXPECT_EQ(Capture->Count("Ошибка в потоке управления устройствами: garbled answer"),
              1u);  // not once a cycle
}

TEST_F(ProcessingThread, ExclusiveDevicesTakeTurnsOnTheirChannel) {
    TManualChannel channel;
    channel.SetName("Shared");
    channel.SetConnectedState(csConnected);
    // Period 60 s: once its answer is decoded a device has nothing in flight and passes the turn.
    auto first = MakeDevice("First", channel, true, 60000);
    auto second = MakeDevice("Second", channel, true, 60000);
    TProcessDevicesThread thread({first.get(), second.get()});
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return channel.Queued() == 1; }));
    const int secondSteps = second->Steps;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // several cycles with First in flight
    EXPECT_EQ(second->Steps.load(), secondSteps);
    EXPECT_EQ(channel.Queued(), 1u);
    channel.Serve({0x01});
    EXPECT_TRUE(WaitUntil([&] { return second->Steps.load() > secondSteps; }));
    EXPECT_TRUE(WaitUntil([&] { return channel.Queued() == 1; }));  // Second's request
    std::vector<std::uint8_t> request;
    channel.Serve({0x01}, &request);
    thread.Stop();
    EXPECT_EQ(second->GetSentTag()->GetValue().AsUInt64(), 1u);
    EXPECT_EQ(first->GetSentTag()->GetValue().AsUInt64(), 1u);
}

}  // namespace orvik
