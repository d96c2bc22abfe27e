#include "core/SimplePollDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "channels/ComPort.h"
#include "channels/testing/ChannelTestSupport.h"
#include "core/SettingsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestPeers.h"

namespace orvik {

namespace {
using TBytes = std::vector<std::uint8_t>;

// A channel served by hand, connected from the start: the test plays the line.
class TManualChannel : public test::TManualChannel {
public:
    TManualChannel() { SetConnectedState(csConnected); }
    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TManualChannel>();
    }
};

// Request: 0x10 + the read block's index (0x80 + index for a write block). An empty answer is a
// communication failure, 0xEE a device failure; otherwise the block's tags take the answer's bytes.
class TPollDevice : public TSimplePollDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override {
        auto copy = std::make_unique<TPollDevice>();
        copy->Init();
        copy->Assign(*this);
        return copy;
    }
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TSimpleTag>(); }
    std::unique_ptr<TBlock> CreateBlock() override { return std::make_unique<TBlock>(); }
    void GetDeviceID(TVariant& value) override { value = TVariant(1); }

    TGroup* Group() {
        if (TGroup* group = FGroups->FindGroup("G")) return group;
        auto* group = new TGroup(true);
        group->SetName("G");
        FGroups->Add(group);
        return group;
    }
    TTag* MakeTag(const std::string& name) {
        auto* tag = new TSimpleTag();
        tag->SetName(name);
        tag->SetGroup(Group());
        tag->SetVarType(varByte);
        tag->SetFullName(GetFullName() + ".G." + name);
        AddTag(tag);
        return tag;
    }
    TBlock* AddReadBlock(const std::string& name, std::uint32_t period, int tags) {
        auto* block = new TBlock();
        block->SetName(name);
        block->SetPeriod(0, period);
        block->SetPeriod(1, period);
        for (int i = 0; i < tags; ++i) block->AddTag(MakeTag(name + std::to_string(i)));
        FReadBlocks.Add(block);
        return block;
    }
    // A client's write goes out as a write block of its own, switched off once done.
    void AddWriteTag(TTag* tag) override {
        auto* block = new TBlock();
        block->SetName("W");
        block->FWriteable = true;
        block->AddTag(tag);
        FWriteBlocks.Add(block);
    }
    std::vector<std::uint16_t> Qualities() {
        std::vector<std::uint16_t> q;
        for (std::size_t i = 0; i < FTags.GetCount(); ++i) q.push_back(FTags.GetItem(long(i))->GetQuality());
        return q;
    }

protected:
    void SpecificInit() override {
        TSimplePollDevice::SpecificInit();
        FDeviceType = dtModbus;
    }
    bool ProcessCheckSecondChannelData(int) override { return FCheckTask->GetRecSize() > 0; }
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) override {
        AddTaskToChannelQueue(task, block, channelIndex,
                              TBytes{std::uint8_t(0x10 + FReadBlocks.IndexOf(block))});
    }
    void PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) override {
        AddTaskToChannelQueue(task, block, channelIndex,
                              TBytes{std::uint8_t(0x80 + FWriteBlocks.IndexOf(block))});
    }
    std::uint16_t ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) override {
        if (answer.empty()) return OPC_QUALITY_COMM_FAILURE;
        if (answer[0] == 0xEE) return OPC_QUALITY_DEVICE_FAILURE;
        TTagsList& tags = block->GetTags();
        for (std::size_t i = 0; i < tags.GetCount(); ++i)
            tags.GetItem(long(i))->SetValue(TVariant(answer[std::min(i, answer.size() - 1)]));
        return OPC_QUALITY_GOOD;
    }
};

std::uint32_t Counter(TSystemTag* tag) {
    return static_cast<std::uint32_t>(tag->GetValue().AsUInt64());
}

class SimplePollTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        StartLogs();
        AddLogsConsumer(Capture);
        Main.SetName("K1");
        Reserve.SetName("K2");
        Device.Init();
        Device.SetChannel(0, &Main);
    }
    void TearDown() override {
        // The channels let go of the device's tasks before the device frees them.
        for (TManualChannel* channel : {&Main, &Reserve}) {
            channel->GetReadQueue().Clear();
            channel->GetWriteQueue().Clear();
        }
        Device.Stop();
        RemoveLogsConsumer(Capture);
        StopLogs();
    }
    bool Step() {
        Device.ProcessSystemTags();
        return Device.ProcessQueue();
    }
    // Steps the device and answers each request on the main channel by answer(request), up to
    // count exchanges; the requests in order.
    std::vector<TBytes> Exchange(int count, const std::function<TBytes(const TBytes&)>& answer) {
        std::vector<TBytes> requests;
        for (int i = 0; i < count * 3 && int(requests.size()) < count; ++i) {
            Step();
            TBytes request;
            if (Main.GetWriteQueue().GetIsEmpty() && Main.GetReadQueue().GetIsEmpty()) continue;
            TChannelTask* task =
                (Main.GetWriteQueue().GetIsEmpty() ? Main.GetReadQueue() : Main.GetWriteQueue()).GetItem(0);
            request.assign(task->GetSendData().begin(), task->GetSendData().end());
            Main.Serve(answer(request));
            requests.push_back(request);
        }
        Step();
        return requests;
    }

    std::shared_ptr<test::TLogCapture> Capture = std::make_shared<test::TLogCapture>();
    TManualChannel Main, Reserve;
    TPollDevice Device;
};
}  // namespace

TEST_F(SimplePollTest, SilentPeerGetsTheRequestAndItsRepeatsThenEveryTagFailsAndBlocksWait) {
    TBlock* a = Device.AddReadBlock("A", 0, 2);
    TBlock* b = Device.AddReadBlock("B", 0, 1);
    Device.Start(true);
    const auto requests = Exchange(10, [](const TBytes&) { return TBytes{}; });
    EXPECT_EQ(requests, (std::vector<TBytes>(4, TBytes{0x10})));  // try count 3: four sends, then it rests
    EXPECT_EQ(Counter(Device.GetSentTag()), 4u);
    EXPECT_EQ(Counter(Device.GetRecTag()), 0u);
    EXPECT_EQ(Device.Qualities(), (std::vector<std::uint16_t>(3, OPC_QUALITY_COMM_FAILURE)));
    for (TBlock* block : {a, b}) {
        EXPECT_TRUE(block->FFail);
        EXPECT_EQ(block->FQuality, OPC_QUALITY_COMM_FAILURE);
        EXPECT_EQ(block->FTryDelay, 10000u);
    }
    EXPECT_FALSE(Step());  // within the try delay nothing is sent
    EXPECT_EQ(Main.Queued(), 0u);
    EXPECT_FALSE(Device.GetConnected());
}

// A write given up on tells its writer whether the device fell silent; an answer the kind refused
// is a plain failure.
TEST_F(SimplePollTest, AWriteGivenUpOnSaysWhetherTheDeviceWasSilent) {
    TTag* tag = Device.MakeTag("T");
    Device.Start(true);
    struct {
        const char* Why;
        TBytes Answer;
        TWriteOutcome Outcome;
    } const cases[] = {
        {"answered", {0x07}, TWriteOutcome::woOk},
        {"silent", {}, TWriteOutcome::woNoAnswer},
        {"refused by the kind's check", {0xEE}, TWriteOutcome::woFailed},
    };
    for (const auto& c : cases) {
        auto task = test::QueueTagWrites(Device, {{tag, TVariant(std::uint8_t(7))}});
        const auto requests = Exchange(10, [&](const TBytes&) { return c.Answer; });
        EXPECT_FALSE(requests.empty()) << c.Why;
        for (int i = 0; i < 5 && !task->GetReady(); ++i) Step();
        ASSERT_TRUE(task->GetReady()) << c.Why;
        EXPECT_EQ(task->GetWriteTask(0).Error, WriteResultOf(c.Outcome)) << c.Why;
    }
}

