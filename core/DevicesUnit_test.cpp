#include "core/DevicesUnit.h"

#include <gtest/gtest.h>

#include <thread>

#include "channels/ChannelsList.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TagHooks.h"
#include "foundation/Logs.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/LogCapture.h"

namespace orvik {

using test::TManualChannel;
using test::TTestDevice;

namespace {
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        StartLogs();
        AddLogsConsumer(Capture);
        Channel.SetName("K");
        Channel.SetConnectedState(csConnected);
        Device.Init();
        Device.SetChannel(0, &Channel);
    }
    void TearDown() override {
        Device.Stop();
        RemoveLogsConsumer(Capture);
        StopLogs();
    }
    std::uint32_t Counter(TSystemTag* tag) { return static_cast<std::uint32_t>(tag->GetValue().AsUInt64()); }
    // One cycle of the processing thread for this device.
    bool Step() {
        Device.ProcessSystemTags();
        return Device.ProcessQueue();
    }
    std::shared_ptr<test::TLogCapture> Capture = std::make_shared<test::TLogCapture>();
    TManualChannel Channel;
    TTestDevice Device;
};
}  // namespace

TEST_F(DeviceTest, BlocksAreServedInTurnNeverTwoAtOnce) {
    Device.AddBlock("A", 1000);
    Device.AddBlock("B", 1000);
    Device.AddBlock("C", 1000);
    Device.Start(true);
    std::vector<int> order;
    for (int i = 0; i < 8; ++i) {
        const bool inFlight = Step();
        if (!inFlight) continue;
        EXPECT_EQ(Channel.Queued(), 1u);  // never two requests outstanding
        EXPECT_TRUE(Step());              // still in flight: nothing more is queued
        EXPECT_EQ(Channel.Queued(), 1u);
        std::vector<std::uint8_t> request;
        ASSERT_TRUE(Channel.Serve({0x01}, &request));
        order.push_back(request.at(0));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));  // each once per period
    EXPECT_EQ(Counter(Device.GetSentTag()), 3u);
    EXPECT_EQ(Counter(Device.GetGoodTag()), 3u);
    EXPECT_TRUE(Capture->Has("Устройство \"Устройство\": Есть связь."));

    // Poll command: all blocks due at once; the tag reads true for one step only.
    Device.GetPollTag()->SetWriteValue(TVariant(true));
    EXPECT_TRUE(Step());
    EXPECT_TRUE(Device.GetPollTag()->GetValue().AsBool());
    Channel.Serve({0x01});
    Step();
    EXPECT_FALSE(Device.GetPollTag()->GetValue().AsBool());
    EXPECT_EQ(Counter(Device.GetSentTag()), 5u);

    // No answer: the device says so once.
    Channel.Serve({});
    Step();
    Step();
    EXPECT_TRUE(Capture->Has("Устройство \"Устройство\": Не отвечает."));

    // Reset zeroes the counters; a false ChangeChannel does nothing.
    Device.GetSystemTags().FindTagByFullName("Устройство.System.Reset");
    for (std::size_t i = 0; i < Device.GetSystemTags().GetCount(); ++i) {
        TTag* t = Device.GetSystemTags().GetItem(static_cast<long>(i));
        if (t->GetName() == "Reset") t->SetWriteValue(TVariant(true));
        if (t->GetName() == "ChangeChannel") t->SetWriteValue(TVariant(false));
    }
    Device.ProcessSystemTags();
    EXPECT_EQ(Counter(Device.GetSentTag()), 0u);
    EXPECT_EQ(Counter(Device.GetGoodTag()), 0u);
    EXPECT_FALSE(Device.FChangeChannel);
}

TEST_F(DeviceTest, WritesPassEvenBeforeAnyReadAndStopFailsWhatIsQueued) {
    auto* tag = new TSimpleTag();
    tag->SetName("W");
    Device.AddTag(tag);
    Device.Start(false);

    // No read block ever ran: an idle exchange task must not hold the write back.
    std::atomic<bool> cancel{false};
    auto task = Device.CreateWriteTask(&cancel);
    tag->SetWriteValue(TVariant(7));
    task->AddTag(tag, 0);
    {
        TOPCWriteSectionGuard section;
        Device.AddWriteTask(task.get());
    }
    Step();  // tags move to the write list, then are written
    Step();  // the task is complete
    EXPECT_TRUE(task->GetReady());
    EXPECT_EQ(task->GetWriteTask(0).Error, HR_S_OK);
    EXPECT_EQ(Device.Written, (std::vector<std::string>{"W=7"}));

    // Section busy: the write stage waits.
    auto second = Device.CreateWriteTask(nullptr);
    second->AddTag(tag, 0);
    Device.AddWriteTask(second.get());
    TEvent held, release;
    std::thread client([&] {
        TOPCWriteSectionGuard section;
        held.SetEvent();
        release.Wait();
    });
    held.Wait();
    Step();
    release.SetEvent();
    client.join();
    // Read once the client let go: the queue is read only inside the section.
    EXPECT_EQ(Device.GetWriteTasksCount(), 1u);
    EXPECT_EQ(second->GetTags().GetCount(), 1u);

    auto third = Device.CreateWriteTask(nullptr);
    third->AddTag(tag, 0);
    Device.AddWriteTask(third.get());
    Device.Stop();
    for (auto* t : {second.get(), third.get()}) {
        EXPECT_TRUE(t->GetReady());
        EXPECT_EQ(t->GetWriteTask(0).Error, HR_E_FAIL);
    }
    EXPECT_EQ(Device.GetTask(), nullptr);
}

