/*
 * Routes log records from any thread to one process-wide hub and writes them to numbered,
 * size-limited text files. StartLogs builds the hub with its sources and consumers, and StopLogs
 * takes it down; application lines and hub records that arrive without one are dropped. The entry
 * points copy the pointers they need under the state lock and deliver after releasing it.
 * TSaveLogThread only queues in AddLog; its own thread does the file work, rolling files by size
 * and deleting old ones to keep the folder within its quota. A THoldAppLog diverts its thread's
 * application lines before they reach any of this.
 */
#include "foundation/Logs.h"
#include "foundation/LogHold.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "foundation/FormatsUnit.h"
#include "foundation/OSUnit.h"
#include "platform/Files.h"

namespace orvik {

namespace {
constexpr const char* LogWriteErrorText = "Ошибка записи журнала в файл {}: {}";
struct TLogState {
    std::mutex Lock;  // guards the pointers below, never held while delivering
    std::shared_ptr<TLogs> Hub;
    ILogsSourcePtr Application;
    std::vector<ILogsSourcePtr> LibrarySources;  // only the hub uses them
    std::shared_ptr<TSaveLogThread> Writer;
    // Weak, so that remembering a source for the next StartLogs does not keep it alive.
    std::vector<std::weak_ptr<TLogsSource>> KnownSources;
    std::function<ILogsConsumerPtr()> PipeFactory;
    std::function<void(const ILogRecord&)> Echo;
    TLogOptions Options;
};
TLogState& State() {
    static TLogState* state = new TLogState;  // lives to process end: threads may log during exit
    return *state;
}

// Atomic, because AddLog tests it for every record without taking the state lock.
std::atomic<std::uint32_t> gMask{1};

// Strips spaces and control characters from both ends only: " a b\r\n" becomes "a b". The unsigned
// cast keeps UTF-8 bytes from 0x80 up from looking negative, and so below 33, where char is
// signed.
std::string Trim33(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) < 33) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) < 33) --e;
    return s.substr(b, e - b);
}

// The application bit is always set; only the other kinds can be switched off.
std::uint32_t MaskOf(const TLogOptions& o) {
    return lscApplication | (o.SavePoll ? lscChannel : 0) | (o.SaveMQTT ? lscMQTT : 0) |
           (o.SaveOPCDA ? lscOPCDA : 0) | (o.SaveOPCUA ? lscOPCUA : 0);
}

// CheckQuota deletes by this test, so other files in the folder are left alone. Ten characters are
// the prefix (6) plus the extension (4), which also keeps `size() - 4` from wrapping on a short
// name.
bool IsLogFileName(const std::string& name) {
    return name.rfind("orvik_", 0) == 0 && name.size() >= 10 && name.compare(name.size() - 4, 4, ".txt") == 0;
}

// 0 or the errno value of the failure; written grows by what went out either way.
int WriteAll(int fd, const std::string& data, std::int64_t& written) {
    size_t done = 0;
    const int error = platform::WriteAll(fd, data, done);
    written += static_cast<std::int64_t>(done);
    return error;
}

// The application source plus the echo, for the two SaveAppLog forms.
struct TAppSink {
    ILogsSourcePtr Source;
    std::function<void(const ILogRecord&)> Echo;
};
// Returns copies, so the source and the echo are used without the lock and stay valid even if
// StopLogs or SetAppLogEcho runs meanwhile.
TAppSink AppSink() {
    TLogState& s = State();
    std::lock_guard g(s.Lock);
    return {s.Application, s.Echo};
}
}  // namespace

void SetLogOptions(const TLogOptions& options) {
    {
        std::lock_guard g(State().Lock);
        State().Options = options;
    }
    gMask.store(MaskOf(options));
    LogListenersChanged();  // the log file's TakesKind follows the mask
}

TLogOptions GetLogOptions() {
    std::lock_guard g(State().Lock);
    return State().Options;
}

std::uint32_t LogFileKindMask() {
    return gMask.load();
}

bool LogsStarted() {
    std::lock_guard g(State().Lock);
    return State().Hub != nullptr;
}

