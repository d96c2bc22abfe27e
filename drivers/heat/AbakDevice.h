#pragma once
// The Abak+ flow computer: a Modbus device whose tags take their register, type and format from
// an entry of the parameter base, found by the tag's Abak tag name. The controller has thousands
// of registers, so by default only the tags OPC clients use are polled: adding or removing an item
// marks the read blocks, and the next read step rebuilds them. The controller clock is kept in
// hidden tags; five settings are writable system tags.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/heat/AbakArchive.h"
#include "drivers/heat/XParams.h"
#include "drivers/modbus/ModbusDevice.h"

namespace orvik {

namespace AbakTexts {
inline constexpr const char* TypeName = "ИВК АБАК+";
inline constexpr const char* DateTimeGroup = "DateTime";
inline constexpr const char* TagUpdateError = "Ошибка при обновлении тега \"";
inline constexpr const char* TagUpdateErrorEnd = "\":";
inline constexpr const char* TagsCSVHeader = "name;type;group;desc;access;pollonce;tagname";
// Raised (and caught) while the controller time is put together from the hidden clock tags.
inline constexpr const char* NoClockTag = "no tag";
inline constexpr const char* NoClockValue = "no value";
inline constexpr const char* NoParam = "Не указан параметр для тега \"%s\"";
inline constexpr const char* MissingParam = "Отсутствует параметр к которому привязан тег \"%s\"";
inline constexpr const char* Unbound =
    "Тег \"%s\" не привязан: параметр \"%s\" отсутствует в базе параметров версии %u";
inline constexpr const char* TryCountTag = "TryCount";
inline constexpr const char* TryCountDesc = "Максимальное количество отказов";
inline constexpr const char* TryDelayTag = "TryDelay";
inline constexpr const char* TryDelayDesc = "Пауза после отказа, мс";
inline constexpr const char* PeriodTag = "Period";
inline constexpr const char* PeriodDesc = "Период опроса по основному каналу, мс";
inline constexpr const char* ResPeriodTag = "ResPeriod";
inline constexpr const char* ResPeriodDesc = "Период опроса по резервному каналу, мс";
inline constexpr const char* ContractHourTag = "ContractHour";
inline constexpr const char* ContractHourDesc = "Контрактный час ИВК Абак+";
// The hidden clock tags, named as their base entries.
inline constexpr const char* Hour = "HOUR";
inline constexpr const char* Minute = "MINUTE";
inline constexpr const char* Second = "SECOND";
inline constexpr const char* Day = "DAY";
inline constexpr const char* Month = "MONTH";
inline constexpr const char* Year = "YEAR";
inline constexpr const char* ContractHour = "CONTRACTHOUR";
// The account of the controller's FTP server that serves its parameter base. It is fixed by the
// controller's firmware, but kept as a device setting with that default rather than built in, so a
// controller whose account was changed can still be read; the password is kept enciphered.
inline constexpr const char* FtpUserKey = "ftpuser";
inline constexpr const char* FtpPasswordKey = "ftppassword";
inline constexpr const char* DefaultFtpUser = "qelmandrutovix";
inline constexpr const char* DefaultFtpPassword = "rvcodun5";
}  // namespace AbakTexts

// The reference count that keeps a tag polled whatever the clients do.
inline constexpr std::int32_t AbakAlwaysPolled = 1 << 30;

class TAbakDevice;

class TAbakTag : public TModbusRegister {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    void Assign(const TTag& source) override;
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;
    std::string CSVMainColumns() const override;
    bool GetSpecificDataFromCSV(const std::string& field, const std::string& value,
                                TGroupList* groups) override;

    const std::string& GetAbakTagName() const { return FAbakTagname; }
    std::optional<std::string> GetPropertyText(std::string_view name) override;
    // Stores the name and binds the entry of that name in the owner's base (none when absent).
    void SetAbakTagName(const std::string& name);
    // Binds the entry; the name becomes the entry's, or empty for none.
    void SetParam(TXParam* param);
    TXParam* GetParam() const { return FParam; }
    // Register settings from the bound entry; nothing without one.
    void GetSettingsFromParam();

    std::string FAbakTagname;
    TXParam* FParam = nullptr;  // not owned

private:
    TAbakDevice* OwnerDevice() const;
};

// Highest set bit of a "bmask" entry's mask (0 for none).
std::uint8_t AbakMaskBit(std::uint16_t mask);

class TAbakDevice : public TModbusDevice {
public:
    ~TAbakDevice() override;
    std::unique_ptr<TDevice> CloneSelf() const override;
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void Assign(const TDevice& source) override;
    void GetDeviceTypeString(std::string& text) override { text = AbakTexts::TypeName; }
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TAbakTag>(); }
    void AddTag(TTag* tag) override;
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void Start(bool manual) override;
    void Stop() override;
    void UpdateGlobalTagsList() override;
    void AddItemFromOPC(TTag* tag) override;
    void RemoveItemFromOPC(TTag* tag) override;
    void UpdateTags(TBlock* block) override;
    void PrepareBlocks() override;
    // Read blocks are built from the used tags during a run; none are kept in the configuration.
    bool SavesReadBlocks() const override { return false; }
    std::string MakeTagMainSettingsHeaderForCSV() override { return AbakTexts::TagsCSVHeader; }

