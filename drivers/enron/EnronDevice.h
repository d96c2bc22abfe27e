#pragma once
// Base of Modbus slaves with Enron addressing: an address names a point of a space, a point may
// span several registers, and each space maps its points onto a stretch of the register image.
// Requests count points, or with the Modicon option one-based registers. The descendant fills the
// spaces and builds the read blocks.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "drivers/enron/EnronCodec.h"
#include "drivers/modbus/ModbusDevice.h"

namespace orvik {

namespace EnronTexts {
// The columns of an Enron tag: the point and its register count, no Modbus addressing.
inline constexpr const char* TagsCSVHeader =
    "name;type;group;desc;access;pollonce;addr;baddr;size;period;rperiod";
}  // namespace EnronTexts

class TEnronBlock : public TModbusBlock {
public:
    static const TSettingsTable<TBlock>& Settings();
    const TSettingsTable<TBlock>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;

    std::uint16_t FPointSize = 1;
};

class TEnronTag : public TModbusRegister {
public:
    TEnronTag();
    std::unique_ptr<TTag> CloneSelf() const override;
    std::string FullAddrToString() const override;
    std::string CSVMainColumns() const override;
    bool GetSpecificDataFromCSV(const std::string& field, const std::string& value,
                                TGroupList* groups) override;
};

class TEnronDevice : public TModbusDevice {
public:
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    std::unique_ptr<TTag> CreateTag() override;
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void Start(bool manual) override;
    TModbusRegister* FindTagByAddr(std::uint16_t address, TModbusSpaceType space) override;
    void UpdateTags(TBlock* block) override;
    void ProcessExceedTryCounter(TBlock* block, std::uint16_t quality) override;
    void PrepareBlocks() override {}

    void AddEnronSpace(std::uint16_t start, std::uint16_t count, std::uint16_t offset,
                       std::uint16_t pointSize);
    const TEnronSpacesList& GetSpaces() const { return FSpacesList; }
    std::uint16_t GetPointSize(std::uint32_t point) const { return FSpacesList.GetPointSize(point); }
    std::optional<std::uint16_t> CalcAddressInModbusSpace(std::uint32_t point) const {
        return FSpacesList.CalcAddressInModbusSpace(point);
    }
    bool CheckModbusBlock(std::uint32_t start, std::uint32_t count) const {
        return FSpacesList.CheckModbusBlock(start, count);
    }
    std::uint16_t GetNextAddress(const TModbusRegister& tag) const;

    virtual void PrepareReadBlocks() = 0;

    std::uint32_t FTryDelay = 1000;
    std::uint32_t FTryCount = 3;
    bool FModicon = false;

protected:
    void SpecificInit() override;
    void InitBlocksOnStart() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void ProcessIncomingData() override;
    void ProcessWriteQueue() override;
    void SetBlockFailState(TBlock* block, std::uint16_t quality) override;

    // Registers an answer of this block fills in the image (Omni widens its first ranges).
    virtual std::uint32_t BlockImageRegisters(const TEnronBlock& block) const;
    // The image range of a block: register space by function, first register, item count.
    bool BlockImageRange(const TModbusBlock& block, std::uint16_t& address, std::uint32_t& count) const;
    void SetEnronBlockRangeQuality(TBlock* block, std::uint16_t quality);
    // The image items a tag covers; none when its address lies in no space.
    std::optional<std::uint16_t> TagImageAddress(const TModbusRegister& tag) const {
        return CalcAddressInModbusSpace(tag.FAddr);
    }

    TEnronSpacesList FSpacesList;
};

}  // namespace orvik