TEST_F(SimplePollTest, GoodAnswersCountOnceAndARefusingBlockGetsNoRepeatsUntilItAnswers) {
    TBlock* a = Device.AddReadBlock("A", 0, 2);
    Device.AddReadBlock("B", 0, 1);
    Device.Start(true);
    for (std::uint32_t n = 1; n <= 4; ++n) {
        ASSERT_EQ(Exchange(1, [](const TBytes&) { return TBytes{5, 6}; }).size(), 1u);
        EXPECT_EQ(Counter(Device.GetGoodTag()), n);
        EXPECT_EQ(Counter(Device.GetSentTag()), n + Main.Queued());  // and the next one in flight
        EXPECT_EQ(Counter(Device.GetRecTag()), n);
    }
    EXPECT_EQ(Device.Qualities(), (std::vector<std::uint16_t>(3, OPC_QUALITY_GOOD)));
    EXPECT_EQ(a->GetTags().GetItem(1)->GetValue().AsInt64(), 6);
    EXPECT_TRUE(Device.GetConnected());

    // Runs of requests to block A in a row, the last one left out when it may be cut short.
    const auto runsOfA = [](const std::vector<TBytes>& requests) {
        std::vector<int> runs;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (requests[i][0] != 0x10) continue;
            if (i == 0 || requests[i - 1][0] != 0x10) runs.push_back(0);
            ++runs.back();
        }
        if (!runs.empty() && requests.back()[0] == 0x10) runs.pop_back();
        return runs;
    };
    // Block A now answers with a device failure: its first failure gets the three repeats, and its
    // try counter stays at the limit, so each later sweep asks it once.
    const auto refused = [](const TBytes& r) { return r[0] == 0x10 ? TBytes{0xEE} : TBytes{7}; };
    const auto requests = Exchange(16, refused);
    const std::vector<int> runs = runsOfA(requests);
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(runs[0], 4);
    EXPECT_EQ(std::vector<int>(runs.begin() + 1, runs.end()), std::vector<int>(runs.size() - 1, 1));
    EXPECT_EQ(Counter(Device.GetSentTag()), 4 + requests.size() + Main.Queued());
    // Not a communication failure: the block's tags stay as the driver left them.
    EXPECT_EQ(Device.Qualities(), (std::vector<std::uint16_t>(3, OPC_QUALITY_GOOD)));
    EXPECT_TRUE(Device.GetConnected());

    // A good answer gives it its repeats back.
    Exchange(4, [](const TBytes&) { return TBytes{5}; });
    EXPECT_EQ(runsOfA(Exchange(8, refused)).at(0), 4);
}

// A poll-once block counts for "Connected" until it has been read in this run, whatever its setting.
TEST_F(SimplePollTest, APollOnceBlockNotYetReadCountsForConnected) {
    Device.FAllBloksCommFail = true;
    Device.FTryCount = 0;
    TBlock* once = Device.AddReadBlock("P", 0, 1);
    Device.GetTags().GetItem(0)->FPollOnce = true;
    Device.Start(true);
    ASSERT_TRUE(once->FPollOnce);
    Exchange(1, [](const TBytes&) { return TBytes{0xEE}; });  // the device answers, but refuses
    EXPECT_EQ(once->FQuality, OPC_QUALITY_DEVICE_FAILURE);
    EXPECT_TRUE(Device.GetConnected());
}

TEST_F(SimplePollTest, CommunicationFailureSwitchesToAGoodReserveOnlyWhenSwitchingIsAutomatic) {
    for (const TChannelSwitch mode : {csAuto, csManual}) {
        SCOPED_TRACE(mode == csAuto ? "auto" : "manual");
        TPollDevice device;
        device.Init();
        device.SetChannel(0, &Main);
        device.SetChannel(1, &Reserve);
        device.SetChanelSwitch(mode);
        device.AddReadBlock("A", 0, 2);
        device.Start(true);
        device.ProcessQueue();
        ASSERT_TRUE(Reserve.Serve({1}));  // the reserve answers the probe
        for (int i = 0; i < 4; ++i) {
            device.ProcessQueue();
            ASSERT_TRUE(Main.Serve({})) << i;
        }
        device.ProcessQueue();
        const auto qualities = device.Qualities();
        if (mode == csAuto) {
            EXPECT_TRUE(Capture->Has("Устройство \"Устройство\": Смена канала связи."));
            EXPECT_EQ(device.GetCurrChannel(), 1);
            EXPECT_EQ(device.GetChannNumTag()->GetValue().AsInt64(), 2);
            EXPECT_EQ(std::count(qualities.begin(), qualities.end(), OPC_QUALITY_COMM_FAILURE), 0);
            device.ProcessQueue();
            EXPECT_EQ(Reserve.Queued(), 1u);  // the reads go to the reserve now
            EXPECT_EQ(Main.Queued(), 0u);
        } else {
            EXPECT_EQ(device.GetCurrChannel(), 0);
            EXPECT_EQ(qualities, (std::vector<std::uint16_t>(2, OPC_QUALITY_COMM_FAILURE)));
        }
        Main.GetReadQueue().Clear();
        Reserve.GetReadQueue().Clear();
        device.Stop();
    }
}

