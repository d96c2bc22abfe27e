#include "platform/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/TestSupport.h"

namespace orvik::platform {
namespace {

// Both ways a child is started: posix_spawn, and fork + exec when a death signal is asked for.
struct TLaunchPath {
    const char* Name;
    int DeathSignal;
};
constexpr TLaunchPath LaunchPaths[] = {{"spawn", 0}, {"fork", SIGKILL}};

TProcessOptions Shell(const std::string& script, int deathSignal) {
    TProcessOptions o;
    o.Program = "/bin/sh";
    o.Arguments = {"-c", script};
    o.DeathSignal = deathSignal;
    return o;
}

// Runs the child with its standard output into a pipe and returns what it wrote until it ended.
std::string RunForOutput(TProcessOptions options, TExitStatus* status = nullptr) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "(no pipe)";
    options.Stdout = TChildStream::Descriptor(out[1]);
    TProcess child;
    std::string error;
    const bool started = child.Start(options, error);
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; started && (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            text.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(out[0]);
    if (!started) return "(not started) " + error;
    EXPECT_TRUE(child.Wait(20000));
    if (status) *status = child.GetExitStatus();
    return text;
}

}  // namespace

TEST(Process, StartFailuresAreReportedWithTheirCause) {
    const std::string dir = test::MakeTempDir("proc");
    for (const auto& path : LaunchPaths) {
        struct Case {
            const char* what;
            TProcessOptions options;
            int code;
        };
        TProcessOptions missing = Shell("true", path.DeathSignal);
        missing.Program = dir + "/no-such-program";
        TProcessOptions notInPath = missing;
        notInPath.Program = "orvik-no-such-program";
        TProcessOptions badFolder = Shell("true", path.DeathSignal);
        badFolder.WorkingFolder = dir + "/no-such-folder";
        TProcessOptions badFd = Shell("true", path.DeathSignal);
        badFd.Stdout = TChildStream::Descriptor(1 << 20);
        TProcessOptions clash = Shell("true", path.DeathSignal);
        clash.ExtraDescriptors = {{1, 0}};
        for (const auto& c : std::vector<Case>{{"missing program", missing, ENOENT},
                                               {"not in PATH", notInPath, ENOENT},
                                               {"missing folder", badFolder, ENOENT},
                                               {"closed descriptor", badFd, EBADF},
                                               {"extra descriptor on a standard one", clash, EINVAL}}) {
            TProcess child;
            std::string error;
            errno = 0;
            EXPECT_FALSE(child.Start(c.options, error)) << path.Name << ": " << c.what;
            EXPECT_EQ(errno, c.code) << path.Name << ": " << c.what;
            EXPECT_NE(error.find(c.options.Program), std::string::npos) << error;
            EXPECT_FALSE(child.IsRunning());
            EXPECT_FALSE(child.Wait(0));
            EXPECT_FALSE(child.Kill());
        }
    }
}

TEST(Process, ExitCodeSignalAndEnvironment) {
    const std::string dir = test::MakeTempDir("proc");
    for (const auto& path : LaunchPaths) {
        TExitStatus status;
        EXPECT_EQ(RunForOutput(Shell("exit 3", path.DeathSignal), &status), "");
        EXPECT_TRUE(status.Exited);
        EXPECT_EQ(status.Code, 3);

        // The server ignores SIGPIPE; the child must get the default back to be killed by it.
        RunForOutput(Shell("kill -PIPE $$; exit 0", path.DeathSignal), &status);
        EXPECT_FALSE(status.Exited) << path.Name;
        EXPECT_EQ(status.Signal, SIGPIPE) << path.Name;

        // Folder, added and inherited variables, a name searched in PATH, stdin from /dev/null.
        TProcessOptions o =
            Shell(R"sh(cat; printf '%s|%s|%s' "$(pwd)" "$ORVIK_PROC_X" "${PATH:+set}")sh", path.DeathSignal);
        o.Program = "sh";
        o.WorkingFolder = dir;
        o.Environment = {{"ORVIK_PROC_X", "a b"}};
        o.Stdin = TChildStream::Null();
        EXPECT_EQ(RunForOutput(o, &status), dir + "|a b|set") << path.Name;
        EXPECT_EQ(status.Code, 0);
    }
}

TEST(Process, WaitTimesOutThenKillEndsTheChild) {
    for (const auto& path : LaunchPaths) {
        TProcess child;
        std::string error;
        ASSERT_TRUE(child.Start(Shell("exec sleep 60", path.DeathSignal), error)) << error;
        EXPECT_TRUE(child.IsRunning());
        EXPECT_FALSE(child.Wait(0));
        EXPECT_FALSE(child.Wait(50));
        EXPECT_TRUE(child.Kill());
        ASSERT_TRUE(child.Wait(20000)) << path.Name;
        EXPECT_EQ(child.GetExitStatus().Signal, SIGTERM);
        EXPECT_FALSE(child.IsRunning());
        EXPECT_FALSE(child.Kill());  // nothing left to signal
    }
}

TEST(Process, KillFromAnotherThreadEndsABlockingWait) {
    TProcess child;
    std::string error;
    ASSERT_TRUE(child.Start(Shell("exec sleep 60", 0), error)) << error;
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        child.Kill(SigKill);
    });
    EXPECT_TRUE(child.Wait(-1));
    killer.join();
    EXPECT_EQ(child.GetExitStatus().Signal, SIGKILL);
}

