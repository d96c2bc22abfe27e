#pragma once
// The OPC DA client device: its tags name items of a foreign OPC DA server; the bound connection
// puts them into OPC groups by update rate and deadband and its thread stores their values.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sources/OPCClientDeviceUnit.h"

namespace orvik {

class TOpcGroup;
struct TServerStatus;

namespace OPCDAClientDeviceTexts {
inline constexpr const char* TypeText = "OPC DA сервер";
inline constexpr const char* GroupColumns = ";updaterate;deadband";
inline constexpr const char* TagColumns = ";itemid";
inline constexpr const char* StatusGroup = "Server status";
}  // namespace OPCDAClientDeviceTexts

namespace OPCDAClientDeviceKeys {
inline constexpr const char* ItemID = "itemid";
inline constexpr const char* Active = "active";
}  // namespace OPCDAClientDeviceKeys

// The server status tags, in the order the device makes them.
struct TOPCDAStatusTagInfo {
    const char* Name;
    const char* Description;
    TVarType Type;
};
inline constexpr std::array<TOPCDAStatusTagInfo, 10> OPCDAStatusTags{{
    {"StartDate", "Время старта", varDate},
    {"CurrentTime", "Текущее время", varDate},
    {"LastUpdateTime", "Время обновления", varDate},
    {"ServerState", "Состояние сервера", varLongWord},
    {"GroupCount", "Количество групп", varLongWord},
    {"BandWidth", "Band Width", varLongWord},
    {"MajorVersion", "Мажорная версия", varWord},
    {"MinorVersion", "Минорная версия", varWord},
    {"BuildNumber", "Номер сборки", varWord},
    {"VendorInfo", "Информация о производителе", varOleStr},
}};

class TOPCDAClientTag : public TOPCClientTag {
public:
    const std::string& GetItemID() const { return FItemID; }
    void SetItemID(const std::string& value) { FItemID = value; }
    // Set by the connection when the device starts, before the connection's thread runs; read by
    // that thread, the server's callbacks and the device step.
    TOpcGroup* GetOPCGroup() const { return FOPCGroup.load(); }
    void SetOPCGroup(TOpcGroup* value) { FOPCGroup.store(value); }
    int GetOPCIndex() const { return FOPCIndex.load(); }
    void SetOPCIndex(int value) { FOPCIndex.store(value); }
    // The update rate and deadband of the tag's device group (the device's defaults without one).
    std::uint32_t GetUpdateRate() const;
    double GetDeadBand() const;
    std::optional<std::string> GetPropertyText(std::string_view name) override;

    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    // Without "type" the tag takes the type of its first value.
    void LoadDataType(const TXmlNode& node) override;
    std::string CSVMainColumns() const override;
    std::string MakeScaleSettingsStringForCSV() override { return {}; }
    std::unique_ptr<TTag> CloneSelf() const override;
    // A new run: the OPC group of the last one is gone.
    void Start(TTagOwner* owner, bool manual) override;
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;

    std::string FItemID;

private:
    std::atomic<TOpcGroup*> FOPCGroup{nullptr};
    std::atomic<int> FOPCIndex{-1};
};

class TOPCDAClientGroup : public TOPCClientGroup {
public:
    bool GetActive() const { return FActive; }
    void SetActive(bool value) { FActive = value; }

    static const TSettingsTable<TGroup>& Settings();
    const TSettingsTable<TGroup>& GetSettingsTable() const override { return Settings(); }
    void LoadSettings(const TXmlNode& node) override;
    void SaveSettings(INode& node) override;
    std::string MakeCSVExportString() const override;
    std::unique_ptr<TGroup> CreateGroup() const override { return std::make_unique<TOPCDAClientGroup>(); }

    // Kept with the settings only: the connection makes every OPC group active.
    bool FActive = true;
};

class TOPCDAGroupList : public TGroupList {
public:
    using TGroupList::TGroupList;
    std::unique_ptr<TGroup> CreateGroup() const override { return std::make_unique<TOPCDAClientGroup>(); }
};

class TOPCDAClientDevice : public TOPCClientDevice {
public:
    TOPCDAClientDevice();
    void GetDeviceTypeString(std::string& text) override { text = OPCDAClientDeviceTexts::TypeText; }
    int GetOPCDATagsCount() override { return static_cast<int>(FTags.GetCount()); }
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TOPCDAClientTag>(); }
    std::unique_ptr<TGroupList> CreateGroupsList(bool ownsObjects) override {
        return std::make_unique<TOPCDAGroupList>(ownsObjects);
    }
    // The base's start, then each device group entered into the bound OPC DA connection.
    void Start(bool manual) override;
    std::unique_ptr<TDevice> CloneSelf() const override;
    std::string MakeGroupsHeader() override;
    std::string MakeTagMainSettingsHeaderForCSV() override;
    std::string MakeScaledSetingsHeaderForCSV() override { return {}; }

    // The status tags from the bound connection's last status while it is an OPC DA connection
    // and up; null at quality 0 otherwise.
    void ProcessServerStatus();
    TSystemTag* GetStatusTag(std::size_t index) const { return FStatusTags.at(index); }
    TGroup* GetStatusGroup() const { return FStatusGroup; }

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    bool ProcessChannelsDisconnectedState() override;
    bool EnableReadData() override;
    void MakeGroupNodeFromCSVData(const std::string& field, const std::string& value, TXmlNode node) override;
    void ExportBlocks(TCSVTextFile&) override {}
    std::unique_ptr<TOPCClientGroup> CreateGroupInternal() override {
        return std::make_unique<TOPCDAClientGroup>();
    }
    bool IsTagValid(TTag* tag) override;

private:
    void SetStatusTags(const TServerStatus& status);
    void SetStatusTagsNull();

    TGroup* FStatusGroup = nullptr;
    // FStartTime .. FVendorInfo, in the order of OPCDAStatusTags.
    std::array<TSystemTag*, OPCDAStatusTags.size()> FStatusTags{};
};

void RegisterOPCDAClientDevice();

}  // namespace orvik
