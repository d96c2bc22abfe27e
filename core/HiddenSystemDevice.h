#pragma once
// The hidden device "_System": figures of the server itself as read-only tags (clock, counts,
// configuration file, version, service flag).
#include <array>
#include <functional>
#include <string>

#include "core/DevicesUnit.h"

namespace orvik {

// Descriptions of the system device's tags.
namespace SystemInfoTexts {
inline constexpr const char* DateDesc = "Системное время";
inline constexpr const char* YearDesc = "Год";
inline constexpr const char* MonthDesc = "Месяц";
inline constexpr const char* DayDesc = "День";
inline constexpr const char* HourDesc = "Час";
inline constexpr const char* MinuteDesc = "Минута";
inline constexpr const char* SecondDesc = "Секунда";
inline constexpr const char* TagsCountDesc = "Количество тегов";
inline constexpr const char* DevicesCountDesc = "Количество устройств";
inline constexpr const char* FullProjectNameDesc = "Полный путь к файлу с конфигурацией";
inline constexpr const char* ProjectNameDesc = "Имя файла с конфигурацией";
inline constexpr const char* VersionDesc = "Версия ПО";
inline constexpr const char* IsServiceDesc = "Работы в режиме системной службы";
}  // namespace SystemInfoTexts

// What the system device reads at run start; the configuration that holds it fills these.
struct TSystemInfoSources {
    std::function<std::size_t()> UserTagsCount;
    std::function<std::size_t()> VisibleDevicesCount;
    std::function<std::string()> ConfigPath;
    std::function<bool()> IsService;
};

class TSystemInfoDevice : public TDevice {
public:
    static constexpr const char* DeviceName = "_System";
    // Shown as the device's type; the file keeps the registry's key "_sysinfo" (older files hold
    // this text, which still reads back).
    static constexpr const char* TypeString = "System Info Device";
    static constexpr const char* TypeKey = "_sysinfo";

    TSystemInfoDevice();
    ~TSystemInfoDevice() override;

    void SetSources(TSystemInfoSources sources) { FSources = std::move(sources); }

    void Assign(const TDevice&) override {}
    std::unique_ptr<TDevice> CloneSelf() const override { return nullptr; }
    std::unique_ptr<TTag> CreateTag() override { return nullptr; }
    void ClearSettings() override { FGroups->Clear(); }
    void LoadSettings(const TXmlNode& node) override { LoadSystemTagsSettings(node); }
    void SaveSettings(INode& writer) override;
    void GetDeviceTypeString(std::string& text) override { text = TypeString; }
    void Start(bool manual) override;
    void Stop() override {}
    bool ProcessQueue() override;
    void UpdateGlobalTagsList() override;
    void UpdateTagsNames(bool stopCheck = false) override;
    // Its tags are refreshed by its own step; the base's system-tag processing does not apply.
    void ProcessSystemTags() override {}
    // Publishes the tags whose value changed; it visits only those set since the last call.
    void UpdateTags();
    // Its step publishes its own tags: a change only marks the tag for the next step.
    void SystemTagChanged(TSystemTag& tag) override { tag.SetWalkDue(); }
    // Tags UpdateTags has visited so far (tests).
    std::uint64_t GetUpdateVisits() const { return FUpdateVisits; }

    TSystemTag* FindTag(const std::string& name) const;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override {}
    void InitSystemTagsState() override {}
    bool ProcessChannelsDisconnectedState() override { return true; }
    bool ProcessCheckSecondChannelData(int) override { return false; }
    TBlock* GetCheckSecondChannelBlock() override { return nullptr; }
    void ProcessIncomingData() override {}
    void ProcessWriteQueue() override {}
    bool EnableReadData() override { return false; }
    void PrepareReadTask(TChannelTask*, TBlock*, int, int) override {}

private:
    TSystemTag* PrepareTag(const std::string& name, const std::string& description, TVarType type,
                           const TVariant& value);
    TSystemInfoSources FSources;
    TGroup* FGroup = nullptr;
    // Year, month, day, hour, minute and second last set: the parts are set again when the second moves.
    std::array<int, 6> FClockParts{};
    std::uint64_t FUpdateVisits = 0;
    TSystemTag *FDate = nullptr, *FYear = nullptr, *FMonth = nullptr, *FDay = nullptr, *FHour = nullptr,
               *FMinute = nullptr, *FSecond = nullptr, *FTagsCount = nullptr, *FDevicesCount = nullptr,
               *FFullPath = nullptr, *FConfig = nullptr, *FVersion = nullptr, *FService = nullptr;
};

}  // namespace orvik
