#pragma once
// The one running configuration: channels, device folders, devices (the hidden system device among
// them), MQTT brokers, OPC UA server settings and remote OPC server connections, the run's tag
// index and MQTT publish list, and the file's path and protection state. Beside it, the device
// factory over the type registry of core/DeviceTypes.h.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "channels/ChannelsList.h"
#include "core/DeviceTypes.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/HiddenSystemDevice.h"
#include "core/KeptElements.h"
#include "core/MQTTBrokerSettings.h"
#include "core/OPCUAServerSettings.h"
#include "core/OpcClientCore.h"
#include "core/TagsListUnit.h"
#include "foundation/AuxilClasses.h"
#include "foundation/ListUnit.h"
#include "foundation/ThreadUnit.h"

namespace orvik {

class TConfiguration;
class TImportCSVDevice;

enum TConfigSaveType : std::uint8_t { cstNone = 0, cstXml = 1, cstJson = 2 };
// By the extension in lower case: ".cfx" XML, ".json" JSON, anything else none.
TConfigSaveType GetSaveType(const std::string& path);

// ---- the device factory ----

inline constexpr const char* SNoDeviceClass = "No device class for the device type %d";

// The device classes live with their drivers, which register a maker per member when they register.
// A maker only constructs; CreateDevice runs the second phase (Init). The previous maker is
// returned (tests restore it).
using TDeviceCreator = std::function<std::unique_ptr<TDevice>()>;
TDeviceCreator RegisterDeviceCreator(TDeviceType type, TDeviceCreator creator);
// A new, initialised device of the member; none for the members without a class (dtNone,
// dtChannel, dtMilur107, dtMilur307), for the hidden system device (the configuration's own) and
// for a member whose driver is not registered.
std::unique_ptr<TDevice> CreateDevice(TDeviceType type);
// The same by type string (exact, case-sensitive); none for an unknown string.
std::unique_ptr<TDevice> CreateDevice(std::string_view type);

// What the configuration's factory gives: a new device, owned here until handed on, or the
// configuration's own hidden system device, which is never the caller's.
struct TFactoryDevice {
    std::unique_ptr<TDevice> Owned;
    TDevice* Existing = nullptr;
    TDevice* Get() const { return Owned ? Owned.get() : Existing; }
    explicit operator bool() const { return Get() != nullptr; }
};

// The maker of a channel's channel-settings device (none when the channel publishes no settings),
// registered by its unit; unset, a run has no such devices.
using TChannelDeviceFactory = std::function<std::unique_ptr<TDevice>(TChannel& channel)>;
TChannelDeviceFactory SetChannelDeviceFactory(TChannelDeviceFactory factory);
const TChannelDeviceFactory& GetChannelDeviceFactory();

// ---- the configuration ----

class TConfiguration {
public:
    static constexpr const char* DevicesSection = "devices";

    TConfiguration();
    // When it is still the current configuration, the slot is emptied first.
    ~TConfiguration();
    TConfiguration(const TConfiguration&) = delete;
    TConfiguration& operator=(const TConfiguration&) = delete;

    // A new, empty configuration: only the hidden system device, one default OPC UA server entry,
    // identifiers kept, no path or password. The protection flag stays.
    void Clear();
    // Replaces the hidden system device by a new one (the file only carries its settings).
    void InitSystemInfoDevice();

    // The factory as the loader uses it: "_sysinfo" gives this configuration's system device, and
    // so does the type text that device writes for itself ("System Info Device"), so that its saved
    // tag settings are read back.
    TFactoryDevice CreateDevice(TDeviceType type) const;
    TFactoryDevice CreateDevice(std::string_view type) const;

    std::unique_ptr<TDevicesList> GetDevicesByChannel(const TGuid& channelID) const;
    std::unique_ptr<TDevicesList> GetDevicesByOPCServerClient(const std::string& serverID) const;

    // MQTT binding of tags and devices by broker name (after a load) or GUID (after the broker
    // dialog); a run's topic lists and publish list; the periodic publish.
    void AssignMQTT(bool byName);
    void PrepareMQTTTopics();
    void MQTTPublish();

    // The channel-settings devices of a run.
    void AddChannelsDevices();
    void RemoveChannelsDevices();

    // ---- files (core/ConfigFiles.cpp) ----
    // Clears, then reads the file on a worker while the caller waits; false on failure (logged,
    // shown, and the configuration left empty).
    bool LoadConfig(const std::string& path);
    // In the form the extension chooses; a ".cfx" path becomes the configuration's file. False on
    // failure (the previous file is then untouched).
    bool SaveConfig(const std::string& path);
    // A device's settings CSV, on a worker while the caller waits.
    void ExportToCSV(TImportCSVDevice* device, const std::string& path);
    void ImportFromCSV(TImportCSVDevice* device, const std::string& path);
    // Called on the loader's thread once a configuration has been loaded.
    void SetOnLoaded(std::function<void()> hook) { FOnLoaded = std::move(hook); }
    const std::function<void()>& GetOnLoaded() const { return FOnLoaded; }

