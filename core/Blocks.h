#pragma once
// A block is one request's worth of tags: what a device reads or writes in one exchange, with its
// own poll periods per channel slot, retry settings, fail state and quality. Drivers derive their
// block classes from TBlock; devices keep their read and write blocks in TBlocksList objects.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/ConfigSpace.h"
#include "core/SettingsTable.h"
#include "core/TagsListUnit.h"
#include "foundation/ListUnit.h"
#include "foundation/XmlUnit.h"

namespace orvik {

// Header of the block columns of the device settings CSV.
inline constexpr const char* SBlockCSVHeader = "name;period;rperiod;enable;trycount;trydelay;enableopc";
// Unnamed blocks added to a list are called this, followed by a number.
inline constexpr const char* SBlockDefaultName = "Блок №";
inline constexpr const char* SBlockNotInteger = "'{}' is not a valid integer value";
inline constexpr const char* SBlockSlotOutOfRange = "Block channel slot out of range: {}";
inline constexpr const char* SBlockListOwnsBlocks = "FillList: the target block list owns its blocks";

// GetExecuteTime of a block that is not due on that slot at all.
inline constexpr std::int64_t BlockNeverDue = std::numeric_limits<std::int64_t>::max();

class TBlock {
public:
    TBlock();
    virtual ~TBlock() = default;
    TBlock(const TBlock&) = delete;
    TBlock& operator=(const TBlock&) = delete;

    // Name, periods, configured enable, try count, try delay and the OPC flag; never the tags, the
    // write buffer or the run state.
    // Copies the settings of every class level both blocks share (the stored-settings tables); a
    // kind overrides it only for state no table holds.
    virtual void Assign(const TBlock& source);
    // The base's stored settings; a kind with settings of its own has a table whose parent is its
    // base's, hides this with its own Settings() and returns it from GetSettingsTable.
    static const TSettingsTable<TBlock>& Settings();
    virtual const TSettingsTable<TBlock>& GetSettingsTable() const { return Settings(); }

    // ---- write buffer (drivers of multi-step blocks give out another buffer per step) ----
    virtual std::uint32_t GetWriteBuffSize() const { return FWriteBuffSize; }
    // Copies the held bytes into the caller's buffer, as much as fits; the number of bytes copied.
    virtual std::size_t GetWriteBuff(std::span<std::uint8_t> data) const;
    // The held bytes; empty (null data) when the block has no buffer.
    virtual std::span<const std::uint8_t> GetWriteBuffPointer() const;
    // Grows the buffer (zero-filled) only when it is too small; a smaller write keeps the capacity.
    void SetWriteBuff(std::span<const std::uint8_t> data);
    std::uint32_t GetAllocatedBuffSize() const { return static_cast<std::uint32_t>(FWriteBuff.size()); }

    // ---- settings ----
    virtual bool GetBlockDataFormCSV(const std::string& field, const std::string& value);
    virtual void ProcessCSVData(const std::vector<std::string>& fields,
                                const std::vector<std::string>& values);
    virtual std::string MakeCSVExportString();
    virtual void SaveSettings(INode& writer);
    virtual void LoadSettings(const TXmlNode& node);

    // ---- polling ----
    // Slot 0 (main channel) or 1 (reserve channel); any other index raises.
    virtual std::uint32_t GetPeriod(int index) const;
    void SetPeriod(int index, std::uint32_t value);
    virtual bool GetEnable() const { return FEnable; }
    virtual void SetEnable(bool value) { FEnable = value; }
    virtual void Start();
    virtual void Stop() {}
    virtual void CheckPollOnce();
    virtual void AddTag(TTag* tag);
    // Enabled and due at once.
    virtual void EnableImmediateRun();
    // Tick (ms) at which the block is next due on that slot; BlockNeverDue for a slot index of 2
    // or more, a disabled block or a poll-once block already read.
    std::int64_t GetExecuteTime(int index) const;
    std::int64_t ReadLastPollTime() const { return FLastPollTime; }
    void WriteLastPollTime(std::int64_t value) { FLastPollTime = value; }
    // After the last repeat failed: quality stored, last poll time now, try counter 0.
    void SetFailedState(std::uint16_t quality);
    void SetNullToAllTags();

    const std::string& GetName() const { return FName; }
    void SetName(const std::string& value) { FName = value; }
    TTagsList& GetTags() { return FTags; }
    const TTagsList& GetTags() const { return FTags; }

    // Fields drivers and the device read and write directly, named as the system names them.
    std::string FName;
    std::uint32_t FTryCount = 3;
    std::uint32_t FTryCounter = 0;
    std::uint32_t FTryDelay = 0;  // ms after a failure before the block is polled again
    std::uint16_t FQuality = 64;
    bool FEnableConfig = true;
    bool FTemporary = false;  // made at run time for one job; removed by the device afterwards
    bool FFail = false;
    bool FEnableOPC = false;  // publish the block's control tags
    void* FData = nullptr;    // driver data
    bool FWriteable = false;
    bool FPollOnce = false;
    bool FPolledOnce = false;
    // The enable state the device last saw (-1: none since the start), for the device to notice a
    // block being switched off.
    std::int8_t FEnableSeen = -1;

protected:
    bool FEnable = true;
    std::array<std::uint32_t, 2> FPeriod{1000, 1000};
    std::int64_t FLastPollTime = 0;  // ms tick; 0: due at once
    TTagsList FTags{false};

private:
    std::uint32_t FWriteBuffSize = 0;
    std::vector<std::uint8_t> FWriteBuff;  // its size is the capacity
};

// The blocks of a device, owning or not as constructed. An owning list frees a block on Delete,
// Remove and Clear; Extract hands it back without freeing.
class TBlocksList {
public:
    explicit TBlocksList(bool ownsObjects) : FBlocks(ownsObjects) {}
    TBlocksList(const TBlocksList&) = delete;
    TBlocksList& operator=(const TBlocksList&) = delete;

    // Appends; an unnamed block is named SBlockDefaultName with the first free number from 1.
    long Add(TBlock* block);
    long Add(std::unique_ptr<TBlock> block) { return Add(block.release()); }
    void Insert(long index, TBlock* block);
    void Delete(long index);
    void Remove(TBlock* block);
    TBlock* Extract(TBlock* block) { return FBlocks.Extract(block); }
    void Clear() { FBlocks.Clear(); }
    std::size_t GetCount() const { return FBlocks.GetCount(); }
    bool GetIsEmpty() const { return FBlocks.GetCount() == 0; }
    TBlock* GetItem(long index) const;
    long IndexOf(const TBlock* block) const { return FBlocks.IndexOf(block); }
    // Index of the first block with exactly that name (case-sensitive); -1 when none.
    long FindBlockByName(const std::string& name) const;
    // Appends every non-temporary block of the other list. Raises on a list that owns its blocks:
    // they stay owned where they are.
    void FillList(const TBlocksList& other);
    bool GetOwnsObjects() const { return FBlocks.GetOwnObjects(); }

    auto begin() const { return FBlocks.begin(); }
    auto end() const { return FBlocks.end(); }

private:
    TObjList<TBlock> FBlocks;
};

}  // namespace orvik
