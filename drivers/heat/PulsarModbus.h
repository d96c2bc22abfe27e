#pragma once
// The Pulsar pulse counter as a Modbus RTU/TCP slave: a Modbus device whose tags are bound to the
// meter's register map, with hidden tags for the meter clock, the archive command and the archive
// values, and the hourly, daily and monthly archives served to history reads.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drivers/modbus/ModbusDevice.h"

namespace orvik {

namespace PulsarModbusTexts {
inline constexpr const char* TypeName = "Счётчик импульсов Пульсар (Modbus)";
inline constexpr const char* ClockGroup = "Системное время";
inline constexpr const char* CurrentGroup = "Текущие значения";
inline constexpr const char* WeightsGroup = "Веса импульсов";
inline constexpr const char* DurationsGroup = "Длительности импульсов";
inline constexpr const char* PausesGroup = "Длительности пауз";
inline constexpr const char* FlagsGroup = "Флаги контроллера";
inline constexpr const char* CommandGroup = "Команда чтения архива";
inline constexpr const char* ArchiveGroup = "Массив архивных значений";
inline constexpr const char* ChannelRow = "Канал №%d";
inline constexpr const char* CurrentDesc = "Текущее значение канала №%d";
inline constexpr const char* WeightDesc = "Вес импульса канала №%d";
inline constexpr const char* DurationDesc = "Длительность импульса канала №%d";
inline constexpr const char* PauseDesc = "Длительность паузы канала №%d";
inline constexpr const char* AutoDstRow = "Признак автоперехода";
inline constexpr const char* AutoDstDesc = "Автоматический перевод часов на летнее время и обратно";
inline constexpr const char* DiagRow = "Диагностика прибора";
inline constexpr const char* DiagDesc = "Запуск диагностики прибора";
inline constexpr const char* DiodeRow = "Ошибка диода №%d";
inline constexpr const char* DiodeDesc = "Флаг ошибки диода №%d";
inline constexpr const char* BatteryRow = "Неисправность батареи";
inline constexpr const char* BatteryDesc = "Неисправность батареи питания";
inline constexpr const char* EepromRow = "Неисправность EEPROM";
inline constexpr const char* EepromDesc = "Неисправность микросхемы памяти";
inline constexpr const char* ArchiveRow = "Архивное значение №%d";
inline constexpr const char* EndYearRow = "Год окончания архива";
inline constexpr const char* EndMonthRow = "Месяц окончания архива";
inline constexpr const char* EndDayRow = "День окончания архива";
inline constexpr const char* EndHourRow = "Час окончания архива";
inline constexpr const char* HistoryRoot = "Архивы";
inline constexpr const char* HourArchives = "Часовые архивы";
inline constexpr const char* DayArchives = "Суточные архивы";
inline constexpr const char* MonthArchives = "Архивы по месяцам";
inline constexpr const char* ClockError = "Ошибка при чтении текущего времени из прибора";
}  // namespace PulsarModbusTexts

enum class TPulsarModbusType : std::uint8_t { pmtCH10 = 0, pmtCH16 = 1 };
enum class TPulsarPeriod : std::uint8_t { ppHour = 0, ppDay = 1, ppMonth = 2 };
enum class TPulsarModbusOperation : std::uint8_t { pmoNone = 0, pmoDate = 1, pmoCmd = 2, pmoData = 3 };

// Archive value registers hold this many records at most.
inline constexpr int PulsarArchiveRecords = 62;

// One row of the meter's register map.
struct TPulsarModbusParam {
    std::uint16_t FAddres = 0;  // below 0x1000 a coil; 0x4000-0x4FFF a holding register
    std::string FGroupName;
    std::string FIntName;
    TVarType FvType = varSingle;
    bool FReadOnly = false;
    std::string FFullName;
    std::string FDescription;
    std::uint8_t FIndex = 0;  // first bit of a byte field inside a register
};

class TPulsarModbusTag : public TModbusRegister {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    void Assign(const TTag& source) override;
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;
    void BindParam(const TPulsarModbusParam& param, bool newTag);

    std::string FInternalName;
    bool FReadOnly = false;  // from the row; not saved
};

class TPulsarModbusHistTag : public THistoryTag {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
    void Assign(const TTag& source) override;

