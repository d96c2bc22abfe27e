#pragma once
// The VKT-7 heat meter: a fixed catalogue of meter elements, the user's tags bound to them by
// internal name, and the exchange the meter demands (start, version, decimals, elements present,
// then data kind, element list and read, over and over) driven state by state from the queue step.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/DevicesUnit.h"
#include "drivers/heat/Vkt7Frames.h"

namespace orvik {

namespace Vkt7Texts {
inline constexpr const char* DeviceName = "Теплосчётчик ВКТ-7";
inline constexpr const char* ExtIDTagDesc = "Расширенный сетевой номер устройства";
inline constexpr const char* BlockName = "Блок";
inline constexpr const char* SBadCRC = "Несовпадение контрольной суммы!";
inline constexpr const char* SOtherDevice = "Пришел ответ от устройства с другим номером!";
inline constexpr const char* SBadCommand = "Несовпадение команд в запросе и ответе!";
inline constexpr const char* SBadAddress = "Несовпадение адреса в запросе и ответе!";
inline constexpr const char* SBadVersion = "Некорректный ответ на запрос получения версии!";
inline constexpr const char* SDecodeError = "Ошибка при разборе пакета с данными от вычислителя!";
inline constexpr const char* STagDropped = "Тег \"%s\" удалён: не найден параметр \"%s\"";
inline constexpr const char* GroupDevice = "Параметры вычислителя";
inline constexpr const char* GroupDateTime = "Дата и время";
inline constexpr const char* GroupCurrent = "Текущие значения";
inline constexpr const char* GroupIntegral = "Интегральные текущие значения";
inline constexpr const char* GroupOutputs = "Дискретные выхода";
}  // namespace Vkt7Texts

enum TVKT7State : std::uint8_t {
    vkt7stSeans = 0,
    vkt7stVersion = 1,
    vkt7stProperties = 2,
    vkt7stSetElProp = 3,
    vkt7stGetElProp = 4,
    vkt7stCurrValues = 5,
    vkt7stGetActiveCurrVal = 6,
    vkt7stSetReadCurrVal = 7,
    vkt7stGetReadCurrVal = 8,
    vkt7stTotalValues = 9,
    vkt7stSetReadTotalVal = 10,
    vkt7stGetReadTotalVal = 11,
    vkt7stGetDeviceInfo = 12,
    vkt7stGetDateInterval = 13,
    vkt7stGetDateTime = 14,
};

class TVKT7Tag;

class TVKT7Block : public TBlock {
public:
    std::uint16_t FAddr = 0;
    std::uint16_t FRegsCount = 0;
    std::uint8_t FParamType = 0;
};

class TVKT7Param {
public:
    TVKT7Param() = default;
    // Its tags are unbound as it goes.
    ~TVKT7Param() { ReleaseTags(); }
    TVKT7Param(const TVKT7Param&) = delete;
    TVKT7Param& operator=(const TVKT7Param&) = delete;

    std::string GetFullName() const { return FGroupName + "." + FIntName; }
    // Unbinds every tag bound to it (their parameter becomes none).
    void ReleaseTags();

    std::string FGroupName;
    std::string FIntName;
    std::uint8_t FParamNum = Vkt7::None;
    std::uint8_t FPropNum = Vkt7::None;
    std::string FDescription;
    TVKT7Block* FBlock = nullptr;  // not owned
    TVarType FvType = varDouble;
    bool FReadOnly = true;
    std::uint8_t FPoints = 0;
    std::uint16_t FDataSize = 0;
    // The tags bound to it, not owned: each leaves it when bound elsewhere, unbound or freed, so it
    // never holds a tag that is gone.
    std::vector<TVKT7Tag*> FTagsList;
    std::int32_t FIndex = 0;
};

class TVKT7Tag : public TSimpleTag {
public:
    TVKT7Tag() {
        SetPeriod(0, 10000);
        SetPeriod(1, 10000);
    }
    ~TVKT7Tag() override { UnbindParam(); }
    std::unique_ptr<TTag> CloneSelf() const override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;
    // A new tag also takes the parameter's name and description; a bound one keeps its own. The tag
    // leaves the list of the parameter it had.
    void BindParam(TVKT7Param* param, bool newTag);
    // Leaves its parameter's list; the parameter becomes none.
    void UnbindParam();

    std::string FInternalName;
    TVKT7Param* FParam = nullptr;  // set by BindParam alone, as the tag sits in its list
    std::int64_t FLastReadTime = 0;
    bool FActive = false;
};

class TVKT7Device : public TDevice {
public:
    static constexpr std::uint32_t DefaultTryDelay = 30000;
    static constexpr std::uint32_t DefaultTryCount = 3;
    static constexpr std::size_t CatalogueSize = 57;

