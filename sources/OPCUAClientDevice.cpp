/*
 * Gives OPC UA tags their settings, their stored and CSV forms, and the record handed to the UA
 * library. One settings table drives loading and saving, and its row order has to agree with both
 * the CSV column text and the two-step load. FillTagItem turns the loaded settings into a
 * monitored item, refusing numeric identifiers it cannot parse. The device adds the group's update
 * rate to the CSV and turns the loss of its channels into a quality change on its tags.
 */
#include "sources/OPCUAClientDevice.h"

#include <charconv>

#include "core/CSVUnit.h"
#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "foundation/FormatsUnit.h"
#include "foundation/OPCQuality.h"
#include "opcua/NodeLib.h"

namespace orvik {

// ---- the tag ----

const TSettingsTable<TTag>& TOPCUAClientTag::Settings() {
    using R = TSettingRows<TTag, TOPCUAClientTag>;
    using T = TOPCUAClientTag;
    // Row order matters: LoadSettings names the ends of two runs, Deadband to IdentType and Ident
    // to Filter, so a new row has to fall inside one of them to be read. From deadband on, the
    // rows also follow the column order in TagColumns.
    static const R::TTable table = R::Table(
        &TOPCClientTag::Settings(),
        {
            R::Real(OPCUAClientTagKeys::Deadband, R::Field<&T::FDeadbandValue>(), 0).CSV(),
            R::Enum(OPCUAClientTagKeys::IdentType, R::Field<&T::FIdentType>(), uaitString,
                    {uaitNumber, uaitString})
                .CSV(nullptr, TCSVNumber::cnAllowed),
            // Missing, it is what its type makes it (see LoadSettings).
            R::Text(OPCUAClientTagKeys::Ident, R::Field<&T::FIdent>()).KeepsHeld().CSV(),
            R::Int(OPCUAClientTagKeys::SampInterval, R::Field<&T::FSamplingInterval>(), 1000)
                .Range(0, 0xFFFFFFFF)
                .CSV(),
            R::Enum(OPCUAClientTagKeys::Trigger, R::Field<&T::FChangeTrigger>(), trigStatValues,
                    {trigStatus, trigStatValues, trigStatValTime})
                .CSV(),
            R::Enum(OPCUAClientTagKeys::DeadType, R::Field<&T::FDeadbandType>(), uadtNone,
                    {uadtNone, uadtValue, uadtPercent})
                .CSV(),
            R::Int(OPCUAClientTagKeys::NameSpace, R::Field<&T::FNameSpace>(), 0).Range(0, 0xFFFF).CSV(),
            R::Int(OPCUAClientTagKeys::QueueSize, R::Field<&T::FQueueSize>(), 1).Range(0, 0xFFFF).CSV(),
            R::Bool(OPCUAClientTagKeys::Discard, R::Field<&T::FDiscardOldest>(), true).CSV(),
            R::Bool(OPCUAClientTagKeys::Filter, R::Field<&T::FEnableFilter>(), false).CSV(),
        });
    return table;
}

// The atomic FHandle leaves this class without an implicit copy constructor, so CloneTag cannot
// simply copy-construct the tag.
std::unique_ptr<TTag> TOPCUAClientTag::CloneSelf() const {
    return CloneTag(*this);
}

void TOPCUAClientTag::SaveSettings(INode& node) {
    TTag::SaveSettings(node);
    Settings().Save(this, node);
}

void TOPCUAClientTag::LoadSettings(const TXmlNode& node) {
    TTag::LoadSettings(node);
    Settings().Load(this, node, OPCUAClientTagKeys::Deadband, OPCUAClientTagKeys::IdentType);
    // The type is read first: a numeric identifier stored without its key is "0".
    FIdent = FIdentType == uaitNumber ? "0" : "";
    // Ident is marked KeepsHeld, so the value assigned just above survives when the key is
    // missing; assigning it after this call would wipe an identifier that was read.
    Settings().Load(this, node, OPCUAClientTagKeys::Ident, OPCUAClientTagKeys::Filter);
}

std::string TOPCUAClientTag::CSVMainColumns() const {
    return TTag::CSVMainColumns() + OPCUAClientDeviceTexts::TagColumns;
}

// Starts from a blank record so nothing stays from an earlier fill. On false the other settings
// are already in the item but no identifier is, so it must not be registered.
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
        // Parsing has to consume the whole text: "12a" stops at the letter and fails the end test,
        // "4294967296" overflows and sets ec, and a sign or leading space is refused too.
        const auto [end, ec] = std::from_chars(FIdent.data(), FIdent.data() + FIdent.size(), id);
        if (ec != std::errc() || end != FIdent.data() + FIdent.size()) return false;
        item.NumericId = id;
        return true;
    }
    text = UaUtf8ToUtf16(FIdent);
    // The record borrows the buffer of text, so changing text afterwards can leave StringId
    // dangling.
    item.StringId = text.c_str();
    return true;
}

// ---- groups ----

std::string TOPCUaClientGroup::MakeCSVExportString() const {
    // The appended rate lines up with the column that MakeGroupsHeader adds last; change both
    // together.
    return TGroup::MakeCSVExportString() + ";" + std::to_string(FUpdateRate);
}

// ---- the device ----

TOPCUAClientDevice::TOPCUAClientDevice() {
    FDeviceType = dtOPCUAServer;
}

// The type is set again after the base initialisation, so whatever the base leaves in FDeviceType
// does not stick.
void TOPCUAClientDevice::SpecificInit() {
    TOPCClientDevice::SpecificInit();
    FDeviceType = dtOPCUAServer;
}

std::unique_ptr<TDevice> TOPCUAClientDevice::CloneSelf() const {
    return CloneDevice(*this);
}

std::string TOPCUAClientDevice::MakeGroupsHeader() {
    return TOPCClientDevice::MakeGroupsHeader() + OPCUAClientDeviceTexts::GroupColumns;
}

std::string TOPCUAClientDevice::MakeTagMainSettingsHeaderForCSV() {
    return TOPCClientDevice::MakeTagMainSettingsHeaderForCSV() + OPCUAClientDeviceTexts::TagColumns;
}

// The update rate is stored as the raw CSV text, with no number check at this point; other fields
// go to the base.
void TOPCUAClientDevice::MakeGroupNodeFromCSVData(const std::string& field, const std::string& value,
                                                  TXmlNode node) {
    if (field == OPCClientDeviceKeys::UpdateRate)
        SetAttributeValue(node, field, value);
    else
        TOPCClientDevice::MakeGroupNodeFromCSVData(field, value, node);
}

// Returns true while the channels are connected, and then takes no write section.
// FChannelWasConnected remembers the last connected call, so a device that has never been
// connected does not get its tags marked here.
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
    // Unlike the quality change, this runs on every call made while disconnected, still inside the
    // write section.
    ClearOnChannelsDisconnect();
    return false;
}

void RegisterOPCUAClientDevice() {
    RegisterDeviceCreator(dtOPCUAServer, [] { return std::make_unique<TOPCUAClientDevice>(); });
}

// Names match exactly, case included. "UpdateRate" answers with the tag's own sampling interval,
// not the rate of its group.
std::optional<std::string> TOPCUAClientTag::GetPropertyText(std::string_view name) {
    if (name == "ItemID") return GetItemID();
    if (name == "UpdateRate") return std::to_string(FSamplingInterval);
    if (name == "DeadBand") return FloatToStr(FDeadbandValue);
    return TOPCClientTag::GetPropertyText(name);
}

}  // namespace orvik
