#pragma once
// The OPC UA client device: its tags name nodes of a foreign OPC UA server (namespace index and
// numeric or string identifier) with the monitoring settings the bound connection registers them
// with; values arrive on the library's thread, writes go through the connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sources/OPCClientDeviceUnit.h"
#include "sources/OPCUAClientUnit.h"

namespace orvik {

namespace OPCUAClientDeviceTexts {
inline constexpr const char* TypeText = "OPC UA сервер";
inline constexpr const char* TagColumns =
    ";updchanges;deadband;identtype;ident;sampinterval;trigger;deadtype;namespace;queuesize;discard;filter";
inline constexpr const char* GroupColumns = ";updaterate";
}  // namespace OPCUAClientDeviceTexts

namespace OPCUAClientTagKeys {
inline constexpr const char* UpdChanges = "updchanges";
inline constexpr const char* Deadband = "deadband";
inline constexpr const char* IdentType = "identtype";
inline constexpr const char* Ident = "ident";
inline constexpr const char* SampInterval = "sampinterval";
inline constexpr const char* Trigger = "trigger";
inline constexpr const char* DeadType = "deadtype";
inline constexpr const char* NameSpace = "namespace";
inline constexpr const char* QueueSize = "queuesize";
inline constexpr const char* Discard = "discard";
inline constexpr const char* Filter = "filter";
}  // namespace OPCUAClientTagKeys

enum TUAChangeTrigger : std::uint8_t { trigStatus = 0, trigStatValues = 1, trigStatValTime = 2 };
enum TUADeadbandType : std::uint8_t { uadtNone = 0, uadtValue = 1, uadtPercent = 2 };
enum TUAIdentType : std::uint8_t { uaitNumber = 0, uaitString = 1 };

class TOPCUAClientTag : public TOPCClientTag {
public:
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    std::string CSVMainColumns() const override;
    std::string MakeScaleSettingsStringForCSV() override { return {}; }
    std::unique_ptr<TTag> CloneSelf() const override;
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;
    const std::string& GetItemID() const { return FIdent; }
    std::optional<std::string> GetPropertyText(std::string_view name) override;

    // The library's item record; false when the numeric identifier is no unsigned 32-bit number.
    // The string identifier points into text, which must outlive the record.
    bool FillTagItem(TUaMonitoredItem& item, std::u16string& text) const;

    double FDeadbandValue = 0;
    std::string FIdent;
    std::uint32_t FSamplingInterval = 1000;
    TUAChangeTrigger FChangeTrigger = trigStatValues;
    TUADeadbandType FDeadbandType = uadtNone;
    TUAIdentType FIdentType = uaitString;
    std::uint16_t FNameSpace = 0;
    std::uint16_t FQueueSize = 1;
    bool FDiscardOldest = true;
    bool FEnableFilter = false;
    // The item handle of the current run; the library's threads read it.
    std::atomic<std::uint32_t> FHandle{UaInvalidHandle};
};

class TOPCUaClientGroup : public TOPCClientGroup {
public:
    std::unique_ptr<TGroup> CreateGroup() const override { return std::make_unique<TOPCUaClientGroup>(); }
    std::string MakeCSVExportString() const override;
};

class TOPCUAGroupList : public TGroupList {
public:
    using TGroupList::TGroupList;
    std::unique_ptr<TGroup> CreateGroup() const override { return std::make_unique<TOPCUaClientGroup>(); }
};

class TOPCUAClientDevice : public TOPCClientDevice {
public:
    TOPCUAClientDevice();
    void GetDeviceTypeString(std::string& text) override { text = OPCUAClientDeviceTexts::TypeText; }
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TOPCUAClientTag>(); }
    std::unique_ptr<TGroupList> CreateGroupsList(bool ownsObjects) override {
        return std::make_unique<TOPCUAGroupList>(ownsObjects);
    }
    std::unique_ptr<TDevice> CloneSelf() const override;
    std::string MakeGroupsHeader() override;
    std::string MakeTagMainSettingsHeaderForCSV() override;
    std::string MakeScaledSetingsHeaderForCSV() override { return {}; }

protected:
    void SpecificInit() override;
    bool ProcessChannelsDisconnectedState() override;
    void MakeGroupNodeFromCSVData(const std::string& field, const std::string& value, TXmlNode node) override;
    std::unique_ptr<TOPCClientGroup> CreateGroupInternal() override {
        return std::make_unique<TOPCUaClientGroup>();
    }
    bool IsTagValid(TTag*) override { return true; }
};

void RegisterOPCUAClientDevice();

}  // namespace orvik
