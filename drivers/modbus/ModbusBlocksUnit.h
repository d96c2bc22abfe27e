#pragma once
// Modbus request blocks and how a Modbus device makes them from its tags: read blocks built from all
// tags, temporary write blocks from the tags a client writes, and temporary read blocks that re-read
// written tags. The builders are free functions over the device's tag and block lists and the few
// device settings they need, so the device and its derivatives share them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Blocks.h"
#include "core/WriteTaskUnit.h"
#include "drivers/modbus/ModbusRegister.h"
#include "drivers/modbus/ModbusSpace.h"

namespace orvik {

inline constexpr const char* SQuantityBelowOne = "Quantity of register < 1";
inline constexpr const char* SQuantityAbove2000 = "Quantity of register > 2000";
inline constexpr const char* SQuantityAbove125 = "Quantity of register > 125";
inline constexpr const char* SInvalidStartAddress = "Invalid start address";
inline constexpr const char* SBadBlockKeyValue =
    "Недопустимое значение \"%s\" ключа \"%s\" блока \"%s\" пропущено";
inline constexpr const char* STagExcludedFromPolling =
    "Тег \"%s\" исключен из опроса, размер данных тега превышает максимальный размер Modbus блока";
inline constexpr const char* STagTooLargeToWrite =
    "Запись в тег \"%s\" невозможна, размер данных тега больше чем максимально допустимый размер Modbus "
    "пакета";
inline constexpr const char* STagWriteFailed = "Запись в тег \"%s\" невозможна: %s";
inline constexpr const char* STypeNotWritable = "тип данных %s не записывается в регистры";
inline constexpr const char* STagRegisterNotRead =
    "Запись в тег \"%s\" невозможна, значение регистра ещё не прочитано с устройства";

class TModbusBlock : public TBlock {
public:
    TModbusBlock() = default;  // function 3, start 0, count 1

    // Functions 1, 2: 1..2000; 3, 4: 1..125; raises SQuantity*. Other functions: no change.
    void SetCount(std::int64_t value);
    // Functions 1 to 4 only; raises SInvalidStartAddress when the block would end past 65535.
    void SetStartReg(std::int64_t value);
    // Functions 1 to 4 only; the count that results (16-bit) passes SetCount's checks.
    void SetStopReg(std::int64_t value);
    std::uint16_t GetStartReg() const { return FStartReg; }
    std::uint16_t GetEndReg() const { return FEndReg; }
    std::uint16_t GetCount() const { return FCount; }
    std::string GetShortLabel() const;  // "name (start - end)"

    // The settings through the table, and the duplicate-request permission.
    void Assign(const TBlock& source) override;
    static const TSettingsTable<TBlock>& Settings();
    const TSettingsTable<TBlock>& GetSettingsTable() const override { return Settings(); }
    std::string MakeCSVExportString() override;
    bool GetBlockDataFormCSV(const std::string& field, const std::string& value) override;
    // After the common columns, the staged start, end and count go through the checked setters in
    // that order, whether or not the row has a "cmd" column: without one, a row would lose the range
    // it gives.
    void ProcessCSVData(const std::vector<std::string>& fields,
                        const std::vector<std::string>& values) override;
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;

