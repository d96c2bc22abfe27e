/*
 * Declares the driver as one device class, three model classes derived from it in a chain, and the
 * block, parameter and tag types they share. GenerateParams fills FParams with catalogue rows, and
 * each row points at the read and write blocks that carry its value. A tag reaches its row through
 * FParam, and from there the block whose stored bytes hold the answer. Blocks, rows and tags are
 * linked by raw pointers, so emptying the catalogue invalidates those links, and tags have to be
 * bound again after a rebuild. Models differ by overriding the virtual generators, not the
 * exchange with the meter.
 */
#pragma once
// The Mercury 200, 203 and 206 single-phase meters: a fixed parameter catalogue turned into read
// and write blocks (one per command and sub-command), read in turn straight on the device's
// channel, written back over the last read image, and the half-hour power profile served to
// history reads.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/DevicesUnit.h"
#include "drivers/electric/Mercury200Frames.h"

namespace orvik {

namespace Merc200DeviceTexts {
inline constexpr const char* Type200 = "Меркурий 200";
inline constexpr const char* Type203 = "Меркурий 203";
inline constexpr const char* Type206 = "Меркурий 206";
// The three placeholders stand for channel, device and error text, and arguments must be supplied
// in that order.
inline constexpr const char* FrameError = "Канал: %s; Устройство: %s, %s";
inline constexpr const char* WriteBeforeRead =
    "Запись в тег \"%s\" отклонена: данные ещё не прочитаны из прибора";
// Takes one integer: 1 gives "Блок №1".
inline constexpr const char* BlockName = "Блок №%d";
inline constexpr const char* HistoryGroup = "Профиль мощности";
inline constexpr const char* HistoryTag = "P";
inline constexpr const char* HistoryDesc = "Получасовой профиль мощности";
}  // namespace Merc200DeviceTexts

enum class TMerc200HistOperation : std::uint8_t { choNone, choQueue, choData };
enum class TMerc200Period : std::uint8_t { mpHalfHour, mpDay, mpMonth };

// Adds a private copy of the answer bytes to the base block. Since the buffer is private, its
// content changes only through SetDataBuff, while FDataRead is public and has to be kept in step
// with it by the device.
class TMerc200Block : public TBlock {
public:
    // Reallocates only when the size changes.
    void SetDataBuff(std::span<const std::uint8_t> data);
    // Copies the stored answer out, as much as fits; its size.
    std::size_t GetDataBuff(std::span<std::uint8_t> destination) const;
    // A view into FDataBuff, not a copy. A later SetDataBuff with another size can reallocate the
    // vector and leave the span dangling, so use it at once or take a copy through the overload
    // above.
    std::span<const std::uint8_t> GetDataBuff() const { return FDataBuff; }
    // Each channel's period becomes the smallest of the tags' periods.
    void SetPeriods();

    std::uint8_t FCmd = 0;
    TTagsList FWriteTags{false};
    // A read decoded well this run: the stored answer is the meter's own image.
    bool FDataRead = false;

private:
    std::vector<std::uint8_t> FDataBuff;
};

class TMerc200Param {
public:
    // A row has no link back to its device, so changing the group here cannot update the device's
    // FParamsGroups. It does change the full name, the key that FindParam takes.
    void SetGroupName(const std::string& value);
    void SetIntName(const std::string& value);
    const std::string& GetGroupName() const { return FGroupName; }
    const std::string& GetIntName() const { return FIntName; }
    const std::string& GetFullName() const { return FFullName; }