    std::unique_ptr<TDevice> CloneSelf() const override;
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TVKT7Tag>(); }
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void Assign(const TDevice& source) override;
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    void GetDeviceTypeString(std::string& text) override { text = Vkt7Texts::DeviceName; }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void Start(bool manual) override;
    void Stop() override;
    void ProcessEnableTag() override;
    void ProcessSystemTag(TTag* tag) override;

    TVKT7Param* FindParam(const std::string& fullName) const;
    TVKT7Param* FindParamByNum(std::uint8_t number) const;
    TVKT7Param* GetParam(std::size_t index) const {
        return index < FParams.size() ? FParams[index].get() : nullptr;
    }
    std::size_t GetParamsCount() const { return FParams.size(); }
    std::vector<std::pair<std::string, TVKT7Param*>> GetParamsList(const std::string& group) const;
    const std::vector<std::string>& GetParamsGroups() const { return FParamsGroups; }
    TSystemTag* GetExtIDTag() const { return FExtIDTag; }
    TVKT7State GetCurrentState() const { return FCurrentState; }

    std::uint8_t FID = 1;
    std::uint8_t FExtID = 1;
    std::uint32_t FTryDelay = DefaultTryDelay;
    std::uint32_t FTryCount = DefaultTryCount;
    TVKTAddresType FAddrType = vatSimple;
    std::int64_t FFailTime = 0;
    std::uint8_t FServerVersion = 0;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void InitBlocksOnStart() override;
    bool ProcessChannelsDisconnectedState() override;
    bool ProcessCheckSecondChannelData(int index) override;
    TBlock* GetCheckSecondChannelBlock() override;
    void ProcessIncomingData() override;
    void ProcessWriteQueue() override {}
    bool EnableReadData() override;
    TBlock* SelectReadBlock() override;
    std::int64_t NextExecuteTime() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;

    virtual void UpdateTags(const TTagsList* list);

private:
    void GenerateParams();
    void PrepareBlocks();
    TVKT7Block* CreateBlockByParams(std::uint16_t addr, std::uint16_t count, std::uint8_t type);
    void AddParamGroup(const std::string& name);
    // Binds every tag to its parameter; with removeUnbound, tags whose parameter is gone are removed
    // with a message (after a load or an assignment).
    void BindParams(bool removeUnbound);
    void SetTagsQuality(std::uint16_t quality, TBlock* block);
    void ResetLastReadTime();
    void FillActiveParamsList(const TTagsList& tags, bool clear);
    void RemoveInactiveParams();
    void SetBlockMinPollTime(TBlock* block);
    // Tags of the block's parameters whose own period on the channel has passed.
    bool SelectDueTags(TVKT7Block* block);
    void SetListFromDataTags(TVKT7Block* from);
    std::uint16_t ProcessErrorPacket(const char* message, std::uint16_t quality);
    std::uint16_t ProcessDataFromCounter(std::span<const std::uint8_t> data);
    std::uint16_t ProcessCounterInfo(std::span<const std::uint8_t> data);
    std::uint16_t ProcessDateIntervals(std::span<const std::uint8_t> data);
    std::uint16_t ProcesCurrentDateTime(std::span<const std::uint8_t> data);
    std::uint16_t HandleState(std::span<const std::uint8_t> frame, bool& success);
    void CloseExchange(bool success, std::uint16_t quality);
    std::uint8_t IDValue();
    std::uint8_t ExtIDValue();
    std::vector<TVKT7Tag*> VktTags() const;

    std::vector<std::string> FParamsGroups;
    std::vector<std::unique_ptr<TVKT7Param>> FParams;
    TVKT7State FCurrentState = vkt7stSeans;
    TVKT7State FOldState = vkt7stSeans;
    std::vector<TVKT7Param*> FActiveParams;
    std::vector<std::uint8_t> FPropertiesList;
    std::vector<TVKT7Param*> FDeviceActiveParams;
    // Ticks of the last good current and integral reads: the version and decimals reads share the
    // current-values block, so its poll stamp cannot tell when values were read.
    std::int64_t FCurrentReadTime = 0;
    std::int64_t FTotalReadTime = 0;
    TSystemTag* FExtIDTag = nullptr;
    TVKT7Block* FStartSeansBlock = nullptr;
    TVKT7Block* FDataBlock = nullptr;
    TVKT7Block* FTotalDataBlock = nullptr;
    TVKT7Block* FSetDataTypeBlock = nullptr;
    TVKT7Block* FGetActiveElementsBlock = nullptr;
    TVKT7Block* FSetActiveElementsBlock = nullptr;
    TVKT7Block* FDeviceInfoBlock = nullptr;
    TVKT7Block* FDateIntervalBlock = nullptr;
    TVKT7Block* FAbonentBlock = nullptr;
    TVKT7Block* FGetDateTimeBlock = nullptr;
    TVKT7Block* FGetOutputsBlock = nullptr;
    TVKT7Block* FCurrentBlock = nullptr;
};

void RegisterVKT7();

}  // namespace orvik
