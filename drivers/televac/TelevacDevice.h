#pragma once
// Televac vacuum gauge controllers (CC-10, MX4A): read-only, one request per block; entries of one
// reply that carries several flags share a block. User tags are bound to catalogue entries by full
// name.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/DeviceWithParams.h"
#include "drivers/televac/TelevacFrames.h"

namespace orvik {

namespace TelevacDeviceTexts {
inline constexpr const char* CC10TypeText = "CC-10";
inline constexpr const char* MX4ATypeText = "MX4A";
inline constexpr const char* GroupState = "Состояние";
inline constexpr const char* Pressure = "Давление";
inline constexpr const char* Error = "Ошибка";
inline constexpr const char* ErrorDesc = "Ошибка измерения";
inline constexpr const char* SetPoint = "SP%u";
inline constexpr const char* SetPointDesc = "Состояние SP%u";
inline constexpr const char* HighVoltage = "ВысНапр";
inline constexpr const char* HighVoltageDesc = "Состояние высокого напряжения";
inline constexpr const char* Programming = "Программирование";
inline constexpr const char* ProgrammingDesc = "Режим программирования";
inline constexpr const char* ErrorFlagDesc = "Ошибка %s";
inline constexpr const char* Model = "Модель";
inline constexpr const char* ModelDesc = "Модель прибора";
inline constexpr const char* Version = "Версия";
inline constexpr const char* VersionDesc = "Версия ПО";
}  // namespace TelevacDeviceTexts

inline constexpr std::uint8_t TelevacStateCommand = 'S';

class TTelevacBlock : public DeviceWithParams::TParamBlock {
public:
    std::uint8_t FCommand = TelevacStateCommand;
    std::uint8_t FMode = '1';
};

class TTelevacParam : public DeviceWithParams::TParam {
public:
    TTelevacParam(std::string name, std::string groupName, std::string description, bool readOnly,
                  std::uint16_t type, std::uint8_t offset, std::uint8_t mode, std::uint8_t command)
        : TParam(std::move(name), std::move(groupName), std::move(description), readOnly, type, offset,
                 false),
          FCommand(command),
          FMode(mode),
          FOffset(offset) {}
    std::uint8_t FCommand;
    std::uint8_t FMode;
    std::uint8_t FOffset;  // position of the entry's character among the four data characters
};

class TTelevacTag : public DeviceWithParams::TParamTag {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
};

class TTelevacDevice : public TParamsDevice {
public:
    static constexpr std::size_t SlotSize = 10;

    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TTelevacTag>(); }
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void GetDeviceID(TVariant& value) override { value = TVariant(GetAddress()); }
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    void Stop() override;

    // A new entry; with a null block it gets a block of its own, else it shares the given one.
    TTelevacParam* CreateParam(const std::string& name, const std::string& group, TTelevacBlock* block,
                               const std::string& description, std::uint16_t type, std::uint8_t offset,
                               std::uint8_t mode, std::uint8_t command = TelevacStateCommand);
    virtual std::uint8_t GetSTXCode() const = 0;
    std::span<std::uint8_t> GetTempBuffPointer(int index) {
        return std::span(FTempBuff).subspan((index & 1) * SlotSize, SlotSize);
    }

    std::uint8_t FID = 1;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void ProcessEnableTag() override { ProcessEnableTagMarkingPollingOff(); }
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    // Read-only: nothing is ever written.
    void PrepareWriteTask(TChannelTask*, TBlock*, int) override {}
    void ProcessWriteQueue() override {}
    std::uint16_t ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) override;
    bool ProcessCheckSecondChannelData(int index) override;

    virtual std::uint16_t ProcessCommand(TTelevacBlock* block, std::span<const std::uint8_t> reply);
    virtual std::uint16_t ProcessStateCommand(TTelevacBlock* block, std::span<const std::uint8_t> reply);
    virtual std::uint16_t ProcessErrorReply(TTelevacBlock* block, std::span<const std::uint8_t> reply);
    // Clears the blocks and the catalogue; the models add their entries.
    void GenerateParams() override;
    // Checks a reply; the quality (192: frame holds it from its start code).
    std::uint16_t CheckPacket(std::span<const std::uint8_t> bytes,
                              std::array<std::uint8_t, TelevacReplySize>& frame);
    std::uint8_t GetAddress();

private:
    std::array<std::uint8_t, SlotSize * 2> FTempBuff{};
};

class TCC10Device : public TTelevacDevice {
public:
    static constexpr unsigned SetPointsCount = 3;
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = TelevacDeviceTexts::CC10TypeText; }
    std::uint8_t GetSTXCode() const override { return 0x02; }

protected:
    void SpecificInit() override;
    void GenerateParams() override;
};

class TMX4ADevice : public TTelevacDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = TelevacDeviceTexts::MX4ATypeText; }
    std::uint8_t GetSTXCode() const override { return 0x2A; }

protected:
    void SpecificInit() override;
    void GenerateParams() override;
};

void RegisterTelevac();

}  // namespace orvik
