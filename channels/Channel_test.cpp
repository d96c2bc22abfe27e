/*
 * Checks the rules of the channel base class on a fake kind that has no line: how tasks are chosen
 * and ended, when the processing thread is woken, when an idle channel is released, which settings
 * outlive a run, and what is logged. The tests act as the channel's thread themselves, calling
 * Choose and Finish in place of a real exchange, so each outcome follows from the order of calls.
 * Log options and the device hook live outside a channel, and the tests that set them put them
 * back.
 */
#include "channels/Channel.h"

#include <gtest/gtest.h>

#include "channels/ProcessingWake.h"
#include "channels/testing/ChannelTestSupport.h"
#include "foundation/AuxilFunctions.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;

// A kind without a line: the base's rules are driven by hand.
class TFakeChannel : public TChannel {
public:
    TFakeChannel() {
        // Plain base settings are enough, since the fake adds none of its own.
        InitSettings(std::make_unique<TChannelSettings>(), std::make_unique<TChannelSettings>(),
                     std::make_unique<TChannelSettings>());
    }
    std::unique_ptr<TUniqueObject> CreateUnique() const override { return std::make_unique<TFakeChannel>(); }
    void ClearIncomingBuffer() override {}
    bool Connect() override { return true; }
    bool DoSend() override { return true; }
    bool DoReceive(std::uint32_t) override { return true; }
    bool SetConnectionSetting() override { return true; }
    std::string GetShortDescription() override { return GetName() + " (fake)"; }
    std::string GetShortLogInfo() override {
        ++LogInfoCalls;
        return "fake:1";
    }
    std::string GetChannelTypeString() const override { return "FAKE"; }
    void ProcessQueue() override {}

    // One choice of the task as the channel's thread makes it.
    TChannelTask* Choose() {
        // The choice is made with the queues locked, and FTask is read before the locks are let
        // go.
        auto locks = LockQueues();
        return ChooseTask() ? FTask : nullptr;
    }
    void Finish() {
        // The task is ended under the same locks, which is what puts off the wake checked further
        // down.
        auto locks = LockQueues();
        FinishTask();
    }
    using TChannel::ErrorLogDue;
    int LogInfoCalls = 0;  // a traffic record is built around this
};

// The write is queued last and still chosen first, ahead of two waiting reads.
TEST(ChannelBase, WritesAreChosenFirstAndGivenUpTasksLeaveUnsent) {
    TFakeChannel channel;
    channel.Start();
    TChannelTask read, write, abandoned;
    test::QueueTask(channel, abandoned, Hex("01"));
    test::QueueTask(channel, read, Hex("02"));
    test::QueueTask(channel, write, Hex("03"), true);
    EXPECT_EQ(channel.Choose(), &write);
    write.SetRecBuff(Hex("03"));
    channel.Finish();
    EXPECT_TRUE(write.GetFinished());
    EXPECT_TRUE(channel.GetWriteQueue().GetIsEmpty());

    abandoned.SetActive(false);  // its device gave it up
    // This choice is spent on ending the abandoned task and returns none. It takes that task off
    // the queue, so one read is left and the next call gets it. A send time of 1 is what a task
    // that ended unsent shows.
    EXPECT_EQ(channel.Choose(), nullptr);
    EXPECT_TRUE(abandoned.GetFinished());
    EXPECT_EQ(abandoned.GetSendTime(), 1);
    EXPECT_EQ(channel.GetReadQueue().GetCount(), 1u);
    EXPECT_EQ(channel.Choose(), &read);

    // Disconnecting ends the task already chosen, without any received bytes, and leaves nothing
    // to choose.
    channel.Disconnect();
    EXPECT_TRUE(read.GetFinished());
    EXPECT_EQ(read.GetSendTime(), 1);
    EXPECT_EQ(read.GetRecSize(), 0u);
    EXPECT_EQ(channel.Choose(), nullptr);
    channel.Stop();
}

// A task ended under the queue locks wakes the processing thread once the locks are let go; on a
// thread holding the channel's wake back (the TCP thread during a step), once that ends instead.
// Never lost, and a hold on another channel holds nothing of this one.
TEST(ChannelBase, AFinishedTaskWakesAfterTheLocksAndAfterAHoldOnItsChannel) {
    TFakeChannel channel, other;
    channel.Start();
    TChannelTask first, second, third;
    // The mark has to be taken before Finish; any change after that counts as a wake.
    const auto woken = [](std::uint32_t mark) { return ProcessingWakeMark() != mark; };

    test::QueueTask(channel, first, Hex("01"));
    ASSERT_EQ(channel.Choose(), &first);
    std::uint32_t mark = ProcessingWakeMark();
    channel.Finish();
    EXPECT_TRUE(first.GetFinished());
    EXPECT_TRUE(woken(mark));

    test::QueueTask(channel, second, Hex("02"));
    ASSERT_EQ(channel.Choose(), &second);
    {
        // The hold lasts to the end of this block, so the task is already finished while the mark
        // has not moved.
        const TChannel::TDeferredFinishedWake hold(&channel);
        mark = ProcessingWakeMark();
        channel.Finish();
        EXPECT_TRUE(second.GetFinished());
        EXPECT_FALSE(woken(mark));
    }
    EXPECT_TRUE(woken(mark));

    test::QueueTask(channel, third, Hex("03"));
    ASSERT_EQ(channel.Choose(), &third);
    {
        // The hold names the other channel, so the wake comes while the hold is still alive.
        const TChannel::TDeferredFinishedWake hold(&other);
        mark = ProcessingWakeMark();
        channel.Finish();
        EXPECT_TRUE(woken(mark));
    }
    channel.Stop();
}