TEST_F(DeviceTest, ACanceledWriteEndsWithoutAnExchangeOrDropsItsTemporaryBlocks) {
    auto* tag = new TSimpleTag();
    tag->SetName("W");
    Device.AddTag(tag);
    Device.Start(false);

    // Canceled before the device took its tags: ready, failed, nothing written.
    std::atomic<bool> cancel{true};
    auto early = Device.CreateWriteTask(&cancel);
    early->AddTag(tag, 0);
    Device.AddWriteTask(early.get());
    Step();
    EXPECT_TRUE(early->GetReady());
    EXPECT_EQ(early->GetWriteTask(0).Error, HR_E_FAIL);
    EXPECT_TRUE(Device.Written.Get().empty());
    EXPECT_EQ(Device.GetWriteTasksCount(), 0u);

    // Canceled while its write runs (a driver's temporary write block): the block goes with it.
    cancel = false;
    auto running = Device.CreateWriteTask(&cancel);
    Device.AddWriteTask(running.get());
    auto* block = new TBlock();
    block->FWriteable = block->FTemporary = true;
    Device.GetWriteBlocks().Add(block);
    Step();
    EXPECT_FALSE(running->GetReady());  // its write is not done yet
    cancel = true;
    Step();
    EXPECT_TRUE(running->GetReady());
    EXPECT_TRUE(Device.GetWriteBlocks().GetIsEmpty());
    EXPECT_EQ(Device.GetWriteTasksCount(), 0u);
}

TEST_F(DeviceTest, ALostChannelFailsWritesAndReportsNotConnected) {
    Device.AddBlock("A", 0);
    Device.Start(false);
    Channel.SetConnectedState(csDisconnected);
    auto task = Device.CreateWriteTask(nullptr);
    auto* tag = new TSimpleTag();
    Device.AddTag(tag);
    task->AddTag(tag, 0);
    Device.AddWriteTask(task.get());
    EXPECT_FALSE(Step());
    EXPECT_TRUE(task->GetReady());
    EXPECT_EQ(Channel.Queued(), 0u);
}

TEST_F(DeviceTest, SettingsRoundTripAndTheSystemTagsKeepTheirMQTTBinding) {
    Device.SetName("Dev");
    Device.SetDescription("Котёл");
    Device.GetConnectedTag()->EditMQTT().FMQTTBroker = "B1";
    Device.GetConnectedTag()->EditMQTT().FMQTTTopic = "dev/conn";
    auto config = CreateXmlConfig();
    auto node = config->GetRootNode()->AppendNode("device");
    Device.SaveSettings(*node);
    const std::string text = config->GetAsText();
    EXPECT_NE(
        text.find("type=\"modbus\" name=\"Dev\" description=\"Котёл\" enable=\"True\" writepoll=\"False\""),
        std::string::npos)
        << text;

    TXmlDocument doc;
    LoadXmlText(doc, text);
    TTestDevice loaded;
    loaded.Init();
    loaded.LoadSettings(doc.child("root").child("device"));
    EXPECT_EQ(loaded.GetName(), "Dev");
    EXPECT_EQ(loaded.GetDescription(), "Котёл");
    EXPECT_EQ(loaded.GetConnectedTag()->MQTT().FMQTTTopic, "dev/conn");

    TXmlDocument bare;
    LoadXmlText(bare, "<device/>");
    TTestDevice defaults;
    defaults.Init();
    defaults.LoadSettings(bare.child("device"));
    EXPECT_TRUE(defaults.FPollAfterWrite);  // read defaults differ from a new device's
    EXPECT_TRUE(defaults.FAllTagsBad);
    EXPECT_FALSE(Device.FPollAfterWrite);
}