// The other channel is probed only while it is up, a failed probe rests 60 s, and with automatic
// return a good probe of the main channel brings a device on the reserve back at once.
TEST_F(SimplePollTest, TheProbeWatchesTheOtherChannelAndAutoBackReturnsToTheMainOne) {
    TPollDevice device;
    device.Init();
    device.SetChannel(0, &Main);
    device.SetChannel(1, &Reserve);
    device.SetChanelSwitch(csAutoBack);
    TBlock* block = device.AddReadBlock("A", 600000, 1);
    TTag* resConnected = nullptr;
    for (std::size_t i = 0; i < device.GetSystemTags().GetCount(); ++i)
        if (device.GetSystemTags().GetItem(long(i))->GetName() == "ResConnected")
            resConnected = device.GetSystemTags().GetItem(long(i));
    ASSERT_NE(resConnected, nullptr);
    Reserve.SetConnectedState(csDisconnected);
    device.Start(true);
    device.ProcessQueue();
    EXPECT_EQ(Reserve.Queued(), 0u);  // a channel that is down is not probed
    ASSERT_TRUE(Main.Serve({1}));
    device.ProcessQueue();

    Reserve.SetConnectedState(csConnected);
    device.ProcessQueue();
    ASSERT_TRUE(Reserve.Serve({}));  // the probe gets no answer
    device.ProcessQueue();
    EXPECT_FALSE(resConnected->GetValue().AsBool());
    device.FSecondChannelTime = NowAsSignedInt64() - 59000;
    device.ProcessQueue();
    EXPECT_EQ(Reserve.Queued(), 0u);  // a failed probe rests a minute
    device.FSecondChannelTime -= 2000;
    device.ProcessQueue();
    ASSERT_TRUE(Reserve.Serve({1}));
    device.ProcessQueue();
    EXPECT_TRUE(resConnected->GetValue().AsBool());

    // The main channel fails: the device goes over to the reserve, its tags untouched.
    block->WriteLastPollTime(0);
    for (int i = 0; i < 4; ++i) {
        device.ProcessQueue();
        ASSERT_TRUE(Main.Serve({})) << i;
    }
    device.ProcessQueue();
    EXPECT_EQ(device.GetCurrChannel(), 1);
    EXPECT_EQ(device.Qualities(), std::vector<std::uint16_t>{OPC_QUALITY_GOOD});

    // A good probe of the main channel: back on it in the same step.
    device.FSecondChannelTime -= 61000;
    device.ProcessQueue();
    ASSERT_TRUE(Main.Serve({1}));
    device.ProcessQueue();
    EXPECT_EQ(device.GetCurrChannel(), 0);
    EXPECT_EQ(device.GetChannNumTag()->GetValue().AsInt64(), 1);
    Main.GetReadQueue().Clear();
    Reserve.GetReadQueue().Clear();
    device.Stop();
}

TEST_F(SimplePollTest, LostChannelsMarkEveryTagNotConnectedOnce) {
    Device.AddReadBlock("A", 0, 1);
    Device.Start(true);
    Exchange(1, [](const TBytes&) { return TBytes{1}; });
    Main.SetConnectedState(csDisconnected);
    EXPECT_FALSE(Step());
    TTag* tag = Device.GetTags().GetItem(0);
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_NOT_CONNECTED);
    EXPECT_EQ(Device.GetReadBlocks().GetItem(0)->FQuality, OPC_QUALITY_NOT_CONNECTED);
    tag->SetQuality(OPC_QUALITY_GOOD);
    EXPECT_FALSE(Step());
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD);  // once per loss
}