    TPulsarPeriod FArchivePeriod = TPulsarPeriod::ppHour;
    std::uint8_t FChannelNum = 1;
};

// Records kept back from the end of a window; the hourly depth depends on the channel count.
int PulsarMaxRowsCount(TPulsarPeriod period, TPulsarModbusType type);
// T moved by n periods (n may be negative); months keep the day where the month has it.
TDateTime PulsarBorderTime(TPulsarPeriod period, int n, TDateTime t);
// T cut down to the start of its period.
TDateTime PulsarPeriodStart(TPulsarPeriod period, TDateTime t);
// The seven command registers (3-9) as sent: start, end, archive type and channel.
std::vector<std::uint8_t> MakePulsarArchiveCommand(TDateTime start, TDateTime end, TPulsarPeriod period,
                                                   std::uint8_t channel);

class TPulsarModbusCounter : public TModbusDevice {
public:
    ~TPulsarModbusCounter() override;
    std::unique_ptr<TDevice> CloneSelf() const override;
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void Assign(const TDevice& source) override;
    void GetDeviceTypeString(std::string& text) override { text = PulsarModbusTexts::TypeName; }
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TPulsarModbusTag>(); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void Start(bool manual) override;
    // Read blocks are built from the tags at every start; none are kept in the configuration.
    bool SavesReadBlocks() const override { return false; }

    // ---- register map ----
    const TPulsarModbusParam* FindParam(const std::string& fullName) const;
    const TPulsarModbusParam* GetParam(long index) const;
    std::size_t GetParamsCount() const { return FParams.size(); }
    std::vector<std::pair<std::string, const TPulsarModbusParam*>> GetParamsList(
        const std::string& group) const;
    const std::vector<std::string>& GetParamsGroups() const { return FParamsGroups; }
    std::unique_ptr<TPulsarModbusTag> CreateTagFromParam(const TPulsarModbusParam& param) const;
    void BindParams();
    void UpdateTagsCount();
    int GetChannelsCount() const { return FCounterType == TPulsarModbusType::pmtCH16 ? 16 : 10; }

    // ---- what tests and forms look at ----
    const std::vector<TPulsarModbusTag*>& GetDateTimeTags() const { return FDateTimeTags; }
    const std::vector<TPulsarModbusTag*>& GetArchiveCmdTags() const { return FArchiveCmdTags; }
    const std::vector<TPulsarModbusTag*>& GetArchiveReadTags() const { return FArchiveReadTags; }
    TModbusBlock* GetDateTimeBlock() const { return FDateTimeBlock; }
    TModbusBlock* GetArchiveCmdBlock() const { return FArchiveCmdBlock; }
    TModbusBlock* GetArchiveReadBlock() const { return FArchiveReadBlock; }
    TPulsarModbusOperation GetHistOperation() const { return FHistOperation; }
    // Records of one archive chunk: "maxregs" div 2, held to 1..62.
    int GetChunkRecords() const;

    std::uint32_t FTryDelay = 1000;
    std::uint32_t FTryCount = 3;
    TPulsarModbusType FCounterType = TPulsarModbusType::pmtCH16;

protected:
    void SpecificInit() override;
    void PrepareHistoricalTags() override;
    void ProcessHistoryQueue() override;
    bool ProcessChannelsDisconnectedState() override;
    void ProcessIncomingData() override;

    void GenerateParams();

private:
    TPulsarModbusParam& AddParam(std::uint16_t address, const std::string& group, const std::string& name,
                                 TVarType type, const std::string& description, bool readOnly = false,
                                 std::uint8_t index = 0);
    TPulsarModbusTag* CreateInvisibleTag(const TPulsarModbusParam& param);
    void RemoveArchiveBlocks();
    TModbusBlock* PrepareArchiveBlock(const std::vector<TPulsarModbusTag*>& tags, std::uint8_t function);
    void DisableArchiveBlocks();
    // Every queued operation ends without values and unsuccessful.
    void FailAllOperations();
    void ClearCurrentOperation(bool success);
    void FinishHistOperation();
    void PrepareArchiveCmdBlock();
    void StartWindow();
    void StoreArchiveChunk();
    void ArchiveBlockDone(TBlock* block, bool good);
    // The sets of the first operation whose tag the current window serves.
    std::vector<THistoryValuesSet*> OperSets() const;
    bool ClockTime(TDateTime& out) const;

    std::vector<std::string> FParamsGroups;
    std::vector<std::unique_ptr<TPulsarModbusParam>> FParams;
    std::vector<std::unique_ptr<TPulsarModbusTag>> FInvisibleTags;
    std::vector<TPulsarModbusTag*> FDateTimeTags, FArchiveCmdTags, FArchiveReadTags;
    std::vector<std::unique_ptr<TGroup>> FHistoryGroups;

    TModbusBlock* FDateTimeBlock = nullptr;
    TModbusBlock* FArchiveCmdBlock = nullptr;
    TModbusBlock* FArchiveReadBlock = nullptr;
    TPulsarModbusOperation FHistOperation = TPulsarModbusOperation::pmoNone;
    TPulsarPeriod FArchivePeriod = TPulsarPeriod::ppHour;
    std::uint8_t FArchChannel = 1;
    TDateTime FPulsarTime, FStartTime, FEndTime, FCurrTime;
    bool FSortAsc = true;
    std::int64_t FArchiveCmdTime = 0;
    TTagsList FOperTags{false};
};

void RegisterPulsarModbus();

}  // namespace orvik