TEST_F(DeviceTest, AChannelThatIsGoneIsNotReadThroughTheSlot) {
    auto channel = std::make_unique<TManualChannel>();
    channel->SetName("Gone");
    Device.SetChannel(1, channel.get());
    const TGuid guid = channel->GetUniqueNumber();
    TManualChannel* live = &Channel;
    DeviceEnvironment().FindChannelByGuid = [&](const TGuid& g) -> TChannel* {
        if (g == live->GetUniqueNumber()) return live;
        return nullptr;  // "Gone" was deleted from the configuration
    };
    channel.reset();
    EXPECT_EQ(Device.GetChannel2Name(), "");
    EXPECT_EQ(Device.GetChannelName(0), "K");
    (void)guid;
    DeviceEnvironment() = TDeviceEnvironment{};
}

}  // namespace orvik

namespace orvik {

TEST_F(DeviceTest, SystemTagsAreWalkedWhenOneChangedAndOtherwiseAtTheSlowPace) {
    Device.Start(true);
    TSystemTag* sent = Device.GetSentTag();
    int pushes = 0;
    auto& hooks = TagHooks();
    const auto savedPush = hooks.OPCUAUpdateTagValue;
    hooks.OPCUAUpdateTagValue = [&](const TOPCUATagValue&) {
        ++pushes;
        return true;
    };
    sent->FOPCUAHandle = 7;
    TTag* reset = nullptr;
    for (std::size_t i = 0; i < Device.GetSystemTags().GetCount(); ++i)
        if (Device.GetSystemTags().GetItem(static_cast<long>(i))->GetName() == "Reset")
            reset = Device.GetSystemTags().GetItem(static_cast<long>(i));
    ASSERT_NE(reset, nullptr);

    Device.ProcessSystemTags();  // the start changed them all
    std::uint64_t walks = Device.GetSystemTagsWalks();
    EXPECT_EQ(walks, 1u);
    for (std::uint32_t i = 1; i < TDevice::SystemTagsRefreshPasses; ++i) Device.ProcessSystemTags();
    EXPECT_EQ(Device.GetSystemTagsWalks(), walks);  // nothing changed
    Device.ProcessSystemTags();
    EXPECT_EQ(Device.GetSystemTagsWalks(), ++walks);  // the slow pace

    // A counter the step moved is shown by the next pass, once.
    pushes = 0;
    TDevice::IncCounter(sent);
    Device.ProcessSystemTags();
    Device.ProcessSystemTags();
    EXPECT_EQ(Device.GetSystemTagsWalks(), ++walks);
    EXPECT_EQ(pushes, 1);

    // A client's write from another thread is taken by the next pass.
    std::thread([&] { Device.GetEnableTag()->SetWriteValue(TVariant(false)); }).join();
    Device.ProcessSystemTags();
    EXPECT_EQ(Device.GetSystemTagsWalks(), ++walks);
    EXPECT_FALSE(Device.GetEnableTag()->GetValue().AsBool());

    // A command reads true for one pass, as when every pass walked.
    std::thread([&] { reset->SetWriteValue(TVariant(true)); }).join();
    Device.ProcessSystemTags();
    EXPECT_TRUE(reset->GetValue().AsBool());
    EXPECT_EQ(Counter(sent), 0u);
    Device.ProcessSystemTags();
    EXPECT_FALSE(reset->GetValue().AsBool());
    EXPECT_EQ(Device.GetSystemTagsWalks(), walks + 2);

    sent->FOPCUAHandle = OPCUA_NO_HANDLE;
    hooks.OPCUAUpdateTagValue = savedPush;
}

TEST_F(DeviceTest, APassVisitsOnlyTheSystemTagsThatChangedAndReportsThemInListOrder) {
    Device.Start(true);
    TSystemTag* sent = Device.GetSentTag();
    TSystemTag* good = Device.GetGoodTag();
    std::vector<std::uint32_t> pushed;
    auto& hooks = TagHooks();
    const auto savedPush = hooks.OPCUAUpdateTagValue;
    hooks.OPCUAUpdateTagValue = [&](const TOPCUATagValue& v) {
        pushed.push_back(v.Handle);
        return true;
    };
    sent->FOPCUAHandle = 1;
    good->FOPCUAHandle = 2;
    const auto all = Device.GetSystemTags().GetCount();

    Device.ProcessSystemTags();  // the start asks for every tag
    EXPECT_EQ(Device.GetSystemTagsVisits(), all);

    // The counters an exchange moves: two visits, reported in the list's order whatever the order
    // they moved in; on the slow pass every tag is visited again.
    std::uint64_t visits = Device.GetSystemTagsVisits();
    for (std::uint32_t pass = 1; pass <= TDevice::SystemTagsRefreshPasses; ++pass) {
        pushed.clear();
        TDevice::IncCounter(good);
        TDevice::IncCounter(sent);
        Device.ProcessSystemTags();
        const std::uint64_t expected = pass == TDevice::SystemTagsRefreshPasses ? all : 2;
        ASSERT_EQ(Device.GetSystemTagsVisits() - visits, expected) << pass;
        ASSERT_EQ(pushed, (std::vector<std::uint32_t>{1, 2})) << pass;
        visits = Device.GetSystemTagsVisits();
    }

    // A poll command taken on a pass makes that pass visit the tags after it and report them all.
    pushed.clear();
    std::thread([&] { Device.GetPollTag()->SetWriteValue(TVariant(true)); }).join();
    Device.ProcessSystemTags();
    EXPECT_EQ(pushed, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(Device.GetPollTag()->GetValue().AsBool());
    Device.ProcessSystemTags();  // the command reads true for one pass
    EXPECT_FALSE(Device.GetPollTag()->GetValue().AsBool());

    // Nothing changed: no pass, no visit.
    visits = Device.GetSystemTagsVisits();
    Device.ProcessSystemTags();
    EXPECT_EQ(Device.GetSystemTagsVisits(), visits);

    sent->FOPCUAHandle = OPCUA_NO_HANDLE;
    good->FOPCUAHandle = OPCUA_NO_HANDLE;
    hooks.OPCUAUpdateTagValue = savedPush;
}

TEST_F(DeviceTest, ABlockTagIsTakenWhenSetAndTryCounterFollowsItsBlockOnEveryWalk) {
    TBlock* block = Device.AddBlock("A", 1000);
    block->FEnableOPC = true;
    Device.PrepareBlocksTags();
    Device.Start(true);
    Device.ProcessSystemTags();
    auto blockTag = [&](const std::string& name) -> TTag* {
        for (std::size_t i = 0; i < Device.GetBlocksTags().GetCount(); ++i)
            if (Device.GetBlocksTags().GetItem(static_cast<long>(i))->GetName() == name)
                return Device.GetBlocksTags().GetItem(static_cast<long>(i));
        return nullptr;
    };
    ASSERT_NE(blockTag("Period"), nullptr);

    // Walks that visit only the changed system tags (a counter moved).
    std::thread([&] { blockTag("Period")->SetWriteValue(TVariant(std::uint32_t{2000})); }).join();
    TDevice::IncCounter(Device.GetSentTag());
    Device.ProcessSystemTags();
    EXPECT_EQ(block->GetPeriod(0), 2000u);
    block->FTryCounter = 3;
    TDevice::IncCounter(Device.GetSentTag());
    Device.ProcessSystemTags();
    EXPECT_EQ(blockTag("TryCounter")->GetValue().AsUInt64(), 3u);
}

TEST(DeviceChannels, AFoundChannelIsKeptUntilAChannelListChangesAndNeverUsedOnceGone) {
    TChannelsList channels;
    auto owned = std::make_unique<TManualChannel>();
    owned->SetName("K1");
    TManualChannel* first = owned.get();
    channels.Add(std::move(owned));
    int lookups = 0;
    auto& env = DeviceEnvironment();
    env.FindChannelByGuid = [&](const TGuid& guid) {
        ++lookups;
        return channels.GetChannelByUniqueID(guid);
    };
    TTestDevice device;
    device.Init();
    device.SetChannel(0, first);
    const TGuid guid = first->GetUniqueNumber();

    for (int i = 0; i < 5; ++i) EXPECT_EQ(device.GetChannel(0), first);
    EXPECT_EQ(lookups, 1);  // once, not once per call

    // Deleted: the slot finds nothing, and never reads the freed channel.
    channels.Remove(first);
    EXPECT_EQ(device.GetChannel(0), nullptr);
    EXPECT_EQ(device.GetChannelName(0), "");

    // Replaced by another channel of the same identity: the slot finds the new one.
    auto replacement = std::make_unique<TManualChannel>();
    replacement->SetName("K2");
    replacement->SetUniqueNumber(guid);
    TManualChannel* second = replacement.get();
    channels.Add(std::move(replacement));
    EXPECT_EQ(device.GetChannel(0), second);
    EXPECT_EQ(device.GetChannelName(0), "K2");

    // The whole list cleared.
    channels.Clear();
    EXPECT_EQ(device.GetChannel(0), nullptr);
    env = TDeviceEnvironment{};
}

}  // namespace orvik
