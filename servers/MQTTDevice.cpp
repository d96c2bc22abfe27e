/*
 * Implements a device with no channel of its own: its tags take values from messages of one MQTT
 * broker and send client writes out to it. On start the broker is found by name and kept as a list
 * index; the connection state polled through that index drives tag quality on loss and reconnect.
 * Client writes wait in FWriteTags until the queue is drained into the tags, and the change pass
 * that follows hands them on for publishing. A start default stays pending until a message or a
 * successful write replaces it, and meanwhile a tag that clients can read is not published.
 */
#include "servers/MQTTDevice.h"

#include <fmt/printf.h>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/OPCWriteSection.h"
#include "foundation/OPCQuality.h"

namespace orvik {

// ---- the tag ----

TMQTTDeviceTag::TMQTTDeviceTag() {
    SetVarType(varOleStr);
    FMQTTDataType = varOleStr;
    FMQTTStringType = TStringType::stUTF8;
    TTagMQTT& mqtt = EditMQTT();  // every tag of the device is published and subscribed
    mqtt.FMQTTSubscribe = true;
    mqtt.FMQTTPublish = true;
}

// Null is accepted as "value unknown" and gets uncertain quality. A value that cannot be converted
// raises and leaves the old value, quality and update time in place.
void TMQTTDeviceTag::SetValue(const TVariant& value) {
    auto guard = Lock();
    if (value.IsNull()) {
        FValue = value;
        FQuality = OPC_QUALITY_UNCERTAIN;
    } else {
        FValue = ToTagType(value);  // raises before anything changed
        FQuality = OPC_QUALITY_GOOD;
    }
    FUpdateTime = TDateTime::Now();
}

void TMQTTDeviceTag::OnSubscribeMessage(const TVariant& value) {
    SetValue(value);
    // Reached only when SetValue succeeded, so a message that does not convert leaves the default
    // pending.
    auto guard = Lock();
    FDefValueOnStart = TVariant::Null();
}

void TMQTTDeviceTag::WriteValue(const TVariant& value) {
    try {
        SetValue(value);
    } catch (...) {
        // The old value stays but turns bad; the exception goes on so that ProcessWriteQueue can
        // report the failure.
        SetQuality(OPC_QUALITY_BAD);
        throw;
    }
    auto guard = Lock();
    FDefValueOnStart = TVariant::Null();
}

bool TMQTTDeviceTag::GetDefaultPending() const {
    std::lock_guard g(FFieldsSection);
    return !FDefValueOnStart.IsNull();
}

std::unique_ptr<TTag> TMQTTDeviceTag::CloneSelf() const {
    return CloneTag(*this);
}

// Access is seen from the client's side: what clients may read has to come from the broker, and
// what they may write goes out to it. A full-access tag does both.
bool TMQTTDeviceTag::GetEnableMQTTSubscribe() const {
    return FAccessType == TTagAccessType::atFull || FAccessType == TTagAccessType::atRead;
}

bool TMQTTDeviceTag::GetEnableMQTTPublish() const {
    return FAccessType == TTagAccessType::atFull || FAccessType == TTagAccessType::atWrite;
}

bool TMQTTDeviceTag::EnableMQTTPublish() const {
    // A default still waiting for the broker is not news to publish.
    return TDefaultValueTag::EnableMQTTPublish() && (GetWriteOnly() || !GetDefaultPending());
}

void TMQTTDeviceTag::SetZeroValueOnStart() {
    TDefaultValueTag::SetZeroValueOnStart();
    const bool hasDefault = FStartedWithDefault;
    // So the default is not taken for a change to publish. Only a tag that publishes keeps the
    // value it published, and that tag holds its MQTT settings: nothing is allocated on start.
    if (TTagMQTT* mqtt = HeldMQTT(); hasDefault && mqtt) mqtt->FMQTTValue = GetValue();
    // From here the default is pending. A tag started without one gets null, which also clears
    // what a previous run left.
    auto guard = Lock();
    FDefValueOnStart = hasDefault ? FDefaultValue : TVariant::Null();
}

void TMQTTDeviceTag::LoadSettings(const TXmlNode& node) {
    TDefaultValueTag::LoadSettings(node);
    // A tag only clients write has nothing to stand in for.
    if (GetWriteOnly()) {
        // Has to follow the base load, which would otherwise put the default back.
        FEnableDefault = false;
        FDefaultValue = TVariant::Null();
    }
}

// The broker's name is refreshed from its GUID before saving, so a renamed broker is stored under
// its current name. When no broker has that GUID, the stored name is kept.
void TMQTTDeviceTag::SaveMQTTSettings(INode& node) {
    if (TConfiguration* config = Configuration()) {
        const TMQTTBrokersList& brokers = config->GetMQTTBrokers();
        if (const TMQTTBroker* broker = brokers.GetItem(brokers.FindBrokerByUID(MQTT().FMQTTBrokerGuid))) {
            const std::string& name = broker->FName;
            ChangeMQTT([&](TTagMQTT& m) { m.FMQTTBroker = name; });
        }
    }
    TDefaultValueTag::SaveMQTTSettings(node);
}

// MakeTagMainSettingsHeaderForCSV of the device appends the same text; change the two together.
std::string TMQTTDeviceTag::CSVMainColumns() const {
    return TDefaultValueTag::CSVMainColumns() + MQTTDeviceTexts::DefaultHeader;
}

bool TMQTTDeviceTag::GetSpecificDataFromCSV(const std::string& field, const std::string& value,
                                            TGroupList* groups) {
    TDefaultValueTag::GetSpecificDataFromCSV(field, value, groups);
    return true;  // columns of other kinds are no error here
}

// ---- the device ----

TMQTTDevice::TMQTTDevice() {
    FDeviceType = dtMQTT;
}

void TMQTTDevice::SpecificInit() {
    FDeviceType = dtMQTT;
    FPermissions = ENABLE_IMPEXP | ENABLE_EDIT_DEVICE;
}

void TMQTTDevice::MakeSystemTags() {
    const auto read = TTagAccessType::atRead;
    FConnectedTag = CreateSystemTag("Connected", DeviceTexts::ConnectedTagDesc, nullptr, nullptr, read,
                                    TVariant(false), varBoolean);
    FDescTag = CreateSystemTag("Description", DeviceTexts::DescriptionTagDesc, nullptr, nullptr, read,
                               TVariant(FDescription), varOleStr);
}

std::unique_ptr<TDevice> TMQTTDevice::CloneSelf() const {
    return CloneDevice(*this);
}

std::unique_ptr<TTag> TMQTTDevice::CreateTag() {
    return std::make_unique<TMQTTDeviceTag>();
}

void TMQTTDevice::Assign(const TDevice& source) {
    TImportCSVDevice::Assign(source);
    const auto* s = dynamic_cast<const TMQTTDevice*>(&source);
    if (!s) return;
    for (std::size_t i = 0; i < s->FTags.GetCount(); ++i) {
        const TTag* from = s->FTags.GetItem(static_cast<long>(i));
        const TGroup* fromGroup = from->GetGroup();
        // The group is looked up by full name among this device's own groups, so the copy does not
        // point into the source device. With no match the tag is left without a group.
        TGroup* group = fromGroup ? FGroups->FindGroup(fromGroup->GetFullName()) : nullptr;
        std::unique_ptr<TTag> tag = CreateTag();
        tag->Assign(*from);
        tag->SetGroup(group);
        tag->SetFullName(from->GetFullName());
        // AddTag comes last because it overwrites the broker GUID that Assign copied from the
        // source tag with this device's own.
        AddTag(tag.release());
    }
}

void TMQTTDevice::AddTag(TTag* tag) {
    TImportCSVDevice::AddTag(tag);
    tag->ChangeMQTT([&](TTagMQTT& m) { m.FMQTTBrokerGuid = FMQTTBrokerGuid; });
}

// Only the GUID reaches the tags here; the broker name follows in UpdateGlobalTagsList.
void TMQTTDevice::SetMQTTBrokerGuid(const TGuid& guid) {
    FMQTTBrokerGuid = guid;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        FTags.GetItem(static_cast<long>(i))->ChangeMQTT([&](TTagMQTT& m) { m.FMQTTBrokerGuid = guid; });
}

void TMQTTDevice::UpdateGlobalTagsList() {
    TImportCSVDevice::UpdateGlobalTagsList();
    // The tags' broker is always the device's.
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        tag->ChangeMQTT([&](TTagMQTT& m) {
            m.FMQTTBroker = FMQTTBroker;
            m.FMQTTBrokerGuid = FMQTTBrokerGuid;
        });
    }
}

