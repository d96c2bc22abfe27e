#include "platform/Process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/Sockets.h"
#include "platform/Threads.h"

extern char** environ;

namespace orvik::platform {

static_assert(SigKill == SIGKILL && SigTerm == SIGTERM);

namespace {

// Waits out a detached child so it leaves no zombie.
constexpr const char* ReaperThreadName = "ProcessReaper";

// The step that failed, in the error text.
namespace Steps {
constexpr const char* Search = "not found in PATH";
constexpr const char* Descriptor = "descriptor";
constexpr const char* DevNull = "/dev/null";
constexpr const char* Pipe = "pipe";
constexpr const char* Fork = "fork";
constexpr const char* Spawn = "spawn";
constexpr const char* DeathSignal = "death signal";
constexpr const char* Session = "setsid";
constexpr const char* Folder = "folder";
constexpr const char* Exec = "exec";
}  // namespace Steps

// Why a start failed: the text for the caller and the errno value behind it.
struct TFailure {
    std::string Text;
    int Code = 0;
};

void ProcessFail(TFailure& failure, const std::string& program, const char* step, int error) {
    failure.Code = error;
    failure.Text = program + ": " + step + ": " + SystemErrorText(error);
}

// Descriptors this function opened, closed when it returns.
class TFdSet {
public:
    TFdSet() = default;
    TFdSet(const TFdSet&) = delete;
    TFdSet& operator=(const TFdSet&) = delete;
    ~TFdSet() {
        for (const int fd : FFds) ::close(fd);
    }
    int Keep(int fd) {
        if (fd >= 0) FFds.push_back(fd);
        return fd;
    }

private:
    std::vector<int> FFds;
};

// The program as exec needs it: a name without "/" is looked up in PATH as the shell would.
bool ResolveProgram(const std::string& program, std::string& path) {
    if (program.find('/') != std::string::npos) {
        path = program;
        return true;
    }
    if (program.empty()) return false;
    const char* env = std::getenv("PATH");
    const std::string list = env ? env : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t from = 0; from <= list.size();) {
        std::size_t to = list.find(':', from);
        if (to == std::string::npos) to = list.size();
        const std::string dir = to > from ? list.substr(from, to - from) : ".";
        const std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            path = candidate;
            return true;
        }
        from = to + 1;
    }
    return false;
}

// The parent's environment with the options' variables set over it.
std::vector<std::string> MergeEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    for (const auto& [name, value] : extra) {
        const std::string prefix = name + "=";
        const auto it = std::find_if(entries.begin(), entries.end(), [&](const std::string& s) {
            return s.compare(0, prefix.size(), prefix) == 0;
        });
        if (it != entries.end())
            *it = prefix + value;
        else
            entries.push_back(prefix + value);
    }
    return entries;
}

