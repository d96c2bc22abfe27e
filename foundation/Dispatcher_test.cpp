#include "foundation/Dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace orvik {

TEST(PlainDispatcher, SendRunsOnTheLoopThreadAndPostKeepsOrder) {
    TPlainDispatcher loop;
    std::thread::id loopThread;
    std::vector<int> order;
    std::thread worker([&] {
        while (!loop.GetQuit() && loopThread == std::thread::id()) {
            loop.Send([&] { loopThread = std::this_thread::get_id(); });
        }
        loop.Post([&] { order.push_back(1); });
        loop.Post([&] { order.push_back(2); });
        EXPECT_FALSE(loop.IsMainThread());
        EXPECT_TRUE(loop.Send([&] { order.push_back(3); }));
        order.push_back(4);  // Send waited for the call: 3 is in before this
        loop.Quit();
    });
    loop.Run();
    worker.join();
    EXPECT_EQ(loopThread, std::this_thread::get_id());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(loop.Post([] {}));
    EXPECT_FALSE(loop.Send([] {}));  // after the loop quit: failure, not a hang
}

TEST(PlainDispatcher, SendFromAnotherThreadFailsWhenTheLoopQuitsUnserved) {
    TPlainDispatcher loop;  // never runs
    std::atomic<bool> result{true};
    std::thread worker([&] { result = loop.Send([] {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop.Quit();
    worker.join();
    EXPECT_FALSE(result);
}

TEST(PlainDispatcher, SendHandsTheCallsExceptionBackAndTheLoopGoesOn) {
    TPlainDispatcher loop;
    std::thread worker([&] {
        EXPECT_THROW(loop.Send([] { throw std::runtime_error("handler"); }), std::runtime_error);
        EXPECT_TRUE(loop.Send([] {}));
        loop.Quit();
    });
    loop.Run();
    worker.join();
    EXPECT_FALSE(loop.GetFailed());
    EXPECT_FALSE(loop.Send([] { throw std::runtime_error("late"); })) << "after the quit it never runs";
}

TEST(PlainDispatcher, TimersAndWaitPumping) {
    TPlainDispatcher loop;
    int ticks = 0;
    const TTimerId id = loop.StartTimer(std::chrono::milliseconds(1), [&] { ++ticks; });
    EXPECT_TRUE(loop.WaitPumping([&] { return ticks >= 3; }, std::chrono::seconds(10)));
    loop.StopTimer(id);
    const int stopped = ticks;
    loop.WaitPumping([] { return false; }, std::chrono::milliseconds(10));
    EXPECT_EQ(ticks, stopped);

    bool once = false;
    int onceCount = 0;
    loop.StartTimer(
        std::chrono::milliseconds(1),
        [&] {
            once = true;
            ++onceCount;
        },
        false);
    EXPECT_TRUE(loop.WaitPumping([&] { return once; }, std::chrono::seconds(10)));
    loop.WaitPumping([] { return false; }, std::chrono::milliseconds(10));
    EXPECT_EQ(onceCount, 1);
}

}  // namespace orvik
