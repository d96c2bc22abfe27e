#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace orvik::platform {

TEST(Threads, FailuresComeBackAsErrnoValues) {
    // No thread has a negative id.
    EXPECT_EQ(AdjustThreadPriority(-1, 1), ESRCH);
    EXPECT_GT(CurrentThreadId(), 0);
}

// A stack overflow can be reported only from an alternate signal stack: the child overflows one
// thread, started as the case says, and the report must name that thread as the faulting one. A bare
// thread is the control that shows the child would die unreported without one. The sanitizer's own
// alternate stacks are turned off in the child, so only the program's count.
TEST(ThreadStart, AStackOverflowIsReportedOnThreadsTheHelperStarts) {
    using namespace std::chrono_literals;
    struct Case {
        const char* Mode;
        const char* Thread;
        bool Reported;
    };
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(sanitizer ? sanitizer : "") + ":use_sigaltstack=0";
    for (const auto& c : {Case{"started", "Overflowing", true}, Case{"resolver", "HostResolve", true},
                          Case{"plain", "Overflowing", false}}) {
        SCOPED_TRACE(c.Mode);
        const std::string folder = test::MakeTempDir(std::string("overflow-") + c.Mode);
        const std::string out = folder + ".out";
        test::TChildProcess child;
        child.Start(ORVIK_THREAD_OVERFLOW_CHILD, {folder, c.Mode}, {{"ASAN_OPTIONS", asanOptions}}, out);
        EXPECT_EQ(child.Wait(60s), 128 + SIGSEGV) << test::ReadFile(out);

        std::vector<std::string> reports;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            reports.push_back(entry.path().string());
        if (!c.Reported) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u) << test::ReadFile(out);
        const std::string text = test::ReadFile(reports[0]);
        EXPECT_NE(text.find("\nSIGSEGV at 0x"), std::string::npos) << text;
        EXPECT_NE(text.find("\n#0 "), std::string::npos) << text;
        EXPECT_NE(text.find(" \"" + std::string(c.Thread) + "\" (faulted)\n"), std::string::npos) << text;
        EXPECT_NE(test::ReadFile(out).find("report: " + reports[0]), std::string::npos);
    }
}

}  // namespace orvik::platform