// The lock is held from the check to the assignment of Hub, so two threads starting at once make
// one hub. With a hub already running, only the writer's file size limit is refreshed.
void StartLogs() {
    TLogState& s = State();
    std::unique_lock g(s.Lock);
    if (s.Hub) {
        if (s.Writer) s.Writer->SetLogSize(s.Options.MaxLogSizeMB);
        return;
    }
    auto hub = std::make_shared<TLogs>();
    // The factory runs under the state lock, which is not recursive, so it must not call the
    // functions here that take that lock. It may return null for no consumer.
    if (s.PipeFactory) {
        if (auto consumer = s.PipeFactory()) hub->AddConsumer(consumer);
    }
    s.Application = std::make_shared<TLogsSource>(AppLogSourceName);
    hub->AddSource(s.Application);
    s.LibrarySources = {std::make_shared<TLogsSource>("CLEVENTS"),
                        std::make_shared<TLogsSource>("SRVEVENTS")};
    for (auto& src : s.LibrarySources) hub->AddSource(src);
    // Sources made before a restart reach the new hub instead of a freed one.
    for (auto it = s.KnownSources.begin(); it != s.KnownSources.end();) {
        if (auto src = it->lock()) {
            hub->AddSource(src);
            ++it;
        } else {
            it = s.KnownSources.erase(it);
        }
    }
    if (s.Options.EnableLogs) {
        // The limits are set before Start, so the first pass already uses them.
        auto writer = std::make_shared<TSaveLogThread>();
        writer->SetLogSize(s.Options.MaxLogSizeMB);
        writer->SetQuotaSize(s.Options.DiskQuotaMB);
        hub->AddConsumer(writer);
        writer->Start();
        s.Writer = writer;
    }
    gMask.store(MaskOf(s.Options));
    LogListenersChanged();
    s.Hub = hub;
}

// The pointers are moved out under the lock and the stopping is done after it, so other threads
// are not blocked meanwhile. A second call finds no hub and returns. KnownSources is kept, which
// lets a later StartLogs attach the same sources again.
void StopLogs() {
    TLogState& s = State();
    std::shared_ptr<TSaveLogThread> writer;
    std::shared_ptr<TLogs> hub;
    ILogsSourcePtr app;
    {
        std::lock_guard g(s.Lock);
        if (!s.Hub) return;
        writer = std::move(s.Writer);
        hub = std::move(s.Hub);
        app = std::move(s.Application);
        s.LibrarySources.clear();
    }
    if (writer) writer->StopThread();
    if (hub) hub->Clear();
    // The sources' events hold the hub weakly: records after this point are dropped.
}

namespace {
// Null means that this thread's lines go straight to the log.
thread_local THeldAppLog* tHeldAppLog = nullptr;
}

// Holds nest: each remembers the one before it and puts it back. They must therefore end in
// reverse order, on the thread that made them, and `held` must outlive the hold.
THoldAppLog::THoldAppLog(THeldAppLog& held) : FPrevious(tHeldAppLog) {
    tHeldAppLog = &held;
}

THoldAppLog::~THoldAppLog() {
    tHeldAppLog = FPrevious;
}

void THeldAppLog::Write() {
    // Emptied first because SaveAppLog may append to this very list, if the calling thread is
    // still holding into it. The loop then runs over a vector that nobody changes.
    std::vector<std::pair<std::string, TDateTime>> lines;
    lines.swap(Lines);
    for (const auto& [text, time] : lines) SaveAppLog(text, time);
}

void SaveAppLog(const std::string& text, TDateTime logTime) {
    if (THeldAppLog* held = tHeldAppLog) {
        // A zero time means now. It is settled here, or the line would carry the time of the later
        // Write; the text is trimmed only then.
        held->Lines.emplace_back(text, logTime.Value() == 0 ? TDateTime::Now() : logTime);
        return;
    }
    TAppSink sink = AppSink();
    if (!sink.Source) return;
    auto record = std::make_shared<TAppLogRecord>(AppLogSourceName, logTime, Trim33(text));
    sink.Source->AddLog(record);
    if (sink.Echo) sink.Echo(*record);
}

void SaveAppLog(const std::vector<std::string>& lines, TDateTime logTime) {
    // Settled once, so all lines of the block carry the same time, held or not.
    if (logTime.Value() == 0) logTime = TDateTime::Now();
    if (THeldAppLog* held = tHeldAppLog) {
        for (const auto& line : lines) held->Lines.emplace_back(line, logTime);
        return;
    }
    TAppSink sink = AppSink();
    if (!sink.Source) return;
    TLogRecordQueue queue;
    for (const auto& line : lines)
        queue.push_back(std::make_shared<TAppLogRecord>(AppLogSourceName, logTime, Trim33(line)));
    if (sink.Echo)
        for (const auto& r : queue) sink.Echo(*r);
    sink.Source->AddLogsList(queue);
}

