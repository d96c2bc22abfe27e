#pragma once
// The USPD data concentrator on the UPI protocol: its configuration model (meters, channel groups,
// channels), the driver's tags and blocks, and the device that opens access with a password, reads
// the concentrator's information and time and packs the meter readings into as few requests as the
// concentrator's longest answer allows. Nothing is ever written to the concentrator.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/KeptElements.h"
#include "core/SimplePollDevice.h"
#include "drivers/electric/UPIProtoHelper.h"

namespace orvik {

namespace UPIDeviceTexts {
inline constexpr const char* InfoGroup = "Информация";
inline constexpr const char* TimeGroup = "Дата и время";
// Information tags: name and description, in answer order.
inline constexpr const char* InfoTags[10][2] = {
    {"Информация", "Краткая информация о приборе"},
    {"Объект", "Объект установки"},
    {"Заводской номер", "Заводской номер"},
    {"Версия ПО", "Номер версии заводского ПО"},
    {"Количество ИК", "Используемое количество измерительных каналов"},
    {"Количество групп", "Используемое количество групп"},
    {"Количество ТЗ", "Используемое количество тарифных зон"},
    {"Макс количество устройств", "Максимальное количество поддерживаемых устройств"},
    {"Количество устройств", "Общее количество подключенных устройств"},
    {"Длина ответа", "Максимальное возможная длина, в байтах, ответной посылки"},
};
inline constexpr const char* SecondTag = "Секунда";
inline constexpr const char* MinuteTag = "Минута";
inline constexpr const char* HourTag = "Час";
inline constexpr const char* DayTag = "День";
inline constexpr const char* DayTagDesc = "День месяца";
inline constexpr const char* MonthTag = "Месяц";
inline constexpr const char* YearTag = "Год";
inline constexpr const char* TimeTag = "Время";
inline constexpr const char* TimeTagDesc = "Текущие дата и время";
// The "c" is a Latin letter, as the message has always read.
inline constexpr const char* BadPacket = "%s: некорректный пакет c информацией";
inline constexpr const char* ParamOutOfRange =
    "Тег \"%s\" исключен из опроса: номер параметра %u вне диапазона 1..64";
inline constexpr const char* ModelReadError = "Ошибка чтения конфигурации УСПД \"%s\": %s";
inline constexpr const char* DuplicateMeter = "Счетчик с номером %u уже существует";
inline constexpr const char* DuplicateGroup = "Группа \"%s\" уже существует";
inline constexpr const char* CurrentTagsSection = "currenttags";
inline constexpr const char* CounterTagsSection = "counttags";
inline constexpr const char* TagHeader =
    "name;group;desc;period;rperiod;updchanges;channum;devnum;tarrif;index;cmd";
}  // namespace UPIDeviceTexts

// ---- configuration model ----

class TUpiItem {
public:
    virtual ~TUpiItem() = default;
    void Assign(const TUpiItem& source) { Name = source.Name; }

    std::string Name;
    bool Selected = false;  // ticked in the reader's dialog; never stored
};

class TUpiGroup;
class TUpiCounterUnit;

class TUpiChannel : public TUpiItem {
public:
    explicit TUpiChannel(TUpiGroup* parent) : Parent(parent) {}
    void Assign(const TUpiChannel& source);

    TUpiGroup* Parent;
    std::int32_t ParamIndex = 0;  // counter channels: 0 current period, 1 previous
    std::uint16_t Number = 0;     // channel number, or the parameter number 1..64 of a current value
    std::uint16_t DeviceNumber = 0;
    std::uint16_t Command = 0;
    std::uint8_t Tariff = 0;  // 0: the sum over tariffs
    bool CurrentValues = false;
};

class TUpiGroup : public TUpiItem {
public:
    explicit TUpiGroup(TUpiCounterUnit* parent) : Parent(parent) {}
    void Assign(const TUpiGroup& source);
    TUpiChannel* AddChannel(std::unique_ptr<TUpiChannel> channel);

    TUpiCounterUnit* Parent;
    std::vector<std::unique_ptr<TUpiChannel>> Channels;
};

class TUpiCounterUnit : public TUpiItem {
public:
    void Assign(const TUpiCounterUnit& source);
    // Raises when a group of that name is there already.
    TUpiGroup* AddGroup(std::unique_ptr<TUpiGroup> group);

