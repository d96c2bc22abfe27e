#pragma once
// A device simulator of tools/sim as a child process serving a pseudo-terminal: started with its
// arguments, its output kept in a file, its pty path read from the line "<name>: pty <path>",
// stopped by SIGTERM at the end.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace orvik::test {

class TPtySim {
public:
    TPtySim(const std::string& program, const std::string& name, const std::vector<std::string>& arguments) {
        FOutput = MakeTempDir(name) + "/out.txt";
        WriteFile(FOutput, "");
        FProcess.Start(program, arguments, {}, FOutput);
        FPath = WaitLine(name + ": pty ");
    }
    ~TPtySim() {
        if (FProcess.Running()) {
            FProcess.Signal(SIGTERM);
            FProcess.Wait(std::chrono::seconds(10));
        }
    }
    TPtySim(const TPtySim&) = delete;
    TPtySim& operator=(const TPtySim&) = delete;

    // Empty when the simulator did not come up.
    const std::string& Path() const { return FPath; }
    std::string Output() const { return ReadFile(FOutput); }
    bool WaitOutput(const std::string& text, std::chrono::milliseconds timeout) const {
        return WaitForText(FOutput, text, timeout);
    }
    // The rest of the output line after prefix, once the line is whole; empty after 10 s.
    std::string WaitLine(const std::string& prefix) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::string text = ReadFile(FOutput);
            const auto at = text.find(prefix);
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
            if (std::chrono::steady_clock::now() > deadline) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    std::string FOutput;
    std::string FPath;
    TChildProcess FProcess;
};

}  // namespace orvik::test
