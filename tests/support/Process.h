#pragma once
// A child process for end-to-end tests: started with its own environment and arguments, its
// standard output and error kept in a file, stopped by signal.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace orvik::test {

class TChildProcess {
public:
    TChildProcess() = default;
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;
    ~TChildProcess();

    // Environment changes: a value sets, an empty optional-like "\x01unset" removes.
    static constexpr const char* Unset = "\x01unset";
    void Start(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment, const std::string& outputFile);
    bool Running();
    // Waits for the end; the exit status, or -1 on a time-out (the process is then killed).
    int Wait(std::chrono::milliseconds timeout);
    void Signal(int signal);
    pid_t Pid() const { return FPid; }

private:
    pid_t FPid = -1;
    int FStatus = -1;
};

// Waits until the file holds the text; false after the time.
bool WaitForText(const std::string& file, const std::string& text, std::chrono::milliseconds timeout);

}  // namespace orvik::test
