#pragma once
// Log records, named sources and the hub that routes every record to the consumers that asked for
// its source.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/DateTimeUnit.h"
#include "foundation/ThreadUnit.h"

namespace orvik {

// Kinds of record, one bit each.
inline constexpr std::uint32_t lscApplication = 1;
inline constexpr std::uint32_t lscChannel = 2;
inline constexpr std::uint32_t lscMQTT = 4;
inline constexpr std::uint32_t lscOPCDA = 8;
inline constexpr std::uint32_t lscOPCUA = 16;

class ILogRecord {
public:
    virtual ~ILogRecord() = default;
    virtual const std::string& GetLogString() const = 0;
    virtual std::uint32_t GetSourceCode() const = 0;
    virtual const std::string& GetSourceName() const = 0;
    virtual std::string GetLog() const = 0;
    virtual TDateTime GetLogTime() const = 0;
    virtual std::string GetTimeStampAsString() const = 0;
};
using ILogRecordPtr = std::shared_ptr<const ILogRecord>;
using TLogRecordQueue = std::deque<ILogRecordPtr>;

// The text as one record of a log file: each run of line breaks inside it becomes one blank (a shown
// text may break its lines; its record never does, so the file stays one record a line).
std::string OneLogLine(std::string text);

// Immutable once made, so any number of threads may read one record.
class TLogRecord : public ILogRecord {
public:
    // A time of exactly 0 means "now". The text is made one line (OneLogLine).
    TLogRecord(std::string sourceName, TDateTime logTime, std::string logString,
               std::uint32_t sourceCode = lscApplication);
    const std::string& GetLogString() const override { return FLogString; }
    std::uint32_t GetSourceCode() const override { return FSourceCode; }
    const std::string& GetSourceName() const override { return FSourceName; }
    // "dd.MM.yyyy hh:nn:ss.zzz;<source>;<text>", nothing escaped.
    std::string GetLog() const override;
    TDateTime GetLogTime() const override { return FLogTime; }
    std::string GetTimeStampAsString() const override;

private:
    TDateTime FLogTime;
    std::string FSourceName;
    std::string FLogString;
    std::uint32_t FSourceCode;
};

#define ORVIK_LOG_RECORD_CLASS(Name, Code)                                              \
    class Name : public TLogRecord {                                                    \
    public:                                                                             \
        Name(std::string sourceName, TDateTime logTime, std::string logString)          \
            : TLogRecord(std::move(sourceName), logTime, std::move(logString), Code) {} \
    };
ORVIK_LOG_RECORD_CLASS(TAppLogRecord, lscApplication)
ORVIK_LOG_RECORD_CLASS(TChannelLogRecord, lscChannel)
ORVIK_LOG_RECORD_CLASS(TMQTTLogRecord, lscMQTT)
ORVIK_LOG_RECORD_CLASS(TOPCDALogRecord, lscOPCDA)
ORVIK_LOG_RECORD_CLASS(TOPCUALogRecord, lscOPCUA)
#undef ORVIK_LOG_RECORD_CLASS

// "dd.MM.yyyy hh:nn:ss.zzz" of a date-time, the log's own time stamp form.
std::string LogTimeStamp(TDateTime time);

// Tells every source that what its HasListeners answered may have changed: called by the hub when
// its consumers or a source's handler change, and by a consumer whose TakesKind answers change.
void LogListenersChanged();

class TLogsSource;
using TOnLogData = std::function<void(TLogsSource* sender, const ILogRecordPtr& record)>;
using TOnLogDataList = std::function<void(TLogsSource* sender, TLogRecordQueue& queue)>;
// Whether a record of the source with this kind code would reach anyone.
using TOnHasListeners = std::function<bool(const TLogsSource* sender, std::uint32_t sourceCode)>;

// A named producer; drops what it is given until a hub takes it. Its handlers are swapped whole
// (a hub restart re-assigns them while other threads log), so a record meets either the old handler
// or the new one, never one half-assigned.
class TLogsSource {
public:
    explicit TLogsSource(std::string name) : FName(std::move(name)) {}
    virtual ~TLogsSource() = default;
    const std::string& GetName() const { return FName; }
    void SetOnLogDataEvent(TOnLogData handler);
    TOnLogData GetOnLogDataEvent() const;
    void SetOnLogDataListEvent(TOnLogDataList handler);
    TOnLogDataList GetOnLogDataListEvent() const;
    void SetOnHasListenersEvent(TOnHasListeners handler);
    // False when a record of this kind would be dropped (no hub, or no consumer of the hub takes it):
    // a producer whose records are dear to build asks before it builds one.
    bool HasListeners(std::uint32_t sourceCode) const;
    void AddLog(const ILogRecordPtr& record);
    void AddLogsList(TLogRecordQueue& queue);

private:
    const std::string FName;
    // The last HasListeners answer: the listeners' version, the kind code and the answer packed in
    // one word (see HasListeners); asked twice an exchange by every line, it spares the hub's lock.
    mutable std::atomic<std::uint64_t> FListenersAnswer{0};
    mutable std::mutex FHandlersLock;  // held only to copy or swap a handler's pointer
    std::shared_ptr<const TOnLogData> FOnData;
    std::shared_ptr<const TOnLogDataList> FOnDataList;
    std::shared_ptr<const TOnHasListeners> FOnHasListeners;
};
using ILogsSourcePtr = std::shared_ptr<TLogsSource>;

class ILogsConsumer {
public:
    virtual ~ILogsConsumer() = default;
    virtual std::vector<std::string> GetSources() const = 0;
    // Called with the hub lock held: take only short locks of one's own, never block on I/O.
    virtual void AddLog(const ILogRecordPtr& record) = 0;
    // Whether AddLog keeps records of this kind (a consumer that filters by kind says so here); any
    // thread, with the hub lock held.
    virtual bool TakesKind(std::uint32_t /*sourceCode*/) const { return true; }
    virtual void Clear() = 0;
    virtual std::vector<ILogRecordPtr> ExtractLogs() = 0;
};
using ILogsConsumerPtr = std::shared_ptr<ILogsConsumer>;

// The hub. Every operation, delivery included, runs under its one lock, so each consumer sees
// records in one global order and a batch arrives without records of other threads in between.
class TLogs : public std::enable_shared_from_this<TLogs> {
public:
    TLogs() = default;
    TLogs(const TLogs&) = delete;
    TLogs& operator=(const TLogs&) = delete;
    ~TLogs();

