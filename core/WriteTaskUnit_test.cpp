#include "core/WriteTaskUnit.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/TagsUnit.h"
#include "foundation/Dispatcher.h"
#include "foundation/Exceptions.h"

namespace orvik {

namespace {
constexpr auto Forever = std::chrono::milliseconds::max();

std::unique_ptr<TSimpleTag> MakeTag(const std::string& name) {
    auto tag = std::make_unique<TSimpleTag>();
    tag->SetFullName(name);
    return tag;
}
}  // namespace

TEST(DeviceWriteTask, ResultsStartFailedAndKeepTheRequestersIndexes) {
    auto a = MakeTag("Dev.A"), b = MakeTag("Dev.B"), absent = MakeTag("Dev.C");
    TDeviceWriteTask task;
    task.AddTag(a.get(), 7);
    task.AddTag(b.get(), 3);
    task.AddTag(a.get(), 9);

    EXPECT_EQ(static_cast<std::uint32_t>(HR_E_FAIL), 0x80004005u);
    ASSERT_EQ(task.GetResultsCount(), 3u);
    const std::uint32_t indexes[] = {7, 3, 9};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(task.GetWriteTask(i).Error, HR_E_FAIL);
        EXPECT_EQ(task.GetWriteTask(i).OperationIndex, indexes[i]);
    }
    EXPECT_EQ(task.IndexOfTag(a.get()), 0);  // added twice: the first result
    EXPECT_EQ(task.IndexOfTag(b.get()), 1);
    EXPECT_EQ(task.IndexOfTag(absent.get()), -1);
    EXPECT_EQ(task.GetTags().GetCount(), 3u);
    EXPECT_FALSE(task.GetTags().GetOwnObjects());
    EXPECT_THROW(task.GetWriteTask(3), Exception);
    EXPECT_FALSE(task.GetReady());
    EXPECT_FALSE(task.GetCanceled());  // no cancel flag: never canceled
}

TEST(DeviceWriteTask, FinishFailsEveryResultOnlyWhenAsked) {
    auto a = MakeTag("Dev.A"), b = MakeTag("Dev.B");
    for (bool fail : {false, true}) {
        TDeviceWriteTask task;
        task.AddTag(a.get(), 0);
        task.AddTag(b.get(), 1);
        task.SetResultForAll(HR_S_OK);
        task.GetWriteTask(1).Error = static_cast<HRESULT>(0xC0040006u);
        task.Finish(fail);
        EXPECT_EQ(task.GetWriteTask(0).Error, fail ? HR_E_FAIL : HR_S_OK) << fail;
        EXPECT_EQ(task.GetWriteTask(1).Error, fail ? HR_E_FAIL : static_cast<HRESULT>(0xC0040006u)) << fail;
        EXPECT_FALSE(task.GetReady());
    }
}

// The requester cancels; the processing thread sees it, drops the task and marks it ready; the
// waiter wakes with every result failed.
TEST(DeviceWriteTask, CancelIsSeenByTheDeviceAndTheWaiterWakes) {
    auto a = MakeTag("Dev.A"), b = MakeTag("Dev.B");
    std::atomic<bool> cancel{false};
    TDeviceWriteTask task(&cancel);
    task.AddTag(a.get(), 0);
    task.AddTag(b.get(), 1);
    EXPECT_FALSE(task.GetCanceled());
    EXPECT_FALSE(task.WaitReady(std::chrono::milliseconds(0)));

    TReadyFlag cancelSet;
    bool seenCanceled = false;
    std::thread device([&] {
        cancelSet.Wait(Forever);
        seenCanceled = task.GetCanceled();
        task.Finish(true);
        task.SetReady(true);
    });
    cancel = true;
    cancelSet.Set(true);
    EXPECT_TRUE(task.WaitReady(Forever));
    device.join();

    EXPECT_TRUE(seenCanceled);
    EXPECT_TRUE(task.GetReady());
    for (std::size_t i = 0; i < task.GetResultsCount(); ++i) EXPECT_EQ(task.GetWriteTask(i).Error, HR_E_FAIL);
}

TEST(DeviceWriteTask, WaiterSeesResultsWrittenBeforeReady) {
    auto a = MakeTag("Dev.A");
    TDeviceWriteTask task;
    task.AddTag(a.get(), 0);
    std::thread device([&] {
        task.GetTags().Clear();  // the device takes the tags
        task.GetWriteTask(0).Error = HR_S_OK;
        task.SetReady(true);
    });
    EXPECT_TRUE(task.WaitReady(Forever));
    device.join();
    EXPECT_EQ(task.GetWriteTask(0).Error, HR_S_OK);
    EXPECT_TRUE(task.GetTags().GetIsEmpty());
}

// A waiter on the main thread keeps serving it: the device side here needs a main-thread call done
// before it can finish the task, which would deadlock a plain wait.
TEST(DeviceWriteTask, MainThreadWaiterKeepsPumping) {
    TPlainDispatcher dispatcher;  // this thread is its main thread
    TDeviceWriteTask task;
    TReadyFlag served;
    std::thread device([&] {
        dispatcher.Post([&] { served.Set(true); });
        served.Wait(std::chrono::seconds(60));
        task.SetReady(true);
    });
    EXPECT_TRUE(task.WaitReady(std::chrono::seconds(60), &dispatcher));
    device.join();
    EXPECT_TRUE(served.Get());
}

}  // namespace orvik