    std::uint8_t FReadCmd = 0;
    std::uint8_t FWriteCmd = 0;
    // One sub-command serves both directions, whereas the read and write commands are separate
    // bytes.
    std::uint8_t FSubCmd = 0;
    std::uint8_t FIndex = 0;
    std::uint8_t FBitIndex = 0;
    std::string FDescription;
    // Stays null until a block is assigned, so check it before use; the same goes for FWriteBlock.
    TMerc200Block* FReadBlock = nullptr;   // not owned
    TMerc200Block* FWriteBlock = nullptr;  // not owned
    TVarType FType = varDouble;
    TTagAccessType FAccess = TTagAccessType::atRead;

private:
    // The dot is always added: group "A" and name "B" give "A.B", and an empty group gives ".B".
    // It must run after either part changes, or the full name goes stale.
    void SetFullName() { FFullName = FGroupName + "." + FIntName; }
    std::string FGroupName, FIntName, FFullName;
};

class TMerc200Tag : public TSimpleTag {
public:
    TMerc200Tag();
    std::unique_ptr<TTag> CloneSelf() const override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;
    void BindParam(const TMerc200Param* param, bool newTag);

    std::string FIntName;
    // Points at a row owned by the device's FParams and is null until set. It dangles once the
    // catalogue is emptied.
    TMerc200Param* FParam = nullptr;
};

class TMerc200HistoryTag : public THistoryTag {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
    void Assign(const TTag& source) override;

    TMerc200Period FHistPeriod = TMerc200Period::mpHalfHour;
};

class TMercury20x : public TDevice {
public:
    ~TMercury20x() override;
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void Assign(const TDevice& source) override;
    // Plain decimal without leading zeros, so an FID of 123 gives "123".
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    // The new tag has no row yet: FParam is null until the tag is bound.
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TMerc200Tag>(); }
    void Start(bool manual) override;
    void Stop() override;

    // ---- registry ----
    TMerc200Param* FindParam(const std::string& fullName) const;
    TMerc200Param* GetParam(long index) const;
    std::size_t GetParamsCount() const { return FParams.size(); }
    // The list is returned by value, but its pointers still refer to rows owned by the device and
    // last only as long as the catalogue does.
    std::vector<std::pair<std::string, TMerc200Param*>> GetParamsList(const std::string& groupName) const;
    const std::vector<std::string>& GetParamsGroups() const { return FParamsGroups; }
    // Null until the archive block exists, so callers have to test the result.
    TMerc200Block* GetArchiveReadBlock() const { return FArchiveReadBlock; }
    TMerc200HistOperation GetHistOperation() const { return FHistOperation; }
    std::uint32_t GetReadCounter() const { return FReadCounter; }

    std::uint32_t FID = 1;
    std::uint32_t FTryDelay = 30000;
    std::uint32_t FTryCount = 3;

protected:
    // ---- catalogue ----
    // Empties the groups, the catalogue and both block lists.
    virtual void GenerateParams();
    // The blocks are passed in already made, which lets several rows share one block and be served
    // by a single exchange.
    TMerc200Param* CreateParam(std::uint8_t readCmd, std::uint8_t writeCmd, std::uint8_t subCmd,
                               std::uint8_t index, std::uint8_t bitIndex, const std::string& intName,
                               const std::string& groupName, TVarType type, const std::string& description,
                               TTagAccessType access, TMerc200Block* readBlock, TMerc200Block* writeBlock);
    TMerc200Block* CreateReadBlock(std::uint8_t cmd) { return CreateBlockByParams(cmd, false); }
    TMerc200Block* CreateWriteBlock(std::uint8_t cmd) { return CreateBlockByParams(cmd, true); }
    // Receives the command and the direction but no sub-command, so telling apart blocks that
    // differ only by sub-command is left to the caller.
    TMerc200Block* CreateBlockByParams(std::uint8_t cmd, bool writeable);

