#pragma once
// Log keeping of the log viewer: the records made from the log socket's messages, the one source
// that makes them, and the consumer that keeps the last records of one server source.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/PipeProtocolClient.h"
#include "foundation/LogsClasses.h"

namespace orvik::diagnostics {

inline constexpr const char* kPipeSourceName = "PIPE_SOURCE";
inline constexpr std::uint32_t kLogsConsumerDepth = 100;
// One shown line of a record: its time stamp, then its text.
inline constexpr const char* kLogLineFormat = "%s - %s";
// The operating-system line of this program's exception reports: the system's name, the kernel's
// three numbers, an empty service-pack text.
inline constexpr const char* kReportOSTextFormat = "%s, build: %d.%d.%d, %s ";

// A server's record as received: its own source name, code, time and text.
class TPipeLogRecord : public TLogRecord {
public:
    // A time of exactly 0 becomes the time of arrival.
    TPipeLogRecord(std::string sourceName, std::uint32_t sourceCode, TDateTime logTime, std::string logString)
        : TLogRecord(std::move(sourceName), logTime, std::move(logString), sourceCode) {}
};

// The program's one source: every log record message of the protocol client becomes a record.
class TPipeLogsSource : public TLogsSource {
public:
    // Installs itself as the client's log message handler; the client must outlive it or drop the
    // handler first.
    TPipeLogsSource(std::string name, TPipeProtocolClient* pipeClient);
    // A valid log record message (the protocol client has checked it); one whose time is no date is
    // dropped.
    void OnPipeLogMessage(std::span<const std::uint8_t> message);

private:
    TPipeProtocolClient* FPipeClient;  // not owned
};

// Keeps the last records of the sources it is registered for, oldest first.
class TLogsConsumer : public ILogsConsumer {
public:
    explicit TLogsConsumer(std::vector<std::string> sources, std::uint32_t depth = kLogsConsumerDepth)
        : FSources(std::move(sources)), FDepth(depth) {}
    std::vector<std::string> GetSources() const override { return FSources; }
    void AddLog(const ILogRecordPtr& record) override;
    void Clear() override;
    // Newest first.
    std::vector<ILogRecordPtr> ExtractLogs() override;

private:
    std::mutex FCritSection;
    const std::vector<std::string> FSources;
    const std::uint32_t FDepth;  // 0: no limit
    std::deque<ILogRecordPtr> FLogs;
};

// The shown lines of records given newest first.
std::vector<std::string> LogLines(const std::vector<ILogRecordPtr>& records);
// The report's operating-system text from the system's name and the kernel release ("6.1.0-13-amd64").
std::string ReportOSText(const std::string& systemName, const std::string& kernelRelease);

}  // namespace orvik::diagnostics
