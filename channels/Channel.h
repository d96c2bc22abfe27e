#pragma once
// The channel base: settings held three times (configured, current, previous), the read and write
// task queues, the exchange timing rules, the connection state, the release of an idle line, the
// de-duplicated error log and the traffic log.
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ChannelTaskUnit.h"
#include "core/ConfigSpace.h"
#include "core/SettingsTable.h"
#include "foundation/AuxilClasses.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/LogsClasses.h"
#include "foundation/ThreadUnit.h"
#include "foundation/XmlUnit.h"

namespace orvik {

enum TChannelType { ctNone = 0, ctSerial = 1, ctEthernet = 2, ctSNMP = 3, ctEthernetServer = 4 };
enum TChanConnectState { csDisconnected = 0, csPending = 1, csConnected = 2 };

// Log texts shared by the channel kinds and their tests.
namespace ChannelTexts {
inline constexpr const char* ErrorMessage = "Канал \"%s\". Ошибка: %s";
inline constexpr const char* Release = "Освобождение канала \"%s\"";
inline constexpr const char* ChannelError = "Ошибка в канале %s: %s";
inline constexpr const char* ChannelException = "Channel: %s, Exception: %s";
// The run of a channel's own thread.
inline constexpr const char* ThreadStart = "Запуск потока канала \"%s\"";
inline constexpr const char* ThreadStop = "Останов потока канала \"%s\"";
inline constexpr const char* PollEnabled = "Разрешен опрос всех устройств на канале \"%s\"";
inline constexpr const char* PollDisabled = "Запрещен опрос всех устройств на канале \"%s\"";
inline constexpr const char* TrafficRecord = "%s;%s;%u;%s";
// The direction field of a traffic record.
inline constexpr const char* TrafficSend = "SEND";
inline constexpr const char* TrafficReceive = "REC";
inline constexpr const char* AssignMismatch = "Cannot assign a different object to a channel";
}  // namespace ChannelTexts

// The run flag of the run state: while polling runs, channel settings are read and written in each
// channel's current settings, otherwise in the configured ones. The run sequence sets it.
void SetPollingRunning(bool value);
bool GetPollingRunning();

class TChannel;
class TChannelThread;
// Gives the Enable tag of every device whose main channel is this one the write value (the
// configuration registers it; unset, nothing happens).
using TChannelDevicesEnableHook = std::function<void(TChannel& channel, bool enable)>;
void SetChannelDevicesEnableHook(TChannelDevicesEnableHook hook);

// Tasks queued to and ended by all channels so far, but for those the TCP thread queued and took
// the outcome of itself: the processing thread compares them across a cycle to tell one that did
// something from an idle one.
std::uint64_t GetChannelTasksQueued();
std::uint64_t GetChannelTasksFinished();
// While one lives on a thread, the tasks it queues are not counted: the TCP thread that steps a
// device whose answer it took sees to the outcome of the request that step queues itself.
class TTasksQueuedUncounted {
public:
    TTasksQueuedUncounted();
    TTasksQueuedUncounted(const TTasksQueuedUncounted&) = delete;
    TTasksQueuedUncounted& operator=(const TTasksQueuedUncounted&) = delete;
    ~TTasksQueuedUncounted();

private:
    bool FOuter;
};

// The settings a channel holds three times (configured, current, previous). Each class level
// declares its stored settings once, in its table (the parent is its base's).
class TChannelSettings {
public:
    virtual ~TChannelSettings() = default;
    static const TSettingsTable<TChannelSettings>& Settings();
    virtual const TSettingsTable<TChannelSettings>& GetSettingsTable() const { return Settings(); }
    // Every stored setting of the levels both classes share; not the reconnect flag.
    void Assign(const TChannelSettings& source);
    // True when the other is of this class and every setting of the line equals its own (the
    // enable-devices and enable-disconnect flags are none). FNeedReconect tells, afresh at every
    // comparison, whether a differing setting needs the line reopened.
    bool IsSame(const TChannelSettings& other);

