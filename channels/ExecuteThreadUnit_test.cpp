#include "channels/ExecuteThreadUnit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "channels/ProcessingWake.h"
#include "core/OPCWriteSection.h"
#include "foundation/Dispatcher.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

namespace orvik {

using test::TManualChannel;
using test::TTestDevice;

namespace {
// A line that answers every task once the processing thread has gone to sleep after queueing it,
// ending it the way the real channels do.
class TAnsweringLine : public TManualChannel {
public:
    TAnsweringLine() {
        FLine = std::thread([this] {
            std::unique_lock lock(FLock);
            while (!FStop) {
                FQueued.wait(lock, [this] { return FStop || Queued() > 0; });
                if (FStop) break;
                const std::uint64_t sleeps = FSleepsAtQueue;
                lock.unlock();
                const TProcessDevicesThread* sleeper = Sleeper.load();
                while (sleeper && sleeper->GetSleeps() <= sleeps && !StopAsked())
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                {
                    auto locks = LockQueues();
                    if (ChooseTask()) {
                        FTask->SetRecBuff(std::vector<std::uint8_t>{0x01});
                        FinishTask();
                    }
                }
                lock.lock();
            }
        });
    }
    ~TAnsweringLine() override { StopLine(); }
    // Ends the answering thread; before the processing thread it watches is gone.
    void StopLine() {
        {
            std::lock_guard g(FLock);
            FStop = true;
        }
        FQueued.notify_all();
        if (FLine.joinable()) FLine.join();
    }
    std::atomic<const TProcessDevicesThread*> Sleeper{nullptr};

protected:
    // On the processing thread, while it queues.
    void WakeWorker() override {
        std::lock_guard g(FLock);
        if (const TProcessDevicesThread* sleeper = Sleeper.load()) FSleepsAtQueue = sleeper->GetSleeps();
        FQueued.notify_all();
    }

private:
    bool StopAsked() {
        std::lock_guard g(FLock);
        return FStop;
    }

    std::mutex FLock;
    std::condition_variable FQueued;
    bool FStop = false;
    std::uint64_t FSleepsAtQueue = 0;
    std::thread FLine;
};

// Moves its block cursor on after each answer, as the drivers do: the step that takes an answer finds
// the cursor past the end and queues nothing; the next one queues again.
class TCursorDevice : public TTestDevice {
protected:
    void ProcessIncomingData() override {
        const bool answered = FTask && FTask->GetData() && FTask->GetFinished();
        TTestDevice::ProcessIncomingData();
        if (answered) ++FBlockIndex;
    }
};

// A device bound to a remote OPC connection, whose write tasks that connection may be sending.
class TBoundDevice : public TTestDevice {
public:
    std::string GetOPCServerID() const override { return "{remote}"; }
};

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
    template <typename TKind = TTestDevice>
    std::unique_ptr<TKind> MakeDevice(const std::string& name, TChannel& channel, bool exclusive = false,
                                      std::uint32_t period = 0) {
        auto device = std::make_unique<TKind>();
        device->Init();
        device->SetName(name);
        device->Exclusive = exclusive;
        device->AddBlock("A", period);
        device->SetChannel(0, &channel);
        device->Start(false);
        return device;
    }
    static bool WaitUntil(const std::function<bool()>& done) {
        return test::WaitUntil(done, std::chrono::seconds(10), std::chrono::milliseconds(2));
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

TEST_F(ProcessingThread, AFailingBrokerLoopEndsTheThreadAndItsEndStepsStillRun) {
    ProcessingHooks().MQTTLoop = [] { throw Exception("broker gone"); };
    TProcessDevicesThread thread({});
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return thread.GetFinished(); }));
    thread.Stop();
    EXPECT_EQ(thread.GetCycles(), 0u);  // the first cycle's broker loop ended it
    EXPECT_EQ(Calls, (std::vector<std::string>{"mqtt start", "opc start", "opc stop", "mqtt stop"}));
    EXPECT_TRUE(Capture->WaitFor("Останов потока опроса устройств"));
    EXPECT_EQ(Capture->Count("MQTTBrokers Loop Exception"), 1u);
    EXPECT_EQ(Capture->Count("Ошибка в потоке управления устройствами: broker gone"), 1u);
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

TEST_F(ProcessingThread, AnAnswerWakesTheThreadAndTheNextRequestFollowsAtOnce) {
    TAnsweringLine line;
    line.SetConnectedState(csConnected);
    auto device = MakeDevice<TCursorDevice>("Fast", line);  // period 0: due again once answered
    TProcessDevicesThread thread({device.get()});
    line.Sleeper = &thread;
    thread.Start();
    constexpr std::uint64_t Exchanges = 30;
    const bool done = WaitUntil([&] { return device->GetGoodTag()->GetValue().AsUInt64() >= Exchanges; });
    thread.Stop();
    line.StopLine();
    ASSERT_TRUE(done);
    // The one sleep of an exchange is ended by its answer. (Sleeping through the answer, or after
    // taking it, would cost a full sleep each.)
    EXPECT_GE(thread.GetEarlyWakes(), Exchanges / 2);
    EXPECT_LT(thread.GetSleeps() - thread.GetEarlyWakes(), Exchanges / 2);
}

TEST(ProcessingWake, AWakeIsNeverLostAndCallsTheKernelOnlyForASleeper) {
    // Nobody asleep: the wake is counted, not called, and a sleep from a mark before it ends at once.
    const std::uint32_t before = ProcessingWakeMark();
    const std::uint64_t calls = GetProcessingWakeCalls();
    WakeProcessingThread();
    EXPECT_EQ(GetProcessingWakeCalls(), calls);
    EXPECT_TRUE(ProcessingWaitFor(before, std::chrono::seconds(60)));
    EXPECT_FALSE(ProcessingWaitFor(ProcessingWakeMark(), std::chrono::milliseconds(1)));
    // A wake just before, during or after the sleeper's start: never lost (a lost one would show as
    // a sleep run out), and one call at most.
    for (int i = 0; i < 30; ++i) {
        const std::uint32_t mark = ProcessingWakeMark();
        const std::uint64_t callsBefore = GetProcessingWakeCalls();
        std::atomic<bool> woken{false};
        std::thread sleeper([&] { woken = ProcessingWaitFor(mark, std::chrono::seconds(60)); });
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 3)));
        WakeProcessingThread();
        sleeper.join();
        EXPECT_TRUE(woken) << i;
        EXPECT_LE(GetProcessingWakeCalls() - callsBefore, 1u) << i;
    }
}