TEST(ChannelBase, ReleaseCheckFollowsDueTimesAndTheEnableFlags) {
    TFakeChannel channel;
    channel.SetTimeout(500);
    test::TPollingRun run;
    channel.Start();
    EXPECT_TRUE(channel.GetActiveState());
    channel.ProcessExecuteTime();
    EXPECT_TRUE(channel.GetActiveState()) << "the due time 0 of the start keeps it needed";

    channel.SetEnableDisconnect(true);
    struct Step {
        std::int64_t DueIn;  // ms from now; -1: no device reported
        bool Active;
    };
    // Each row starts from the state the row before left, so their order matters: a due time 60000
    // ms away releases the channel, one 200 ms away takes it back, and no reported time releases
    // it again.
    for (const Step s : {Step{60000, false}, Step{200, true}, Step{-1, false}}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1010));
        if (s.DueIn >= 0) channel.AddExecuteTime(static_cast<std::int64_t>(NowAsInt64()) + s.DueIn);
        channel.ProcessExecuteTime();
        EXPECT_EQ(channel.GetActiveState(), s.Active) << s.DueIn;
    }
    // Queued work keeps it active whatever the due times say.
    TChannelTask task;
    // No due time is added before this check, just as in the last row that released the channel,
    // so the queued task alone makes the difference.
    test::QueueTask(channel, task, Hex("01"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1010));
    channel.ProcessExecuteTime();
    EXPECT_TRUE(channel.GetActiveState());
    channel.Stop();
}

TEST(ChannelBase, SettingsOfARunAreNotKeptAndDisablingPollReleasesTheChannel) {
    test::TChannelLogCapture log;
    TFakeChannel channel;
    channel.SetName("К1");
    // Set before the run, so this is the value that must come back after it; the 500 set during
    // the run must not.
    channel.SetDelay(10);
    std::vector<bool> hookCalls;
    // The hook captures locals of this test and is therefore removed before they go out of scope.
    SetChannelDevicesEnableHook([&](TChannel& ch, bool enable) {
        EXPECT_EQ(&ch, &channel);
        hookCalls.push_back(enable);
    });
    {
        test::TPollingRun run;
        channel.Start();
        channel.SetDelay(500);
        EXPECT_EQ(channel.GetDelay(), 500u);
        channel.SetEnableDevices(false);
        EXPECT_FALSE(channel.GetActiveState());
        EXPECT_FALSE(channel.GetEnableDevices());
        channel.Stop();
    }
    SetChannelDevicesEnableHook({});
    // One call, for the disabling itself. The flag is back to true after the run without the hook
    // being called for it.
    EXPECT_EQ(hookCalls, std::vector<bool>{false});
    EXPECT_EQ(log.Count("Запрещен опрос всех устройств на канале \"К1 (fake)\""), 1u);
    EXPECT_EQ(channel.GetDelay(), 10u);
    EXPECT_TRUE(channel.GetEnableDevices());
    // A second run must start from the kept 10 as well.
    test::TPollingRun run;
    channel.Start();
    EXPECT_EQ(channel.GetDelay(), 10u);
    channel.Stop();
}

TEST(ChannelBase, ErrorsAreLoggedOnceAndTrafficRecordsCarryTheBytes) {
    test::TChannelLogCapture log;
    TFakeChannel channel;
    channel.SetName("К1");
    channel.Start();
    // Only a text equal to the one just before is dropped. The third message makes the first text
    // new again, so four calls log three lines, two of them with the first text.
    for (const char* text : {"нет порта", "нет порта", "другая", "нет порта"}) channel.SetErrorMessage(text);
    EXPECT_EQ(log.Count("Канал \"К1 (fake)\". Ошибка: нет порта"), 2u);
    EXPECT_EQ(log.Count("Ошибка: другая"), 1u);

    channel.SaveBuffToLog(Hex("0A FF 00"), true);
    // An empty buffer makes no record, hence two records from three calls.
    channel.SaveBuffToLog({}, false);
    channel.SaveBuffToLog(Hex("7E"), false);
    const auto traffic = log.Find(";", "К1");
    ASSERT_EQ(traffic.size(), 2u);
    EXPECT_EQ(traffic[0].Text, "fake:1;SEND;3;0A FF 00");
    EXPECT_EQ(traffic[1].Text, "fake:1;REC;1;7E");
    channel.Stop();
    channel.SaveBuffToLog(Hex("01"), true);
    EXPECT_EQ(log.Find(";", "К1").size(), 2u) << "a stopped channel has no traffic source";
}