std::vector<char*> PointerList(std::vector<std::string>& items) {
    std::vector<char*> list;
    list.reserve(items.size() + 1);
    for (std::string& s : items) list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

// One descriptor the child gets: Source is the parent's copy above every target number, so
// putting the targets in place never overwrites a source still to be used.
struct TFdMap {
    int Target;
    int Source;
};

struct TPlan {
    std::string Path;
    std::vector<char*> Argv, Envp;
    std::vector<TFdMap> Maps;
    int MaxTarget = 2;
    const TProcessOptions* Options = nullptr;

    bool IsTarget(int fd) const {
        return std::any_of(Maps.begin(), Maps.end(), [fd](const TFdMap& m) { return m.Target == fd; });
    }
};

// What the forked child tells the parent before it dies: the failed step and errno.
struct TChildReport {
    int Step;
    int Error;
};
constexpr const char* ChildSteps[] = {Steps::DeathSignal, Steps::Session, Steps::Folder, Steps::Descriptor,
                                      Steps::Exec};
enum { chDeathSignal, chSession, chFolder, chDescriptor, chExec };

[[noreturn]] void ChildFail(int reportFd, int step) {
    const TChildReport report{step, errno};
    while (::write(reportFd, &report, sizeof report) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// After fork: only async-signal-safe calls until exec, since another thread of the parent may have
// held any lock at the moment of the fork.
[[noreturn]] void RunChild(const TPlan& plan, int reportFd, pid_t parent) {
    const TProcessOptions& o = *plan.Options;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (o.DeathSignal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, o.DeathSignal) != 0) ChildFail(reportFd, chDeathSignal);
        // The parent may have gone between the fork and the prctl: nobody is left to signal us.
        if (::getppid() != parent) ::_exit(127);
    }
    if (o.NewSession && ::setsid() < 0) ChildFail(reportFd, chSession);
    if (!o.WorkingFolder.empty() && ::chdir(o.WorkingFolder.c_str()) != 0) ChildFail(reportFd, chFolder);
    for (const TFdMap& m : plan.Maps)
        if (::dup2(m.Source, m.Target) < 0) ChildFail(reportFd, chDescriptor);
    // Everything else goes at exec, also what some library opened without close-on-exec. The
    // report pipe must stay open until then, so these are marked rather than closed.
    for (int fd = 3; fd <= plan.MaxTarget; ++fd)
        if (!plan.IsTarget(fd)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (::syscall(SYS_close_range, plan.MaxTarget + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        rlimit limit{};
        const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                                : 65536;
        for (rlim_t fd = static_cast<rlim_t>(plan.MaxTarget) + 1; fd < last; ++fd)
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.Path.c_str(), plan.Argv.data(), plan.Envp.data());
    ChildFail(reportFd, chExec);
}

// fork + exec: the only way to set a death signal before the program runs.
pid_t ForkExec(const TPlan& plan, TFailure& failure) {
    const std::string& program = plan.Options->Program;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ProcessFail(failure, program, Steps::Pipe, errno);
        return -1;
    }
    // Above the targets, so that putting them in place cannot hit the pipe.
    const int reportWrite = ::fcntl(report[1], F_DUPFD_CLOEXEC, plan.MaxTarget + 1);
    const int dupError = errno;
    ::close(report[1]);
    if (reportWrite < 0) {
        ::close(report[0]);
        ProcessFail(failure, program, Steps::Pipe, dupError);
        return -1;
    }

    // No handler of the parent may run in the child before it has reset them all.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) RunChild(plan, reportWrite, parent);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(reportWrite);
    if (pid < 0) {
        ::close(report[0]);
        ProcessFail(failure, program, Steps::Fork, forkError);
        return -1;
    }

    TChildReport r{};
    ssize_t n;
    while ((n = ::read(report[0], &r, sizeof r)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n != static_cast<ssize_t>(sizeof r)) return pid;  // the pipe closed at exec
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int step = r.Step >= 0 && r.Step <= chExec ? r.Step : chExec;
    ProcessFail(failure, program, ChildSteps[step], r.Error);
    return -1;
}

// posix_spawn: no copy of the parent's address space, the cheap path for everything else.
pid_t Spawn(const TPlan& plan, TFailure& failure) {
    const TProcessOptions& o = *plan.Options;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (!o.WorkingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, o.WorkingFolder.c_str());
    for (const TFdMap& m : plan.Maps) posix_spawn_file_actions_adddup2(&actions, m.Source, m.Target);
    for (int fd = 3; fd <= plan.MaxTarget; ++fd)
        if (!plan.IsTarget(fd)) posix_spawn_file_actions_addclose(&actions, fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, plan.MaxTarget + 1);

    // The server ignores SIGPIPE and blocks the stop signals; the program gets the defaults back.
    sigset_t defaults, none;
    sigfillset(&defaults);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (o.NewSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, plan.Path.c_str(), &actions, &attr, plan.Argv.data(), plan.Envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ProcessFail(failure, o.Program, Steps::Spawn, rc);
        return -1;
    }
    return pid;
}

int OpenPidFd(pid_t pid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
}

TExitStatus DecodeStatus(int status) {
    TExitStatus s;
    if (WIFEXITED(status)) {
        s.Exited = true;
        s.Code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.Signal = WTERMSIG(status);
    }
    return s;
}

// Everything a start opens is closed when this returns, whatever happened.
pid_t Launch(const TProcessOptions& options, TFailure& failure) {
    TPlan plan;
    plan.Options = &options;
    if (!ResolveProgram(options.Program, plan.Path)) {
        ProcessFail(failure, options.Program, Steps::Search, ENOENT);
        return -1;
    }
    std::vector<std::string> args{options.Program};
    args.insert(args.end(), options.Arguments.begin(), options.Arguments.end());
    std::vector<std::string> env = MergeEnvironment(options.Environment);
    plan.Argv = PointerList(args);
    plan.Envp = PointerList(env);

    constexpr int NullSource = -2;
    std::vector<std::pair<int, int>> wanted;  // {number in the child, parent's descriptor}
    const TChildStream* streams[] = {&options.Stdin, &options.Stdout, &options.Stderr};
    for (int i = 0; i < 3; ++i) {
        if (streams[i]->Kind == TChildStream::csNull) wanted.emplace_back(i, NullSource);
        if (streams[i]->Kind == TChildStream::csDescriptor) wanted.emplace_back(i, streams[i]->Fd);
    }
    for (const auto& [target, fd] : options.ExtraDescriptors) {
        const bool taken =
            std::any_of(wanted.begin(), wanted.end(), [t = target](const auto& w) { return w.first == t; });
        if (target < 3 || taken) {
            ProcessFail(failure, options.Program, Steps::Descriptor, EINVAL);
            return -1;
        }
        wanted.emplace_back(target, fd);
    }
    for (const auto& w : wanted) plan.MaxTarget = std::max(plan.MaxTarget, w.first);

    TFdSet copies;
    int devNull = -1;
    for (const auto& [target, fd] : wanted) {
        int source = fd;
        if (fd == NullSource) {
            if (devNull < 0) devNull = copies.Keep(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (devNull < 0) {
                ProcessFail(failure, options.Program, Steps::DevNull, errno);
                return -1;
            }
            source = devNull;
        }
        const int copy = copies.Keep(::fcntl(source, F_DUPFD_CLOEXEC, plan.MaxTarget + 1));
        if (copy < 0) {
            ProcessFail(failure, options.Program, Steps::Descriptor, errno);
            return -1;
        }
        plan.Maps.push_back({target, copy});
    }
    return options.DeathSignal != 0 ? ForkExec(plan, failure) : Spawn(plan, failure);
}

}  // namespace

std::string FindProgram(const std::string& program) {
    std::string path;
    return ResolveProgram(program, path) ? path : std::string();
}

TProcess::~TProcess() {
    if (FPid > 0 && IsRunning()) {
        Kill(SigKill);
        Wait(-1);
    }
    Reset();
}

void TProcess::Reset() {
    if (FPidFd >= 0) ::close(FPidFd);
    FPidFd = -1;
    FPid = -1;
    std::lock_guard g(FLock);
    FReaped = false;
    FStatus = 0;
}

bool TProcess::Start(const TProcessOptions& options, std::string& error) {
    TFailure failure;
    if (FPid > 0 && IsRunning()) {
        ProcessFail(failure, options.Program, Steps::Spawn, EBUSY);
    } else {
        Reset();
        const pid_t pid = Launch(options, failure);
        if (pid > 0) {
            FPid = pid;
            // The child is ours until reaped, so its number cannot be reused under the descriptor.
            FPidFd = OpenPidFd(pid);
            return true;
        }
    }
    error = failure.Text;
    errno = failure.Code;
    return false;
}

bool TProcess::TryReap() {
    if (FReaped) return true;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(FPid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == FPid) {
        FReaped = true;
        FStatus = status;
    } else if (r < 0) {
        // Reaped behind our back (SIGCHLD ignored, or another waiter): it is gone all the same.
        FReaped = true;
        FStatus = 0;
    }
    return FReaped;
}

bool TProcess::IsRunning() {
    if (FPid <= 0) return false;
    std::lock_guard g(FLock);
    return !TryReap();
}

bool TProcess::Wait(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    if (FPid <= 0) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        {
            std::lock_guard g(FLock);
            if (TryReap()) return true;
        }
        int left = -1;
        if (timeoutMs >= 0) {
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (rest <= 0) return false;
            left = static_cast<int>(rest);
        }
        if (FPidFd >= 0) {
            // Readable once the child has ended; the reap above then finds it.
            pollfd p{FPidFd, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 ? 10 : std::min(left, 10)));
        }
    }
}

TExitStatus TProcess::GetExitStatus() const {
    std::lock_guard g(FLock);
    return FReaped ? DecodeStatus(FStatus) : TExitStatus{};
}

bool TProcess::Kill(int signal) {
    if (FPid <= 0) return false;
    std::lock_guard g(FLock);
    // Unreaped, the number still names our child (a zombie at worst), never a stranger.
    if (TryReap()) return false;
    return ::kill(FPid, signal) == 0;
}

void TProcess::Detach(TEnded ended) {
    if (FPid > 0 && IsRunning()) {
        const pid_t pid = FPid;
        try {
            StartThread(ReaperThreadName, [pid, ended]() noexcept {
                int status = 0;
                pid_t r;
                while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
                }
                if (r != pid || !ended) return;
                try {
                    ended(DecodeStatus(status));
                } catch (...) {
                    // The caller's to report: nothing of it may end the program.
                }
            }).detach();
        } catch (...) {
            // No thread to spare: the program still runs; only its exit status is left unreaped.
        }
    } else if (FPid > 0 && ended) {
        ended(GetExitStatus());
    }
    Reset();
}

}  // namespace orvik::platform