    void AddSource(const ILogsSourcePtr& source);
    void RemoveSource(const ILogsSourcePtr& source);
    // A consumer whose list is exactly ["*"] receives every record; otherwise it is bound to each
    // literal name of its list (so ["*", "A"] gets only "*" and "A").
    void AddConsumer(const ILogsConsumerPtr& consumer);
    void RemoveConsumer(const ILogsConsumerPtr& consumer);
    void AddLog(const ILogRecordPtr& record);
    void OnLogData(TLogsSource* sender, const ILogRecordPtr& record);
    void OnLogDataList(TLogsSource* sender, TLogRecordQueue& queue);
    // Whether a record of the source name and kind would reach a consumer.
    bool HasListeners(const std::string& sourceName, std::uint32_t sourceCode) const;
    void ClearSources();
    void ClearConsumers();  // all-sources consumers stay
    void Clear();
    [[nodiscard]] ICritSection Lock() { return EnterLinkCriticalSection(FCritSection); }

    std::size_t GetSourceCount() const;
    bool HasConsumerEntry(const std::string& sourceName) const;

private:
    void Route(const ILogRecordPtr& record);
    static void SendRecordToConsumers(const std::vector<ILogsConsumerPtr>& list, const ILogRecordPtr& record);

    mutable TCriticalSection FCritSection;
    std::vector<ILogsSourcePtr> FSources;
    std::vector<ILogsConsumerPtr> FConsumers;
    std::unordered_map<std::string, std::vector<ILogsConsumerPtr>> FConsumersTable;
    std::vector<ILogsConsumerPtr> FAllConsummers;
};

}  // namespace orvik
