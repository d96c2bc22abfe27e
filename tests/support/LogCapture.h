#pragma once
// Log capture of the tests: a consumer that keeps every record it is given, and a scope that runs
// the logs with one attached for as long as it lives.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Logs.h"

namespace orvik::test {

class TLogCapture : public ILogsConsumer {
public:
    using Clock = std::chrono::steady_clock;
    struct TLine {
        std::string Source;
        std::string Text;
        Clock::time_point Time;  // when it arrived
        std::uint32_t SourceCode = 0;
        TDateTime LogTime;  // the record's own time
    };

    explicit TLogCapture(std::vector<std::string> sources = {"*"}) : FSources(std::move(sources)) {}

    std::vector<std::string> GetSources() const override { return FSources; }
    void AddLog(const ILogRecordPtr& r) override {
        std::lock_guard g(FLock);
        FLines.push_back(
            {r->GetSourceName(), r->GetLogString(), Clock::now(), r->GetSourceCode(), r->GetLogTime()});
    }
    void Clear() override {}
    std::vector<ILogRecordPtr> ExtractLogs() override { return {}; }

    std::vector<TLine> Records() const {
        std::lock_guard g(FLock);
        return FLines;
    }
    // The texts in the order they arrived.
    std::vector<std::string> Lines() const { return Texts(Records()); }
    // The texts so far, forgotten from here on.
    std::vector<std::string> Take() {
        std::lock_guard g(FLock);
        return Texts(std::exchange(FLines, {}));
    }
    // Lines of one source (of any when empty) whose text contains part.
    std::vector<TLine> Find(const std::string& part, const std::string& source = {}) const {
        std::vector<TLine> out;
        for (const auto& l : Records())
            if ((source.empty() || l.Source == source) && l.Text.find(part) != std::string::npos)
                out.push_back(l);
        return out;
    }
    std::size_t Count(const std::string& part, const std::string& source = {}) const {
        return Find(part, source).size();
    }
    bool Contains(const std::string& part) const { return Count(part) > 0; }
    // Lines whose text is exactly line.
    std::size_t CountLine(const std::string& line) const {
        std::size_t n = 0;
        for (const auto& l : Records())
            if (l.Text == line) ++n;
        return n;
    }
    bool Has(const std::string& line) const { return CountLine(line) > 0; }
    // Waits until count lines contain part; false after timeoutMs.
    bool WaitFor(const std::string& part, std::size_t count = 1, int timeoutMs = 60000) const {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Count(part) < count) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    static std::vector<std::string> Texts(const std::vector<TLine>& lines) {
        std::vector<std::string> out;
        out.reserve(lines.size());
        for (const auto& l : lines) out.push_back(l.Text);
        return out;
    }

    const std::vector<std::string> FSources;
    mutable std::mutex FLock;
    std::vector<TLine> FLines;
};

// Starts the logs with a capture attached; stops them when it goes.
class TLogCaptureScope {
public:
    explicit TLogCaptureScope(std::vector<std::string> sources = {"*"})
        : FCapture(std::make_shared<TLogCapture>(std::move(sources))) {
        StartLogs();
        AddLogsConsumer(FCapture);
    }
    ~TLogCaptureScope() {
        RemoveLogsConsumer(FCapture);
        StopLogs();
    }
    TLogCaptureScope(const TLogCaptureScope&) = delete;
    TLogCaptureScope& operator=(const TLogCaptureScope&) = delete;

    TLogCapture& Capture() const { return *FCapture; }

protected:
    const std::shared_ptr<TLogCapture> FCapture;
};

}  // namespace orvik::test
