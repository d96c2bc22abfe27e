/*
 * Checks process lookup and signal names, using a child that has ended.
 */
#include "platform/HostInfo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace orvik::platform {

TEST(HostInfo, GoneProcessesAndUnknownSignalsAreNotReported) {
    const pid_t child = ::fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    // The child must be reaped first: until then it remains a zombie, which still counts as
    // existing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(ProcessExists(child));
    EXPECT_FALSE(ProcessExists(0));
    EXPECT_TRUE(ProcessExists(CurrentProcessId()));

    EXPECT_EQ(SignalName(SIGSEGV), "SIGSEGV");
    EXPECT_EQ(SignalName(-1), "");
}

}  // namespace orvik::platform