TEST_F(ProcessingThread, AnIdleThreadSleepsEveryCycle) {
    TManualChannel channel;
    channel.SetConnectedState(csConnected);
    auto device = MakeDevice("Slow", channel, false, 60000);
    TProcessDevicesThread thread({device.get()});
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return channel.Queued() == 1; }));
    ASSERT_TRUE(channel.Serve({0x01}));
    ASSERT_TRUE(WaitUntil([&] { return thread.GetCycles() > 20; }));
    thread.Stop();
    EXPECT_EQ(device->GetSentTag()->GetValue().AsUInt64(), 1u);
    // Only the cycles that queued the request or took its answer go without a sleep.
    EXPECT_GE(thread.GetSleeps() + 4, thread.GetCycles());
}

TEST_F(ProcessingThread, ADeviceSteppedWhenDueRestsUntilItsNextPoll) {
    TManualChannel channel;
    channel.SetConnectedState(csConnected);
    // Period 60 s: after its first exchange the device has nothing due within the test.
    auto resting = MakeDevice("Resting", channel, false, 60000);
    resting->WhenDue = true;
    // Period 50 ms: due again and again.
    TManualChannel fastLine;
    fastLine.SetConnectedState(csConnected);
    auto polled = MakeDevice("Polled", fastLine, false, 50);
    polled->WhenDue = true;
    TProcessDevicesThread thread({resting.get(), polled.get()});
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return channel.Queued() == 1; }));
    ASSERT_TRUE(channel.Serve({0x01}));
    ASSERT_TRUE(WaitUntil([&] { return resting->GetGoodTag()->GetValue().AsUInt64() == 1; }));
    const int restingSteps = resting->Steps;
    const std::uint64_t cycles = thread.GetCycles();
    // The other device polls three times meanwhile, each at its deadline: one step sends, one takes
    // the answer.
    for (std::uint64_t answered = 1; answered <= 3; ++answered) {
        ASSERT_TRUE(WaitUntil([&] { return fastLine.Queued() == 1; })) << answered;
        ASSERT_TRUE(fastLine.Serve({0x01}));
        ASSERT_TRUE(WaitUntil([&] { return polled->GetGoodTag()->GetValue().AsUInt64() == answered; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return thread.GetCycles() > cycles + 20; }));
    thread.Stop();
    EXPECT_EQ(resting->Steps.load(), restingSteps);
    EXPECT_EQ(resting->GetSentTag()->GetValue().AsUInt64(), 1u);
    EXPECT_EQ(polled->GetSentTag()->GetValue().AsUInt64(), 4u);  // the fourth still unanswered
    EXPECT_LE(polled->Steps.load(), 2 * 4 + 2);
}

