#pragma once
// The application log: the process-wide logging state, the one call every unit writes a line with
// (SaveAppLog), and the log-file writer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/LogsClasses.h"
#include "foundation/ThreadUnit.h"

namespace orvik {

inline constexpr const char* AppLogSourceName = "APPLICATION";
// The log-file writer's thread, as crash reports and /proc name it.
inline constexpr const char* SaveLogThreadName = "TSaveLogThread";

// Options pushed in by whoever loads the application settings (foundation never reads them). The
// kind mask is read at every record, so a change applies to the next one.
struct TLogOptions {
    bool EnableLogs = true;          // "enablelogs"
    std::int64_t MaxLogSizeMB = 1;   // "maxlogsize"
    std::int64_t DiskQuotaMB = 100;  // "diskquota"
    bool SavePoll = false;           // "savepoll": channel exchange records (2)
    bool SaveMQTT = false;           // "savemqtt" (4)
    bool SaveOPCDA = false;          // "saveopcda" (8)
    bool SaveOPCUA = false;          // "saveopcua" (16)
};
void SetLogOptions(const TLogOptions& options);
TLogOptions GetLogOptions();
std::uint32_t LogFileKindMask();

// Starts logging (hub, application sources, file writer when enabled). When already started only
// the size limit is applied to the running writer.
void StartLogs();
// Stops the writer (what was queued before is written) and frees the hub; later records are dropped.
void StopLogs();
bool LogsStarted();

// Any thread. Trims characters below 33 at both ends; a time of 0 means now.
void SaveAppLog(const std::string& text, TDateTime logTime = TDateTime(0));
// One record a line, all with one time, delivered as one batch.
void SaveAppLog(const std::vector<std::string>& lines, TDateTime logTime = TDateTime(0));
void SaveLogRecord(const ILogRecordPtr& record);
// Sources stay known across a restart of logging and are added to each new hub.
void AllLogsAddSource(const ILogsSourcePtr& source);
void AllLogsRemoveSource(const ILogsSourcePtr& source);
void AddLogsConsumer(const ILogsConsumerPtr& consumer);
void RemoveLogsConsumer(const ILogsConsumerPtr& consumer);
void SetLogsMaxSize(std::int64_t megabytes);
void SetLogsDiskQuotaSize(std::int64_t megabytes);
// StartLogs adds the consumer this returns (the log socket's) to each new hub.
void SetLogsPipeConsumerFactory(std::function<ILogsConsumerPtr()> factory);
// Every record of the application source is also handed here (the service shape copies them to
// standard error for the journal).
void SetAppLogEcho(std::function<void(const ILogRecord&)> echo);

// The file writer: "orvik_<dd.MM.yyyy>_<n>.txt" in the logs folder, UTF-8 without BOM, CR LF.
class TSaveLogThread : public TAuxilThread, public ILogsConsumer {
public:
    TSaveLogThread();
    ~TSaveLogThread() override;

    std::vector<std::string> GetSources() const override { return {"*"}; }
    void AddLog(const ILogRecordPtr& record) override;
    bool TakesKind(std::uint32_t sourceCode) const override { return (sourceCode & LogFileKindMask()) != 0; }
    void Clear() override;
    std::vector<ILogRecordPtr> ExtractLogs() override;

    void SetLogSize(std::int64_t megabytes) { FMaxSize.store(megabytes * 1048576); }
    std::int64_t GetLogSize() const { return FMaxSize.load() / 1048576; }
    void SetQuotaSize(std::int64_t megabytes) { FDiskQuota.store(megabytes * 1048576); }
    std::int64_t GetQuotaSize() const { return FDiskQuota.load() / 1048576; }
    // Returns the current file's path and closes it; the next pass opens a new one.
    std::string SaveCurrentFileAndClose();
    // Sizes in bytes (tests set them below a megabyte).
    void SetLimitsBytes(std::int64_t maxSize, std::int64_t quota) {
        FMaxSize.store(maxSize);
        FDiskQuota.store(quota);
    }

    // A writer that died keeps no more than this many records waiting.
    static constexpr std::size_t MaxQueued = 100000;

protected:
    void Execute() override;

private:
    bool OpenFile();
    void CloseFile();
    // The current file was deleted: its space comes back only once it is closed.
    bool CurrentFileDeleted() const;
    // One line on standard error (the journal keeps it) for the first failure of a run of them.
    void ReportFailure(const std::string& path, int error);
    // Deletes the oldest log files while the folder holds more than the quota.
    void CheckQuota();

    std::vector<ILogRecordPtr> FLogs;  // guarded by FCritSection
    std::string FCurrentLog;
    int FFile = -1;
    // Bytes written to the current file, not characters: counted in characters, a file of Cyrillic
    // lines would grow to twice its limit and the folder past its quota.
    std::int64_t FFileSize = 0;
    std::int64_t FClosedTotal = -1;  // bytes of the closed log files, -1 until counted
    bool FFailing = false;           // the last open or write failed; reported once
    std::atomic<std::int64_t> FMaxSize{1048576};
    std::atomic<std::int64_t> FDiskQuota{100LL * 1048576};
    TCriticalSection FSaveAndCloseFileSecion;
};

}  // namespace orvik
