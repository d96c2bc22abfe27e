#pragma once
// Test helpers of the channel tests: a log capture that keeps every record with the moment it
// arrived, and a device stand-in that queues one task.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/Channel.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "tests/support/LogCapture.h"

namespace orvik::test {

class TChannelLogCapture : public TLogCaptureScope {
public:
    using TLine = TLogCapture::TLine;

    std::vector<TLine> Lines() const { return FCapture->Records(); }
    // Lines of one source whose text contains part.
    std::vector<TLine> Find(const std::string& part, const std::string& source = {}) const {
        return FCapture->Find(part, source);
    }
    std::size_t Count(const std::string& part, const std::string& source = {}) const {
        return FCapture->Count(part, source);
    }
    // Waits until count lines contain part; false after timeoutMs.
    bool WaitFor(const std::string& part, std::size_t count = 1, int timeoutMs = 5000) const {
        return FCapture->WaitFor(part, count, timeoutMs);
    }
};

// What a device does with its exchange task: fill, activate, queue; then wait for the end.
inline void QueueTask(TChannel& channel, TChannelTask& task, const std::vector<std::uint8_t>& request,
                      bool writeable = false) {
    task.SetSendBuff(request);
    task.SetRecBuff({});
    task.SetWriteable(writeable);
    task.SetActive(true);
    (writeable ? channel.GetWriteQueue() : channel.GetReadQueue()).Add(&task);
}

inline bool WaitFinished(const TChannelTask& task, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!task.GetFinished()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The devices of a channel report their due times every cycle; without them an idle channel turns
// inactive. This reports "due now" every 10 ms while it lives.
class TDueTimeReporter {
public:
    explicit TDueTimeReporter(TChannel& channel)
        : FThread([this, &channel] {
              while (!FStop.load()) {
                  channel.AddExecuteTime(static_cast<std::int64_t>(NowAsInt64()));
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~TDueTimeReporter() {
        FStop.store(true);
        FThread.join();
    }

private:
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Polling runs while it lives, as between the run and stop sequences.
struct TPollingRun {
    TPollingRun() { SetPollingRunning(true); }
    ~TPollingRun() { SetPollingRunning(false); }
};

}  // namespace orvik::test