TEST(ChannelBase, TrafficRecordsAreBuiltOnlyWhenSomeoneTakesThem) {
    const TLogOptions saved = GetLogOptions();
    struct Case {
        std::vector<std::string> viewed;  // what the capture consumer asks for
        bool savePoll;                    // the log file takes channel records
        bool built;
    };
    // A record is built if the log file takes channel records or a consumer views this very
    // channel. Viewing the application's source or another channel does not count.
    for (const Case& c : {Case{{AppLogSourceName}, false, false}, Case{{AppLogSourceName}, true, true},
                          Case{{"К1"}, false, true}, Case{{"К2"}, false, false}}) {
        TLogOptions options = saved;
        options.EnableLogs = true;
        options.SavePoll = c.savePoll;
        SetLogOptions(options);
        test::TLogCaptureScope log(c.viewed);
        TFakeChannel channel;
        channel.SetName("К1");
        channel.Start();
        channel.SaveBuffToLog(Hex("0A FF 00"), true);
        EXPECT_EQ(channel.LogInfoCalls, c.built ? 1 : 0) << c.viewed[0] << " " << c.savePoll;
        // What is built reads as ever.
        if (c.viewed[0] == "К1") {
            const auto traffic = log.Capture().Find(";", "К1");
            ASSERT_EQ(traffic.size(), 1u);
            EXPECT_EQ(traffic[0].Text, "fake:1;SEND;3;0A FF 00");
        }
        channel.Stop();
    }
    // One line asking again and again follows the log file's choice as it is changed.
    {
        test::TLogCaptureScope log({AppLogSourceName});
        TFakeChannel channel;
        channel.SetName("К1");
        channel.Start();
        int expected = 0;
        // The expected count goes 0, 2, 4, 4, 6. Asking twice per setting checks the first answer
        // after a change and the repeated one.
        for (const bool savePoll : {false, true, true, false, true}) {
            TLogOptions options = saved;
            options.EnableLogs = true;
            options.SavePoll = savePoll;
            SetLogOptions(options);
            for (int i = 0; i < 2; ++i) channel.SaveBuffToLog(Hex("0A FF 00"), true);
            expected += savePoll ? 2 : 0;
            EXPECT_EQ(channel.LogInfoCalls, expected) << savePoll;
        }
        channel.Stop();
    }
    // The options are shared by the whole process, so later tests need the old ones back.
    SetLogOptions(saved);
}

TEST(ChannelBase, LinesThatRepeatOnTheirOwnAreLoggedOncePerTextAndPeriod) {
    using namespace std::chrono_literals;
    // Long periods where a line must be held back, so a descheduled test cannot outlive them.
    test::TChannelLogCapture log;
    TFakeChannel channel;
    channel.SetName("К1");
    // The arguments are the slot, the text and the period in ms.
    EXPECT_TRUE(channel.ErrorLogDue("переполнение", "буфер", 60000));
    EXPECT_FALSE(channel.ErrorLogDue("переполнение", "буфер", 60000));
    EXPECT_TRUE(channel.ErrorLogDue("переполнение", "другой", 60000)) << "a new text is said at once";
    // Slots keep apart: the error message neither resets another slot nor is held back by it.
    channel.SetErrorMessage("буфер");
    // The slot still remembers its own last text, although an error message was logged in between.
    EXPECT_FALSE(channel.ErrorLogDue("переполнение", "другой", 60000));
    // The same text in a fresh slot is due at once.
    EXPECT_TRUE(channel.ErrorLogDue("длина", "другой", 60000));
    channel.SetErrorMessage("буфер");
    EXPECT_EQ(log.Count("Ошибка: буфер"), 1u);
    std::this_thread::sleep_for(150ms);
    // The period that counts is the one given with this call: the line was last due under 60000,
    // but 150 ms have passed and only 100 are asked for.
    EXPECT_TRUE(channel.ErrorLogDue("переполнение", "другой", 100)) << "said again once the period is over";
    channel.SetErrorMessage("буфер");
    EXPECT_EQ(log.Count("Ошибка: буфер"), 1u) << "error messages have no period";
}

TEST(ChannelBase, MissingKeysLoadTheirDefaults) {
    TXmlDocument doc;
    // The element carries no settings, so each value read back is the default given by loading.
    LoadXmlText(doc, "<channel/>");
    TFakeChannel channel;
    channel.LoadSettings(doc.child("channel"));
    EXPECT_EQ(channel.GetName(), "Канал");
    EXPECT_EQ(channel.GetTimeout(), 1000u);
    EXPECT_EQ(channel.GetInterval(), 4u);
    EXPECT_EQ(channel.GetDelay(), 10u);
    EXPECT_TRUE(channel.GetEnableDevices());
    EXPECT_TRUE(channel.GetEnableOPC());
    EXPECT_EQ(channel.GetDescription(), "");
}

}  // namespace
}  // namespace orvik
