#pragma once
// The base of devices that speak WAKE: framing and answer checks, the catalogue of parameters (each
// read by one block and written by another) and the binding of the user's tags to it. Retries,
// failure qualities, channel switching and the write queue are the simple poll device's, but a
// write that fails for good fails on its own line.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ParamUnit.h"
#include "core/SimplePollDevice.h"
#include "drivers/wake/WakeFrames.h"

namespace orvik {

namespace WAKEDeviceTexts {
inline constexpr const char* BlockName = "Блок";
inline constexpr const char* TagDropped = "Тег \"%s\" удалён: не найден параметр \"%s\"";
}  // namespace WAKEDeviceTexts

class TWAKEBlock : public TBlock {
public:
    void Assign(const TBlock& source) override;

    std::uint8_t FCmd = 0;
};

class TWAKEParam : public ParamUnit::TParam {
public:
    int FIndex = 0;  // where the value lies in its block's answer (the driver's meaning)
};

class TWAKETag : public ParamUnit::TParamTag {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
};

class TWAKEDevice : public TSimplePollDevice {
public:
    static constexpr std::uint32_t LoadedTryDelay = 30000;  // a saved device without "trydelay"
    static constexpr std::uint32_t NewTryDelay = 1000;

    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TWAKETag>(); }
    void Assign(const TDevice& source) override;
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    void GetDeviceID(TVariant& value) override { value = TVariant(GetAddress()); }
    void Start(bool manual) override;

    ParamUnit::TParamsList& GetParams() { return *FParams; }
    const std::vector<std::string>& GetParamsGroups() const { return FParamsGroups; }
    TWAKEBlock* GetEchoBlock() const { return FEchoBlock; }
    // Binds every tag to the parameter its internal name gives; drops (and logs) the others.
    void BindParams();

    std::uint8_t FID = 1;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void InitBlocksOnStart() override;
    void ProcessEnableTag() override { ProcessEnableTagMarkingPollingOff(); }
    void PrepareWriteBlocks() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) override;
    std::uint16_t ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) override;
    void ProcessIncomingDataFinally(TBlock* block, std::uint16_t quality) override;
    TBlock* GetCheckSecondChannelBlock() override;
    bool ProcessCheckSecondChannelData(int index) override;

    // Rebuilds the catalogue; the base drops the previous one with its blocks and adds the echo block.
    virtual void GenerateParams();
    // The data of a read request; nothing: the command is not read (the block is disabled).
    virtual std::optional<std::vector<std::uint8_t>> PrepareReadBlock(TWAKEBlock* block) = 0;
    // Decodes an accepted answer into the block's tags; the quality.
    virtual std::uint16_t ProcessData(const TWakeAnswer& answer, TWAKEBlock* block);
    // Turns the pending write tags into write requests; the base fails whatever is left.
    virtual void FillBlocksToWrite();

    TWAKEBlock* AddCommandBlock(std::uint8_t command, bool writeable);
    void AddParam(std::unique_ptr<TWAKEParam> param);
    std::uint8_t GetAddress();
    TWakeAnswer CheckAnswer(std::span<const std::uint8_t> received, std::uint8_t command, bool log);
    void SendFrame(TChannelTask* task, TBlock* block, int channelIndex, std::uint8_t command,
                   std::span<const std::uint8_t> data);

    TWAKEBlock* FEchoBlock = nullptr;  // owned by the read-block list
    std::vector<std::string> FParamsGroups;
    std::unique_ptr<ParamUnit::TParamsList> FParams;

private:
    // The base's try delay read again: a WAKE device saved without it had LoadedTryDelay, not the
    // base's default.
    void LoadTryDelay(const TXmlNode& node);
};

}  // namespace orvik
