#include "core/SettingsUnit.h"

namespace orvik {

TAppSettings& AppSettings() {
    static TAppSettings settings;
    return settings;
}

std::string TAppSettings::GetLastConfig() const {
    std::lock_guard g(FLock);
    return FLastConfig;
}
void TAppSettings::SetLastConfig(const std::string& value) {
    std::lock_guard g(FLock);
    FLastConfig = value;
}
std::string TAppSettings::GetWineRoot() const {
    std::lock_guard g(FLock);
    return FWineRoot;
}
void TAppSettings::SetWineRoot(const std::string& value) {
    std::lock_guard g(FLock);
    FWineRoot = value;
}
std::string TAppSettings::GetConfigSwitchPath() const {
    std::lock_guard g(FLock);
    return FConfigSwitchPath;
}
void TAppSettings::SetConfigSwitchPath(const std::string& value) {
    std::lock_guard g(FLock);
    FConfigSwitchPath = value;
}

void TAppSettings::Reset() {
    EnableLogs = true;
    MaxLogSize = 1;
    DiskQuota = 100;
    SavePoll = SaveMQTT = ExtendMQTT = SaveOPCDA = SaveOPCUA = false;
    HideApp = false;
    UpdatePeriod = 500;
    CheckUpdate = true;
    ZeroValues = false;
    FailAction = 0;
    SendErrors = true;
    DisableWriteInfo = EnableChannelSwitch = EnableSwitchDevicePoll = false;
    WaitOPCUAWrite = true;
    ConfigSwitch = false;
    StartedByCOM = false;
    std::lock_guard g(FLock);
    FLastConfig.clear();
    FWineRoot = "Z";
    FConfigSwitchPath.clear();
}

}  // namespace orvik
