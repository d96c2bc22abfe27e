#pragma once
// Child processes: started with chosen standard streams and no other inherited descriptor, waited
// for with or without a time-out, signalled, and always reaped. No logging: errors are returned.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvik::platform {

// The Linux signal numbers callers need, so they include no OS header.
inline constexpr int SigKill = 9;
inline constexpr int SigTerm = 15;

// What the child gets as one of its standard streams.
struct TChildStream {
    enum TKind { csInherit, csNull, csDescriptor };
    TKind Kind = csInherit;
    int Fd = -1;  // csDescriptor: the parent's descriptor; the caller keeps it and closes it

    static TChildStream Inherit() { return {}; }
    static TChildStream Null() { return {csNull, -1}; }
    static TChildStream Descriptor(int fd) { return {csDescriptor, fd}; }
};

struct TProcessOptions {
    // A path (relative ones count from WorkingFolder); a name without "/" is searched in PATH.
    std::string Program;
    // argv[1..]; argv[0] is Program as given.
    std::vector<std::string> Arguments;
    // Empty: the parent's current folder.
    std::string WorkingFolder;
    // Set over the parent's environment (a name given here replaces the inherited value).
    std::vector<std::pair<std::string, std::string>> Environment;
    TChildStream Stdin, Stdout, Stderr;
    // Further descriptors the child gets: {number in the child, parent's descriptor}. Every other
    // descriptor of the parent is closed in the child, close-on-exec or not.
    std::vector<std::pair<int, int>> ExtraDescriptors;
    // The child leads a session of its own (setsid): no controlling terminal, its own group.
    bool NewSession = false;
    // Non-zero: the signal the child gets when the THREAD that started it ends (PR_SET_PDEATHSIG),
    // so start it from a thread that lives as long as the child should. A parent already gone
    // before the signal was set up ends the child at once.
    int DeathSignal = 0;
};

struct TExitStatus {
    bool Exited = false;  // ended by exit: Code is its status
    int Code = 0;
    int Signal = 0;  // ended by this signal
};

// The file Start would run for program: a path with "/" as it is, a name searched in PATH for a
// runnable regular file; empty when there is none.
std::string FindProgram(const std::string& program);

// One child. Wait, IsRunning and Kill may be called from different threads at the same time;
// Start, Detach and destruction may not overlap anything else.
class TProcess {
public:
    TProcess() = default;
    TProcess(const TProcess&) = delete;
    TProcess& operator=(const TProcess&) = delete;
    // A child still running is killed (SIGKILL) and reaped; a detached one is left alone.
    ~TProcess();

    // False with the reason in error (and errno set to its cause) when nothing started: a missing
    // or unrunnable program, a bad folder or descriptor. A failed exec is reported here too.
    bool Start(const TProcessOptions& options, std::string& error);
    int GetPid() const { return FPid; }  // -1 before a start
    // Started and not yet ended (an ended child is reaped by the call).
    bool IsRunning();
    // Waits for the end: timeoutMs < 0 without limit, 0 only looks. True once the child has ended
    // (GetExitStatus holds how); false on time-out or when nothing was started.
    bool Wait(int timeoutMs);
    TExitStatus GetExitStatus() const;
    // Sends the signal to a running child; false when there is none or the signal was refused.
    // SigTerm asks it to end; a caller that cannot wait follows with SigKill.
    bool Kill(int signal = SigTerm);
    // How a detached child ended.
    using TEnded = std::function<void(const TExitStatus&)>;
    // Lets a running child go on after this object is gone; a background thread reaps it and hands
    // ended how it ended, on that thread (at once, on this thread, when it has already ended). With
    // no thread to spare, or a child reaped behind our back, ended is never called.
    void Detach(TEnded ended = {});

private:
    bool TryReap();  // FLock held
    void Reset();

    int FPid = -1;
    int FPidFd = -1;  // readable once the child ended; -1 where the kernel has none
    mutable std::mutex FLock;
    bool FReaped = false;  // guarded by FLock
    int FStatus = 0;       // raw wait status, guarded by FLock
};

}  // namespace orvik::platform
