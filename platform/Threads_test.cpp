#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvik::platform {

TEST(Threads, FailuresComeBackAsErrnoValues) {
    // No thread has a negative id.
    EXPECT_EQ(AdjustThreadPriority(-1, 1), ESRCH);
    EXPECT_GT(CurrentThreadId(), 0);
}

}  // namespace orvik::platform
