#pragma once
// The dispatcher's contract, one typed suite run over every implementation: the plain loop in the
// foundation's tests, the Qt loop in the windows' tests. A dispatcher type adds Run (serves until
// Quit; the calling thread is the main thread), Quit (from any thread) and GetQuit to the interface.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Dispatcher.h"

namespace orvik::test {

// Whether an error ended the loop: only a loop that can end on one says so.
template <class T>
bool EndedOnError(const T& loop) {
    if constexpr (requires { loop.GetFailed(); })
        return loop.GetFailed();
    else
        return false;
}

// Holds the loop until a timer set at `since` with `interval` has fallen due.
inline void BusyUntilDue(std::chrono::steady_clock::time_point since, std::chrono::milliseconds interval) {
    while (std::chrono::steady_clock::now() <= since + interval)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

template <class T>
class DispatcherContract : public ::testing::Test {};
TYPED_TEST_SUITE_P(DispatcherContract);

TYPED_TEST_P(DispatcherContract, SendRunsOnTheLoopThreadAndPostKeepsOrder) {
    TypeParam loop;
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

TYPED_TEST_P(DispatcherContract, SendFromAnotherThreadFailsWhenTheLoopQuitsUnserved) {
    TypeParam loop;  // never runs
    std::atomic<bool> result{true};
    std::thread worker([&] { result = loop.Send([] {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop.Quit();
    worker.join();
    EXPECT_FALSE(result);
}

TYPED_TEST_P(DispatcherContract, SendHandsTheCallsExceptionBackAndTheLoopGoesOn) {
    TypeParam loop;
    std::thread worker([&] {
        EXPECT_THROW(loop.Send([] { throw std::runtime_error("handler"); }), std::runtime_error);
        EXPECT_TRUE(loop.Send([] {}));
        loop.Quit();
    });
    loop.Run();
    worker.join();
    EXPECT_FALSE(EndedOnError(loop));
    EXPECT_FALSE(loop.Send([] { throw std::runtime_error("late"); })) << "after the quit it never runs";
}

TYPED_TEST_P(DispatcherContract, TimersAndWaitPumping) {
    TypeParam loop;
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

TYPED_TEST_P(DispatcherContract, NamedTimerKilledOrReplacedAfterItFellDueNeverTicks) {
    using namespace std::chrono_literals;
    TypeParam loop;
    std::vector<std::string> ticks;
    const auto set = std::chrono::steady_clock::now();
    ASSERT_TRUE(loop.SetTimer(7, 1ms, [&] { ticks.push_back("killed"); }));
    ASSERT_TRUE(loop.SetTimer(8, 1ms, [&] { ticks.push_back("old call"); }));
    // A posted call keeps the loop busy past the ticks, then kills one and gives the other a new
    // call and a period that has not run out.
    loop.Post([&] {
        BusyUntilDue(set, 1ms);
        loop.KillTimer(7);
        loop.SetTimer(8, 1h, [&] { ticks.push_back("new call"); });
    });
    loop.WaitPumping([] { return false; }, 30ms);
    EXPECT_EQ(ticks, std::vector<std::string>{});

    // Two timers due together, each handler killing both: only the first of them ever ticks.
    loop.SetTimer(1, 1ms, [&] {
        ticks.push_back("1");
        loop.KillTimer(1);
        loop.KillTimer(2);
    });
    loop.SetTimer(2, 1ms, [&] {
        ticks.push_back("2");
        loop.KillTimer(1);
        loop.KillTimer(2);
    });
    BusyUntilDue(std::chrono::steady_clock::now(), 1ms);
    EXPECT_TRUE(loop.WaitPumping([&] { return !ticks.empty(); }, 10s));
    loop.WaitPumping([] { return false; }, 30ms);
    EXPECT_EQ(ticks.size(), 1u);

    // Named ids are apart from StartTimer's numbers; a named timer repeats until killed.
    int named = 0;
    const TTimerId numbered = loop.StartTimer(1h, [] {});
    loop.SetTimer(static_cast<std::uint32_t>(numbered), 1ms, [&] { ++named; });
    loop.StopTimer(numbered);
    EXPECT_TRUE(loop.WaitPumping([&] { return named >= 3; }, 10s));
    loop.KillTimer(static_cast<std::uint32_t>(numbered));

    loop.Quit();
    EXPECT_FALSE(loop.SetTimer(9, 1ms, [] {})) << "no timers once the loop has quit";
}

TYPED_TEST_P(DispatcherContract, PumpInsideAHandlerServesCallsQueuedBeforeIt) {
    using namespace std::chrono_literals;
    TypeParam loop;
    std::vector<std::string> order;
    bool secondRan = false;
    loop.Post([&] {
        order.push_back("first begins");
        EXPECT_TRUE(loop.WaitPumping([&] { return secondRan; }, 10s));
        order.push_back("first ends");
    });
    loop.Post([&] {
        order.push_back("second");
        secondRan = true;
    });
    EXPECT_TRUE(loop.WaitPumping([&] { return order.size() == 3; }, 10s));
    EXPECT_EQ(order, (std::vector<std::string>{"first begins", "second", "first ends"}));

    // Inside a timer: a worker's send, made while the handler waits, runs on the main thread there.
    std::atomic<bool> waiting{false};
    bool sent = false;
    std::thread::id sentOn;
    loop.SetTimer(3, 1ms, [&] {
        loop.KillTimer(3);
        waiting = true;
        EXPECT_TRUE(loop.WaitPumping([&] { return sent; }, 10s));
    });
    std::thread worker([&] {
        for (int i = 0; !waiting && i < 10000; ++i) std::this_thread::sleep_for(1ms);
        loop.Send([&] {
            sentOn = std::this_thread::get_id();
            sent = true;
        });
    });
    EXPECT_TRUE(loop.WaitPumping([&] { return sent; }, 10s));
    loop.Quit();  // answers the worker's send should the timer have failed to serve it
    worker.join();
    EXPECT_EQ(sentOn, std::this_thread::get_id());
}

TYPED_TEST_P(DispatcherContract, ThousandPostsFromAWorkerRunOnTheMainThreadInOrder) {
    using namespace std::chrono_literals;
    TypeParam loop;
    constexpr int Count = 1000;
    std::vector<int> order;
    bool elsewhere = false;
    std::thread worker([&] {
        for (int i = 0; i < Count; ++i)
            loop.Post([&, i] {
                elsewhere = elsewhere || !loop.IsMainThread();
                order.push_back(i);
            });
    });
    // The wait keeps serving the calls until the last one has run.
    EXPECT_TRUE(loop.WaitPumping([&] { return order.size() == Count; }, 30s));
    worker.join();
    EXPECT_FALSE(elsewhere);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(Count));
    for (int i = 0; i < Count; ++i) ASSERT_EQ(order[i], i);
}

TYPED_TEST_P(DispatcherContract, SendOnTheMainThreadRunsInline) {
    TypeParam loop;  // not running: an inline call needs no loop
    std::thread::id ranOn;
    EXPECT_TRUE(loop.Send([&] { ranOn = std::this_thread::get_id(); }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_THROW(loop.Send([] { throw std::runtime_error("inline"); }), std::runtime_error);
}

REGISTER_TYPED_TEST_SUITE_P(DispatcherContract, SendRunsOnTheLoopThreadAndPostKeepsOrder,
                            SendFromAnotherThreadFailsWhenTheLoopQuitsUnserved,
                            SendHandsTheCallsExceptionBackAndTheLoopGoesOn, TimersAndWaitPumping,
                            NamedTimerKilledOrReplacedAfterItFellDueNeverTicks,
                            PumpInsideAHandlerServesCallsQueuedBeforeIt,
                            ThousandPostsFromAWorkerRunOnTheMainThreadInOrder, SendOnTheMainThreadRunsInline);

}  // namespace orvik::test