    // One step of the load or save progress (devices call it per tag through their environment),
    // carried out on the main thread.
    void UpdateProgress();

    // Elements of the file the loader could not read, written back unchanged on save.
    TKeptElements& GetKeptElements() { return FKeptElements; }
    const TKeptElements& GetKeptElements() const { return FKeptElements; }

    TChannelsList& GetChannels() { return FChannels; }
    TGroupList& GetGroupsList() { return FGroupsList; }
    TDevicesList& GetDevices() { return FDevices; }
    const TDevicesList& GetDevices() const { return FDevices; }
    TTagsList& GetTagsList() { return FTagsList; }
    TTagsList& GetMQTTPublishTags() { return FMQTTPublishTags; }
    TMQTTBrokersList& GetMQTTBrokers() { return FMQTTBrokers; }
    const TMQTTBrokersList& GetMQTTBrokers() const { return FMQTTBrokers; }
    TObjList<TOPCUAServer>& GetOPCUAServers() { return FOPCUAServersList; }
    TOPCServersList& GetOPCServers() { return FOPCServers; }
    TSystemInfoDevice* GetSysInfoDevice() const { return FSysInfoDevice; }

    // The password is kept only as a salted slow hash (the form the file stores); SetPassword
    // takes the plain text and an empty one removes the password.
    const std::string& GetPassword() const { return FPassword; }
    void SetPassword(const std::string& value);
    void SetPasswordHash(const std::string& value) { FPassword = value; }
    bool HasPassword() const { return !FPassword.empty(); }
    // Constant-time check of a plain password against the stored hash.
    bool CheckPassword(const std::string& value) const;
    bool GetCrypted() const { return FCrypted; }
    void SetCrypted(bool value) { FCrypted = value; }
    bool GetLocked() const { return FLocked; }
    void SetLocked(bool value) { FLocked = value; }
    bool GetConfigProtected() const { return FConfigProtected; }
    void SetConfigProtected(bool value) { FConfigProtected = value; }
    bool GetProcessingConfiguration() const { return FProcessingConfiguration.load(); }
    void SetProcessingConfiguration(bool value) { FProcessingConfiguration.store(value); }
    bool GetOPCUAIdentsSaved() const { return FOPCUAIdentsSaved.load(); }
    void SetOPCUAIdentsSaved(bool value) { FOPCUAIdentsSaved.store(value); }
    const std::string& GetConfigPath() const { return FConfigPath; }
    void SetConfigPath(const std::string& value) { FConfigPath = value; }
    const std::string& GetErrorMessage() const { return FErrorMessage; }
    void SetErrorMessage(const std::string& value) { FErrorMessage = value; }
    bool GetLoaded() const { return FLoaded.load() == 1; }
    void SetLoaded(bool value) { FLoaded.store(value ? 1 : 0); }

    // Progress window caption and range of a load.
    std::string FStatusWindowText;
    std::int32_t FMaxValue = 0;

private:
    std::string FPassword;  // the stored hash form; empty when none
    bool FCrypted = false;
    bool FLocked = false;
    bool FConfigProtected = false;
    // Declared before the devices: devices are freed first, and their tags may still name a group.
    TGroupList FGroupsList{true};
    TChannelsList FChannels{true};
    TDevicesList FDevices{true};
    TTagsList FTagsList{false};
    TTagsList FMQTTPublishTags{false};
    std::vector<TTag*> FMQTTVisits;  // the processing thread's tags due in one cycle, kept for its capacity
    TMQTTBrokersList FMQTTBrokers{true};
    std::atomic<bool> FProcessingConfiguration{false};
    std::string FConfigPath;
    std::string FErrorMessage;
    TObjList<TOPCUAServer> FOPCUAServersList{true};
    TOPCServersList FOPCServers;
    std::atomic<bool> FOPCUAIdentsSaved{false};
    TSystemInfoDevice* FSysInfoDevice = nullptr;  // owned by FDevices
    std::atomic<std::int32_t> FLoaded{0};
    TKeptElements FKeptElements;
    std::function<void()> FOnLoaded;
};

// The current configuration; any thread may read it at any time. Setting one points the devices'
// environment, the tags' OPC UA identifier hook and the channels' device hook at it; setting none
// clears them. Tags find their brokers through it (CurrentMQTTBrokers).
TConfiguration* Configuration();
void SetConfiguration(TConfiguration* value);

}  // namespace orvik
