/*
 * A consumer is attached once logging has started and detached before it stops, so a test holds
 * one capture for the span it watches. Records reach AddLog and are kept as text; readers work on
 * a copy taken under the same mutex, so a test can search while other threads still log.
 */
#pragma once
// Test helpers of the Modbus unit tests: capture of application log lines.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Logs.h"

namespace orvik::test {

// Starts logging and collects the application lines written while it lives.
class TModbusLogCapture {
public:
    TModbusLogCapture() {
        StartLogs();
        AddLogsConsumer(FConsumer);
    }
    ~TModbusLogCapture() {
        RemoveLogsConsumer(FConsumer);
        StopLogs();
    }
    std::vector<std::string> Lines() const { return FConsumer->Snapshot(); }
    // Searches line by line, so a part that spans two log lines is not found.
    bool Contains(const std::string& part) const {
        for (const auto& l : Lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

private:
    class TConsumer : public ILogsConsumer {
    public:
        std::vector<std::string> GetSources() const override { return {AppLogSourceName}; }
        void AddLog(const ILogRecordPtr& r) override {
            std::lock_guard g(FLock);
            FLines.push_back(r->GetLogString());
        }
        void Clear() override {}
        std::vector<ILogRecordPtr> ExtractLogs() override { return {}; }
        std::vector<std::string> Snapshot() const {
            std::lock_guard g(FLock);
            return FLines;
        }

    private:
        mutable std::mutex FLock;
        std::vector<std::string> FLines;
    };
    std::shared_ptr<TConsumer> FConsumer = std::make_shared<TConsumer>();
};

}  // namespace orvik::test
