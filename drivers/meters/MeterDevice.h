#pragma once
// The base of the meters read with one fixed request: one read block, fixed tags in group "AI", a
// 16-bit address carried by the ID tag, no writes. A failed request is repeated up to the block's
// try count; a communication failure marks the channel bad and may ask for a channel switch.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/DevicesUnit.h"

namespace orvik {

namespace MeterTexts {
inline constexpr const char* BadChecksum = "Несовпадение контрольной суммы!";
inline constexpr const char* BlockTagFailed = "Не удалось обновить тег блока - ";
}  // namespace MeterTexts

class TMeterDevice : public TDevice {
public:
    static constexpr std::uint32_t MaxReceiveSize = 100;

    void Assign(const TDevice& source) override;
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TSimpleTag>(); }

    // The address in requests: the ID tag's value, so a client can readdress the meter at run time.
    std::uint16_t GetRequestAddress();

    std::uint16_t FID = 1;  // configured address; what is saved

protected:
    virtual std::vector<std::uint8_t> MakeRequest() = 0;
    virtual bool CheckReply(std::span<const std::uint8_t> reply) = 0;
    // Decodes a reply whose checksum is good; false rejects it with the failure quality stored
    // (the bad packet counted).
    virtual bool ProcessData(std::span<const std::uint8_t> reply, std::uint16_t& quality) = 0;
    virtual void PrepareTags() = 0;
    // How a failing block-settings tag is reported.
    virtual void ReportBlockTagError(TTag* tag) = 0;

    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void PrepareWriteBlocks() override {}
    void ProcessWriteQueue() override {}
    bool ProcessChannelsDisconnectedState() override;
    bool ProcessCheckSecondChannelData(int index) override;
    TBlock* GetCheckSecondChannelBlock() override;
    void ProcessIncomingData() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;

    void GenerateConfig();
    TTag* AddMeterTag(const std::string& name, const std::string& description, TVarType type);
    void SetTagsQuality(std::uint16_t quality);
    void UpdateTags();
    void ProcessBlocksTags() override;

private:
    void FailAnswer(TBlock* block, std::uint16_t quality);
};

}  // namespace orvik
