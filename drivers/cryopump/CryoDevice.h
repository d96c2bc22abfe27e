#pragma once
// The cryopump controller: monitor values, a packed status word and settings read entry by entry;
// settings and control commands written by letter. Reply texts are decoded by the function the
// entry's block carries.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/DeviceWithParams.h"
#include "drivers/cryopump/CryoFrames.h"

namespace orvik {

namespace CryoDeviceTexts {
inline constexpr const char* TypeText = "Крионасос KDCP-IC";
inline constexpr const char* AddressFormat = "P%.2u";
inline constexpr const char* GroupGeneral = "Общие параметры";
inline constexpr const char* GroupStatus = "Статусы и управление";
inline constexpr const char* GroupSettings = "Уставки";
}  // namespace CryoDeviceTexts

class TCryoBlock;
class TCryoDevice;

class TCryoParam : public DeviceWithParams::TParam {
public:
    using TParam::TParam;
    std::string FCommand;
};

class TCryoBlock : public DeviceWithParams::TParamBlock {
public:
    // Decodes a reply text into the block's tags; the quality.
    using TCommandFunction = std::function<std::uint16_t(TCryoBlock* block, const std::string& text)>;
    std::shared_ptr<TCommandFunction> FCmdFunction;
};

class TCryoTag : public DeviceWithParams::TParamTag {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
};

class TCryoDevice : public TParamsDevice {
public:
    using TCommandFunction = TCryoBlock::TCommandFunction;
    struct TFunctions {
        std::shared_ptr<TCommandFunction> Read, Write;
    };

    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TCryoTag>(); }
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void GetDeviceID(TVariant& value) override { value = TVariant(FID); }
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    virtual std::string AddrAsString() = 0;

    std::vector<std::uint8_t> CommandFinishPrepare(const std::string& text);
    // The reply text, empty with the failure's quality when the reply is refused (logged).
    std::string CheckPacket(std::span<const std::uint8_t> received, std::uint16_t& quality);

    std::uint8_t FID = 1;

protected:
    void SpecificInit() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    std::uint16_t ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) override;
    bool ProcessCheckSecondChannelData(int index) override;
    void PrepareWriteBlocks() override;

    TCryoParam* CreateParam(const std::string& name, const std::string& group, int index,
                            TCryoBlock* readBlock, const TFunctions& functions, std::uint16_t type,
                            bool readOnly, const std::string& command, const std::string& description);

    // Decoder pairs; each logs through this device.
    TFunctions GetProcessVersionFunction();
    TFunctions GetProcessTemperatureFunction();
    TFunctions GetProcessMotorFrequencyFunction();
    TFunctions GetProcessOperatingHorsFunction();
    TFunctions GetProcessRegenerationCyclesFunction();
    TFunctions GetProcessStatusFunction();
    TFunctions GetProcessParamControlFunction();
    TFunctions GetRValveInterLockControlFunction();
    std::shared_ptr<TCommandFunction> GetProcessWriteFunction();

private:
    template <class TDecode>
    std::shared_ptr<TCommandFunction> ValueFunction(TDecode decode, bool namedMessage);
};

class TCryoPump : public TCryoDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = CryoDeviceTexts::TypeText; }
    std::string AddrAsString() override;
    TBlock* PrepareWriteBlock(TTag* tag) override;

protected:
    void SpecificInit() override;
    void GenerateParams() override;
    void PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) override;
};

void RegisterCryoPump();

}  // namespace orvik