TEST_F(ProcessingThread, WhatComesForARestingDeviceStepsIt) {
    struct TCase {
        const char* Name;
        std::function<void(TTestDevice&, TManualChannel&)> Come;
        std::function<bool(TTestDevice&)> Seen;
    };
    // The write's tag and task outlive the device that carries it out.
    std::unique_ptr<TTag> writeTag;
    std::unique_ptr<TDeviceWriteTask> writeTask;
    const std::vector<TCase> cases = {
        {"a written poll command polls at once",
         [](TTestDevice& device, TManualChannel&) { device.GetPollTag()->SetWriteValue(TVariant(true)); },
         [](TTestDevice& device) { return device.GetSentTag()->GetValue().AsUInt64() == 2; }},
        {"a line gone down is shown at once",
         [](TTestDevice&, TManualChannel& channel) { channel.SetConnectedState(csDisconnected); },
         [](TTestDevice& device) { return !TagBool(device.GetConnectedTag()); }},
        {"a client's write is carried out at once",
         [&](TTestDevice& device, TManualChannel&) {
             writeTag = device.CreateTag();
             writeTag->SetName("W");
             writeTask = test::QueueTagWrites(device, {{writeTag.get(), TVariant(7)}});
         },
         [](TTestDevice& device) { return device.Written == std::vector<std::string>{"W=7"}; }},
        {"a write queued while a client holds the write section is carried out once it lets go",
         [&](TTestDevice& device, TManualChannel&) {
             writeTag = device.CreateTag();
             writeTag->SetName("W");
             TOPCWriteSectionGuard section;
             writeTask = test::QueueTagWrites(device, {{writeTag.get(), TVariant(7)}});
             // Its step finds the section taken and leaves the write queued: the device must keep
             // being stepped rather than rest for a minute.
             const int steps = device.Steps.load();
             EXPECT_TRUE(WaitUntil([&] { return device.Steps.load() >= steps + 3; }));
         },
         [](TTestDevice& device) { return device.Written == std::vector<std::string>{"W=7"}; }},
    };
    for (const TCase& c : cases) {
        TManualChannel channel;
        channel.SetConnectedState(csConnected);
        auto device = MakeDevice("D", channel, false, 60000);
        device->WhenDue = true;
        TProcessDevicesThread thread({device.get()});
        thread.Start();
        ASSERT_TRUE(WaitUntil([&] { return channel.Queued() == 1; })) << c.Name;
        ASSERT_TRUE(channel.Serve({0x01})) << c.Name;
        ASSERT_TRUE(WaitUntil([&] { return TagBool(device->GetConnectedTag()); })) << c.Name;
        // Nothing else would step it for a minute.
        c.Come(*device, channel);
        EXPECT_TRUE(WaitUntil([&] { return c.Seen(*device); })) << c.Name;
        thread.Stop();
    }
}

TEST_F(ProcessingThread, AStopOnTheMainThreadServesTheMainThreadCallsOfTheConnectionsStop) {
    TPlainDispatcher loop;
    SetMainDispatcher(&loop);
    // As a connection's last calls reach our own server's objects: run on the main thread, waited for.
    auto served = std::make_shared<TEvent>();
    std::atomic<bool> servedInTime{false};
    ProcessingHooks().OPCClientsStop = [&loop, served, &servedInTime] {
        loop.Post([served] { served->SetEvent(); });
        servedInTime = served->WaitFor(std::chrono::seconds(30));
    };
    {
        TProcessDevicesThread thread({});
        thread.Start();
        ASSERT_TRUE(WaitUntil([&] { return thread.GetCycles() > 0; }));
        thread.Stop();
    }
    SetMainDispatcher(nullptr);
    EXPECT_TRUE(servedInTime);
    EXPECT_EQ(Capture->Count("Останов потока опроса устройств"), 1u);
}

TEST_F(ProcessingThread, QueuedWritesEndFailedAroundTheRemoteConnectionsStop) {
    TManualChannel line, boundLine;
    line.SetConnectedState(csConnected);
    boundLine.SetConnectedState(csConnected);
    auto device = MakeDevice("D", line);
    auto bound = MakeDevice<TBoundDevice>("Bound", boundLine);
    TProcessDevicesThread thread({device.get(), bound.get()});
    thread.Start();
    // Each has a read in flight that nobody answers, so a write stays queued.
    ASSERT_TRUE(WaitUntil([&] { return line.Queued() == 1 && boundLine.Queued() == 1; }));
    auto tag = device->CreateTag(), boundTag = bound->CreateTag();
    auto task = test::QueueTagWrites(*device, {{tag.get(), TVariant(1)}});
    auto boundTask = test::QueueTagWrites(*bound, {{boundTag.get(), TVariant(2)}});
    struct TSeen {
        bool Ready = false, BoundReady = true, Refused = false;
        HRESULT Result = HR_S_OK;
    } seen;
    ProcessingHooks().OPCClientsStop = [&] {
        seen = {task->GetReady(), boundTask->GetReady(), GetDeviceWritesRefused(),
                task->GetReady() ? task->GetWriteTask(0).Error : HR_S_OK};
    };
    thread.Stop();
    // The plain device's task ended before the connections stopped; the bound one's after (its
    // connection may have been sending it until then), and writes were refused from the start.
    EXPECT_TRUE(seen.Ready);
    EXPECT_EQ(seen.Result, HR_E_FAIL);
    EXPECT_FALSE(seen.BoundReady);
    EXPECT_TRUE(seen.Refused);
    ASSERT_TRUE(boundTask->GetReady());
    EXPECT_EQ(boundTask->GetWriteTask(0).Error, HR_E_FAIL);
    EXPECT_EQ(device->GetWriteTasksCount(), 0u);
    EXPECT_EQ(bound->GetWriteTasksCount(), 0u);
    EXPECT_TRUE(GetDeviceWritesRefused());  // until the thread object goes
}

}  // namespace orvik
