#include "channels/Channel.h"

#include <fmt/printf.h>

#include <algorithm>
#include <mutex>

#include "channels/ExecuteThreadUnit.h"
#include "channels/ProcessingWake.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"

namespace orvik {

namespace {
std::atomic<bool> gPollingRunning{false};
std::mutex gHookLock;
TChannelDevicesEnableHook gDevicesEnableHook;

std::atomic<std::uint64_t> gTasksQueued{0};
std::atomic<std::uint64_t> gTasksFinished{0};

// A channel that ends a task (answer, time-out or error) wakes the processing thread, so the device
// takes the outcome at once; the count tells its next cycle that there was an outcome to take. Tasks
// whose outcome the TCP thread took itself are in neither.
void WakeOnFinished() {
    gTasksFinished.fetch_add(1, std::memory_order_relaxed);
    WakeProcessingThread();
}

// Tasks queued on this thread are left out of the count (TTasksQueuedUncounted).
thread_local bool tTasksQueuedUncounted = false;

// The channel whose finished-task wakes this thread holds back (TDeferredFinishedWake).
thread_local const TChannel* tChannelWakeDeferred = nullptr;
}  // namespace

std::uint64_t GetChannelTasksQueued() {
    return gTasksQueued.load(std::memory_order_relaxed);
}
std::uint64_t GetChannelTasksFinished() {
    return gTasksFinished.load(std::memory_order_relaxed);
}

void SetPollingRunning(bool value) {
    gPollingRunning.store(value);
}
bool GetPollingRunning() {
    return gPollingRunning.load();
}

void SetChannelDevicesEnableHook(TChannelDevicesEnableHook hook) {
    std::lock_guard g(gHookLock);
    gDevicesEnableHook = std::move(hook);
}

// ---- TChannelSettings ----------------------------------------------------------------------------

namespace {
// The two flags say whether the line is polled and released, not how it is set up: a change of them
// is no change of the line's settings.
bool IsLineSetting(std::string_view key) {
    return key != "enable_poll" && key != "enabledisc";
}
}  // namespace

const TSettingsTable<TChannelSettings>& TChannelSettings::Settings() {
    using R = TSettingRows<TChannelSettings>;
    // Ranges are also what a client may write to a running channel: a zero time-out, or one beyond
    // ten minutes, leaves a line no device can work on.
    static const R::TTable table = R::Table(
        nullptr, {
                     R::Int("timeout", R::Field<&TChannelSettings::FTimeout>(), 1000).Clamped(1, 600000),
                     R::Int("delay", R::Field<&TChannelSettings::FDelay>(), 10).Clamped(0, 600000),
                     R::Int("interval", R::Field<&TChannelSettings::FInterval>(), 4).Clamped(0, 600000),
                     R::Bool("enable_poll", R::Field<&TChannelSettings::FEnableDevices>(), true),
                     // Read and written by the kinds that release an idle line, after their own.
                     R::Bool("enabledisc", R::Field<&TChannelSettings::FEnableDisconnect>(), false),
                 });
    return table;
}

void TChannelSettings::Assign(const TChannelSettings& source) {
    GetSettingsTable().CopyShared(this, source.GetSettingsTable(), &source);
}

bool TChannelSettings::IsSame(const TChannelSettings& other) {
    if (!other.GetSettingsTable().Includes(GetSettingsTable())) return false;
    bool same = true, reopen = false;
    // Run at every step of a running channel: the levels are walked in place, in any order.
    for (const TSettingsLevel* level = &GetSettingsTable(); level; level = level->GetParent())
        for (const TSettingRow& row : level->GetRows()) {
            if (!IsLineSetting(row.Key) || row.Access.Get(this) == row.Access.Get(&other)) continue;
            same = false;
            reopen = reopen || ReopensLine(row.Key);
        }
    FNeedReconect = reopen;
    return same;
}

// ---- TChannel ------------------------------------------------------------------------------------

TChannel::TChannel() {
    FReadQueue.SetOnAdd([this] { TaskQueued(); });
    FWriteQueue.SetOnAdd([this] { TaskQueued(); });
}

TTasksQueuedUncounted::TTasksQueuedUncounted() : FOuter(tTasksQueuedUncounted) {
    tTasksQueuedUncounted = true;
}

TTasksQueuedUncounted::~TTasksQueuedUncounted() {
    tTasksQueuedUncounted = FOuter;
}

void TChannel::TaskQueued() {
    if (!tTasksQueuedUncounted) gTasksQueued.fetch_add(1, std::memory_order_relaxed);
    if (!StartQueuedTask()) WakeWorker();
}

void TChannel::ClearTasks() {
    auto locks = LockQueues();
    const bool any = FTask || !FReadQueue.GetIsEmpty() || !FWriteQueue.GetIsEmpty();
    FWriteQueue.Clear();
    FReadQueue.Clear();
    FTask = nullptr;
    // The request in flight went with its task: the next task starts with a send.
    FSending = false;
    if (any) {
        // Any number of tasks: never spared.
        TaskEndedUnderLocks(2);
    }
}

TChannel::TFinishedWake::~TFinishedWake() {
    if (FOwner && FOwner != tChannelWakeDeferred &&
        FOwner->FFinishedWakeOwed.exchange(0, std::memory_order_relaxed))
        WakeOnFinished();
}

TChannel::TDeferredFinishedWake::TDeferredFinishedWake(TChannel* owner)
    : FOwner(owner), FOuter(tChannelWakeDeferred) {
    tChannelWakeDeferred = owner;
}

TChannel::TDeferredFinishedWake::~TDeferredFinishedWake() {
    tChannelWakeDeferred = FOuter;
    if (!FOwner) return;
    const std::uint32_t ended = FOwner->FFinishedWakeOwed.exchange(0, std::memory_order_relaxed);
    if (ended == 0 || (ended == 1 && StepAnsweredDevicesHere(FOwner))) return;
    WakeOnFinished();
}

TChannel::~TChannel() {
    // Kinds have stopped their threads already; this only lets go of the queued tasks and the source.
    if (FStarted) TChannel::Stop();
}

std::int64_t TChannel::Now() {
    return NowAsSignedInt64();
}

void TChannel::InitSettings(std::unique_ptr<TChannelSettings> config, std::unique_ptr<TChannelSettings> curr,
                            std::unique_ptr<TChannelSettings> prev) {
    FConfigSettings = std::move(config);
    FCurrSettings = std::move(curr);
    FPrevSettings = std::move(prev);
}

TChannelSettings& TChannel::ActiveSettings() {
    return GetPollingRunning() ? *FCurrSettings : *FConfigSettings;
}

void TChannel::SetEnableDevices(bool value) {
    if (!GetPollingRunning()) {
        auto guard = EnterLinkCriticalSection(FSettingsSect);
        FConfigSettings->FEnableDevices = value;
        return;
    }
    if (!value) SetActiveState(false);
    {
        auto guard = EnterLinkCriticalSection(FSettingsSect);
        FCurrSettings->FEnableDevices = value;
    }
    SaveAppLog(
        fmt::sprintf(value ? ChannelTexts::PollEnabled : ChannelTexts::PollDisabled, GetShortDescription()));
    TChannelDevicesEnableHook hook;
    {
        std::lock_guard g(gHookLock);
        hook = gDevicesEnableHook;
    }
    if (hook) hook(*this, value);
}

bool TChannel::GetActiveState() {
    return FActive.load();
}
void TChannel::SetActiveState(bool value) {
    FActive.store(value);
    WakeWorker();
}
TChanConnectState TChannel::GetConnectedState() {
    return FConnectedState.load();
}
void TChannel::SetConnectedState(TChanConnectState value) {
    if (FConnectedState.exchange(value) == value || !FHasStateWatcher.load()) return;
    std::lock_guard g(FStateWatcherLock);
    if (FStateWatcher) FStateWatcher();
}

void TChannel::SetStateWatcher(std::function<void()> watcher) {
    std::lock_guard g(FStateWatcherLock);
    FHasStateWatcher.store(static_cast<bool>(watcher));
    FStateWatcher = std::move(watcher);
}

TChannel::TQueueLocks TChannel::LockQueues() {
    TQueueLocks locks{TFinishedWake(this), {}, {}};
    locks.Read = FReadQueue.Lock();
    locks.Write = FWriteQueue.Lock();
    return locks;
}

void TChannel::AddExecuteTime(std::int64_t execTime) {
    std::int64_t earliest = FEarliestExecTime.load(std::memory_order_relaxed);
    while (execTime < earliest &&
           !FEarliestExecTime.compare_exchange_weak(earliest, execTime, std::memory_order_relaxed)) {
    }
}

void TChannel::Activate() {
    SetActiveState(true);
}

void TChannel::ProcessExecuteTime() {
    const std::int64_t now = Now();
    if (now - FLastCheckExecTime < 1000) return;
    std::uint32_t timeout = 0;
    bool enableDevices = false, enableDisconnect = false;
    ReadCurrSettings<TChannelSettings>([&](const TChannelSettings& s) {
        timeout = s.FTimeout;
        enableDevices = s.FEnableDevices;
        enableDisconnect = s.FEnableDisconnect;
        return 0;
    });
    if (enableDevices && enableDisconnect) {
        auto locks = LockQueues();
        if (FReadQueue.GetIsEmpty() && FWriteQueue.GetIsEmpty() && FTask == nullptr) {
            locks.Write.Release();
            locks.Read.Release();
            FLastCheckExecTime = now;
            const std::int64_t limit = now + 2 * static_cast<std::int64_t>(timeout);
            // Times reported from here on count for the next check.
            if (FEarliestExecTime.exchange(NoExecuteTime, std::memory_order_relaxed) <= limit)
                Activate();
            else
                FActive.store(false);
        } else {
            // Work is waiting: check again next cycle with the due times kept.
            Activate();
        }
        return;
    }
    const bool reported =
        FEarliestExecTime.exchange(NoExecuteTime, std::memory_order_relaxed) != NoExecuteTime;
    FActive.store(enableDevices && reported);
    FLastCheckExecTime = now;
}

void TChannel::Suspend() {
    SaveAppLog(fmt::sprintf(ChannelTexts::Release, GetShortDescription()));
    CloseConnection();
    SetConnectedState(csPending);
}

bool TChannel::ErrorLogDue(std::string_view slot, std::string_view text, std::int64_t periodMs) {
    const std::int64_t now = Now();
    std::lock_guard g(FLoggedErrorsLock);
    auto it = std::find_if(FLoggedErrors.begin(), FLoggedErrors.end(),
                           [&](const TLoggedError& e) { return e.Slot == slot; });
    // A slot starts as if an empty text had been written long ago.
    if (it == FLoggedErrors.end()) it = FLoggedErrors.insert(FLoggedErrors.end(), {std::string(slot), {}, 0});
    if (it->Text == text && (periodMs <= 0 || now - it->Time < periodMs)) return false;
    it->Text = text;
    it->Time = now;
    return true;
}

void TChannel::SetErrorMessage(const std::string& text) {
    if (!ErrorLogDue(ChannelTexts::ErrorMessage, text)) return;
    SaveAppLog(fmt::sprintf(ChannelTexts::ErrorMessage, GetShortDescription(), text));
}

void TChannel::SaveBuffToLog(std::span<const std::uint8_t> bytes, bool isSend, TDateTime logTime) {
    const ILogsSourcePtr source = FBuffLogSource;
    // A record nobody takes (the log file leaves channel records out and no other consumer is on the
    // hub) is not built at all.
    if (bytes.empty() || !source || !source->HasListeners(lscChannel)) return;
    const std::string text = fmt::sprintf(ChannelTexts::TrafficRecord, GetShortLogInfo(),
                                          isSend ? ChannelTexts::TrafficSend : ChannelTexts::TrafficReceive,
                                          static_cast<unsigned>(bytes.size()), GetStringFromHex(bytes, true));
    source->AddLog(std::make_shared<TChannelLogRecord>(FName, logTime, text));
}

const TSettingsTable<TChannel>& TChannel::Settings() {
    using R = TSettingRows<TChannel>;
    static const R::TTable table = R::Table(
        nullptr, {
                     R::Text("name", R::Field<&TChannel::FName>(), DefaultName).Names(TNameKind::nkChannel),
                     R::Bool("enableopc", R::Field<&TChannel::FEnableOPC>(), true),
                     R::Text("description", R::Field<&TChannel::FDescription>()),
                 });
    return table;
}

void TChannel::LoadConfigured(const TSettingsTable<TChannelSettings>& level, const TXmlNode& node,
                              std::string_view first, std::string_view last) {
    auto guard = EnterLinkCriticalSection(FSettingsSect);
    level.Load(FConfigSettings.get(), node, first, last);
}

void TChannel::SaveConfigured(const TSettingsTable<TChannelSettings>& level, INode& node,
                              std::string_view first, std::string_view last) {
    // The configured settings: what a run changed is never saved.
    auto guard = EnterLinkCriticalSection(FSettingsSect);
    level.Save(FConfigSettings.get(), node, first, last);
}

void TChannel::LoadSettings(const TXmlNode& node) {
    Settings().Load(this, node);
    LoadConfigured(TChannelSettings::Settings(), node, "timeout", "enable_poll");
}

void TChannel::SaveSettings(INode& node) {
    // The file interleaves the channel's own settings with those of the triple.
    Settings().Save(this, node, "name", "name");
    SaveConfigured(TChannelSettings::Settings(), node, "timeout", "interval");
    Settings().Save(this, node, "enableopc", "description");
    SaveConfigured(TChannelSettings::Settings(), node, "enable_poll", "enable_poll");
}

void TChannel::Assign(const TUniqueObject& source) {
    const auto* other = dynamic_cast<const TChannel*>(&source);
    if (!other) throw Exception(ChannelTexts::AssignMismatch);
    TUniqueObject::Assign(source);
    GetSettingsTable().CopyShared(this, other->GetSettingsTable(), other);
    {
        auto& src = const_cast<TChannel&>(*other);
        // The source's lock first: the channel assigned to is a copy being made, which no other thread
        // holds.
        auto sourceGuard = EnterLinkCriticalSection(src.FSettingsSect);
        auto guard = EnterLinkCriticalSection(FSettingsSect);
        ActiveSettings().Assign(src.ActiveSettings());
        FSettingsWrites.fetch_add(1, std::memory_order_release);
    }
    WakeWorker();
}

void TChannel::Start() {
    {
        auto locks = LockQueues();
        {
            auto guard = EnterLinkCriticalSection(FSettingsSect);
            FCurrSettings->Assign(*FConfigSettings);
            FPrevSettings->Assign(*FCurrSettings);
            FSettingsWrites.fetch_add(1, std::memory_order_release);
        }
        FWriteQueue.Clear();
        FReadQueue.Clear();
        FTask = nullptr;
        FSending = false;
    }
    SetConnectedState(csDisconnected);
    FLastDataCame.store(0);
    FSendTime.store(0);
    FActive.store(true);
    FEarliestExecTime.store(0);  // the first release check finds the channel needed
    FLastCheckExecTime = 0;
    FStopEvent.ResetEvent();
    FBuffLogSource = std::make_shared<TLogsSource>(FName);
    AllLogsAddSource(FBuffLogSource);
    FStarted = true;
}

void TChannel::Stop() {
    ClearTasks();
    if (FBuffLogSource) {
        AllLogsRemoveSource(FBuffLogSource);
        FBuffLogSource.reset();
    }
    FStarted = false;
}

void TChannel::Disconnect() {
    ClearTasks();
}

void TChannel::StartChannelThread() {
    FChannelThread = std::make_unique<TChannelThread>(*this);
    FChannelThread->Start();
}

void TChannel::StopChannelThread() {
    if (!FChannelThread) return;
    FChannelThread->Terminate();
    FStopEvent.SetEvent();
    FChannelThread->WaitFor();
    FChannelThread.reset();
}

bool TChannel::Terminated() const {
    return FChannelThread && FChannelThread->GetTerminated();
}

void TChannel::RunChannelThread(const std::function<void()>& loop) {
    SaveAppLog(fmt::sprintf(ChannelTexts::ThreadStart, GetShortDescription()));
    try {
        loop();
        Disconnect();
        SaveAppLog(fmt::sprintf(ChannelTexts::ThreadStop, GetShortDescription()));
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(ChannelTexts::ChannelException, GetShortDescription(), e.what()));
        throw;
    }
}