    std::uint32_t FTimeout = 0;   // ms: the longest wait for an answer after the send
    std::uint32_t FDelay = 0;     // ms: the least pause after the last send or answer
    std::uint32_t FInterval = 0;  // ms: the silence that ends an answer
    bool FEnableDevices = true;
    bool FNeedReconect = false;
    bool FEnableDisconnect = false;

protected:
    // The kind's rule beside its table: a change of the setting of this key reopens the line.
    virtual bool ReopensLine(std::string_view) const { return false; }
};

namespace channel_detail {
template <typename C, typename M>
C ClassOf(M C::*);
template <typename C, typename M>
M MemberOf(M C::*);
}  // namespace channel_detail

class TChannel : public TUniqueObject {
public:
    static constexpr const char* DefaultName = "Канал";

    TChannel();
    // Kinds stop themselves in their own destructor (their threads use their members).
    ~TChannel() override;
    TChannel(const TChannel&) = delete;
    TChannel& operator=(const TChannel&) = delete;

    TChannelType GetChannelType() const { return FChannelType; }
    const std::string& GetName() const { return FName; }
    void SetName(const std::string& value) { FName = value; }
    const std::string& GetDescription() const { return FDescription; }
    void SetDescription(const std::string& value) { FDescription = value; }
    bool GetEnableOPC() const { return FEnableOPC; }
    void SetEnableOPC(bool value) { FEnableOPC = value; }
    // The settings object the setters write (the current settings while polling runs, the configured
    // ones otherwise), for an editor that reads and writes it by key through its table. Taken without
    // the settings lock: only for a channel no thread serves, as the channels dialog's copies.
    TChannelSettings& GetEditedSettings() { return ActiveSettings(); }
    // The configured settings (the file's), whatever the run flag says: what a run starts from.
    template <typename T, typename F>
    auto ReadConfigSettings(F f) {
        auto guard = EnterLinkCriticalSection(FSettingsSect);
        return f(static_cast<const T&>(*FConfigSettings));
    }

    // Settings: the current ones while polling runs, the configured ones otherwise.
    std::uint32_t GetTimeout() { return GetSetting<&TChannelSettings::FTimeout>(); }
    void SetTimeout(std::uint32_t value) { SetSetting<&TChannelSettings::FTimeout>(value); }
    std::uint32_t GetDelay() { return GetSetting<&TChannelSettings::FDelay>(); }
    void SetDelay(std::uint32_t value) { SetSetting<&TChannelSettings::FDelay>(value); }
    std::uint32_t GetInterval() { return GetSetting<&TChannelSettings::FInterval>(); }
    void SetInterval(std::uint32_t value) { SetSetting<&TChannelSettings::FInterval>(value); }
    bool GetEnableDisconnect() { return GetSetting<&TChannelSettings::FEnableDisconnect>(); }
    void SetEnableDisconnect(bool value) { SetSetting<&TChannelSettings::FEnableDisconnect>(value); }
    bool GetEnableDevices() { return GetSetting<&TChannelSettings::FEnableDevices>(); }
    void SetEnableDevices(bool value);

    bool GetActiveState();
    void SetActiveState(bool value);
    TChanConnectState GetConnectedState();
    // A change tells the state watcher, on the thread that makes it.
    void SetConnectedState(TChanConnectState value);
    // What the processing thread is told of while its run lasts (empty: nothing); the devices on the
    // line look at its state only when stepped. Any thread.
    void SetStateWatcher(std::function<void()> watcher);

    // Devices queue write tasks on the write queue and all others on the read queue.
    TTasksQueue& GetReadQueue() { return FReadQueue; }
    TTasksQueue& GetWriteQueue() { return FWriteQueue; }
    // Tasks ended while the queue locks are held wake the processing thread once they are let go:
    // woken earlier, it would find the queue it adds its next task to still locked and sleep again.
    class TFinishedWake {
    public:
        explicit TFinishedWake(TChannel* owner = nullptr) : FOwner(owner) {}
        TFinishedWake(TFinishedWake&& other) noexcept : FOwner(std::exchange(other.FOwner, nullptr)) {}
        TFinishedWake& operator=(TFinishedWake&&) = delete;
        ~TFinishedWake();