TEST(Process, DestructionLeavesNoZombie) {
    pid_t pid = -1;
    {
        TProcess child;
        std::string error;
        ASSERT_TRUE(child.Start(Shell("exec sleep 60", 0), error)) << error;
        pid = child.GetPid();
    }
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, NewSessionDetachesFromOurs) {
    // Field 6 of /proc/<pid>/stat is the session; a session leader's equals its own number.
    const std::string script =
        R"sh(set -- $(cat /proc/$$/stat); [ "$6" = "$$" ] && echo leader || echo member)sh";
    for (const auto& path : LaunchPaths) {
        TProcessOptions o = Shell(script, path.DeathSignal);
        EXPECT_EQ(RunForOutput(o), "member\n") << path.Name;
        o.NewSession = true;
        EXPECT_EQ(RunForOutput(o), "leader\n") << path.Name;
    }
}

TEST(Process, OnlyTheGivenDescriptorsReachTheChild) {
    // Opened without close-on-exec, as a careless library might.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    const int high = ::dup2(stray, 57);
    ASSERT_EQ(high, 57);
    ASSERT_NE(stray, 9);
    int extra[2];
    ASSERT_EQ(::pipe2(extra, O_CLOEXEC), 0);
    for (const auto& path : LaunchPaths) {
        // The pipe reaches the child as descriptor 9 although the parent's copy is close-on-exec.
        TProcessOptions o = Shell("for fd in 3 4 " + std::to_string(stray) +
                                      " 57; do [ -e /proc/$$/fd/$fd ] && echo leaked $fd; done;"
                                      " echo via9 >&9",
                                  path.DeathSignal);
        o.ExtraDescriptors = {{9, extra[1]}};
        EXPECT_EQ(RunForOutput(o), "") << path.Name;
        char buf[16] = {};
        EXPECT_EQ(::read(extra[0], buf, sizeof buf), 5) << path.Name;
        EXPECT_STREQ(buf, "via9\n");
    }
    ::close(extra[0]);
    ::close(extra[1]);
    ::close(stray);
    ::close(high);
}

TEST(Process, DeathSignalEndsTheChildWithItsParent) {
    // Orphans come back to this process, so the grandchild's end can be seen and reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        // The intermediate process: starts the grandchild, says its number and ends at once.
        TProcess child;
        std::string error;
        TProcessOptions o = Shell("exec sleep 60", SIGKILL);
        const pid_t pid = child.Start(o, error) ? child.GetPid() : -1;
        (void)!::write(report[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t grandchild = -1;
    EXPECT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(report[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(middle, &status, 0), middle);
    ASSERT_GT(grandchild, 0);

    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
        const pid_t r = ::waitpid(grandchild, &status, WNOHANG);
        ended = r == grandchild;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ::kill(grandchild, SIGKILL);
        ::waitpid(grandchild, &status, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Process, ADetachedChildTellsHowItEndedOnceItHasEnded) {
    struct Case {
        const char* Script;
        bool EndsBeforeDetach;
        TExitStatus Expected;
    };
    // A child still running when let go, and one that had ended already; the script's "read" holds
    // the first until its stdin, a pipe, is closed after the detach.
    for (const Case& c :
         {Case{"read x; exit 3", false, {true, 3, 0}},
          Case{"read x; kill -TERM $$", false, {false, 0, SIGTERM}}, Case{"exit 0", true, {true, 0, 0}}}) {
        SCOPED_TRACE(c.Script);
        int hold[2];
        ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
        TProcessOptions o = Shell(c.Script, 0);
        o.Stdin = TChildStream::Descriptor(hold[0]);
        TProcess child;
        std::string error;
        ASSERT_TRUE(child.Start(o, error)) << error;
        ::close(hold[0]);
        if (c.EndsBeforeDetach) {
            ASSERT_TRUE(child.Wait(-1));
        }
        // Shared: a reaper late past the wait's limit still finds it.
        auto ended = std::make_shared<std::promise<TExitStatus>>();
        std::future<TExitStatus> status = ended->get_future();
        child.Detach([ended](const TExitStatus& s) { ended->set_value(s); });
        EXPECT_EQ(child.GetPid(), -1);
        ::close(hold[1]);
        ASSERT_EQ(status.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const TExitStatus s = status.get();
        EXPECT_EQ(s.Exited, c.Expected.Exited);
        EXPECT_EQ(s.Code, c.Expected.Code);
        EXPECT_EQ(s.Signal, c.Expected.Signal);
    }
}

}  // namespace orvik::platform