void TMQTTDevice::LoadSettings(const TXmlNode& node) {
    TImportCSVDevice::LoadSettings(node);
    // Groups are loaded first, so they exist by the time LoadUserTags runs.
    if (const TXmlNode groups = node.child("groups")) FGroups->LoadSettings(groups, false);
    LoadUserTags(node);
}

void TMQTTDevice::SaveSettings(INode& writer) {
    TImportCSVDevice::SaveSettings(writer);
    SaveUserTags(writer);
}

std::string TMQTTDevice::MakeTagMainSettingsHeaderForCSV() {
    return TImportCSVDevice::MakeTagMainSettingsHeaderForCSV() + MQTTDeviceTexts::DefaultHeader;
}

// ---- the run ----

void TMQTTDevice::InitVariablesOnStart() {
    // No channel and no exchange tasks: only the write queue and the broker's state.
    FWriteTasks.Clear();
    FWriteTags.Clear();
    FOldConnected = false;
    if (FDescTag) {
        FDescTag->InitValues(TVariant(std::string()));
        FDescTag->SetValue(TVariant(FDescription));
    }
    if (FConnectedTag) FConnectedTag->InitValues(TVariant(false));
    // Starting as "was connected" makes a first pass without a broker count as a loss, which marks
    // the tags not connected. If the broker is already there, the first pass changes no quality.
    FChannelWasConnected = true;
    FFirstConnection = true;
    TConfiguration* config = Configuration();
    // Resolved once per start. With -1, ChannelsConnected reports false for the whole run.
    FMQTTBrokerIndex = config ? config->GetMQTTBrokers().FindBrokerByName(FMQTTBroker) : -1;
}

