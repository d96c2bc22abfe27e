#pragma once
// The Omni flow computer: Enron addressing over a fixed database whose address alone decides a
// point's type, size and space. Read blocks are built from the tags at every start and never
// saved; the reserve channel is probed with one fixed point.
#include <memory>
#include <string>
#include <vector>

#include "drivers/enron/EnronDevice.h"

namespace orvik {

namespace OmniTexts {
inline constexpr const char* TypeName = "OmniCom";
inline constexpr const char* TagsCSVHeader = EnronTexts::TagsCSVHeader;
}  // namespace OmniTexts

inline constexpr std::uint16_t OmniProbePoint = 3001;

class TOmniTag : public TEnronTag {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
    // The address decides the type (with a "type" column) and the string size (with a "size" column),
    // whatever order the columns come in.
    void ProcessCSVData(const std::vector<std::string>& fields, const std::vector<std::string>& values,
                        TGroupList* groups) override;
};

// Applies the type and size the Omni address decides.
void ApplyOmniType(TModbusRegister& tag);

class TOmniDevice : public TEnronDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    std::unique_ptr<TTag> CreateTag() override;
    void GetDeviceTypeString(std::string& text) override { text = OmniTexts::TypeName; }
    std::string MakeTagMainSettingsHeaderForCSV() override { return OmniTexts::TagsCSVHeader; }
    void GenerateWriteBlocksList() override;
    void PrepareReadBlocks() override;
    void Stop() override;
    bool SavesReadBlocks() const override { return false; }

protected:
    void SpecificInit() override;
    TBlock* GetCheckSecondChannelBlock() override;
    bool ProcessCheckSecondChannelData(int index) override;
    void PostProcessDataFromCSV() override;
    void ExportBlocks(TCSVTextFile&) override {}
    std::uint32_t BlockImageRegisters(const TEnronBlock& block) const override;

private:
    // Temporary write blocks (write) or read-back blocks from tags sorted by the address in use.
    void PrepareTemporaryBlocks(const std::vector<TModbusRegister*>& registerTags,
                                const std::vector<TModbusRegister*>& bitTags, bool write);
    std::unique_ptr<TEnronBlock> FProbeBlock;
};

void RegisterOmniDevice();

}  // namespace orvik
