#pragma once
// The base of the meters read with one fixed request: one read block, fixed tags in group "AI", a
// 16-bit address carried by the ID tag, no writes. A failed request is repeated up to the block's
// try count; a communication failure marks the channel bad and may ask for a channel switch.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/AddressedDevice.h"

namespace orvik {

namespace MeterTexts {
inline constexpr const char* BadChecksum = "Несовпадение контрольной суммы!";
inline constexpr const char* BlockTagFailed = "Не удалось обновить тег блока - ";
}  // namespace MeterTexts

class TMeterDevice;

// What sets one meter model apart: chosen once, by the class.
struct TMeterModel {
    struct TTagDef {
        const char* Name;
        const char* Description;
        TVarType Type;
    };
    TDeviceType Type;
    const char* TypeName;
    std::span<const TTagDef> Tags;  // in the order replies fill them
    std::vector<std::uint8_t> (*MakeRequest)(std::uint16_t address);
    bool (*CheckReply)(std::span<const std::uint8_t> reply);
    // Decodes a reply whose checksum is good; false rejects it with the failure quality stored (the
    // bad packet counted).
    bool (*ProcessData)(TMeterDevice& device, std::span<const std::uint8_t> reply, std::uint16_t& quality);
    // How a failing block-settings tag is reported.
    void (*ReportBlockTagError)(TMeterDevice& device, TTag* tag);
};

// 16 bits: the meters' address field is, and an 8-bit tag could not show addresses above 255.
class TMeterDevice : public TAddressedDevice<std::uint16_t, varWord> {
public:
    explicit TMeterDevice(const TMeterModel& model) : FModel(model) {}

    void Assign(const TDevice& source) override;
    // No rows beyond the base's address: the level marks a meter's chain for Assign.
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void GetDeviceTypeString(std::string& text) override { text = FModel.TypeName; }
    void LoadSettings(const TXmlNode& node) override;

protected:
    void SpecificInit() override;
    void PrepareWriteBlocks() override {}
    void ProcessWriteQueue() override {}
    bool ProcessChannelsDisconnectedState() override;
    bool ProcessCheckSecondChannelData(int index) override;
    TBlock* GetCheckSecondChannelBlock() override;
    void ProcessIncomingData() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;

    void GenerateConfig();
    void PrepareTags();
    TTag* AddMeterTag(const std::string& name, const std::string& description, TVarType type);
    void SetTagsQuality(std::uint16_t quality);
    void UpdateTags();
    void ProcessBlocksTags() override;

private:
    void FailAnswer(TBlock* block, std::uint16_t quality);

    const TMeterModel& FModel;
};

// The device class of one model.
template <const TMeterModel& Model>
class TMeterOf : public TMeterDevice {
public:
    TMeterOf() : TMeterDevice(Model) {}
    std::unique_ptr<TDevice> CloneSelf() const override { return CloneDevice(*this); }
};

}  // namespace orvik