    std::uint32_t Serial = 0;
    std::uint16_t Number = 0;
    std::uint16_t NetNum = 0;
    std::uint16_t ChannelsCount = 0;
    std::map<std::string, std::unique_ptr<TUpiGroup>> Groups;
};

class TUpiUspd : public TUpiItem {
public:
    void Clear();
    void Assign(const TUpiUspd& source);
    // Raises when a meter of that number is there already.
    TUpiCounterUnit* AddCounter(std::unique_ptr<TUpiCounterUnit> counter);

    std::map<std::uint16_t, std::unique_ptr<TUpiCounterUnit>> Counters;
    std::map<std::uint16_t, std::string> DeviseTypes;  // filled by the reader, never stored
    std::string ObjectName;
    std::uint32_t Serial = 0;
};

// ---- tags and blocks ----

class TUPITag : public TSimpleTag {
public:
    enum TValueType : std::uint8_t { vtCurrent = 0, vtCounter = 1 };
    static constexpr std::uint16_t DefaultCommand = UPIFuncFromResetCounters;

    TUPITag();
    std::optional<std::string> GetPropertyText(std::string_view name) override;
    std::unique_ptr<TTag> CloneSelf() const override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;
    std::string CSVMainColumns() const override;
    std::string MakeScaleSettingsStringForCSV() override { return {}; }
    bool GetSpecificDataFromCSV(const std::string& field, const std::string& value,
                                TGroupList* groups) override;
    // Takes the name and the reading of a channel of the configuration model.
    void BindParam(const TUpiChannel& channel);
    // Any command but the counter functions reads as the from-reset one.
    static std::uint16_t NormalizeCommand(std::int64_t command);

    std::int32_t FParamIndex = 0;
    std::int32_t FDataIndex = 0;  // where the value stands in its block's answer (run time)
    std::uint16_t FChannelNumber = 1;
    std::uint16_t FDeviceNumber = 1;
    std::uint16_t FCommand = DefaultCommand;
    TValueType FValueType = vtCurrent;
    std::uint8_t FTariff = 0;
};

class TUPIDevice;

class TUPIBlock : public TBlock {
public:
    // The answer handler: the quality of the exchange.
    using THandler = std::function<std::uint16_t(TUPIBlock& block, const TUPIResponse& response)>;

    explicit TUPIBlock(std::uint16_t func) : FFunc(func) {}
    virtual std::size_t GetReqPacketSize() const { return 0; }
    virtual void FillBody(TUPIDevice& device, std::span<std::uint8_t> body);
    std::vector<std::uint8_t> MakeRequest(TUPIDevice& device, bool repeat);
    // The answer check with its message, the block's quality and try counter, and the password step
    // for an answer that asks for access.
    TUPIResponse CheckPacket(TUPIDevice& device, std::span<const std::uint8_t> answer,
                             std::uint16_t& quality);

    THandler FCmdFunction;
    std::uint16_t FFunc;
    std::uint16_t FControlCode = 0;
};

class TPasswordBlock : public TUPIBlock {
public:
    TPasswordBlock() : TUPIBlock(UPIFuncPassword) {}
    std::size_t GetReqPacketSize() const override { return UPIPasswordSize; }
    void FillBody(TUPIDevice& device, std::span<std::uint8_t> body) override;
};

// A block of meter readings: polled at the shortest period of its tags.
class TReadDataBlock : public TUPIBlock {
public:
    using TUPIBlock::TUPIBlock;
    void Start() override;
};

class TCurrentValuesBlock : public TReadDataBlock {
public:
    explicit TCurrentValuesBlock(std::uint16_t deviceNum);
    void Start() override;
    void AddTag(TTag* tag) override;
    std::size_t GetReqPacketSize() const override { return 14; }
    void FillBody(TUPIDevice& device, std::span<std::uint8_t> body) override;

    std::uint64_t FBitMask = 0;  // bit k: parameter k + 1
    std::uint16_t FDeviceNum;
    std::uint8_t FParamsCount = 0;
};

class TCounterFromStartValuesBlock : public TReadDataBlock {
public:
    TCounterFromStartValuesBlock(std::uint16_t func, std::uint16_t chan, std::uint8_t tariff);
    void Start() override;
    void AddTag(TTag* tag) override;
    std::size_t GetReqPacketSize() const override { return 6; }
    void FillBody(TUPIDevice& device, std::span<std::uint8_t> body) override;

    std::uint16_t FChan;
    std::uint16_t FChanCount = 0;
    std::uint8_t FTariff;
};

class TCounterValuesBlock : public TCounterFromStartValuesBlock {
public:
    TCounterValuesBlock(std::uint16_t func, std::uint16_t chan, std::uint16_t dataIndex, std::uint8_t tariff)
        : TCounterFromStartValuesBlock(func, chan, tariff), FDataIndex(dataIndex) {}
    std::size_t GetReqPacketSize() const override { return 8; }
    void FillBody(TUPIDevice& device, std::span<std::uint8_t> body) override;