bool TChannel::OpenLine(bool reconnect) {
    Connect();
    if (GetConnectedState() == csDisconnected) {
        // The line will not open: nobody waits for it, and it is tried again in a second.
        TChannel::Disconnect();
        WaitStop(1000);
        return false;
    }
    if (reconnect) {
        Disconnect();
        return false;
    }
    return true;
}

bool TChannel::CheckSettingsChange(const char* logFormat, bool& needReconnect,
                                   const std::function<void()>& apply) {
    needReconnect = false;
    if (!SettingsWrittenSinceCheck()) return false;
    ICritSection guard;
    if (!TryEnterLinkCriticalSection(FSettingsSect, guard)) return false;
    FSettingsWritesChecked = FSettingsWrites.load(std::memory_order_acquire);
    if (FCurrSettings->IsSame(*FPrevSettings)) return false;
    SaveAppLog(fmt::sprintf(logFormat, GetShortDescription()));
    needReconnect = FCurrSettings->FNeedReconect;
    FPrevSettings->Assign(*FCurrSettings);
    if (apply) apply();
    return true;
}

bool TChannel::ChooseTask() {
    if (!FTask) {
        FTask = FWriteQueue.GetItem(0);
        if (!FTask) FTask = FReadQueue.GetItem(0);
        if (!FTask) {
            FSending = false;
            return false;
        }
    }
    if (!FTask->GetActive() || FTask->GetFinished()) {
        // Its device gave it up: removed unsent, ended as an exchange without an answer.
        TChannelTask* task = FTask;
        (task->GetWriteable() ? FWriteQueue : FReadQueue).Remove(task);
        task->SetSendTime(1);
        task->SetRecBuff({});
        task->SetFinished(true);
        FTask = nullptr;
        FSending = false;
        TaskEndedUnderLocks();
        return false;
    }
    return true;
}

void TChannel::FinishTask() {
    TChannelTask* task = FTask;
    FTask = nullptr;
    FSending = false;
    if (!task) return;
    // Off the queue before the device can see it finished and queue it again.
    (task->GetWriteable() ? FWriteQueue : FReadQueue).Remove(task);
    task->SetFinished(true);
    TaskEndedUnderLocks();
}

}  // namespace orvik
