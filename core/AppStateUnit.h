#pragma once
// The process-wide run state: whether polling runs, the start/stop lock, the steps a run has done,
// and the questions about the process's shape (service or desktop, other instances).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/ThreadUnit.h"

namespace orvik {

class TProcessDevicesThread;

enum TAppMode { amGUI = 0, amService = 1 };

// Steps of the current run, one bit each.
enum TStartStep : std::uint32_t {
    ssEditLocked = 0x01,
    ssChannelsDevices = 0x02,
    ssGlobalTags = 0x04,
    ssMQTTTopics = 0x08,
    ssChannels = 0x10,
    ssDevices = 0x20,
    ssRunView = 0x40,
    ssProcessThread = 0x80,
    ssOPCUAServer = 0x100,
};
std::uint32_t StartSteps();
void SetStartSteps(std::uint32_t value);

// The OPC UA server hub of a run, registered by the servers library (empty: the step is skipped).
// The OPC DA item server hears when the global tag list (whose indices are its item handles) has
// been built and when it is about to be cleared.
struct TRunHooks {
    std::function<void()> OPCUAServerStart;
    std::function<void()> OPCUAServerStop;
    // On the thread that asks for the stop, at once: a start's waits that cannot look at the request
    // themselves (the OPC UA server waiting for its helper) end now.
    std::function<void()> StopRequested;
    std::function<void()> GlobalTagsBuilt;
    std::function<void()> GlobalTagsClearing;
};
TRunHooks& RunHooks();

class TAppState {
public:
    TAppState();
    ~TAppState();
    TAppState(const TAppState&) = delete;
    TAppState& operator=(const TAppState&) = delete;

    bool GetRunning() const { return FRunning.load(); }
    void SetRunning(bool value) { FRunning.store(value); }
    [[nodiscard]] ICritSection LockStartStop() { return EnterLinkCriticalSection(FStartStopCrSect); }
    bool TryLockStartStop(ICritSection& guard) {
        return TryEnterLinkCriticalSection(FStartStopCrSect, guard);
    }

    // Brings a run up on the current configuration, recording each step; a step that fails undoes
    // its own half-done work and raises, leaving the later steps undone.
    void StartSequence(bool manual);
    // Takes down what the step set records (the global tag list is always cleared). Safe to repeat.
    // Asked for again while it runs (the main thread serves calls while it waits for the processing
    // thread, and a client leaving may ask), it does nothing.
    void StopSequence();
    // True while StopSequence runs.
    bool GetStopping() const { return FStopping.load(); }
    TProcessDevicesThread* GetProcessThread() const { return FProcessThread.get(); }

private:
    std::atomic<bool> FRunning{false};
    std::unique_ptr<TProcessDevicesThread> FProcessThread;
    TCriticalSection FStartStopCrSect;
    bool FOPCUAStarted = false;
    std::atomic<bool> FStopping{false};
};

TAppState& AppState();

// A stop asked for (SIGTERM, SIGINT) while the start still runs: the long loops of a load and of a
// run's start check it between devices and give up promptly, and RunHooks().StopRequested is called.
void RequestStop();
bool GetStopRequested();
void ClearStopRequest();
// Raises "the start was interrupted" once a stop has been asked for.
void CheckStopRequested();
inline constexpr const char* StopRequestedText = "Запуск прерван: получена команда останова";
// Raised by the run-state operations that need a loaded configuration when there is none.
inline constexpr const char* NoConfigurationText = "Нет конфигурации";

// The process's shape, fixed by the entry.
bool GetIsService();
void SetIsService(bool value);
// Another instance holds the lock file "orvik" (desktop) or "orvik_service" (service).
bool GetIsOPCServerRunningAsGUI();
bool GetIsOPCServerRunningAsService();
std::string AppLockFilePath(const std::string& name);

// The run mode kept in the machine key store; switching to the service enables or disables the
// installed systemd unit (2 automatic: enabled; 3 manual: disabled). A systemd that refuses or
// cannot be reached is logged (AppModeUnitErrorText) and raised; the stored values stay written.
bool GetAppModeInfo();
void SetAppMode(TAppMode mode, int serviceMode);
inline constexpr const char* AppModeUnitErrorText = "Не удалось изменить тип запуска службы %s: %s";

}  // namespace orvik