    std::uint16_t FDataIndex;
};

// ---- device ----

class TUPIDevice : public TSimplePollDevice {
public:
    enum TCurrentStep { stPsw, stInfo, stOther };
    static constexpr std::uint32_t DefaultDateTimePeriod = 10000;
    static constexpr std::int64_t PasswordPeriod = 30000;

    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TUPITag>(); }
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    void GetDeviceID(TVariant& value) override { value = TVariant(FID); }
    std::string MakeTagMainSettingsHeaderForCSV() override { return UPIDeviceTexts::TagHeader; }
    std::string MakeScaledSetingsHeaderForCSV() override { return {}; }

    TUpiUspd* GetUspd() const { return FUspd.get(); }
    void SetUspd(std::unique_ptr<TUpiUspd> uspd) { FUspd = std::move(uspd); }
    // Writes the model when it has a meter, else an unreadable "uspd" element kept from the load.
    void SaveUspdConfig(INode& writer);
    // Raises on a model that cannot be read; the device then has none.
    void LoadUspdConfig(const TXmlNode& node);

    TCurrentStep GetCurrentStep() const { return FCurrentStep; }
    void SetCurrentStep(TCurrentStep step) { FCurrentStep = step; }
    // The answer-size test every handler makes first.
    std::uint16_t CheckInDataSize(TUPIBlock& block, const TUPIResponse& response, bool exact,
                                  std::size_t size);

    std::string FPassword;  // plain here, enciphered in the file
    std::uint32_t FDateTimePeriod = DefaultDateTimePeriod;
    std::uint8_t FID = 1;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void ClearOnChannelsDisconnect() override;
    bool ProcessCheckSecondChannelData(int index) override;
    TBlock* SelectReadBlock() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void PrepareWriteTask(TChannelTask*, TBlock*, int) override {}
    void InitBlocksOnStart() override;
    void InitVariablesOnStart() override;
    std::uint16_t ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) override;
    void ProcessIncomingDataFinally(TBlock* block, std::uint16_t quality) override;
    void UpdateTags(TBlock* block) override;
    void ExportBlocks(TCSVTextFile&) override {}
    void ExportTags(TCSVTextFile& file) override;
    bool CheckTagsSectionName(const std::string& name) override;
    std::unique_ptr<TTag> ImportTagDataFromCSV(const std::vector<std::string>& fields,
                                               const std::vector<std::string>& values, bool& error,
                                               const std::string& sectionName) override;

private:
    TUPIBlock* AddStepBlock(std::unique_ptr<TUPIBlock> block);
    std::uint16_t ProcessInfo(TUPIBlock& block, const TUPIResponse& response);
    std::uint16_t ProcessPassword(TUPIBlock& block, const TUPIResponse& response);
    std::uint16_t ProcessTime(TUPIBlock& block, const TUPIResponse& response);
    std::uint16_t ProcessCurrentValues(TUPIBlock& block, const TUPIResponse& response);
    std::uint16_t ProcessCounterValues(TUPIBlock& block, const TUPIResponse& response);
    std::uint16_t ProcessCounterValuesFromStart(TUPIBlock& block, const TUPIResponse& response);
    void CreateReadCurrentValuesBlocks(std::uint32_t longestAnswer);
    void CreateReadCounterValuesBlocks(std::uint32_t longestAnswer, bool fromReset);
    void ResetReadBlocks();

    TSystemTag* FInfoTags[10] = {};
    TSystemTag* FSecondTag = nullptr;
    TSystemTag* FMinuteTag = nullptr;
    TSystemTag* FHourTag = nullptr;
    TSystemTag* FDayTag = nullptr;
    TSystemTag* FMonthTag = nullptr;
    TSystemTag* FYearTag = nullptr;
    TSystemTag* FDTTag = nullptr;
    TUPIBlock* FConfigBlock = nullptr;    // owned by the read blocks
    TUPIBlock* FTimeBlock = nullptr;      // owned by the read blocks
    TUPIBlock* FPasswordBlock = nullptr;  // owned by the read blocks
    std::unique_ptr<TUpiUspd> FUspd;
    // A "uspd" element that did not load: written back as it was until a read brings a model.
    std::unique_ptr<TKeptElement> FKeptUspd;
    TCurrentStep FCurrentStep = stInfo;
    bool FReadBlocksInitited = false;
};

}  // namespace orvik