// Besides answering, each call refreshes the Connected tag.
bool TMQTTDevice::ChannelsConnected() {
    bool connected = false;
    if (FMQTTBrokerIndex != -1)
        if (TConfiguration* config = Configuration())
            if (const TMQTTBroker* broker = config->GetMQTTBrokers().GetItem(FMQTTBrokerIndex))
                connected = broker->GetConnected();
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(connected));
    return connected;
}

void TMQTTDevice::SetTagsQuality(std::uint16_t quality) {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        const auto* own = dynamic_cast<const TDefaultValueTag*>(tag);
        // Tags started with a default keep their quality through the first loss and the first
        // reconnect. Example: start offline, both passes skip them; the reconnect then clears
        // FFirstConnection, and the next loss marks them too.
        if (FFirstConnection && own && own->GetStartedWithDefault()) continue;
        tag->SetQuality(quality);
    }
}

void TMQTTDevice::UpdateTags() {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        // Done before UpdateOnChange, so that whatever it changes goes out in the same pass.
        tag->SetFailValue();
        tag->UpdateOnChange();
    }
}

bool TMQTTDevice::ProcessChannelsDisconnectedState() {
    if (ChannelsConnected()) {
        if (!FChannelWasConnected) {
            // Connected again: values are unknown until messages come.
            SetTagsQuality(OPC_QUALITY_UNCERTAIN);
            UpdateTags();
            FChannelWasConnected = true;
            // Cleared after SetTagsQuality, which still needs the flag to spare the defaults on
            // this reconnect.
            FFirstConnection = false;
        }
        return true;
    }
    TOPCWriteSectionGuard section;
    if (FChannelWasConnected) {
        SetTagsQuality(OPC_QUALITY_NOT_CONNECTED);
        UpdateTags();
        FChannelWasConnected = false;
    }
    // Runs on every pass while disconnected, not just at the moment of loss, so writes queued in
    // between are dealt with too.
    ClearOnChannelsDisconnect();
    return false;
}

// Takes tags from the front until the queue is empty. A value that raises fails only its own
// write, and the loop goes on to the next tag.
void TMQTTDevice::ProcessWriteQueue() {
    while (!FWriteTags.GetIsEmpty()) {
        TTag* tag = FWriteTags.GetItem(0);
        HRESULT result = HR_S_OK;
        try {
            if (auto* own = dynamic_cast<TMQTTDeviceTag*>(tag))
                own->WriteValue(tag->GetWriteValue());
            else
                tag->SetValue(tag->GetWriteValue());
        } catch (const std::exception&) {
            // The client learns that its value did not take.
            tag->SetQuality(OPC_QUALITY_BAD);
            result = HR_E_FAIL;
        }
        // The result is reported while the tag is still at the head of the queue; the entry is
        // removed afterwards.
        SetErrorForTagWriteOperation(tag, result);
        FWriteTags.Delete(0);
    }
    // Received values reach the change fan-out here too, and written ones are published.
    UpdateTags();
}

// ---- registration ----

void RegisterMQTTDevice() {
    RegisterDeviceCreator(dtMQTT, [] { return std::make_unique<TMQTTDevice>(); });
}

void UnregisterMQTTDevice() {
    // An empty creator takes the place of the registered one.
    RegisterDeviceCreator(dtMQTT, {});
}

}  // namespace orvik