    std::uint32_t GetPeriod(int index) const { return FPeriods[index & 1]; }
    void SetPeriod(int index, std::uint32_t value) { FPeriods[index & 1] = value; }
    void BindTags();
    void CalculateAbakTime();

    TXParams* GetXParams() const { return FXParams; }
    std::uint16_t GetBaseNum() const { return FBaseNum; }
    TDateTime GetAbakDateTime() const { return FAbakDateTime; }
    bool GetCalcReadBlocks();
    const TTagsList& GetInvisibleTags() const { return FInvisibleTags; }
    const TTagsList& GetAbakSystemTags() const { return FAbakSystemTags; }
    TAbakTag* FindAbakTag(const std::string& name) const;

    // ---- archives ----
    TAbakHistOperation GetHistOperation() const { return FHistOperation; }
    // The window's command block among the write blocks (null when none) and its read block of this run.
    TModbusBlock* GetArchiveCmdBlock() const;
    TBlock* GetArchiveReadBlock() const { return FArchiveReadBlock; }
    std::size_t GetHistoryGroupsCount() const { return FHistoryGroups.size(); }

    bool FEnablePollWithoutOPC = false;
    bool FEnableOPC = false;
    std::uint32_t FTryDelay = 1000;
    std::uint32_t FTryCount = 3;
    std::array<std::uint32_t, 2> FPeriods{1000, 1000};
    std::uint16_t FContractHour = 0;
    std::uint32_t FArchiveTime = 500;
    std::string FFtpUser = AbakTexts::DefaultFtpUser;
    std::string FFtpPassword = AbakTexts::DefaultFtpPassword;  // in the clear in memory only

protected:
    void SpecificInit() override;
    void InitDevice() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void ProcessSystemTag(TTag* tag) override;
    void ProcessEnableTag() override;
    bool ProcessChannelsDisconnectedState() override;
    void ProcessIncomingData() override;
    bool EnableReadData() override;
    void ProcessBlockDataFromCSV(const std::vector<std::string>&, const std::vector<std::string>&,
                                 bool&) override {}
    void PostProcessDataFromCSV() override;
    void ExportBlocks(TCSVTextFile&) override {}
    bool CheckTagImportResultFromCSV(TTag* tag) override;
    void TakeImportedSettings(TImportCSVDevice& source) override;

    void PrepareHistoricalTags() override;
    void ProcessHistoryQueue() override;
    // Every queued read ends unsuccessful and the window's blocks stop (a lost channel, a start).
    void ResetArchiveState();
    // An answer to one of the window's blocks, done with (good, or its tries used up). Run outside
    // the blocks section, since it waits for the OPC write section.
    void ProcessArchiveAnswer(TBlock* block, bool good);
    void ClearCurrentOperation(bool success);
    TBlock* FArchiveReadBlock = nullptr;  // in the read blocks, for one run

private:
    void MakeArchiveCmdBlock();
    void MakeArchiveReadBlock();
    void DisableArchiveBlocks();
    void PrepareArchiveCmdBlock();
    void StartTagGroup();
    void NextStep();
    // The first queued read is still the one being served (the reader may have taken it back).
    bool CurrentOperationHeld() const;

    void PrepareInvisibleGroups();
    // The hidden clock tags found again after the tags were copied in (a CSV import).
    void FindInvisibleTags();
    // The base of the version asked for, else the newest.
    void TakeBase(std::uint16_t version);
    // One poll period as a setting of its own.
    template <int Index>
    std::uint32_t GetPeriodOf() const {
        return FPeriods[Index];
    }
    template <int Index>
    void SetPeriodOf(std::uint32_t value) {
        FPeriods[Index] = value;
    }
    bool EnableOn();

    std::recursive_mutex FCalcReadBlocksSection;
    bool FCalcReadBlocks = false;
    TDateTime FAbakDateTime;
    TAbakTag* FYearTag = nullptr;
    TAbakTag* FMonthTag = nullptr;
    TAbakTag* FDayTag = nullptr;
    TAbakTag* FHourTag = nullptr;
    TAbakTag* FMinuteTag = nullptr;
    TAbakTag* FSecondTag = nullptr;
    TSystemTag* FTryDelayTag = nullptr;
    TSystemTag* FTryCountTag = nullptr;
    TSystemTag* FPeriodTag = nullptr;
    TSystemTag* FResPeriodTag = nullptr;
    TSystemTag* FContractHourTag = nullptr;
    TTagsList FAbakSystemTags{false};
    TTagsList FInvisibleTags{false};
    TXParams* FXParams = nullptr;  // not owned
    std::uint16_t FBaseNum = 0;

    std::vector<std::unique_ptr<TGroup>> FHistoryGroups;  // the hidden archive tree
    TAbakHistOperation FHistOperation = TAbakHistOperation::ahoNone;
    THistoryOperation* FCurrOperation = nullptr;  // not owned; the read served now
    TTagsList FOperTags{false};
    TDateTime FCurrTime;
    int FTimeShift = 1;
    std::uint32_t FReadCounter = 0;
    std::int64_t FCurrentArchiveTime = 0;
};

void RegisterAbak();

}  // namespace orvik