void SaveLogRecord(const ILogRecordPtr& record) {
    std::shared_ptr<TLogs> hub;
    {
        std::lock_guard g(State().Lock);
        hub = State().Hub;
    }
    // The local shared_ptr keeps the hub alive through the call even if StopLogs drops it at this
    // moment.
    if (hub) hub->AddLog(record);
}

void AllLogsAddSource(const ILogsSourcePtr& source) {
    if (!source) return;
    std::shared_ptr<TLogs> hub;
    {
        std::lock_guard g(State().Lock);
        // Remembering the source and reading the hub happen under one lock. StartLogs holds that
        // lock throughout, so it either finds the source in the list or has already published the
        // hub, and the source is attached exactly once.
        State().KnownSources.push_back(source);
        hub = State().Hub;
    }
    if (hub) hub->AddSource(source);
}

void AllLogsRemoveSource(const ILogsSourcePtr& source) {
    if (!source) return;
    std::shared_ptr<TLogs> hub;
    {
        std::lock_guard g(State().Lock);
        auto& known = State().KnownSources;
        // Sources that have since been destroyed are swept out in the same pass.
        known.erase(std::remove_if(known.begin(), known.end(),
                                   [&](const std::weak_ptr<TLogsSource>& w) {
                                       auto p = w.lock();
                                       return !p || p == source;
                                   }),
                    known.end());
        hub = State().Hub;
    }
    // Its events stay set: what a stopping channel still logs reaches the hub.
    if (hub) hub->RemoveSource(source);
}

void AddLogsConsumer(const ILogsConsumerPtr& consumer) {
    std::shared_ptr<TLogs> hub;
    {
        std::lock_guard g(State().Lock);
        hub = State().Hub;
    }
    if (hub) hub->AddConsumer(consumer);
}

void RemoveLogsConsumer(const ILogsConsumerPtr& consumer) {
    std::shared_ptr<TLogs> hub;
    {
        std::lock_guard g(State().Lock);
        hub = State().Hub;
    }
    if (hub) hub->RemoveConsumer(consumer);
}

// Affects only a running writer. The stored options stay as they are, and StartLogs takes its
// limits from those.
void SetLogsMaxSize(std::int64_t megabytes) {
    std::lock_guard g(State().Lock);
    if (State().Writer) State().Writer->SetLogSize(megabytes);
}

void SetLogsDiskQuotaSize(std::int64_t megabytes) {
    std::lock_guard g(State().Lock);
    if (State().Writer) State().Writer->SetQuotaSize(megabytes);
}

// Takes effect when StartLogs next builds a hub; one already running gets no consumer from it.
void SetLogsPipeConsumerFactory(std::function<ILogsConsumerPtr()> factory) {
    std::lock_guard g(State().Lock);
    State().PipeFactory = std::move(factory);
}

// The echo is called on the thread that logs, outside the state lock, so several threads may be in
// it at once.
void SetAppLogEcho(std::function<void(const ILogRecord&)> echo) {
    std::lock_guard g(State().Lock);
    State().Echo = std::move(echo);
}

// ---- the file writer ----

TSaveLogThread::TSaveLogThread() : TAuxilThread(SaveLogThreadName) {
    // An escaping error ends only this thread; it writes no report of its own.
    SetHandleException(false);
}

// The thread has to end before the file is closed, since Execute uses FFile.
TSaveLogThread::~TSaveLogThread() {
    StopThread();
    CloseFile();
}

void TSaveLogThread::AddLog(const ILogRecordPtr& record) {
    if ((record->GetSourceCode() & LogFileKindMask()) == 0) return;
    {
        auto guard = EnterLinkCriticalSection(FCritSection);
        // A writer that ended keeps nothing; a stalled one keeps a bounded backlog.
        if (GetFinished()) return;
        // Dropping the oldest tenth in one go keeps the costly erase at the front rare, instead of
        // one for every record once the queue is full.
        if (FLogs.size() >= MaxQueued)
            FLogs.erase(FLogs.begin(), FLogs.begin() + static_cast<std::ptrdiff_t>(MaxQueued / 10));
        FLogs.push_back(record);
    }
    // Set after the queue lock is released, so the woken writer does not run straight into it.
    FEvent.SetEvent();
}