    // ---- the device ----
    void PrepareHistoricalTags() override;
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void ProcessEnableTag() override;
    void ProcessHistoryQueue() override;
    void PrepareWriteBlocks() override;
    bool ProcessChannelsDisconnectedState() override;
    bool ProcessCheckSecondChannelData(int index) override;
    TBlock* GetCheckSecondChannelBlock() override;
    void ProcessIncomingData() override;
    void ProcessWriteQueue() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void SetBlockFailState(TBlock* block, std::uint16_t quality) override;

private:
    std::uint32_t GetAddress();
    void PrepareBlocks();
    void PrepareWriteTask(TChannelTask* task, TMerc200Block* block, int channelIndex);
    void LogFrameError(const char* text);
    std::uint16_t ProcessReadReplyFromCounter(TMerc200Block* block, std::span<const std::uint8_t> frame);
    std::uint16_t ProcessArchiveReplyFromCounter(std::span<const std::uint8_t> frame);
    void FailWrite(TMerc200Block* block);
    // The device's, but the archive block's tags are left alone.
    void SetTagsQuality(std::uint16_t quality, TBlock* block);
    void UpdateTags(TBlock* block);
    // ---- archive ----
    bool CheckHistoryRequestsForExecution();
    void FinishHistOperation();
    void ClearCurrentOperation(bool success);
    void AnswerHistoryOperations();
    // The value sets of the operation in hand whose items the archive block reads now.
    std::vector<THistoryValuesSet*> ArchiveSets() const;
    void SetWindow(THistoryOperation& operation);

    std::uint32_t FBlockNameIndex = 1;
    int FWriteBlockIndex = 0;
    TMerc200HistOperation FHistOperation = TMerc200HistOperation::choNone;
    // Unsigned: counting past 4294967295 wraps to 0, so observers should compare for a change, not
    // for a larger value.
    std::uint32_t FReadCounter = 0;
    TMerc200Block* FArchiveReadBlock = nullptr;
    bool FSortAsc = true;
    TDateTime FStartTime, FEndTime, FEnergyTime, FCurrTime;
    std::vector<std::string> FParamsGroups;
    // Rows are held through unique_ptr, so their addresses stay put when the vector grows.
    // Pointers already handed out survive adding rows, but not clearing the list.
    std::vector<std::unique_ptr<TMerc200Param>> FParams;
    std::unique_ptr<TGroup> FHistoryGroup;
};

class TMercury200 : public TMercury20x {
public:
    // During construction a virtual call reaches this class's overrides, never those of a derived
    // model. Rows generated here would therefore be the 200's even inside a 203 or 206 object.
    TMercury200();
    // Each model needs its own override; an inherited one would yield a copy of the parent model's
    // type.
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = Merc200DeviceTexts::Type200; }

protected:
    void GenerateParams() override;
    virtual void GenerateGeneralValues();
    virtual void GenerateTarifsParams();
    virtual void GenerateCalendarValues();
    virtual void GenerateIndicationParams();
    virtual void GenerateMonthsPoints();
    void GenerateHolidays();
    // The fixed rows of one generator that a model tier adds (200, 203 or 206).
    void AddFixedRows(int generator, int tier);
    void GenerateMonthPointsFamily(std::uint8_t cmd, const std::string& group);
    // One fixed row: its blocks shared with earlier rows of the same command and sub-command.
    TMerc200Param* Row(const std::string& group, const std::string& name, const std::string& description,
                       TVarType type, TTagAccessType access, std::uint8_t readCmd, std::uint8_t writeCmd,
                       std::uint8_t subCmd, std::uint8_t index, std::uint8_t bitIndex);
};

// Calendar values, month points and holidays are inherited from the 200. General values, tariffs
// and indication are overridden.
class TMercury203 : public TMercury200 {
public:
    TMercury203();
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = Merc200DeviceTexts::Type203; }

protected:
    // Overridden because the two generators for maximums and events are declared in this class,
    // out of reach of the 200's version.
    void GenerateParams() override;
    void GenerateGeneralValues() override;
    void GenerateTarifsParams() override;
    void GenerateIndicationParams() override;
    void GenerateMaximumsParams();
    void GenerateEventsBufferParams();
};

// GenerateParams is inherited from the 203, so the 206 catalogue differs only through the three
// generators overridden here. A change to the 203's GenerateParams affects both models.
class TMercury206 : public TMercury203 {
public:
    TMercury206();
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = Merc200DeviceTexts::Type206; }

protected:
    void GenerateGeneralValues() override;
    void GenerateTarifsParams() override;
    void GenerateMonthsPoints() override;
};

// Puts the three meters into the configuration's factory.
void RegisterMercury200();

}  // namespace orvik
