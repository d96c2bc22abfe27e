/*
 * Connects configured tags to items of an OPC DA server and keeps ten status tags describing that
 * server. Tags and groups load and save their settings through tables chained to their parent
 * class's table, and CSV export adds matching columns. On start, the device hands each visible
 * group with its own tags to the bound connection. After that, the device's read check refreshes
 * the status tags, and a lost channel marks the device's tags as not connected.
 */
#include "sources/OPCDAClientDevice.h"

#include <vector>

#include "core/CSVUnit.h"
#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "foundation/FormatsUnit.h"
#include "foundation/OPCQuality.h"
#include "sources/OPCClientUnit.h"
#include "sources/OPCDAClientUnit.h"

namespace orvik {

// ---- the tag ----

std::uint32_t TOPCDAClientTag::GetUpdateRate() const {
    // The group wins over the device even when its rate is 0; the device default counts only if
    // the tag has no group of this class. With a group at 500 and a device default of 1000 the
    // result is 500.
    if (const auto* group = dynamic_cast<const TOPCClientGroup*>(GetGroup())) return group->FUpdateRate;
    if (const auto* device = dynamic_cast<const TOPCClientDevice*>(GetOwner())) return device->FDefUpdateRate;
    return TOPCClientGroup::DefaultUpdateRate;
}

double TOPCDAClientTag::GetDeadBand() const {
    if (const auto* group = dynamic_cast<const TOPCClientGroup*>(GetGroup())) return group->FDeadBand;
    if (const auto* device = dynamic_cast<const TOPCClientDevice*>(GetOwner())) return device->FDefDeadband;
    return 0;
}

const TSettingsTable<TTag>& TOPCDAClientTag::Settings() {
    using R = TSettingRows<TTag, TOPCDAClientTag>;
    // Built on the first call and shared by all tags; the static initialisation is thread-safe in
    // C++.
    static const R::TTable table =
        R::Table(&TOPCClientTag::Settings(),
                 {
                     R::Text(OPCDAClientDeviceKeys::ItemID, R::Field<&TOPCDAClientTag::FItemID>()).CSV(),
                 });
    return table;
}

void TOPCDAClientTag::LoadDataType(const TXmlNode& node) {
    // A missing attribute gives varEmpty, which leaves the type to the first value. varString is
    // stored as varOleStr, the type the status tags also use for text.
    auto type = static_cast<TVarType>(GetAttributeInt(node, "type", varEmpty));
    if (type == varString) type = varOleStr;
    SetVarType(type);
}

std::string TOPCDAClientTag::CSVMainColumns() const {
    return TTag::CSVMainColumns() + OPCDAClientDeviceTexts::TagColumns;
}

std::unique_ptr<TTag> TOPCDAClientTag::CloneSelf() const {
    return CloneTag(*this);
}

// Dropping the group makes IsTagValid return false until the connection enters the tag again.
void TOPCDAClientTag::Start(TTagOwner* owner, bool manual) {
    TTag::Start(owner, manual);
    SetOPCGroup(nullptr);
}

void TOPCDAClientTag::SaveSettings(INode& node) {
    TTag::SaveSettings(node);
    Settings().Save(this, node);
}

void TOPCDAClientTag::LoadSettings(const TXmlNode& node) {
    TTag::LoadSettings(node);
    Settings().Load(this, node);
}

// ---- the group ----

const TSettingsTable<TGroup>& TOPCDAClientGroup::Settings() {
    using R = TSettingRows<TGroup, TOPCDAClientGroup>;
    static const R::TTable table =
        R::Table(&TOPCClientGroup::Settings(),
                 {
                     R::Bool(OPCDAClientDeviceKeys::Active, R::Field<&TOPCDAClientGroup::FActive>(), false),
                 });
    return table;
}

void TOPCDAClientGroup::LoadSettings(const TXmlNode& node) {
    TOPCClientGroup::LoadSettings(node);
    Settings().Load(this, node);
}

void TOPCDAClientGroup::SaveSettings(INode& node) {
    TOPCClientGroup::SaveSettings(node);
    Settings().Save(this, node);
}

// The two values must stay in the order of GroupColumns, rate before deadband, or they land under
// the wrong headings. A rate of 500 adds ";500;" and then the deadband.
std::string TOPCDAClientGroup::MakeCSVExportString() const {
    return TGroup::MakeCSVExportString() + ";" + MakeString(static_cast<std::int64_t>(FUpdateRate)) + ";" +
           MakeString(FDeadBand);
}

// ---- the device ----

TOPCDAClientDevice::TOPCDAClientDevice() {
    FDeviceType = dtOPCDAServer;
}

void TOPCDAClientDevice::SpecificInit() {
    TOPCClientDevice::SpecificInit();
    FDeviceType = dtOPCDAServer;
}

// The base must run first because the status group hangs under FSystemGroup, which is read here.
// Ownership moves to FSystemGroups, so FStatusGroup is a plain pointer taken before the move.
void TOPCDAClientDevice::MakeSystemTags() {
    TOPCClientDevice::MakeSystemTags();
    auto group = std::make_unique<TGroup>(true);
    group->SetName(OPCDAClientDeviceTexts::StatusGroup);
    group->SetParent(FSystemGroup);
    FStatusGroup = group.get();
    FSystemGroups.Add(std::move(group));
    for (std::size_t i = 0; i < OPCDAStatusTags.size(); ++i) {
        const TOPCDAStatusTagInfo& info = OPCDAStatusTags[i];
        // The variant is built with the type the table names, so the tag starts with a value of
        // its declared type. ServerState, for example, is varLongWord and starts as a 32-bit 0.
        const TVariant initial = info.Type == varDate       ? TVariant(TDateTime(0))
                                 : info.Type == varLongWord ? TVariant(std::uint32_t(0))
                                 : info.Type == varWord     ? TVariant(std::uint16_t(0))
                                                            : TVariant(std::string());
        TSystemTag* tag = CreateSystemTag(info.Name, info.Description, nullptr, FStatusGroup,
                                          TTagAccessType::atRead, initial, info.Type);
        tag->InitValues(initial);
        FStatusTags[i] = tag;
    }
}

std::unique_ptr<TDevice> TOPCDAClientDevice::CloneSelf() const {
    return CloneDevice(*this);
}

std::string TOPCDAClientDevice::MakeGroupsHeader() {
    return TOPCClientDevice::MakeGroupsHeader() + OPCDAClientDeviceTexts::GroupColumns;
}

std::string TOPCDAClientDevice::MakeTagMainSettingsHeaderForCSV() {
    return TOPCClientDevice::MakeTagMainSettingsHeaderForCSV() + OPCDAClientDeviceTexts::TagColumns;
}

void TOPCDAClientDevice::MakeGroupNodeFromCSVData(const std::string& field, const std::string& value,
                                                  TXmlNode node) {
    // These two fields are written straight to the group's node; the other fields go to the base.
    if (field == OPCClientDeviceKeys::UpdateRate || field == OPCClientDeviceKeys::Deadband)
        SetAttributeValue(node, field, value);
    else
        TOPCClientDevice::MakeGroupNodeFromCSVData(field, value, node);
}

// The base start comes before the groups are entered, since starting a tag clears its OPC group
// and would undo the binding.
void TOPCDAClientDevice::Start(bool manual) {
    TOPCClientDevice::Start(manual);
    // The cast gives null both without a server and with a connection of another kind; the device
    // then starts with no OPC groups.
    auto* connection = dynamic_cast<TOPCDAServerClient*>(FindServer());
    if (!connection) return;
    for (std::size_t i = 0; i < FGroups->GetCount(); ++i) {
        auto* group = dynamic_cast<TOPCDAClientGroup*>(FGroups->GetItem(static_cast<long>(i)));
        if (!group || !group->GetVisible()) continue;
        // Only the group's own tags: a tag entered again with each enclosing group would become a
        // duplicate item at a foreign rate and deadband, updated once per entry.
        std::vector<TOPCDAClientTag*> tags;
        for (std::size_t j = 0; j < FTags.GetCount(); ++j) {
            auto* tag = dynamic_cast<TOPCDAClientTag*>(FTags.GetItem(static_cast<long>(j)));
            if (tag && tag->GetGroup() == group) tags.push_back(tag);
        }
        // A group with no tags of its own is never passed to the connection.
        if (!tags.empty()) connection->AddOPCGroup(*group, tags);
    }
}

bool TOPCDAClientDevice::IsTagValid(TTag* tag) {
    const auto* da = dynamic_cast<const TOPCDAClientTag*>(tag);
    return da && da->GetOPCGroup();
}

void TOPCDAClientDevice::SetStatusTags(const TServerStatus& status) {
    const TDateTime now = TDateTime::Now();
    // The order must follow OPCDAStatusTags, because index i here goes to FStatusTags[i]. The
    // assertion below checks the count only: swapping two entries would still compile and put
    // values into the wrong tags.
    const TVariant values[] = {
        TVariant(status.StartTime),
        TVariant(status.CurrentTime),
        TVariant(status.LastUpdateTime),
        TVariant(static_cast<std::uint32_t>(status.ServerState)),
        TVariant(static_cast<std::uint32_t>(status.GroupCount)),
        TVariant(static_cast<std::uint32_t>(status.BandWidth)),
        TVariant(static_cast<std::uint16_t>(status.MajorVersion)),
        TVariant(static_cast<std::uint16_t>(status.MinorVersion)),
        TVariant(static_cast<std::uint16_t>(status.BuildNumber)),
        TVariant(status.VendorInfo),
    };
    static_assert(std::size(values) == OPCDAStatusTags.size());
    // Entries stay null until MakeSystemTags has run, hence the check. One timestamp serves the
    // whole set.
    for (std::size_t i = 0; i < FStatusTags.size(); ++i)
        if (FStatusTags[i]) FStatusTags[i]->SetVQT(values[i], OPC_QUALITY_GOOD, now);
}

void TOPCDAClientDevice::SetStatusTagsNull() {
    const TDateTime now = TDateTime::Now();
    for (TSystemTag* tag : FStatusTags)
        if (tag) tag->SetVQT(TVariant::Null(), OPC_QUALITY_BAD, now);
}

void TOPCDAClientDevice::ProcessServerStatus() {
    auto* connection = dynamic_cast<TOPCDAServerClient*>(FindServer());
    if (connection && connection->GetConnected())
        SetStatusTags(connection->GetStatus());
    else
        SetStatusTagsNull();
}

// The status is refreshed before the base decides, so the status tags change even when the base
// refuses the read.
bool TOPCDAClientDevice::EnableReadData() {
    ProcessServerStatus();
    return TOPCClientDevice::EnableReadData();
}

// Returns true while connected. On a loss, the first pass marks the tags and clears the flag;
// later passes skip the marking but still run ClearOnChannelsDisconnect and return false. A
// reconnect sets the flag again, so the next loss is marked too.
bool TOPCDAClientDevice::ProcessChannelsDisconnectedState() {
    if (ChannelsConnected()) {
        FChannelWasConnected = true;
        return true;
    }
    // Held until the function returns, so it covers the marking, the update and the final
    // clearing.
    TOPCWriteSectionGuard section;
    // Once per loss: the values stay, the quality says they are stale.
    if (FChannelWasConnected) {
        // Unlike the device's ordinary tags, the status tags lose their values here and become
        // null.
        SetStatusTagsNull();
        for (std::size_t i = 0; i < FTags.GetCount(); ++i)
            FTags.GetItem(static_cast<long>(i))->SetQuality(OPC_QUALITY_NOT_CONNECTED);
        UpdateTags();
        FChannelWasConnected = false;
    }
    ClearOnChannelsDisconnect();
    return false;
}

// Registration happens only when this is called; the key is the same type the constructor stores
// in FDeviceType.
void RegisterOPCDAClientDevice() {
    RegisterDeviceCreator(dtOPCDAServer, [] { return std::make_unique<TOPCDAClientDevice>(); });
}

// Names match exactly, including case. The rate and deadband returned are the effective ones,
// taken from the group or the device default.
std::optional<std::string> TOPCDAClientTag::GetPropertyText(std::string_view name) {
    if (name == "ItemID") return GetItemID();
    if (name == "UpdateRate") return std::to_string(GetUpdateRate());
    if (name == "DeadBand") return FloatToStr(GetDeadBand());
    return TOPCClientTag::GetPropertyText(name);
}

}  // namespace orvik
