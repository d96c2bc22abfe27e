#include "sources/OPCUAClientDevice.h"

#include <charconv>

#include "core/CSVUnit.h"
#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "foundation/FormatsUnit.h"
#include "foundation/OPCQuality.h"
#include "opcua/NodeLib.h"

namespace orvik {

namespace K = OPCUAClientTagKeys;

// ---- the tag ----

void TOPCUAClientTag::Assign(const TTag& source) {
    TTag::Assign(source);
    const auto* s = dynamic_cast<const TOPCUAClientTag*>(&source);
    if (!s) return;
    FDeadbandValue = s->FDeadbandValue;
    FIdent = s->FIdent;
    FSamplingInterval = s->FSamplingInterval;
    FChangeTrigger = s->FChangeTrigger;
    FDeadbandType = s->FDeadbandType;
    FIdentType = s->FIdentType;
    FNameSpace = s->FNameSpace;
    FQueueSize = s->FQueueSize;
    FDiscardOldest = s->FDiscardOldest;
    FEnableFilter = s->FEnableFilter;
}

std::unique_ptr<TTag> TOPCUAClientTag::CloneSelf() const {
    auto copy = std::make_unique<TOPCUAClientTag>();
    copy->Assign(*this);
    return copy;
}

void TOPCUAClientTag::SaveSettings(INode& node) {
    TTag::SaveSettings(node);
    node.AppendNumber(K::Deadband, TVariant(FDeadbandValue));
    node.AppendNumber(K::IdentType, TVariant(static_cast<int>(FIdentType)));
    node.AppendString(K::Ident, FIdent);
    node.AppendNumber(K::SampInterval, TVariant(FSamplingInterval));
    node.AppendNumber(K::Trigger, TVariant(static_cast<int>(FChangeTrigger)));
    node.AppendNumber(K::DeadType, TVariant(static_cast<int>(FDeadbandType)));
    node.AppendNumber(K::NameSpace, TVariant(static_cast<int>(FNameSpace)));
    node.AppendNumber(K::QueueSize, TVariant(static_cast<int>(FQueueSize)));
    node.AppendBool(K::Discard, FDiscardOldest);
    node.AppendBool(K::Filter, FEnableFilter);
}

void TOPCUAClientTag::LoadSettings(const TXmlNode& node) {
    TTag::LoadSettings(node);
    FDeadbandValue = GetAttributeFloat(node, K::Deadband, 0);
    // Read before the identifier: a numeric one stored without it is "0".
    FIdentType = GetAttributeInt(node, K::IdentType, uaitString) == uaitNumber ? uaitNumber : uaitString;
    FIdent = GetAttributeValue(node, K::Ident, FIdentType == uaitNumber ? "0" : "");
    FSamplingInterval = static_cast<std::uint32_t>(GetAttributeInt(node, K::SampInterval, 1000));
    FChangeTrigger = static_cast<TUAChangeTrigger>(GetAttributeInt(node, K::Trigger, trigStatValues));
    FDeadbandType = static_cast<TUADeadbandType>(GetAttributeInt(node, K::DeadType, uadtNone));
    FNameSpace = static_cast<std::uint16_t>(GetAttributeInt(node, K::NameSpace, 0));
    FQueueSize = static_cast<std::uint16_t>(GetAttributeInt(node, K::QueueSize, 1));
    FDiscardOldest = GetAttributeBool(node, K::Discard, true);
    FEnableFilter = GetAttributeBool(node, K::Filter, false);
}

std::string TOPCUAClientTag::MakeMainSettingsStringForCSV() {
    return TTag::MakeMainSettingsStringForCSV() + ";" + MakeString(FUpdateWithoutChanges) + ";" +
           MakeString(FDeadbandValue) + ";" + MakeString(static_cast<int>(FIdentType)) + ";" +
           MakeString(FIdent) + ";" + MakeString(static_cast<std::int64_t>(FSamplingInterval)) + ";" +
           MakeString(static_cast<int>(FChangeTrigger)) + ";" + MakeString(static_cast<int>(FDeadbandType)) +
           ";" + MakeString(static_cast<int>(FNameSpace)) + ";" + MakeString(static_cast<int>(FQueueSize)) +
           ";" + MakeString(FDiscardOldest) + ";" + MakeString(FEnableFilter);
}

bool TOPCUAClientTag::GetSpecificDataFromCSV(const std::string& f, const std::string& v, TGroupList* groups) {
    if (TTag::GetSpecificDataFromCSV(f, v, groups)) return true;
    if (f == K::UpdChanges)
        FUpdateWithoutChanges = CSVStrToBool(v);
    else if (f == K::Discard)
        FDiscardOldest = CSVStrToBool(v);
    else if (f == K::Filter)
        FEnableFilter = CSVStrToBool(v);
    else if (f == K::Deadband)
        FDeadbandValue = StrToFloat(v);
    else if (f == K::IdentType)
        FIdentType = StrToInt64(v) == uaitNumber ? uaitNumber : uaitString;
    else if (f == K::SampInterval)
        FSamplingInterval = static_cast<std::uint32_t>(StrToInt64(v));
    else if (f == K::Trigger)
        FChangeTrigger = static_cast<TUAChangeTrigger>(StrToInt64(v));
    else if (f == K::DeadType)
        FDeadbandType = static_cast<TUADeadbandType>(StrToInt64(v));
    else if (f == K::NameSpace)
        FNameSpace = static_cast<std::uint16_t>(StrToInt64(v));
    else if (f == K::QueueSize)
        FQueueSize = static_cast<std::uint16_t>(StrToInt64(v));
    else if (f == K::Ident)
        FIdent = v;
    else
        return false;
    return true;
}

bool TOPCUAClientTag::FillTagItem(TUaMonitoredItem& item, std::u16string& text) const {
    item = TUaMonitoredItem{};
    item.DeadbandValue = FDeadbandValue;
    item.SamplingInterval = FSamplingInterval;
    item.NameSpace = FNameSpace;
    item.QueueSize = FQueueSize;
    item.IdentType = FIdentType;
    item.DeadbandType = FDeadbandType;
    item.ChangeTrigger = FChangeTrigger;
    item.DiscardOldest = FDiscardOldest ? 1 : 0;
    item.EnableFilter = FEnableFilter ? 1 : 0;
    if (FIdentType == uaitNumber) {
        // Decimal digits only, within 32 bits.
        if (FIdent.empty()) return false;
        std::uint32_t id = 0;
        const auto [end, ec] = std::from_chars(FIdent.data(), FIdent.data() + FIdent.size(), id);
        if (ec != std::errc() || end != FIdent.data() + FIdent.size()) return false;
        item.NumericId = id;
        return true;
    }
    text = UaUtf8ToUtf16(FIdent);
    item.StringId = text.c_str();
    return true;
}

// ---- groups ----

std::string TOPCUaClientGroup::MakeCSVExportString() const {
    return TGroup::MakeCSVExportString() + ";" + std::to_string(FUpdateRate);
}

// ---- the device ----

TOPCUAClientDevice::TOPCUAClientDevice() {
    FDeviceType = dtOPCUAServer;
}

void TOPCUAClientDevice::SpecificInit() {
    TOPCClientDevice::SpecificInit();
    FDeviceType = dtOPCUAServer;
}

std::unique_ptr<TDevice> TOPCUAClientDevice::CloneSelf() const {
    auto copy = std::make_unique<TOPCUAClientDevice>();
    copy->Init();
    copy->Assign(*this);
    return copy;
}

std::string TOPCUAClientDevice::MakeGroupsHeader() {
    return TOPCClientDevice::MakeGroupsHeader() + OPCUAClientDeviceTexts::GroupColumns;
}

std::string TOPCUAClientDevice::MakeTagMainSettingsHeaderForCSV() {
    return TOPCClientDevice::MakeTagMainSettingsHeaderForCSV() + OPCUAClientDeviceTexts::TagColumns;
}

void TOPCUAClientDevice::MakeGroupNodeFromCSVData(const std::string& field, const std::string& value,
                                                  TXmlNode node) {
    if (field == OPCClientDeviceKeys::UpdateRate)
        SetAttributeValue(node, field, value);
    else
        TOPCClientDevice::MakeGroupNodeFromCSVData(field, value, node);
}

bool TOPCUAClientDevice::ProcessChannelsDisconnectedState() {
    if (ChannelsConnected()) {
        FChannelWasConnected = true;
        return true;
    }
    TOPCWriteSectionGuard section;
    // Once per loss: the values stay, the quality says they are stale. The device's own state tags
    // keep theirs.
    if (FChannelWasConnected) {
        for (std::size_t i = 0; i < FTags.GetCount(); ++i)
            if (auto* tag = dynamic_cast<TOPCUAClientTag*>(FTags.GetItem(static_cast<long>(i))))
                tag->SetQuality(OPC_QUALITY_NOT_CONNECTED);
        UpdateTags();
        FChannelWasConnected = false;
    }
    ClearOnChannelsDisconnect();
    return false;
}

void RegisterOPCUAClientDevice() {
    RegisterDeviceCreator(dtOPCUAServer, [] { return std::make_unique<TOPCUAClientDevice>(); });
}

}  // namespace orvik