    private:
        TChannel* FOwner;
    };
    // While one lives on a thread, the wake owed for a task that thread ends on this channel waits
    // until it goes. The TCP thread steps a line under the line's step lock: woken at once, the
    // processing thread would queue the device's next task while the lock is still held, its
    // try-lock would fail and the request would wait for the loop's next pass. When it goes with one
    // task ended, the answer is taken and its device stepped on the spot where it can be
    // (StepAnsweredDevicesHere); the processing thread is woken only for what is left.
    class TDeferredFinishedWake {
    public:
        explicit TDeferredFinishedWake(TChannel* owner);
        TDeferredFinishedWake(const TDeferredFinishedWake&) = delete;
        TDeferredFinishedWake& operator=(const TDeferredFinishedWake&) = delete;
        ~TDeferredFinishedWake();

    private:
        TChannel* FOwner;
        const TChannel* FOuter;
    };
    // Both queue locks in the one order every user keeps: read queue, then write queue.
    struct TQueueLocks {
        TFinishedWake Wake;  // first, so it goes last, after both locks
        ICritSection Read;
        ICritSection Write;
    };
    [[nodiscard]] TQueueLocks LockQueues();

    // A device's next due time (ms tick). Only the earliest since the last release check is kept: the
    // check asks whether any is near. Lock-free: every device reports every cycle.
    void AddExecuteTime(std::int64_t execTime);
    // The release check: at most once a second decides whether the line is needed.
    void ProcessExecuteTime();
    // Releases the line: closes the port or connection, state pending.
    void Suspend();
    // Logs the text unless it equals the last one logged.
    void SetErrorMessage(const std::string& text);
    // How long a line that repeats on its own (one per received chunk, one per answer) stays quiet.
    static constexpr std::int64_t RepeatErrorPeriod = 60000;
    // One traffic log record; nothing for zero bytes. A time of 0 means now.
    void SaveBuffToLog(std::span<const std::uint8_t> bytes, bool isSend, TDateTime logTime = TDateTime(0));

    // The channel's own stored settings, outside the settings triple; a kind with more of its own
    // hides this with its Settings() and returns it from GetSettingsTable.
    static const TSettingsTable<TChannel>& Settings();
    virtual const TSettingsTable<TChannel>& GetSettingsTable() const { return Settings(); }
    // Base keys of a "channel" element; kinds read and write their own after them.
    virtual void LoadSettings(const TXmlNode& node);
    virtual void SaveSettings(INode& node);
    // The settings of every level both channels share; those of the triple from the source's active
    // settings into this one's.
    void Assign(const TUniqueObject& source) override;

    virtual void Start();
    virtual void Stop();
    bool GetStarted() const { return FStarted; }

    virtual void Activate();
    virtual void Disconnect();
    virtual void CloseConnection() {}
    virtual void ClearIncomingBuffer() = 0;
    virtual bool Connect() = 0;
    virtual bool DoSend() = 0;
    virtual bool DoReceive(std::uint32_t maxSize) = 0;
    virtual bool SetConnectionSetting() = 0;
    virtual std::string GetShortDescription() = 0;
    virtual std::string GetShortLogInfo() = 0;
    virtual std::string GetChannelTypeString() const = 0;
    // The channel's work: the whole loop of a channel with its own thread, one step of a channel
    // served by the shared TCP thread.
    virtual void ProcessQueue() = 0;

    // Ticks (ms) of the last send and of the last send attempt or answer with bytes.
    std::int64_t GetSendTime() const { return FSendTime.load(); }
    std::int64_t GetLastDataCame() const { return FLastDataCame.load(); }

protected:
    static std::int64_t Now();

