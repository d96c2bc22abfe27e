#pragma once
// The common base of the I-7000 module drivers: the DCON request/answer cycle with its repeats and
// failure qualities, the block-settings tags, the reserve-channel probe and the persistence of
// address, blocks and tags. A module class says what each block asks and how its reply reads.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "core/AddressedDevice.h"

namespace orvik {

namespace DCONTexts {
inline constexpr const char* BadChecksum = "Несовпадение контрольной суммы!";
inline constexpr const char* BlockTagFailed = "Не удалось обновить тег блока - ";
inline constexpr const char* OutputsUnknown =
    "Запись в тег \"%s\" отклонена: состояние выходов ещё не прочитано";
inline constexpr const char* NoTagsList = "В настройках устройства нет списка \"tags\"";
inline constexpr const char* NoBlocksList = "В настройках устройства нет списка \"blocks\"";
}  // namespace DCONTexts

enum TDCONFormat : std::uint8_t { dconReal = 0, dconHex = 1 };

class TDCONBlock : public TBlock {
public:
    void Assign(const TBlock& source) override;
    std::uint16_t FCmd = 0;  // which request the block stands for; rebuilt in code, never saved
};

class TDCONDevice : public TAddressedDevice<std::uint8_t, varByte> {
public:
    // Its settings level is the addressed-device base's (the address); each module adds its own.
    void LoadSettings(const TXmlNode& node) override;
    // Applies the block-settings tags to their blocks (from the device's system-tag pass).
    void ProcessBlocksTags() override;

    TDCONFormat FDataFormat = dconReal;

protected:
    // Decodes a reply whose checksum is good; false rejects it with the failure quality stored.
    virtual bool ProcessData(TDCONBlock* block, const std::string& reply, std::uint16_t& quality) = 0;
    virtual std::string PrepareReadCmd(TDCONBlock* block) = 0;
    virtual std::string PrepareWriteCmd(TDCONBlock* block) = 0;
    // Null block: every tag of the device.
    virtual void SetTagsQuality(TBlock* block, std::uint16_t quality) = 0;
    virtual void UpdateTags();
    // What each module builds for its model: groups and tags, tags, read blocks (none: its blocks
    // are made once).
    virtual void GenerateConfig() = 0;
    virtual void PrepareTags() = 0;
    virtual void PrepareBlocks() {}
    // After the model was taken from a module of the same class: its blocks and tags with the
    // source's settings.
    virtual void CopyModule(const TDevice& source);
    // After the model was set: groups, tags and blocks made in code, then their settings.
    void LoadModule(const TXmlNode& node);

    bool ProcessChannelsDisconnectedState() override;
    bool ProcessCheckSecondChannelData(int index) override;
    TBlock* GetCheckSecondChannelBlock() override;
    void ProcessIncomingData() override;
    void ProcessWriteQueue() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void SetBlockFailState(TBlock* block, std::uint16_t quality) override;

    // Rejects a reply: failure quality 12 and one more bad packet. A status or counter body too short
    // for its data is rejected too: taken, it would leave stale values showing good quality.
    bool RejectReply(std::uint16_t& quality);
    // Refuses the write of an output tag while the outputs have not been read in this run.
    void RefuseOutputWrite(TTag* tag);
    // Creates a module tag at zero (false for Booleans) and appends it.
    TTag* AddModuleTag(const std::string& name, const std::string& description, TVarType type, bool writeable,
                       TGroup* group);
    TGroup* AddModuleGroup(const std::string& name);
    // The module's groups anew, of those names.
    void MakeModuleGroups(std::initializer_list<const char*> names);
    // The module group of that name, created when it is missing.
    TGroup* ModuleGroup(const std::string& name);
    TDCONBlock* AddReadBlock(const std::string& name, std::uint16_t cmd);
    TDCONBlock* AddWriteBlock(std::uint16_t cmd);
    // "%.2x" of the commands: the address as two upper-case hex digits.
    std::string AddressText();
    // Copies block settings by position over the blocks both have, then tag settings likewise.
    void CopyBlockSettings(const TDevice& source);
    void CopyTagSettings(const TDevice& source, bool sameGroupAsSource);

private:
    void FailAnswer(TDCONBlock* block, std::uint16_t quality);
    void DropTemporaryBlock(TBlock* block);
};

}  // namespace orvik
