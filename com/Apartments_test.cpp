#include "com/Apartments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Dispatcher.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(ComApartments, InitialisationIsCountedPerThread) {
    EXPECT_FALSE(CoIsThreadInitialized());
    EXPECT_EQ(CoInitialize(), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);  // not counted

    std::thread other([] {
        EXPECT_FALSE(CoIsThreadInitialized()) << "each thread has its own mark";
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
    other.join();

    CoUninitialize();
    EXPECT_TRUE(CoIsThreadInitialized()) << "one initialisation is still held";
    CoUninitialize();
    EXPECT_FALSE(CoIsThreadInitialized());
    CoUninitialize();  // one too many: nothing to take back
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "unmarked: any model again";
    CoUninitialize();
}

// As at the start: the OPC client side sets the security, then the server asks for its own from its
// AppID, then once more. Prints the three answers and ends the process.
[[noreturn]] void PrintSecurityAnswers() {
    const GUID appId{0x4213F848, 0xBA0D, 0x430E, {0xB4, 0xAE, 0xCA, 0xC2, 0xE7, 0xBF, 0x5A, 0x4C}};
    const HRESULT client = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE,
                                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    const HRESULT server = CoInitializeSecurity(&appId, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                RPC_C_IMP_LEVEL_DEFAULT, nullptr, EOAC_APPID, nullptr);
    const HRESULT again = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE,
                                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    std::fprintf(stderr, "%08X %08X %08X\n", static_cast<unsigned>(client), static_cast<unsigned>(server),
                 static_cast<unsigned>(again));
    std::exit(0);
}

TEST(ComApartments, SecurityIsANoOpThatIsTooLateOnceSet) {
    // The first call of a process counts, so it runs in a child of its own.
    EXPECT_EXIT(PrintSecurityAnswers(), ::testing::ExitedWithCode(0), "00000000 80010119 80010119");
}

class ComTimers : public ::testing::Test {
protected:
    void SetUp() override { SetMainDispatcher(&Loop); }
    void TearDown() override { SetMainDispatcher(nullptr); }
    // Keeps the loop busy until a period of `ms` from `since` has run out, so a tick has fallen due.
    static void HoldPast(std::chrono::steady_clock::time_point since, std::uint32_t ms) {
        while (std::chrono::steady_clock::now() <= since + std::chrono::milliseconds(ms))
            std::this_thread::sleep_for(1ms);
    }
    TPlainDispatcher Loop;
};

TEST_F(ComTimers, TimerKilledAfterItsTickFellDueNeverTicks) {
    const std::uint32_t group = 0x00010001;  // ids are table handles
    const std::uint32_t keepAlive = 0x00010002;
    std::vector<std::string> ticks;
    const auto set = std::chrono::steady_clock::now();
    ASSERT_TRUE(SetTimer(group, 10, [&] { ticks.push_back("group"); }));
    ASSERT_TRUE(SetTimer(keepAlive, 10, [&] {
        ticks.push_back("keep-alive");
        KillTimer(keepAlive);
    }));
    // A COM call on the main thread outlasts the period, then the client deactivates the group.
    Loop.Post([&] {
        HoldPast(set, 10);
        KillTimer(group);
    });
    EXPECT_TRUE(Loop.WaitPumping([&] { return !ticks.empty(); }, 10s));
    Loop.WaitPumping([] { return false; }, 50ms);
    EXPECT_EQ(ticks, std::vector<std::string>{"keep-alive"});

    // A timer set again takes the new call and period; a set timer repeats.
    int ticked = 0;
    ASSERT_TRUE(SetTimer(group, 10, [&] { ticks.push_back("stale"); }));
    ASSERT_TRUE(SetTimer(group, 10, [&] { ++ticked; }));
    EXPECT_TRUE(Loop.WaitPumping([&] { return ticked >= 2; }, 10s));
    KillTimer(group);
    EXPECT_EQ(ticks.size(), 1u);

    SetMainDispatcher(nullptr);
    EXPECT_FALSE(SetTimer(group, 10, [] {})) << "no main loop";
    KillTimer(group);  // and nothing to kill
}

TEST_F(ComTimers, PumpInsideATimerHandlerRunsAPostQueuedBeforeIt) {
    const std::uint32_t group = 7;
    std::vector<std::string> order;
    bool posted = false;
    ASSERT_TRUE(SetTimer(group, 10, [&] {
        KillTimer(group);
        order.push_back("tick begins");
        Loop.Post([&] {
            order.push_back("post");
            posted = true;
        });
        // A wait of the engine on the main thread: the post queued before it runs inside it.
        EXPECT_TRUE(Loop.WaitPumping([&] { return posted; }, 10s));
        order.push_back("tick ends");
    }));
    EXPECT_TRUE(Loop.WaitPumping([&] { return order.size() == 3; }, 10s));
    EXPECT_EQ(order, (std::vector<std::string>{"tick begins", "post", "tick ends"}));
}

}  // namespace
}  // namespace orvik
