/*
 * Runs a program as a child process and follows it by polling, with its output appended to a file
 * that a caller can search for text. The stored process id ties the methods together: starting
 * sets it, and collecting the exit status resets it to -1, so later signals can't hit a reused id.
 */
#include "tests/support/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tests/support/TestSupport.h"

namespace orvik::test {

TChildProcess::~TChildProcess() {
    if (FPid > 0 && Running()) {
        ::kill(FPid, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
}

void TChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment,
                          const std::string& outputFile) {
    const pid_t parent = ::getpid();
    FPid = ::fork();
    if (FPid != 0) return;
    // The child never outlives the test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    // A blocked signal mask survives exec, so signals blocked in the test would stay blocked in
    // the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    for (const auto& [name, value] : environment) {
        if (value == Unset)
            ::unsetenv(name.c_str());
        else
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

bool TChildProcess::Running() {
    if (FPid <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(FPid, &status, WNOHANG);
    if (r == FPid) {
        // An exit code is kept as it is and a death by signal becomes 128 plus its number: SIGKILL
        // (9) gives 137.
        FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        FPid = -1;
        return false;
    }
    return r == 0;
}

int TChildProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        // Past the deadline the child is killed and reaped, and -1 is returned, which no real exit
        // status can equal.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(FPid, SIGKILL);
            int status = 0;
            ::waitpid(FPid, &status, 0);
            FPid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return FStatus;
}

void TChildProcess::Signal(int signal) {
    if (FPid > 0) ::kill(FPid, signal);
}

bool WaitForText(const std::string& file, const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The whole file is read again on each pass, so text written before the call counts too.
    while (ReadFile(file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace orvik::test
