#pragma once
// The engine every SPbus model shares: settings and their persistence, the ID and SelfID system
// tags, grouping the tags into read requests, building requests into the device's channel task,
// decoding answers into values and qualities, retries, failures and channel switches. A model
// only names its device type; its catalogue is the data file of that type.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/DevicesUnit.h"
#include "drivers/heat/SPbusCatalogue.h"
#include "drivers/heat/SPbusFrames.h"

namespace orvik {

namespace SpBusTexts {
inline constexpr const char* BlockName = "Block";
inline constexpr const char* SelfIDTagDesc = "Собственный номер устройства";
}  // namespace SpBusTexts

// An SPbus tag names its catalogue entry by channel, parameter number and element index.
class TSpBusParamTag : public TTag {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    void Assign(const TTag& source) override;
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;

    int GetChannel() const { return FChannel; }
    int GetParam() const { return FParam; }
    int GetParamIndex() const { return FParamIndex; }
    TSpChannelType GetChannelType() const { return FChannelType; }

    std::int32_t FChannel = 0;
    std::int32_t FParam = 0;
    std::int32_t FParamIndex = -1;
    TSpChannelType FChannelType = spSystem;  // from the catalogue, never saved
};

class TSpBusBlock : public TBlock {
public:
    void Assign(const TBlock& source) override;
    bool GetIndexParams() const { return FIndexParams; }

    // Elements of one array read as a run, or for a write an array element.
    bool FIndexParams = false;
};

class TSpBusDevice : public TDevice {
public:
    static constexpr std::uint16_t DefaultMaxParams = 100;
    static constexpr std::uint32_t DefaultTryCount = 3;
    static constexpr std::uint32_t NewErrorDelay = 10000;
    static constexpr std::uint32_t LoadedErrorDelay = 1000;  // a saved device without "trydelay"
    static constexpr std::int32_t SelfIDNone = -1;
    // The own addresses the settings offer: -1, 0..31 and 128+0..128+31.
    static bool IsValidSelfID(std::int32_t value) {
        return value == SelfIDNone || (value >= 0 && value <= 31) || (value >= 128 && value <= 159);
    }

    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TSpBusParamTag>(); }
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void Assign(const TDevice& source) override;
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void Start(bool manual) override;
    void Stop() override;
    void ProcessEnableTag() override;
    void ProcessSystemTag(TTag* tag) override;

    // ---- catalogue ----
    const TSpBusCatalogue& GetCatalogue() const { return *FCatalogue; }
    const TSpBusParam* FindParam(int param) const { return FCatalogue->FindParam(param); }
    const TSpBusParam* FindSubParam(int param, int index) const {
        return FCatalogue->FindSubParam(param, index);
    }
    std::vector<TSpBusListItem> GetParamsList(TSpChannelType type) const {
        return FCatalogue->GetParamsList(type);
    }
    std::vector<TSpBusListItem> GetSubParamsList(int param) const {
        return FCatalogue->GetSubParamsList(param);
    }
    const std::vector<TSpChannelKind>& GetChannelsList() const { return FCatalogue->GetChannelsList(); }
    virtual int GetChannelsCount(TSpChannelType type) const { return FCatalogue->GetChannelsCount(type); }
    // Gives the tag its entry's access and channel kind; false when the catalogue has no entry.
    bool BindTag(TSpBusParamTag& tag) const;

    TSystemTag* GetSelfIDTag() const { return FSelfIDTag; }
    // Tags of that channel and parameter whose element index is exactly `index` (-1: whole).
    std::size_t FindParamTag(std::vector<TSpBusParamTag*>& list, int channel, int param, int index);

    std::uint16_t FMaxParamsCount = DefaultMaxParams;
    std::uint32_t FErrorDelay = NewErrorDelay;
    std::uint32_t FTryCount = DefaultTryCount;
    std::uint8_t FID = 0;
    std::int32_t FSelfID = 0;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void InitBlocksOnStart() override;
    void PrepareWriteBlocks() override;
    bool ProcessChannelsDisconnectedState() override;
    bool ProcessCheckSecondChannelData(int index) override;
    TBlock* GetCheckSecondChannelBlock() override;
    void ProcessIncomingData() override;
    void ProcessWriteQueue() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void SetBlockFailState(TBlock* block, std::uint16_t quality) override;

    void PrepareReadBlocks();
    std::vector<TSpBusParamTag*> SortTags();
    // The addresses of the next frame from the ID and SelfID tags; none when SelfID is -1.
    std::optional<TSPbusAddress> GetFrameAddress();
    void GetParamValue(TSpBusParamTag* tag, const std::string& field);
    // Null block: every tag.
    void SetTagsQuality(std::uint16_t quality, TBlock* block);
    void UpdateTags();

private:
    bool DecodeParams(std::span<const std::uint8_t> data);
    bool DecodeArray(std::span<const std::uint8_t> data);
    void ReportPointerErrors(const TSPbusPointer& pointer);
    void AnswerSucceeded(TBlock* block);
    void AnswerFailed(TBlock* block, std::uint16_t quality);
    void DropTemporaryBlock(TBlock* block, HRESULT result);

    std::shared_ptr<const TSpBusCatalogue> FCatalogue;
    TSystemTag* FSelfIDTag = nullptr;
};

}  // namespace orvik
