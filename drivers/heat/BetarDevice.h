#pragma once
// The Betar water meters: one fixed request answered by a 19-byte status record with the forward
// and reverse totals (BCD) and the seconds of magnetic influence. Request and answer checks are
// pure functions over bytes; the device is a parameter device with three rows.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/DeviceWithParams.h"

namespace orvik {

namespace BetarTexts {
inline constexpr const char* DeviceName = "СХВЭ/СГВЭ";
inline constexpr const char* SNoAnswer = "Нет ответа";
inline constexpr const char* SNoStart = "Не найдена стартовая последовательность";
inline constexpr const char* SBadLength = "Количество байт %d(%d) не равно ожидаемому %d";
inline constexpr const char* SBadSum = "Несовпадение контрольной суммы";
inline constexpr const char* SOtherDevice = "Пришел ответ от устройства с другим номером!";
inline constexpr const char* Group = "Состояние";
}  // namespace BetarTexts

namespace Betar {
inline constexpr std::uint8_t RequestStart = 0xCD;
inline constexpr std::uint8_t RequestCode = 0x71;
inline constexpr std::uint8_t AnswerStart = 0x5A;
inline constexpr std::size_t AnswerSize = 19;
}  // namespace Betar

// The 8-bit sum of the bytes.
std::uint8_t BetarSum(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 7> MakeBetarRequest(std::uint32_t number);

struct TBetarCheck {
    int Position = -1;    // of the start byte; -1 when the answer failed
    std::string Message;  // why it failed
};
// The answer from its first start byte: present, of the expected length, with its sum.
TBetarCheck CheckBetarAnswer(std::span<const std::uint8_t> data, std::size_t expectedSize);
// Four bytes, least significant first, read as eight BCD digits; none for a digit above 9.
std::optional<std::uint32_t> BetarBCD(std::span<const std::uint8_t> bytes);

class TBetarDevice : public TParamsDevice {
public:
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void GetDeviceID(TVariant& value) override { value = TVariant(FID); }
    void GetIDString(std::string& text) override { text = std::to_string(FID); }

    // The position of the start byte of a valid answer, else -1 with quality 24 and a message.
    virtual int CheckPacket(std::span<const std::uint8_t> data, std::size_t expectedSize,
                            std::uint16_t& quality);

    std::uint32_t FID = 1;  // the network address, all 32 bits of it

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    bool ProcessCheckSecondChannelData(int index) override;
    // The device number the frames carry: the system tag's value.
    std::uint32_t NumberValue();
};

class TBetarWaterDevice : public TBetarDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TParamTag>(); }
    void GetDeviceTypeString(std::string& text) override { text = BetarTexts::DeviceName; }
    int CheckPacket(std::span<const std::uint8_t> data, std::size_t expectedSize,
                    std::uint16_t& quality) override;

protected:
    void SpecificInit() override;
    void GenerateParams() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void PrepareWriteTask(TChannelTask*, TBlock*, int) override {}
    std::uint16_t ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) override;
};

void RegisterBetar();

}  // namespace orvik
