#include "core/AppStateUnit.h"

#include <fmt/printf.h>

#include "channels/ChannelsList.h"
#include "channels/ExecuteThreadUnit.h"
#include "core/AppRunner.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "platform/LockFile.h"
#include "platform/Systemd.h"

namespace orvik {

namespace {
std::atomic<std::uint32_t> gStartSteps{0};
std::atomic<bool> gIsService{false};
std::atomic<bool> gStopRequested{false};

void AddStep(std::uint32_t step) {
    gStartSteps.fetch_or(step);
}
bool HasStep(std::uint32_t step) {
    return (gStartSteps.load() & step) != 0;
}

TConfiguration& Config() {
    TConfiguration* config = Configuration();
    if (!config) throw Exception(NoConfigurationText);
    return *config;
}

std::vector<TDevice*> DeviceList(TConfiguration& config) {
    std::vector<TDevice*> devices;
    for (TDevice* device : config.GetDevices()) devices.push_back(device);
    return devices;
}

constexpr const char* AppIdKey = "AppID\\{4213F848-BA0D-430E-B4AE-CAC2E7BF5A4C}";
}  // namespace

std::uint32_t StartSteps() {
    return gStartSteps.load();
}
void SetStartSteps(std::uint32_t value) {
    gStartSteps.store(value);
}

TRunHooks& RunHooks() {
    static TRunHooks hooks;
    return hooks;
}

TAppState::TAppState() = default;

TAppState::~TAppState() {
    FProcessThread.reset();
}

TAppState& AppState() {
    static TAppState state;
    return state;
}

void TAppState::StartSequence(bool manual) {
    TConfiguration& config = Config();
    // Channel settings are read and written in each channel's current settings from here on.
    SetPollingRunning(true);
    config.AddChannelsDevices();
    AddStep(ssChannelsDevices);
    CheckStopRequested();
    config.GetDevices().UpdateGlobalTagsList();
    AddStep(ssGlobalTags);
    if (RunHooks().GlobalTagsBuilt) RunHooks().GlobalTagsBuilt();
    CheckStopRequested();
    config.PrepareMQTTTopics();
    AddStep(ssMQTTTopics);
    CheckStopRequested();
    try {
        config.GetChannels().Start(config.GetDevices());
    } catch (...) {
        // Channels started before the failing one must not keep running.
        config.GetChannels().Stop();
        throw;
    }
    AddStep(ssChannels);
    CheckStopRequested();
    try {
        config.GetDevices().Start(manual);
    } catch (...) {
        config.GetDevices().Stop();  // frees the Modbus task pool as well
        throw;
    }
    AddStep(ssDevices);
    CheckStopRequested();
    FProcessThread = std::make_unique<TProcessDevicesThread>(DeviceList(config));
    FProcessThread->Start();
    AddStep(ssProcessThread);
    CheckStopRequested();
    if (RunHooks().OPCUAServerStart) {
        FOPCUAStarted = true;
        RunHooks().OPCUAServerStart();
    }
    AddStep(ssOPCUAServer);
    ReleaseFreeMemory();
}

void TAppState::StopSequence() {
    if (FStopping.exchange(true)) return;
    struct TStopped {
        std::atomic<bool>& Flag;
        ~TStopped() { Flag = false; }
    } stopped{FStopping};
    TConfiguration* config = Configuration();
    // The OPC UA server goes first: its clients' writes and pushes reach tags and devices, which
    // the steps below stop and free.
    if (HasStep(ssOPCUAServer) && FOPCUAStarted) {
        FOPCUAStarted = false;
        if (RunHooks().OPCUAServerStop) RunHooks().OPCUAServerStop();
    }
    if (HasStep(ssProcessThread) || FProcessThread) {
        if (FProcessThread) FProcessThread->Stop();
        FProcessThread.reset();
    }
    if (config && HasStep(ssChannels)) config->GetChannels().Stop();
    if (config && HasStep(ssDevices)) config->GetDevices().Stop();
    if (config) {
        if (RunHooks().GlobalTagsClearing) RunHooks().GlobalTagsClearing();
        config->GetTagsList().Clear();
    }
    if (config && HasStep(ssChannelsDevices)) config->RemoveChannelsDevices();
    if (config && HasStep(ssGlobalTags)) config->GetDevices().UpdateTagsNames();
    SetPollingRunning(false);
    // Each undo happened once: a second stop of the same run does nothing more.
    gStartSteps.fetch_and(ssEditLocked | ssRunView);
}

void RequestStop() {
    // Set first: a start that misses the hook (it had not begun to wait) still sees the request.
    gStopRequested.store(true);
    if (RunHooks().StopRequested) RunHooks().StopRequested();
}
bool GetStopRequested() {
    return gStopRequested.load();
}
void ClearStopRequest() {
    gStopRequested.store(false);
}
void CheckStopRequested() {
    if (gStopRequested.load()) throw Exception(StopRequestedText);
}

bool GetIsService() {
    return gIsService.load();
}
void SetIsService(bool value) {
    gIsService.store(value);
}

std::string AppLockFilePath(const std::string& name) {
    return GetAppDataPath() + "/" + name;
}

bool GetIsOPCServerRunningAsGUI() {
    return platform::TLockFile::IsHeld(AppLockFilePath("orvik"));
}
bool GetIsOPCServerRunningAsService() {
    return platform::TLockFile::IsHeld(AppLockFilePath("orvik_service"));
}

bool GetAppModeInfo() {
    const auto runAs = MachineKeys().ReadString(AppIdKey, "RunAs");
    return !EqualsIgnoreCaseAscii(runAs.value_or(""), "interactive user");
}

void SetAppMode(TAppMode mode, int serviceMode) {
    std::string error;
    auto keys = MachineKeys();
    if (!keys.WriteString(AppIdKey, "RunAs", mode == amService ? "nt authority\\system" : "Interactive User",
                          &error))
        throw Exception(error);
    const int start = mode == amService ? serviceMode : 3;
    if (!keys.WriteString("SYSTEM\\CurrentControlSet\\Services\\OrvikService", "Start", std::to_string(start),
                          &error))
        throw Exception(error);
    // The start value above is what the dialog reads back; the unit's own links are what makes the
    // service start with the machine: only automatic start (2) leaves it enabled.
    const std::vector<std::string> units{std::string(ServiceName) + ".service"};
    platform::TSystemdManager systemd;
    const bool done = start == 2 ? systemd.EnableUnitFiles(units, false, true, &error)
                                 : systemd.DisableUnitFiles(units, false, &error);
    if (!done) {
        const std::string text = fmt::sprintf(AppModeUnitErrorText, units.front(), error);
        SaveAppLog(text);
        throw Exception(text);
    }
}

}  // namespace orvik
