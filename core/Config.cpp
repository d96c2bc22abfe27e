/*
 * Builds the running configuration's devices, ties tags and devices to MQTT brokers, and publishes
 * one configuration to the rest of the program. Drivers first register makers in a table indexed
 * by device type, and CreateDevice then constructs and initialises from it. TConfiguration owns
 * the devices, while the tag lists and FSysInfoDevice only point into them, so the pointers are
 * dropped before the devices are freed. For MQTT, AssignMQTT settles each tag's broker,
 * PrepareMQTTTopics turns that into topics and a publish schedule, and MQTTPublish works through
 * the schedule. SetConfiguration fills an atomic slot and installs hooks that read the slot at
 * each call.
 */
#include "core/Config.h"

#include <array>
#include <filesystem>

#include "channels/ComPort.h"
#include "core/AppStateUnit.h"
#include "core/MQTTTopicCheck.h"
#include "core/TagHooks.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"

namespace orvik {

TConfigSaveType GetSaveType(const std::string& path) {
    // Lower-casing makes "Plant.CFX" count as XML. A file named just ".cfx" has no extension for
    // std::filesystem and gives cstNone.
    const std::string ext = LowerAscii(std::filesystem::path(path).extension().string());
    if (ext == ".cfx") return cstXml;
    if (ext == ".json") return cstJson;
    return cstNone;
}

// ---- the device factory ----

namespace {
// A function-local static is built on first use, so a driver may register before this unit's own
// globals are initialised. An empty slot means that no driver has registered for the type.
std::array<TDeviceCreator, DeviceTypesCount>& DeviceCreators() {
    static std::array<TDeviceCreator, DeviceTypesCount> creators;
    return creators;
}

// Also serves as the upper bounds check for the creators array: callers index it only after this
// returns true.
bool HasClass(TDeviceType type) {
    return type != dtNone && type != dtChannel && type != dtMilur107 && type != dtMilur307 &&
           type != dtSystemInfo && static_cast<int>(type) < DeviceTypesCount;
}
}  // namespace

TDeviceCreator RegisterDeviceCreator(TDeviceType type, TDeviceCreator creator) {
    // Registering for a type without a class throws, whereas CreateDevice answers the same types
    // with null.
    if (!HasClass(type)) throw Exception::Fmt(SNoDeviceClass, static_cast<int>(type));
    TDeviceCreator previous = std::move(DeviceCreators()[type]);
    DeviceCreators()[type] = std::move(creator);
    return previous;
}

std::unique_ptr<TDevice> CreateDevice(TDeviceType type) {
    if (!HasClass(type)) return nullptr;
    const TDeviceCreator& creator = DeviceCreators()[type];
    // The type has a class, but its driver has not registered a maker; calling an empty
    // std::function would throw.
    if (!creator) return nullptr;
    std::unique_ptr<TDevice> device = creator();
    if (device) device->Init();
    return device;
}

std::unique_ptr<TDevice> CreateDevice(std::string_view type) {
    const std::optional<TDeviceType> member = DeviceTypeFromString(type);
    // This goes through the free overload, so the system device's type gives null here; the
    // configuration's own overload returns the existing device instead.
    return member ? CreateDevice(*member) : nullptr;
}

namespace {
TChannelDeviceFactory gChannelDeviceFactory;
}

TChannelDeviceFactory SetChannelDeviceFactory(TChannelDeviceFactory factory) {
    TChannelDeviceFactory previous = std::move(gChannelDeviceFactory);
    gChannelDeviceFactory = std::move(factory);
    return previous;
}
const TChannelDeviceFactory& GetChannelDeviceFactory() {
    return gChannelDeviceFactory;
}

// ---- the configuration ----

TConfiguration::TConfiguration() {
    // Only the default server entry is made here. FSysInfoDevice stays null until Clear or
    // InitSystemInfoDevice runs.
    FOPCUAServersList.Add(std::make_unique<TOPCUAServer>());
}

TConfiguration::~TConfiguration() {
    TConfiguration* self = this;
    // A configuration that has already been replaced must leave the slot and the hooks alone,
    // since they now serve its successor.
    if (Configuration() == self) SetConfiguration(nullptr);
    FSysInfoDevice = nullptr;
    // Freed here because members are destroyed in reverse order of declaration: the brokers and
    // tag lists, declared after FDevices, would otherwise be gone before the devices.
    FDevices.Clear();
}

void TConfiguration::Clear() {
    SetLoaded(false);
    FConfigPath.clear();
    FPassword.clear();
    FCrypted = false;
    FLocked = false;
    // These two lists do not own their tags, so they are emptied before the devices that hold the
    // tags are freed.
    FTagsList.Clear();
    FMQTTPublishTags.Clear();
    FSysInfoDevice = nullptr;
    // Devices go before groups and channels, because their tags may still name a group.
    FDevices.Clear();
    FGroupsList.Clear();
    FChannels.Clear();
    FMQTTBrokers.Clear();
    FOPCServers.Clear();
    FOPCUAServersList.Clear();
    FOPCUAServersList.Add(std::make_unique<TOPCUAServer>());
    FOPCUAIdentsSaved.store(true);
    FKeptElements.Clear();
    // Comes last, because FDevices.Clear above would free a system device added earlier.
    InitSystemInfoDevice();
}

void TConfiguration::InitSystemInfoDevice() {
    // The index check makes sure the pointer is still in the list before it is removed.
    if (FSysInfoDevice && FDevices.IndexOf(FSysInfoDevice) >= 0) FDevices.Remove(FSysInfoDevice);
    FSysInfoDevice = nullptr;
    auto device = std::make_unique<TSystemInfoDevice>();
    // The sources capture this and read the counts and path when called, so later changes show.
    // FDevices owns the device, so it does not outlive the configuration.
    device->SetSources({
        [this] { return FDevices.GetUserTagsCount(); },
        [this] { return FDevices.GetUnhiddenDevicesCount(); },
        [this] { return FConfigPath; },
        [] { return GetIsService(); },
    });
    device->UpdateTagsNames();
    // The raw pointer is taken before the move, which leaves device null.
    FSysInfoDevice = device.get();
    FDevices.Add(std::move(device));
}

TFactoryDevice TConfiguration::CreateDevice(TDeviceType type) const {
    TFactoryDevice result;
    if (type == dtSystemInfo)
        result.Existing = FSysInfoDevice;
    else
        result.Owned = orvik::CreateDevice(type);
    return result;
}

TFactoryDevice TConfiguration::CreateDevice(std::string_view type) const {
    if (type == TSystemInfoDevice::TypeString) return CreateDevice(dtSystemInfo);
    const std::optional<TDeviceType> member = DeviceTypeFromString(type);
    // Calls the member overload, so a type string that maps to dtSystemInfo also yields the
    // existing device and not a new one.
    return member ? CreateDevice(*member) : TFactoryDevice{};
}

std::unique_ptr<TDevicesList> TConfiguration::GetDevicesByChannel(const TGuid& channelID) const {
    // The list does not own its devices: the caller frees the list only, and its entries are valid
    // only while FDevices keeps them. A device is matched by its channel 0 alone.
    auto list = std::make_unique<TDevicesList>(false);
    for (TDevice* device : FDevices)
        if (device->GetChannelsGuid(0) == channelID) list->Add(device);
    return list;
}

std::unique_ptr<TDevicesList> TConfiguration::GetDevicesByOPCServerClient(const std::string& serverID) const {
    auto list = std::make_unique<TDevicesList>(false);
    // An empty serverID gives an empty list; without that test it would match the devices that
    // have no server set.
    for (TDevice* device : FDevices)
        if (!serverID.empty() && device->GetOPCServerID() == serverID) list->Add(device);
    return list;
}

// ---- MQTT ----

void TConfiguration::AssignMQTT(bool byName) {
    // Emptied first, so that binding again does not list a tag twice under its broker.
    for (std::size_t i = 0; i < FMQTTBrokers.GetCount(); ++i)
        FMQTTBrokers.GetItem(static_cast<long>(i))->FTags.Clear();
    // A miss must come back as null, which both loops below take as "no such broker".
    auto find = [&](const std::string& name, const TGuid& guid) -> TMQTTBroker* {
        return FMQTTBrokers.GetItem(byName ? FMQTTBrokers.FindBrokerByName(name)
                                           : FMQTTBrokers.FindBrokerByUID(guid));
    };
    for (TDevice* device : FDevices) {
        for (TTagsList* tags : {&device->GetSystemTags(), &device->GetTags()})
            for (std::size_t i = 0; i < tags->GetCount(); ++i) {
                TTag* tag = tags->GetItem(static_cast<long>(i));
                TTagMQTT* mqtt = tag->HeldMQTT();  // a tag with a broker holds them
                if (!mqtt || mqtt->FMQTTBroker.empty()) continue;
                TMQTTBroker* broker = find(mqtt->FMQTTBroker, mqtt->FMQTTBrokerGuid);
                if (!broker) {
                    // An empty name is the mark for "no broker", which PrepareMQTTTopics tests as
                    // well. The GUID is left as it was.
                    mqtt->FMQTTBroker.clear();
                    continue;
                }
                // Both keys are refreshed whichever one matched. After a load the name supplies
                // the GUID; after a broker is renamed from "A" to "B", the GUID match changes the
                // tag's name to "B".
                mqtt->FMQTTBroker = broker->FName;
                mqtt->FMQTTBrokerGuid = broker->GetUniqueNumber();
                broker->FTags.Add(tag);
            }
    }
    // A device's own broker is settled the same way, but nothing is added to the broker's tag list
    // for it.
    for (TDevice* device : FDevices) {
        if (device->FMQTTBroker.empty()) continue;
        if (TMQTTBroker* broker = find(device->FMQTTBroker, device->FMQTTBrokerGuid)) {
            device->FMQTTBroker = broker->FName;
            device->FMQTTBrokerGuid = broker->GetUniqueNumber();
        } else {
            device->FMQTTBroker.clear();
        }
    }
}

void TConfiguration::PrepareMQTTTopics() {
    FMQTTBrokers.ClearTopics();
    FMQTTPublishTags.Clear();
    for (std::size_t i = 0; i < FTagsList.GetCount(); ++i) {
        TTag* tag = FTagsList.GetItem(static_cast<long>(i));
        // A tag with a broker holds its MQTT settings; the others hold none and keep it so.
        TTagMQTT* mqtt = tag->HeldMQTT();
        if (!mqtt || mqtt->FMQTTBroker.empty()) {
            if (mqtt) mqtt->FMQTTBrokerIndex = -1;
            continue;
        }
        // Relies on AssignMQTT having set the GUID. When no broker matches, the tag is skipped
        // below.
        const long index = FMQTTBrokers.FindBrokerByUID(mqtt->FMQTTBrokerGuid);
        mqtt->FMQTTBrokerIndex = static_cast<std::int32_t>(index);
        TMQTTBroker* broker = FMQTTBrokers.GetItem(index);
        if (!broker) continue;
        tag->UpdateMQTTTopicNames();
        // A topic the broker would refuse (an empty one too) would fail every publication, or the
        // whole subscription list: the tag runs without MQTT, said once here. A tag with no topic
        // that neither publishes nor subscribes binds nothing, silently.
        if (const std::string refusal = MQTTTagTopicsRefusal(*tag);
            !refusal.empty() || mqtt->FMQTTTopic.empty()) {
            if (!refusal.empty()) SaveAppLog(refusal);
            // The index was already stored above, so it has to be taken back for the tag to count
            // as unbound.
            mqtt->FMQTTBrokerIndex = -1;
            continue;
        }
        // Set only once a tag really binds; MQTTPublish passes over brokers without it.
        broker->FInUse.store(true);
        if (mqtt->FMQTTSubscribe) {
            // Tags with the same subscription topic share one topic entry, each added to its
            // FSubscribeTags.
            TMQTTTopic* topic = broker->FTopics.GetTopicIfNotExistsCreate(mqtt->FMQTTSubTopic);
            topic->FQOS = mqtt->FSUBMQTTQOS;
            topic->FSubscribeTags.Add(tag);
        }
        if (mqtt->FMQTTPublish) {
            mqtt->FMQTTLastPublishTime = 0;
            mqtt->FMQTTPublished = false;
            mqtt->FMQTTPending = false;
            mqtt->FMQTTAwaitGood = false;
            FMQTTPublishTags.Add(tag);
            // Never published yet: the first cycle with the broker connected visits it.
            mqtt->FMQTTPublishIndex = broker->FPublishSchedule.Add(*tag);
            // Time 0 lies before any current time, so the tag is due at once.
            broker->FPublishSchedule.Offer(mqtt->FMQTTPublishIndex, 0);
        }
    }
}

void TConfiguration::MQTTPublish() {
    // Changes go out as they happen; a cycle visits only the tags whose schedule says something is
    // left for them. A broker that is not connected is skipped whole: a visit would only mark its
    // tags pending, and its connection publishes every tag of it anyway.
    const std::uint64_t now = NowAsInt64();
    for (std::size_t b = 0; b < FMQTTBrokers.GetCount(); ++b) {
        TMQTTBroker* broker = FMQTTBrokers.GetItem(static_cast<long>(b));
        if (!broker->FInUse || !broker->GetConnected()) continue;
        // FMQTTVisits is a plain member filled and walked without a lock, so only one thread at a
        // time may run this method.
        broker->FPublishSchedule.TakeDue(now, FMQTTVisits);
        for (TTag* tag : FMQTTVisits) tag->PublishToMQTT(false);
    }
}

// ---- channel-settings devices ----

void TConfiguration::AddChannelsDevices() {
    if (!gChannelDeviceFactory) return;
    for (TChannel* channel : FChannels) {
        if (!channel->GetEnableOPC()) continue;
        if (std::unique_ptr<TDevice> device = gChannelDeviceFactory(*channel)) {
            // These devices do not pass through CreateDevice, so their second phase is run here.
            device->Init();
            FDevices.Add(std::move(device));
        }
    }
}

void TConfiguration::RemoveChannelsDevices() {
    // Walks backwards because a deletion shifts later items down: deleting item 2 of 5 moves only
    // items 3 and 4, already visited. The signed index lets an empty list start at -1 and end at
    // once.
    for (long i = static_cast<long>(FDevices.GetCount()) - 1; i >= 0; --i)
        if (FDevices.GetDevice(static_cast<std::size_t>(i))->GetDeviceType() == dtChannel)
            FDevices.Delete(static_cast<std::size_t>(i));
}

// ---- the current configuration ----

namespace {
// The slot does not own the object; the creator still has to destroy it.
std::atomic<TConfiguration*> gConfiguration{nullptr};

void PointHooksAtConfiguration() {
    // Each hook asks for the current configuration at the call, so none outlives the object.
    auto& env = DeviceEnvironment();
    env.FindChannelByGuid = [](const TGuid& guid) -> TChannel* {
        TConfiguration* c = Configuration();
        return c ? c->GetChannels().GetChannelByUniqueID(guid) : nullptr;
    };
    env.FindChannelByName = [](const std::string& name) -> TChannel* {
        TConfiguration* c = Configuration();
        return c ? c->GetChannels().GetChannel(c->GetChannels().FindChannelByName(name)) : nullptr;
    };
    env.SerialSettings = [](TChannel* channel) -> TComPortSettings* {
        // Gives null for a channel that is not serial.
        auto* serial = dynamic_cast<TSerialChannel*>(channel);
        // The driver's wanted settings object, which devices using the channel's settings hand on.
        return serial ? const_cast<TComPortSettings*>(serial->GetDriverSettings()) : nullptr;
    };
    env.UpdateProgress = [] {
        if (TConfiguration* c = Configuration()) c->UpdateProgress();
    };
    env.GlobalTagsList = []() -> TTagsList* {
        TConfiguration* c = Configuration();
        return c ? &c->GetTagsList() : nullptr;
    };
    env.BrokerExists = [](const TGuid& guid) {
        TConfiguration* c = Configuration();
        return c && c->GetMQTTBrokers().FindBrokerByUID(guid) >= 0;
    };
    TagHooks().KeepOPCUAIdentifiers = [] {
        TConfiguration* c = Configuration();
        return c && c->GetOPCUAIdentsSaved();
    };
    SetChannelDevicesEnableHook([](TChannel& channel, bool enable) {
        TConfiguration* c = Configuration();
        if (!c) return;
        const std::unique_ptr<TDevicesList> devices = c->GetDevicesByChannel(channel.GetUniqueNumber());
        // The switch is made by writing to each device's enable tag; devices without one are
        // passed over.
        for (TDevice* device : *devices)
            if (TSystemTag* tag = device->GetEnableTag()) tag->SetWriteValue(TVariant(enable));
    });
}

void ClearConfigurationHooks() {
    // Assigning a fresh environment resets all its hooks together, including ones set elsewhere.
    DeviceEnvironment() = TDeviceEnvironment{};
    TagHooks().KeepOPCUAIdentifiers = {};
    SetChannelDevicesEnableHook({});
}
}  // namespace

TConfiguration* Configuration() {
    return gConfiguration.load();
}

TMQTTBrokersList* CurrentMQTTBrokers() {
    TConfiguration* c = Configuration();
    return c ? &c->GetMQTTBrokers() : nullptr;
}

void SetConfiguration(TConfiguration* value) {
    // The slot changes before the hooks do, so a new hook already finds the new configuration, and
    // an old one called while clearing finds null and does nothing.
    gConfiguration.exchange(value);
    if (value)
        PointHooksAtConfiguration();
    else
        ClearConfigurationHooks();
}

}  // namespace orvik