void TSaveLogThread::Clear() {
    auto guard = EnterLinkCriticalSection(FCritSection);
    FLogs.clear();
}

std::vector<ILogRecordPtr> TSaveLogThread::ExtractLogs() {
    auto guard = EnterLinkCriticalSection(FCritSection);
    std::vector<ILogRecordPtr> out;
    out.swap(FLogs);
    return out;
}

// Waits for a pass in progress, then closes the file; the next pass opens a new one. Records still
// queued are not written first. The name stays that of the last file opened, even if it was closed
// before.
std::string TSaveLogThread::SaveCurrentFileAndClose() {
    auto guard = EnterLinkCriticalSection(FSaveAndCloseFileSecion);
    std::string name = FCurrentLog;
    CloseFile();
    return name;
}

// No links left means that the file was deleted while open: writes would still succeed, but into a
// file no folder lists. A failed status query counts as not deleted.
bool TSaveLogThread::CurrentFileDeleted() const {
    platform::TFileStatus status;
    return FFile >= 0 && platform::GetFileStatus(FFile, status) == 0 && status.Links == 0;
}

// Reports the first failure of a series only; a successful write clears the flag. It goes to
// standard error because the log itself is what fails.
void TSaveLogThread::ReportFailure(const std::string& path, int error) {
    if (FFailing) return;
    FFailing = true;
    const std::string line = fmt::format(LogWriteErrorText, path, std::strerror(error)) + "\n";
    platform::WriteStdErr(line);
}

bool TSaveLogThread::OpenFile() {
    FFileSize = 0;
    // The date is that of opening. A change of day does not by itself start a new file.
    const std::string base = GetAppLogsPath() + "/orvik_" + DateToStr(TDateTime::Now()) + "_";
    // The smallest free number, claimed atomically so two writers never share a file.
    for (int n = 1; n < 100000; ++n) {
        const std::string path = base + std::to_string(n) + ".txt";
        int fd = -1;
        const int error = platform::CreateFile(path, {.Mode = 0640, .Exclusive = true, .Append = true}, fd);
        if (error == 0) {
            FFile = fd;
            FCurrentLog = path;
            return true;
        }
        // Only a taken name is worth another number; other errors, such as a missing folder, would
        // likely repeat for each one.
        if (error != EEXIST) {
            ReportFailure(path, error);
            return false;
        }
    }
    return false;
}

void TSaveLogThread::CloseFile() {
    if (FFile >= 0) {
        platform::CloseFile(FFile);
        FFile = -1;
    }
}

// Adds up the log files in the folder and, above the quota, deletes the oldest first until the
// rest fits. With a quota of 100 and files of 40, 50 and 30 from old to new, the total is 120;
// removing the 40 leaves 80 and ends the loop.
void TSaveLogThread::CheckQuota() {
    const std::int64_t quota = FDiskQuota.load();
    const std::string folder = GetAppLogsPath();
    struct TFile {
        std::string Path;
        std::int64_t Size;
        std::filesystem::file_time_type Time;
    };
    std::vector<TFile> files;
    std::int64_t total = 0;
    std::error_code ec;
    std::filesystem::directory_iterator dir(folder, ec);
    if (ec) return;
    // Stepped with an error code: a folder that fails midway is counted as far as it was read.
    for (; dir != std::filesystem::directory_iterator(); dir.increment(ec)) {
        const std::string name = dir->path().filename().string();
        if (!IsLogFileName(name)) continue;
        const std::string path = folder + "/" + name;
        std::error_code statError;
        if (!std::filesystem::is_regular_file(path, statError)) continue;
        const auto size = std::filesystem::file_size(path, statError);
        if (statError) continue;
        const auto time = std::filesystem::last_write_time(path, statError);
        if (statError) continue;
        files.push_back({path, static_cast<std::int64_t>(size), time});
        total += static_cast<std::int64_t>(size);
    }
    if (total > quota) {
        std::sort(files.begin(), files.end(), [](const TFile& a, const TFile& b) {
            // For equal times the shorter path goes first, which puts "_9.txt" before "_10.txt";
            // comparing the text alone would reverse them.
            if (a.Time != b.Time) return a.Time < b.Time;
            // Same instant: the lower number of one day was opened first.
            if (a.Path.size() != b.Path.size()) return a.Path.size() < b.Path.size();
            return a.Path < b.Path;
        });
        for (const auto& f : files) {
            if (total <= quota) break;
            if (f.Path == FCurrentLog && FFile >= 0) continue;  // never the file being written
            std::error_code removeError;
            std::filesystem::remove(f.Path, removeError);
            total -= f.Size;
        }
    }
    // The open file is left out, so Execute can add its growing size to this total without reading
    // the folder again.
    FClosedTotal = total - (FFile >= 0 ? FFileSize : 0);
}

