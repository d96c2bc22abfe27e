/*
 * Tests the hand-over of a task between a device thread and a channel thread, the queue in
 * between, and the serial settings. The state tests drive the active and finished flags through
 * short sequences. One test runs two real threads through many exchanges of a single reused task,
 * and another holds the queue's lock in a second thread. The rest work on one thread and check
 * copies, limits and indexes at their edges.
 */
#include "core/ChannelTaskUnit.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace orvik {

namespace {
using Bytes = std::vector<std::uint8_t>;
}

TEST(ChannelTask, NewTaskIsIdleWithDefaultAnswerLimit) {
    TChannelTask task;
    EXPECT_FALSE(task.GetActive());
    EXPECT_FALSE(task.GetFinished());
    EXPECT_EQ(task.GetMaxRecSize(), 32768u);
    EXPECT_EQ(task.GetSendSize(), 0u);
    EXPECT_EQ(task.GetRecSize(), 0u);
    EXPECT_EQ(task.GetSendTime(), 0);
    EXPECT_EQ(task.GetData(), nullptr);
    EXPECT_EQ(task.GetConnectionSettings(), nullptr);
}

TEST(ChannelTask, ActiveAndFinishedAreNeverBothSet) {
    enum Op { ActiveOn, ActiveOff, FinishedOn, FinishedOff };
    struct Case {
        std::vector<Op> ops;
        bool active, finished;
    };
    // The operations of a row run in order on a new task, and only the final pair of flags is
    // compared.
    const std::vector<Case> cases{
        {{ActiveOn}, true, false},
        {{FinishedOn, ActiveOn}, true, false},  // re-queuing a finished task clears finished
        {{ActiveOn, FinishedOn}, false, true},  // ending an active task clears active
        {{ActiveOn, ActiveOff}, false, false},
        {{FinishedOn, ActiveOff}, false, true},  // clearing one flag leaves the other alone
        {{ActiveOn, FinishedOff}, true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        TChannelTask task;
        for (Op op : cases[i].ops) {
            if (op == ActiveOn) task.SetActive(true);
            if (op == ActiveOff) task.SetActive(false);
            if (op == FinishedOn) task.SetFinished(true);
            if (op == FinishedOff) task.SetFinished(false);
        }
        EXPECT_EQ(task.GetActive(), cases[i].active) << "case " << i;
        EXPECT_EQ(task.GetFinished(), cases[i].finished) << "case " << i;
    }
}

TEST(ChannelTask, BuffersAreCopiedAndReadBackWithinTheCallersCapacity) {
    TChannelTask task;
    Bytes request{1, 3, 0, 0, 0, 10};
    task.SetSendBuff(request);
    request[0] = 99;  // the task holds its own copy
    EXPECT_EQ(task.GetSendSize(), 6u);
    std::array<std::uint8_t, 4> small{};
    EXPECT_EQ(task.GetSendBuff(small), 4u);
    EXPECT_EQ(small, (std::array<std::uint8_t, 4>{1, 3, 0, 0}));

    task.SetRecBuff(Bytes{1, 3, 2, 0, 7});
    EXPECT_EQ(task.GetRecSize(), 5u);
    std::array<std::uint8_t, 3> part{};
    EXPECT_EQ(task.GetRecBuff(part), 3u);  // never past the caller's buffer
    EXPECT_EQ(part, (std::array<std::uint8_t, 3>{1, 3, 2}));
    // Zero-filled and larger than the answer: room[4] is the last answer byte, and room[5] staying
    // 0 shows that the copy stopped after five.
    std::array<std::uint8_t, 8> room{};
    EXPECT_EQ(task.GetRecBuff(room), 5u);
    EXPECT_EQ(room[4], 7);
    EXPECT_EQ(room[5], 0);
    EXPECT_EQ(task.GetRecBuff(), (Bytes{1, 3, 2, 0, 7}));

    task.SetRecBuff({});
    EXPECT_EQ(task.GetRecSize(), 0u);
    EXPECT_TRUE(task.GetRecBuff().empty());
    EXPECT_EQ(task.GetRecBuff(room), 0u);
}

// The channel thread stores the answer, then marks the task finished; the device thread, once it
// sees the flag, must see the whole answer.
TEST(ChannelTask, AnswerIsCompleteOnceFinishedIsSeen) {
    TChannelTask task;
    TTasksQueue queue;
    // Tags wrap at 256, since exchange 256 uses tag 0 again, but neighbouring exchanges always
    // differ. An answer left over from the exchange before is therefore noticed.
    constexpr int Exchanges = 2000;
    std::atomic<bool> failed{false};
    std::thread channel([&] {
        for (int n = 0; n < Exchanges;) {
            ICritSection guard;
            // The guard lives for one pass of the loop, so every continue gives the queue back
            // before the next attempt.
            if (!queue.TryLock(guard)) continue;
            TChannelTask* t = queue.GetItem(0);
            if (t == nullptr || !t->GetActive()) continue;
            const Bytes request(t->GetSendData().begin(), t->GetSendData().end());
            // All 64 bytes repeat the request's tag, so an answer seen half written would not
            // match.
            Bytes answer(64, request.at(0));
            t->SetRecBuff(answer);
            // The task leaves the queue before it is marked finished. From that mark on the other
            // thread may refill it, so this thread does not touch it again.
            queue.Delete(0);
            t->SetFinished(true);
            ++n;
        }
    });
    for (int n = 0; n < Exchanges; ++n) {
        const auto tag = static_cast<std::uint8_t>(n);
        task.SetSendBuff(Bytes{tag});
        task.SetRecBuff({});
        // Also clears the finished flag of the previous exchange. Without that the wait below
        // would end at once with the empty answer. It comes before Add because the channel passes
        // over a task that is not active.
        task.SetActive(true);
        queue.Add(&task);
        while (!task.GetFinished()) std::this_thread::yield();
        const Bytes answer = task.GetRecBuff();
        if (answer != Bytes(64, tag)) failed = true;
    }
    // Joining first means that the channel thread has let go of the queue and the task before they
    // are examined or destroyed.
    channel.join();
    EXPECT_FALSE(failed.load());
    EXPECT_TRUE(queue.GetIsEmpty());
}

TEST(TasksQueue, ClearEndsEveryTaskWithoutAnAnswerAndKeepsTheTasks) {
    TChannelTask a, b;
    // Every field that Clear must overwrite starts with something else: an answer of two bytes, a
    // send time of 12345 and the active flag.
    for (TChannelTask* t : {&a, &b}) {
        t->SetSendBuff(Bytes{1, 2, 3});
        t->SetRecBuff(Bytes{9, 9});
        t->SetSendTime(12345);
        t->SetActive(true);
    }
    TTasksQueue queue;
    EXPECT_EQ(queue.Add(&a), 0u);
    EXPECT_EQ(queue.Add(&b), 1u);
    EXPECT_EQ(queue.GetCount(), 2u);

    queue.Clear();

    for (TChannelTask* t : {&a, &b}) {
        EXPECT_TRUE(t->GetFinished());
        EXPECT_FALSE(t->GetActive());
        EXPECT_EQ(t->GetSendTime(), 1);
        EXPECT_EQ(t->GetRecSize(), 0u);
        EXPECT_EQ(t->GetSendSize(), 3u);  // the request stays for a re-queue
    }
    EXPECT_TRUE(queue.GetIsEmpty());
    EXPECT_EQ(queue.GetCount(), 0u);
    EXPECT_EQ(queue.GetItem(0), nullptr);

    // Clearing while the caller already holds the lock (as a disconnecting channel does).
    queue.Add(&a);
    a.SetActive(true);
    {
        // This thread enters the section twice, here and inside Clear, which works only because
        // the lock is re-entrant.
        auto guard = queue.Lock();
        queue.Clear();
    }
    EXPECT_TRUE(a.GetFinished());
    EXPECT_TRUE(queue.GetIsEmpty());
}

TEST(TasksQueue, IndexesOutsideTheQueueAreIgnored) {
    TChannelTask a, b;
    TTasksQueue queue;
    queue.Add(&a);
    queue.Add(&b);
    queue.Delete(2);  // index equal to the count
    queue.Delete(-1);
    EXPECT_EQ(queue.GetCount(), 2u);
    EXPECT_EQ(queue.GetItem(-1), nullptr);
    EXPECT_EQ(queue.GetItem(2), nullptr);
    EXPECT_EQ(queue.GetItem(1), &b);

    // The tasks behind the deleted one move up, so b goes from index 1 to 0.
    queue.Delete(0);
    EXPECT_EQ(queue.GetItem(0), &b);
    queue.Remove(&a);  // not queued any more: nothing happens
    EXPECT_EQ(queue.GetCount(), 1u);
    queue.Remove(&b);
    EXPECT_TRUE(queue.GetIsEmpty());
}

TEST(TasksQueue, TryLockNeverWaitsForAnotherHolder) {
    TTasksQueue queue;
    std::atomic<bool> held{false}, release{false};
    // The holder has to be another thread: a re-entrant lock would be granted again to the thread
    // that already has it.
    std::thread holder([&] {
        auto guard = queue.Lock();
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    {
        ICritSection guard;
        EXPECT_FALSE(queue.TryLock(guard));
        EXPECT_FALSE(guard.InSection());
    }
    release = true;
    // Once the thread has ended its guard is gone, so the second attempt must succeed.
    holder.join();
    ICritSection guard;
    EXPECT_TRUE(queue.TryLock(guard));
    EXPECT_TRUE(guard.InSection());
}

TEST(ComPortSettings, ResetAssignAndCompareLeaveThePortNameAlone) {
    TComPortSettings a;
    EXPECT_EQ(a.FBaudRate, 9600u);
    EXPECT_EQ(a.FByteSize, 8);
    EXPECT_EQ(a.FParity, 0);
    EXPECT_EQ(a.FStopBits, 0);
    EXPECT_EQ(a.FInterval, 4u);
    EXPECT_EQ(a.FTimeout, 100u);
    EXPECT_FALSE(a.FCTSEnable || a.FDSREnable || a.FRTSMode || a.FDTRMode);

    a.FPortName = "/dev/ttyS0";
    TComPortSettings b;
    b.FPortName = "/dev/ttyUSB1";
    // All ten compared fields are moved off their defaults, so a field that Assign or Reset forgot
    // would make a later Compare fail.
    b.FBaudRate = 19200;
    b.FParity = 2;
    b.FStopBits = 2;
    b.FByteSize = 7;
    b.FTimeout = 300;
    b.FInterval = 20;
    b.FRTSMode = 3;
    b.FDTRMode = 1;
    b.FCTSEnable = true;
    b.FDSREnable = true;
    EXPECT_FALSE(a.Compare(b));

    a.Assign(b);
    EXPECT_EQ(a.FPortName, "/dev/ttyS0");
    EXPECT_TRUE(a.Compare(b));
    a.Assign(nullptr);
    EXPECT_TRUE(a.Compare(b));

    a.Reset();
    EXPECT_EQ(a.FPortName, "/dev/ttyS0");
    // The fresh object has an empty port name and still compares equal, because the name takes no
    // part in Compare.
    EXPECT_TRUE(a.Compare(TComPortSettings{}));
}

}  // namespace orvik
