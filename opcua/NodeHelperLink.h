#pragma once
// One helper process and its channel: frames out, messages and the helper's output lines in, on a
// reader thread of its own.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opcua/NodeLibState.h"
#include "platform/Process.h"

namespace orvik::nodelib {

// The reader thread starts the helper itself: the helper's parent-death signal fires when the
// starting thread ends, and this thread lives exactly as long as the helper does.
class THelperLink {
public:
    using TOnMessage = std::function<void(const json&)>;
    using TOnExit = std::function<void(const platform::TExitStatus& status)>;
    THelperLink(TOnMessage onMessage, TOnExit onExit)
        : FOnMessage(std::move(onMessage)), FOnExit(std::move(onExit)) {}
    THelperLink(const THelperLink&) = delete;
    THelperLink& operator=(const THelperLink&) = delete;
    ~THelperLink() { Close(std::chrono::milliseconds(0)); }

    // Starts the helper; false (with the reason in error) when it could not be started. scriptArgs
    // go after the helper's own arguments (the client mode's switch).
    bool Start(const std::vector<std::string>& nodeOptions, std::string& error,
               const std::vector<std::string>& scriptArgs = {});
    bool Send(const json& message);

    // A frame the caller built whole, envelope included (the binary batches).
    bool SendFrame(const std::string& frame);

    // Closes the channel (the helper exits when it sees that), waits for it up to grace, then kills it.
    void Close(std::chrono::milliseconds grace);
    void Kill();
    int Pid() const { return FPid.load(); }

private:
    void Run(std::promise<std::string>& started);
    // Reads the channel and the helper's output until both end; how the helper ended.
    platform::TExitStatus Loop(platform::TProcess& process, int channel, int output);

    TOnMessage FOnMessage;
    TOnExit FOnExit;
    std::vector<std::string> FArgs;
    std::thread FThread;
    std::mutex FSendLock;
    int FChannel = -1;  // guarded by FSendLock
    // The running helper's process, owned by the reader thread; Kill reaches it through this.
    std::mutex FProcessLock;
    platform::TProcess* FProcess = nullptr;  // guarded by FProcessLock
    std::atomic<int> FPid{-1};
    std::atomic<bool> FBroken{false};
    std::atomic<std::chrono::milliseconds> FGrace{std::chrono::milliseconds(3000)};
};

}  // namespace orvik::nodelib