    // The thread that serves the channel has something new to look at: a queued task, changed
    // settings or active state. Kinds whose thread sleeps until told override it; any thread.
    virtual void WakeWorker() {}
    // A task was queued, on the queuing thread: a kind whose line is idle may send its request there
    // and then (true); otherwise its thread is woken to start it.
    virtual bool StartQueuedTask() { return false; }
    // When the next release check is due (ms tick); the channel's thread only.
    std::int64_t GetNextExecuteCheck() const { return FLastCheckExecTime + 1000; }

    // Kinds call this from their constructor with three settings objects of their own class.
    void InitSettings(std::unique_ptr<TChannelSettings> config, std::unique_ptr<TChannelSettings> curr,
                      std::unique_ptr<TChannelSettings> prev);
    // The settings getters and setters use; the caller holds FSettingsSect.
    TChannelSettings& ActiveSettings();
    template <typename T, typename F>
    auto ReadSettings(F f) {
        auto guard = EnterLinkCriticalSection(FSettingsSect);
        return f(static_cast<const T&>(ActiveSettings()));
    }
    template <typename T, typename F>
    void WriteSettings(F f) {
        {
            auto guard = EnterLinkCriticalSection(FSettingsSect);
            f(static_cast<T&>(ActiveSettings()));
            FSettingsWrites.fetch_add(1, std::memory_order_release);
        }
        WakeWorker();
    }
    // Whether the current settings may differ from the previous ones: a write came since the last
    // check compared them (the comparison walks every setting; a running line checks every step).
    // The thread that runs the checks only.
    bool SettingsWrittenSinceCheck() const {
        return FSettingsWrites.load(std::memory_order_acquire) != FSettingsWritesChecked;
    }
    // A level of the configured settings read from or written to the channel's element, under the
    // settings lock; with first and last, only the rows from the one to the other.
    void LoadConfigured(const TSettingsTable<TChannelSettings>& level, const TXmlNode& node,
                        std::string_view first = {}, std::string_view last = {});
    void SaveConfigured(const TSettingsTable<TChannelSettings>& level, INode& node,
                        std::string_view first = {}, std::string_view last = {});
    // One setting of the active settings, named by its member.
    template <auto Member>
    decltype(channel_detail::MemberOf(Member)) GetSetting() {
        using T = decltype(channel_detail::ClassOf(Member));
        return ReadSettings<T>([](const T& s) { return s.*Member; });
    }
    template <auto Member, typename V>
    void SetSetting(const V& value) {
        using T = decltype(channel_detail::ClassOf(Member));
        WriteSettings<T>([&](T& s) { s.*Member = value; });
    }
    // The running channel's own view (current settings), whatever the run flag says.
    template <typename T, typename F>
    auto ReadCurrSettings(F f) {
        auto guard = EnterLinkCriticalSection(FSettingsSect);
        return f(static_cast<const T&>(*FCurrSettings));
    }
    // The settings-change check: try-enters the settings lock; when the current settings differ
    // from the previous ones, logs the kind's line, copies current into previous, runs apply (with
    // the lock held) and returns true; needReconnect tells whether the line must be reopened.
    bool CheckSettingsChange(const char* logFormat, bool& needReconnect,
                             const std::function<void()>& apply = {});

    // Choosing the task, with both queue locks held: false when there is nothing to send or receive
    // this step (no task, or a task its device gave up, which is removed unsent).
    bool ChooseTask();
    // The current task ends, with both queue locks held (LockQueues): removed from its queue,
    // finished, dropped; the request-sent flag clears; the processing thread is woken once the locks
    // are let go.
    void FinishTask();

    // The de-duplication of the error log, open to lines a channel may repeat at a high rate: true
    // when text is to be written now, that is when it differs from the last text of its slot or,
    // with a period, periodMs have passed since it was last written. Safe from any thread.
    bool ErrorLogDue(std::string_view slot, std::string_view text, std::int64_t periodMs = 0);