void TSaveLogThread::Execute() {
    // A stop wakes the loop, which still writes everything queued before it returns.
    for (;;) {
        FEvent.Wait();
        // Reset before the queue is taken: a record added after this sets the event again, so its
        // wake-up cannot be lost.
        FEvent.ResetEvent();
        // Held for the whole pass to keep SaveCurrentFileAndClose out. FCritSection is taken
        // inside it and only briefly, so AddLog need not wait for the disk.
        auto pass = EnterLinkCriticalSection(FSaveAndCloseFileSecion);
        if (CurrentFileDeleted()) CloseFile();
        if (FFile < 0 && !OpenFile()) {
            if (GetTerminated()) return;
            // Released before the sleep, so SaveCurrentFileAndClose is not held up by it.
            pass.Release();
            // The next record tries again; queued ones wait for a file.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::vector<ILogRecordPtr> records;
        {
            auto guard = EnterLinkCriticalSection(FCritSection);
            records.swap(FLogs);
        }
        const std::int64_t maxSize = FMaxSize.load(), quota = FDiskQuota.load();
        // A quota no larger than one full file is not applied, just like a quota of zero.
        const bool quotaApplies = quota > 0 && maxSize < quota;
        // -1 marks the total as unknown, which forces a folder scan in the first pass where the
        // quota applies.
        if (!quotaApplies) FClosedTotal = -1;
        std::string text;
        // `next` is the first record not yet put into text, `chunk` the first one not yet known to
        // be written. After a failure, everything from `chunk` on goes back to the queue.
        size_t next = 0, chunk = 0;
        while (next < records.size()) {
            // Records gather into one write until the file would reach its limit or none are left.
            // With a limit of 1000 and 900 already written, two records of 60 give 960 and then
            // 1020: both go out together and the file is rolled.
            text += records[next++]->GetLog();
            text += "\r\n";
            // A burst larger than a file rolls inside the pass, so no file outgrows its limit.
            if (FFileSize + static_cast<std::int64_t>(text.size()) < maxSize && next < records.size())
                continue;
            if (const int error = WriteAll(FFile, text, FFileSize)) {
                // A full disk: the next pass tries again in a new file; an empty one is not left behind.
                ReportFailure(FCurrentLog, error);
                if (FFileSize == 0) {
                    std::error_code removeError;
                    std::filesystem::remove(FCurrentLog, removeError);
                }
                CloseFile();
                // Put back in front of records that arrived during the pass, which keeps the
                // order.
                auto guard = EnterLinkCriticalSection(FCritSection);
                FLogs.insert(FLogs.begin(), records.begin() + static_cast<std::ptrdiff_t>(chunk),
                             records.end());
                break;
            }
            FFailing = false;
            chunk = next;
            text.clear();
            if (FFileSize >= maxSize) {
                // Closed before the quota check, so this file counts among the closed ones and is
                // no longer exempt from deletion.
                CloseFile();
                if (quotaApplies) CheckQuota();
                // A new file is opened only if records remain, so a roll leaves no empty file
                // behind.
                if (next < records.size() && !OpenFile()) {
                    // Keep what was not written for the next pass.
                    auto guard = EnterLinkCriticalSection(FCritSection);
                    FLogs.insert(FLogs.begin(), records.begin() + static_cast<std::ptrdiff_t>(next),
                                 records.end());
                    break;
                }
            }
        }
        // The folder is scanned only when the running sum passes the quota: with 100 allowed and
        // 80 in closed files, an open file of 15 needs no scan, one of 25 does.
        if (FFile >= 0 && quotaApplies) {
            // The quota holds for the folder as a whole, the file being written included.
            if (FClosedTotal < 0 || FClosedTotal + FFileSize > quota) CheckQuota();
        }
        if (GetTerminated()) {
            auto guard = EnterLinkCriticalSection(FCritSection);
            // Without a file there is no further attempt, so a failing disk cannot keep the thread
            // from stopping.
            if (FLogs.empty() || FFile < 0) return;
            FEvent.SetEvent();  // records that came in during the last pass
        }
    }
}

}  // namespace orvik
