/*
 * Checks the lock with contenders in the same process, in a forked child and in a second thread.
 * Objects in one process compete because each opens the file for itself. The children leave
 * through _exit, so they run neither destructors nor the parent's test code.
 */
#include "platform/LockFile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/TestSupport.h"

namespace orvik::platform {

TEST(LockFile, ExistsOnlyWhileALiveHolderHasIt) {
    const std::string path = test::MakeTempDir("lock") + "/orvik_setup";
    EXPECT_FALSE(TLockFile::IsHeld(path));
    {
        TLockFile lock;
        ASSERT_TRUE(lock.Acquire(path));
        EXPECT_TRUE(TLockFile::IsHeld(path));
        TLockFile second;
        std::string error;
        EXPECT_FALSE(second.Acquire(path, &error));
        EXPECT_FALSE(error.empty());

        // Another process sees it held too.
        const pid_t child = fork();
        if (child == 0) _exit(TLockFile::IsHeld(path) ? 0 : 1);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The file stays, but nobody holds it.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_FALSE(TLockFile::IsHeld(path));
}

TEST(LockFile, ADeadHolderReleasesIt) {
    const std::string path = test::MakeTempDir("lock2") + "/orvik";
    const pid_t child = fork();
    if (child == 0) {
        TLockFile lock;
        lock.Acquire(path);
        _exit(0);  // dies holding it
    }
    int status = 0;
    // Waiting first matters: until the child has ended, Acquire could still meet its lock and
    // fail.
    waitpid(child, &status, 0);
    TLockFile lock;
    EXPECT_TRUE(lock.Acquire(path));
}

TEST(LockFile, AWaitingAcquireTakesItOnceTheHolderLetsGo) {
    const std::string path = test::MakeTempDir("lock3") + "/orvik.lock";
    TLockFile holder;
    ASSERT_TRUE(holder.Acquire(path));
    std::atomic<bool> released{false};
    std::atomic<bool> sawReleased{false};
    std::thread waiter([&] {
        TLockFile lock;
        // flock conflicts between open files of one process too, so this waits for the holder.
        if (lock.AcquireWaiting(path)) sawReleased = released.load();
    });
    // Gives the waiter time to reach the lock; a slow start does not fail the test, it just meets
    // no contention.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set before Release, so a waiter that gets the lock must read true.
    released = true;
    holder.Release();
    waiter.join();
    EXPECT_TRUE(sawReleased);

    TLockFile missing;
    std::string error;
    // The folder does not exist, so open fails before any waiting.
    EXPECT_FALSE(missing.AcquireWaiting(path + ".d/none", &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace orvik::platform
