/*
 * Carries a log record from the source that made it to the consumers that asked for it. Adding a
 * source to a hub sets the source's handlers, and the source then calls them with one record or a
 * whole queue. The hub takes its lock and routes by source name. A source can also ask beforehand
 * whether a record would arrive; it keeps the answer until a process-wide version counter moves,
 * so a change that can alter an answer must move that counter.
 */
#include "foundation/LogsClasses.h"

#include <algorithm>

#include <fmt/format.h>

namespace orvik {

std::string LogTimeStamp(TDateTime time) {
    const TDateTimeParts p = time.Decode();
    return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}.{:03}", p.Day, p.Month, p.Year, p.Hour, p.Minute,
                       p.Second, p.MilliSecond);
}

std::string OneLogLine(std::string text) {
    // Nearly every text has no break: it is kept as it came.
    if (text.find_first_of("\r\n") == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    // A blank is added only when the output is neither empty nor already ends in one. Leading
    // breaks therefore vanish and a trailing run leaves one blank: "\r\na\r\n" becomes "a ", and
    // "b \nc" becomes "b c".
    for (const char c : text) {
        if (c != '\n' && c != '\r')
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    return out;
}

TLogRecord::TLogRecord(std::string sourceName, TDateTime logTime, std::string logString,
                       std::uint32_t sourceCode)
    : FLogTime(logTime.Value() == 0 ? TDateTime::Now() : logTime),
      FSourceName(std::move(sourceName)),
      FLogString(OneLogLine(std::move(logString))),
      FSourceCode(sourceCode) {}

std::string TLogRecord::GetLog() const {
    return LogTimeStamp(FLogTime) + ";" + FSourceName + ";" + FLogString;
}

std::string TLogRecord::GetTimeStampAsString() const {
    return LogTimeStamp(FLogTime);
}

namespace {
// An empty handler becomes a null pointer, so callers need to test only the pointer before calling
// through it.
template <class F>
std::shared_ptr<const F> Boxed(F handler) {
    return handler ? std::make_shared<const F>(std::move(handler)) : nullptr;
}

template <class F>
void Swap(std::mutex& lock, std::shared_ptr<const F>& slot, F handler) {
    // Made before the guard for two reasons: the allocation happens without the lock, and
    // destruction runs in reverse order, so the lock is released before the old handler and its
    // captures are freed.
    std::shared_ptr<const F> boxed = Boxed(std::move(handler));
    std::lock_guard g(lock);
    slot.swap(boxed);
}  // the old handler goes here, outside the lock

// The copied pointer keeps the handler alive through a call even if another thread swaps it out
// meanwhile. Callers invoke it after this lock is released: AddSource sets handlers with the hub
// lock held, and a handler takes the hub lock, so calling under FHandlersLock would take the two
// locks in opposite orders and could deadlock.
template <class F>
std::shared_ptr<const F> Copy(std::mutex& lock, const std::shared_ptr<const F>& slot) {
    std::lock_guard g(lock);
    return slot;
}
}  // namespace

void TLogsSource::SetOnLogDataEvent(TOnLogData handler) {
    Swap(FHandlersLock, FOnData, std::move(handler));
}

TOnLogData TLogsSource::GetOnLogDataEvent() const {
    const auto handler = Copy(FHandlersLock, FOnData);
    return handler ? *handler : TOnLogData();
}

void TLogsSource::SetOnLogDataListEvent(TOnLogDataList handler) {
    Swap(FHandlersLock, FOnDataList, std::move(handler));
}

TOnLogDataList TLogsSource::GetOnLogDataListEvent() const {
    const auto handler = Copy(FHandlersLock, FOnDataList);
    return handler ? *handler : TOnLogDataList();
}

namespace {
std::atomic<std::uint64_t> gListenersVersion{0};
}  // namespace

void LogListenersChanged() {
    gListenersVersion.fetch_add(1, std::memory_order_acq_rel);
}

void TLogsSource::SetOnHasListenersEvent(TOnHasListeners handler) {
    // The handler must be in place before the version moves. The other way round, a HasListeners
    // call in between could keep the old handler's answer under the new version.
    Swap(FHandlersLock, FOnHasListeners, std::move(handler));
    LogListenersChanged();
}

bool TLogsSource::HasListeners(std::uint32_t sourceCode) const {
    // Kept as version (bits 33 up, never 0), kind code (bits 1-32) and answer (bit 0). The version is
    // read before the hub is asked: a change made meanwhile leaves the kept answer stale at once.
    const std::uint64_t version = gListenersVersion.load(std::memory_order_acquire) % 0x7FFFFFFFu + 1;
    // Only the last kind asked about is kept, so a source asked about two kinds in turn goes to
    // its handler each time.
    const std::uint64_t kept = FListenersAnswer.load(std::memory_order_acquire);
    if ((kept >> 33) == version && ((kept >> 1) & 0xFFFFFFFFu) == sourceCode) return (kept & 1) != 0;
    // No hub yet (or any more): AddLog would drop the record.
    const auto handler = Copy(FHandlersLock, FOnHasListeners);
    const bool answer = handler && (*handler)(this, sourceCode);
    // With the counter at 0 the version is 1, so a true answer for kind 2 is stored as 2^33 + 4 +
    // 1. Being one atomic word, it cannot pair the version of one answer with the kind or result
    // of another.
    FListenersAnswer.store(version << 33 | std::uint64_t{sourceCode} << 1 | (answer ? 1u : 0u),
                           std::memory_order_release);
    return answer;
}

void TLogsSource::AddLog(const ILogRecordPtr& record) {
    if (const auto handler = Copy(FHandlersLock, FOnData)) (*handler)(this, record);
}

// With no handler set the queue is left as it was; otherwise the hub empties the caller's own
// queue.
void TLogsSource::AddLogsList(TLogRecordQueue& queue) {
    if (const auto handler = Copy(FHandlersLock, FOnDataList)) (*handler)(this, queue);
}

TLogs::~TLogs() {
    // When a shared hub dies, its handlers' weak pointers have already expired. Clearing moves the
    // listeners' version, so a source that kept a true answer asks again and gets false.
    Clear();
}

void TLogs::AddSource(const ILogsSourcePtr& source) {
    if (!source) return;
    auto guard = Lock();
    FSources.push_back(source);
    // The source may outlive the hub: it then drops its records instead of calling a freed hub.
    std::weak_ptr<TLogs> weak = weak_from_this();
    if (!weak.expired()) {
        // The hub owns its sources, so a shared pointer captured here would close a cycle and keep
        // both alive. The pointer locked inside the handler holds the hub until the delivery ends.
        source->SetOnLogDataEvent([weak](TLogsSource* s, const ILogRecordPtr& r) {
            if (auto hub = weak.lock()) hub->OnLogData(s, r);
        });
        source->SetOnLogDataListEvent([weak](TLogsSource* s, TLogRecordQueue& q) {
            if (auto hub = weak.lock()) hub->OnLogDataList(s, q);
        });
        source->SetOnHasListenersEvent([weak](const TLogsSource* s, std::uint32_t code) {
            auto hub = weak.lock();
            return hub && hub->HasListeners(s->GetName(), code);
        });
    } else {
        // A hub not owned by a shared_ptr, such as one on the stack, has no weak pointer to give.
        // It must then outlive every call its sources make through these handlers.
        source->SetOnLogDataEvent([this](TLogsSource* s, const ILogRecordPtr& r) { OnLogData(s, r); });
        source->SetOnLogDataListEvent([this](TLogsSource* s, TLogRecordQueue& q) { OnLogDataList(s, q); });
        source->SetOnHasListenersEvent(
            [this](const TLogsSource* s, std::uint32_t code) { return HasListeners(s->GetName(), code); });
    }
}

void TLogs::RemoveSource(const ILogsSourcePtr& source) {
    if (!source) return;
    auto guard = Lock();
    auto it = std::find(FSources.begin(), FSources.end(), source);
    if (it != FSources.end()) FSources.erase(it);
}

void TLogs::AddConsumer(const ILogsConsumerPtr& consumer) {
    if (!consumer) return;
    const auto names = consumer->GetSources();
    auto guard = Lock();
    if (names.size() == 1 && names[0] == "*") {
        FAllConsummers.push_back(consumer);
        LogListenersChanged();
        return;
    }
    // A consumer with an empty name list also gets here: it is held but bound to no name, so no
    // record reaches it.
    FConsumers.push_back(consumer);
    for (const auto& name : names) FConsumersTable[name].push_back(consumer);
    LogListenersChanged();
}

void TLogs::RemoveConsumer(const ILogsConsumerPtr& consumer) {
    if (!consumer) return;
    // The names must be the ones given when the consumer was added; a binding under a name missing
    // from this list would stay in the table.
    const auto names = consumer->GetSources();
    auto guard = Lock();
    for (const auto& name : names) {
        auto entry = FConsumersTable.find(name);
        if (entry == FConsumersTable.end()) continue;
        auto& list = entry->second;
        auto it = std::find(list.begin(), list.end(), consumer);
        if (it != list.end()) list.erase(it);
        // Dropping an emptied list keeps HasConsumerEntry true only for names that still have a
        // consumer.
        if (list.empty()) FConsumersTable.erase(entry);
    }
    auto it = std::find(FConsumers.begin(), FConsumers.end(), consumer);
    if (it != FConsumers.end()) FConsumers.erase(it);
    LogListenersChanged();
}

void TLogs::SendRecordToConsumers(const std::vector<ILogsConsumerPtr>& list, const ILogRecordPtr& record) {
    for (const auto& consumer : list) consumer->AddLog(record);
}

// Takes no lock itself: its callers already hold it. The table is searched with find, because
// indexing it would leave an empty entry for every unknown source name.
void TLogs::Route(const ILogRecordPtr& record) {
    SendRecordToConsumers(FAllConsummers, record);
    auto entry = FConsumersTable.find(record->GetSourceName());
    if (entry != FConsumersTable.end()) SendRecordToConsumers(entry->second, record);
}

void TLogs::AddLog(const ILogRecordPtr& record) {
    OnLogData(nullptr, record);
}

void TLogs::OnLogData(TLogsSource*, const ILogRecordPtr& record) {
    if (!record) return;
    auto guard = Lock();
    Route(record);
}

void TLogs::OnLogDataList(TLogsSource*, TLogRecordQueue& queue) {
    auto guard = Lock();
    while (!queue.empty()) {
        // Each record is taken off the queue before it is routed, and null ones are skipped. The
        // lock is held for the whole loop, which keeps the batch together.
        ILogRecordPtr record = std::move(queue.front());
        queue.pop_front();
        if (record) Route(record);
    }
}

// Looks at the same two sets of consumers as Route, so a change to the routing rule must be made
// in both. Here the kind is checked too, which Route leaves to each consumer's AddLog.
bool TLogs::HasListeners(const std::string& sourceName, std::uint32_t sourceCode) const {
    std::lock_guard g(FCritSection);
    for (const auto& consumer : FAllConsummers)
        if (consumer->TakesKind(sourceCode)) return true;
    const auto entry = FConsumersTable.find(sourceName);
    if (entry == FConsumersTable.end()) return false;
    for (const auto& consumer : entry->second)
        if (consumer->TakesKind(sourceCode)) return true;
    return false;
}

void TLogs::ClearSources() {
    // The listeners' version need not move here, since an answer depends on the hub's consumers
    // and not on this list.
    auto guard = Lock();
    FSources.clear();
}

void TLogs::ClearConsumers() {
    auto guard = Lock();
    FConsumersTable.clear();
    FConsumers.clear();
    LogListenersChanged();
}

void TLogs::Clear() {
    ClearSources();
    ClearConsumers();
}

std::size_t TLogs::GetSourceCount() const {
    std::lock_guard g(FCritSection);
    return FSources.size();
}

bool TLogs::HasConsumerEntry(const std::string& sourceName) const {
    std::lock_guard g(FCritSection);
    return FConsumersTable.count(sourceName) != 0;
}

}  // namespace orvik