TEST_F(SimplePollTest, SettingsTryDelayDefaultsAndTags) {
    EXPECT_EQ(Device.FTryDelay, 10000u);
    EXPECT_EQ(Device.FTryCount, 3u);
    Device.AddReadBlock("A", 1000, 1);
    auto config = CreateXmlConfig();
    Device.SaveSettings(*config->GetRootNode()->AppendNode("device"));
    const std::string text = config->GetAsText();
    EXPECT_NE(text.find("trydelay=\"10000\" trycount=\"3\""), std::string::npos) << text;

    TXmlDocument doc;
    LoadXmlText(doc, text);
    TPollDevice loaded;
    loaded.Init();
    loaded.LoadSettings(doc.child("root").child("device"));
    EXPECT_EQ(loaded.FTryDelay, 10000u);
    ASSERT_EQ(loaded.GetTags().GetCount(), 1u);
    EXPECT_EQ(loaded.GetTags().GetItem(0)->GetFullName(), "Устройство.G.A0");

    LoadXmlText(doc,
                "<device><groups><group name=\"G\"/></groups>"
                "<tags><tag name=\"T\" group=\"G\"/><tag name=\"X\" group=\"Нет\"/></tags></device>");
    TPollDevice bare;
    bare.Init();
    bare.LoadSettings(doc.child("device"));
    EXPECT_EQ(bare.FTryDelay, 1000u);
    EXPECT_EQ(bare.FTryCount, 3u);
    ASSERT_EQ(bare.GetTags().GetCount(), 2u);  // the tag of an unknown group goes into the default one
    EXPECT_EQ(bare.GetTags().GetItem(0)->GetFullName(), "Устройство.G.T");
    EXPECT_EQ(bare.GetTags().GetItem(1)->GetFullName(), "Устройство.Группа.X");

    // At start every read block takes the device's try delay; only blocks with tags are enabled.
    TBlock* own = bare.AddReadBlock("B", 1000, 1);
    own->FTryDelay = 5;
    own->FEnableConfig = false;
    TBlock* empty = bare.AddReadBlock("C", 1000, 0);
    bare.Start(true);
    EXPECT_EQ(own->FTryDelay, 1000u);
    EXPECT_TRUE(own->GetEnable());
    EXPECT_FALSE(empty->GetEnable());
    bare.Stop();

    // A copy has the tags, in its own groups.
    auto copy = Device.CloneSelf();
    ASSERT_EQ(copy->GetTags().GetCount(), 1u);
    EXPECT_EQ(copy->GetTags().GetItem(0)->GetGroup(), copy->GetGroups().FindGroup("G"));
    EXPECT_NE(copy->GetTags().GetItem(0)->GetGroup(), Device.GetGroups().FindGroup("G"));
}

TEST(SimplePollSerial, ExchangesOverARealSerialLine) {
    test::TChannelLogCapture log;
    test::TPtyPair pty;
    TSerialChannel channel;
    channel.SetName("COM");
    channel.SetPortName(pty.GetSlavePath());
    channel.SetTimeout(300);
    test::TPollingRun run;
    channel.Start();
    test::TDueTimeReporter due(channel);

    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::thread responder([&] {
        while (!stop) {
            const TBytes request = pty.Read(1, 50);
            if (request.empty()) continue;
            pty.Write({0x2A});
            ++served;
        }
    });

    TPollDevice device;
    device.Init();
    device.SetChannel(0, &channel);
    device.AddReadBlock("A", 0, 1);
    device.Start(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Counter(device.GetGoodTag()) < 3 && std::chrono::steady_clock::now() < deadline) {
        device.ProcessSystemTags();
        device.ProcessQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    channel.Stop();
    device.Stop();
    stop = true;
    responder.join();

    EXPECT_EQ(Counter(device.GetGoodTag()), 3u);
    EXPECT_EQ(Counter(device.GetSentTag()), 3u);
    EXPECT_EQ(served.load(), 3);
    EXPECT_EQ(device.GetTags().GetItem(0)->GetValue().AsInt64(), 0x2A);
    EXPECT_EQ(device.GetTags().GetItem(0)->GetQuality(), OPC_QUALITY_GOOD);
}

}  // namespace orvik
