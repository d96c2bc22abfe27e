#pragma once
// Instruments on the Owen serial protocol: one request reads or writes one parameter, named by its
// hash, at the device address plus the parameter's channel offset. The catalogue lists what the
// device knows; user tags are bound to its entries by full name. TTRM138 is the eight-channel meter.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/DeviceWithParams.h"
#include "drivers/owen/OwenHelper.h"

namespace orvik {

namespace OwenDeviceTexts {
inline constexpr const char* CRCMismatch = "Несовпадение контрольной суммы";
inline constexpr const char* LengthMismatch =
    "Несоответствие длины принятого пакета, ожидается %u, принято %u байт";
inline constexpr const char* HashMismatch =
    "Несовпадение хэш суммы параметра в отправленном и принятом пакетах. Ошибка: %s.";
inline constexpr const char* TRM138TypeText = "ТРМ138";
// Catalogue.
inline constexpr const char* GroupCommon = "Общие";
inline constexpr const char* GroupInputs = "Состояния входов";
inline constexpr const char* GroupOutputs = "Состояния выходов";
inline constexpr const char* DeviceName = "Название прибора";
inline constexpr const char* Version = "Версия";
inline constexpr const char* VersionDesc = "Версия прошивки прибора";
inline constexpr const char* ErrorCode = "Код ошибки";
inline constexpr const char* ErrorCodeDesc = "Код сетевой ошибки при последнем обращении к прибору";
inline constexpr const char* Input = "Вход %u";
inline constexpr const char* InputDesc = "Измеренная величина";
inline constexpr const char* Output = "Выход %u";
inline constexpr const char* OutputDesc = "Состояние дискретного выхода";
}  // namespace OwenDeviceTexts

// Parameter hashes the drivers decode.
inline constexpr std::uint16_t OwenHashDeviceName = 0xD681;
inline constexpr std::uint16_t OwenHashVersion = 0x2D5B;
inline constexpr std::uint16_t OwenHashNetError = 0x0233;
inline constexpr std::uint16_t OwenHashInput = 0x8784;
inline constexpr std::uint16_t OwenHashOutput = 0xBEAD;

class TOwenBlock : public DeviceWithParams::TParamBlock {
public:
    std::uint16_t FHash = 0;
    std::uint8_t FOffset = 0;  // channel offset added to the device address
};

class TOwenParam : public DeviceWithParams::TParam {
public:
    TOwenParam(std::string name, std::string groupName, std::string description, bool readOnly,
               std::uint16_t type, std::uint8_t offset, std::uint16_t hash)
        : TParam(std::move(name), std::move(groupName), std::move(description), readOnly, type, offset,
                 false),
          FOffset(offset),
          FHash(hash) {}
    std::uint8_t FOffset;
    std::uint16_t FHash;
};

class TOwenTag : public DeviceWithParams::TParamTag {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
};

class TOwenDevice : public TParamsDevice {
public:
    static constexpr std::size_t SlotSize = 500;  // one frame per channel slot, and the decode buffer

    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TOwenTag>(); }
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void GetDeviceID(TVariant& value) override { value = TVariant(GetAddress()); }
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    void Stop() override;

    // Adds a catalogue entry with its own read block and, when writable, a write block (disabled,
    // marked writeable).
    TOwenParam* CreateParam(const std::string& name, const std::string& group, const std::string& description,
                            bool readOnly, std::uint16_t type, std::uint8_t offset, std::uint16_t hash);
    // The frame last built for a channel slot.
    std::span<std::uint8_t> GetTempBuffPointer(int index) {
        return std::span(FTempBuff).subspan((index & 1) * SlotSize, SlotSize);
    }

    std::uint16_t FID = 1;
    std::uint8_t FAddressSize = 11;
    std::uint8_t FNetErrorsCounter = 0;
    std::uint8_t FChannelsCount = 0;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void InitVariablesOnStart() override;
    void ProcessEnableTag() override { ProcessEnableTagMarkingPollingOff(); }
    void PrepareWriteBlocks() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) override;
    std::uint16_t ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) override;
    bool ProcessCheckSecondChannelData(int index) override;

    // Decodes a checked reply into the block's tags; the quality.
    virtual std::uint16_t ProcessCommand(TOwenBlock* block, std::span<const std::uint8_t> frame);
    void SetBlockValue(TBlock* block, const TVariant& value);
    // The ID system tag's value (the saved address without it).
    std::uint16_t GetAddress();
    // The first 4 bytes of a frame for the block's parameter.
    std::array<std::uint8_t, OwenHeaderSize> PreparePacket(const TOwenBlock& block, bool request,
                                                           std::uint8_t dataSize);
    // Decodes and checks a reply against the request of slot k; its decoded length, 0 with the quality.
    std::size_t CheckPacket(std::span<const std::uint8_t> text, int index, std::uint16_t& quality,
                            std::span<std::uint8_t> frame);
    bool CheckHash(TBlock* block, std::span<const std::uint8_t> frame, std::uint16_t& quality, int index);

private:
    std::array<std::uint8_t, SlotSize * 2> FTempBuff{};
};

class TTRM138 : public TOwenDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = OwenDeviceTexts::TRM138TypeText; }
    TBlock* PrepareWriteBlock(TTag* tag) override;

protected:
    void SpecificInit() override;
    void GenerateParams() override;
    std::uint16_t ProcessCommand(TOwenBlock* block, std::span<const std::uint8_t> frame) override;
};

void RegisterOwen();

}  // namespace orvik