    // Fields named as the system names them.
    std::uint16_t FStartReg = 0;
    std::uint16_t FEndReg = 0;  // always FStartReg + FCount - 1
    std::uint16_t FCount = 1;
    std::uint16_t FTempStartReg = 0, FTempEndReg = 0, FTempCount = 1;
    std::uint8_t FCmd = 3;
    bool FFixed = false;
    std::uint8_t FModbusError = 0;
    bool FEnableDublicate = false;
    // A temporary block among the write blocks that reads the registers its tags' bits merge into,
    // whose words are not known yet; once it answers, its tags are written.
    bool FPreRead = false;

private:
    // Whether the row being read gave the end and the count.
    bool FEndFromCSV = false;
    bool FCountFromCSV = false;
};

// The read function of a space (coils 1 ... input registers 4) and the space of a function.
std::uint8_t ModbusReadFunction(TModbusSpaceType space);
TModbusSpaceType ModbusFunctionSpace(std::uint8_t function);
// Items a tag covers from its address: its register count, 1 in a bit space.
int ModbusTagItemCount(const TModbusRegister& tag);
// The first tag of the list in that space, not write-only, whose range contains the address.
TModbusRegister* FindModbusTagByAddr(const std::vector<TModbusRegister*>& tags, std::uint16_t address,
                                     TModbusSpaceType space);

// What block building needs of the device.
struct TModbusBlocksContext {
    std::uint16_t MaxRegsCount = 125;    // "maxregs"
    std::uint16_t MaxCoilsCount = 2000;  // "maxbits"
    std::uint16_t RegsBreak = 1;         // "regsbreak"
    std::uint16_t BitsBreak = 1;         // "bitsbreak"
    bool Use05Cmd = true;
    bool Use06Cmd = true;
    bool PollAfterWrite = false;
    bool Starting = false;            // oversized tags are reported only while the device starts
    bool OnlyReferencedTags = false;  // devices that poll only tags a client uses
    // The device's image: bits written into a register merge into its last value read (the word of
    // the holding register written).
    const TModbusSpace* Image = nullptr;
    // A register whose word is not known is read first: a pre-read block joins the write blocks and
    // its tags wait for its answer. Without it such a write is refused.
    bool ReadUnknownWords = false;
    // Device defaults for a new read block (periods, tries, OPC and enable flags).
    std::function<void(TModbusBlock& block)> SetBlockDefaultSettings;
    // The device's tag lookup; when empty the tags handed to PrepareBlocks are searched.
    std::function<TModbusRegister*(std::uint16_t address, TModbusSpaceType space)> FindTagByAddr;
    // A device message; when empty the line goes to the application log.
    std::function<void(const std::string& text)> DeviceMessage;
    // The write result of one tag.
    std::function<void(TTag* tag, HRESULT result)> SetErrorForTagWriteOperation;
};

// Sorts by read address (or write address), ascending.
void QuickSortTags(std::vector<TModbusRegister*>& tags, bool byWriteAddress);

// Whether the tag at that address must start a new block; otherwise the block is made to end at the
// later of its end and the tag's last item.
bool NeedNewBlock(TModbusBlock& block, const TModbusRegister& tag, std::uint16_t address, std::uint32_t limit,
                  std::uint32_t maximum);

// Rebuilds the read blocks from the device's tags (in the device's order). Setter errors (a block
// past address 65535, limits above the protocol's) reach the caller.
void PrepareBlocks(TBlocksList& readBlocks, const std::vector<TModbusRegister*>& tags,
                   const TModbusBlocksContext& context);
// Deletes every read block that is not fixed.
void RemoveUnfixedBlocks(TBlocksList& readBlocks);

// Temporary blocks from tags already sorted by the address in use (write address when writing):
// write blocks (and pre-read blocks) into writeBlocks, or read blocks into readBlocks.
void PrepareTemporaryBlocks(const std::vector<TModbusRegister*>& registerTags,
                            const std::vector<TModbusRegister*>& bitTags, bool write, TBlocksList& readBlocks,
                            TBlocksList& writeBlocks, const TModbusBlocksContext& context);
// Turns the waiting write tags into temporary write blocks and, with poll-after-write, temporary read
// blocks re-reading them. Tags that cannot be written get E_FAIL and a device message; tags waiting
// for a pre-read are neither written nor re-read in this call.
void GenerateWriteBlocksList(const std::vector<TModbusRegister*>& writeTags, TBlocksList& readBlocks,
                             TBlocksList& writeBlocks, const TModbusBlocksContext& context);

}  // namespace orvik