    // Waits up to ms or until the channel is told to stop; true when told to stop.
    bool WaitStop(int ms) { return FStopEvent.WaitFor(std::chrono::milliseconds(ms)); }

    // Kinds with a thread of their own (serial, SNMP). The thread runs ProcessQueue.
    void StartChannelThread();
    // Tells the thread to stop, ends its waits and waits for its end; nothing without a thread.
    void StopChannelThread();
    bool HasChannelThread() const { return FChannelThread != nullptr; }
    // The thread was told to stop.
    bool Terminated() const;
    // The thread's whole run: loop, then the disconnect, between its start and stop lines; an error
    // that ends it is logged and goes on.
    void RunChannelThread(const std::function<void()>& loop);
    // A pass of the thread's loop opens the line; false when the pass ends there: the line does not
    // open, or it is closed to be reopened with changed settings (reconnect).
    bool OpenLine(bool reconnect);

    TChannelType FChannelType = ctNone;
    TChannelTask* FTask = nullptr;  // not owned; the channel's step only (its thread's, or a queuing one's)
    bool FSending = false;          // a request is in flight; the channel's step only
    std::atomic<std::int64_t> FSendTime{0};
    std::atomic<std::int64_t> FLastDataCame{0};
    TEvent FStopEvent{true, false};

    std::unique_ptr<TChannelSettings> FConfigSettings;
    std::unique_ptr<TChannelSettings> FCurrSettings;
    std::unique_ptr<TChannelSettings> FPrevSettings;
    TCriticalSection FSettingsSect;
    // Writes of the active settings (under FSettingsSect), and the count the last check saw.
    std::atomic<std::uint64_t> FSettingsWrites{0};
    std::uint64_t FSettingsWritesChecked = std::numeric_limits<std::uint64_t>::max();

private:
    void TaskQueued();
    // Tasks ended under the queue locks: the wake is owed when they are let go. A deferred wake owed
    // for one task only may be spared by the thread that takes its answer on the spot.
    void TaskEndedUnderLocks(std::uint32_t count = 1) {
        FFinishedWakeOwed.fetch_add(count, std::memory_order_relaxed);
    }
    // Ends the tasks of both queues and the current one as exchanges without an answer.
    void ClearTasks();

    static constexpr std::int64_t NoExecuteTime = std::numeric_limits<std::int64_t>::max();
    std::atomic<std::int64_t> FEarliestExecTime{NoExecuteTime};
    std::string FDescription;
    // The last text written per slot of the error log (SetErrorMessage's slot is the last error
    // message) and when.
    struct TLoggedError {
        std::string Slot;
        std::string Text;
        std::int64_t Time = 0;
    };
    std::vector<TLoggedError> FLoggedErrors;
    std::mutex FLoggedErrorsLock;  // a leaf: nothing else is taken while it is held
    std::int64_t FLastCheckExecTime = 0;
    ILogsSourcePtr FBuffLogSource;
    std::atomic<bool> FActive{false};
    std::string FName;
    std::atomic<TChanConnectState> FConnectedState{csDisconnected};
    std::mutex FStateWatcherLock;  // taken before the devices' step requests
    std::function<void()> FStateWatcher;
    std::atomic<bool> FHasStateWatcher{false};
    TTasksQueue FReadQueue;
    TTasksQueue FWriteQueue;
    std::atomic<std::uint32_t> FFinishedWakeOwed{0};  // tasks ended since the owed wake was last given
    bool FEnableOPC = true;
    bool FStarted = false;
    std::unique_ptr<TChannelThread> FChannelThread;
};

// The thread of one serial or SNMP channel: runs the owner's loop until told to stop.
class TChannelThread : public TThreadEx {
public:
    explicit TChannelThread(TChannel& owner) : TThreadEx(owner.GetName()), FOwner(owner) {}
    ~TChannelThread() override {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override { FOwner.ProcessQueue(); }

private:
    TChannel& FOwner;
};

}  // namespace orvik
