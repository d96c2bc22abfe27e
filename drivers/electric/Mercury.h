#pragma once
// The Mercury 230 three-phase meter: the protocol level (address, access level and password, the
// session state machine of test, open, fixation, time correction and load control, the answer
// check) and the meter itself (transformer-ratio modes, permanent tags, auxiliary blocks, request
// building, block choice, answer handling). Requests go through the run's task pool.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "drivers/electric/ElectricCounter.h"
#include "drivers/electric/MercuryFrames.h"

namespace orvik {

namespace MercuryDeviceTexts {
inline constexpr const char* TypeName = "Меркурий 230";
inline constexpr const char* ArchiveBlockName = "Блок чтения архивов";
inline constexpr const char* OperationGroup = "Operation control";
inline constexpr const char* CorrectionStart = "Запуск процедуры корректировки времени";
inline constexpr const char* CorrectionDone = "Успешно выполнена операция коррекции времени";
inline constexpr const char* FixStart = "Запуск процедуры фиксации данных";
inline constexpr const char* PowerOnStart = "Запуск процедуры включения нагрузки";
inline constexpr const char* PowerOffStart = "Запуск процедуры выключения нагрузки";
}  // namespace MercuryDeviceTexts

enum class TMercuryState : std::uint8_t { msTest, msOpenSession, msFix, msPoll, msCorrectTime, msPower };
enum class TMerc230KoeffType : std::uint8_t { ktNone = 0, ktDevice = 1, ktManual = 2 };

class TMercury : public TElectricCounter {
public:
    void Assign(const TDevice& source) override;
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    void Start(bool manual) override;

    // The address requests carry: the low byte of the ID tag's value.
    std::uint8_t GetAddress();
    TMercuryState GetState() const { return FState; }

    std::uint8_t FID = 1;
    std::uint8_t FUserLevel = 0;  // 0 user, 1 administrator
    std::string FUserPassword;    // plain in memory, enciphered in the file; never logged
    bool FHexPassword = true;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void PrepareWriteBlocks() override {}
    void ProcessWriteQueue() override {}
    std::size_t CheckCRCAndID(std::span<const std::uint8_t> answer, TMercuryBlock* block,
                              std::uint16_t& quality) override;
    void LoadIndividualSettings(const TXmlNode& node) override;
    void SaveIndividualSettings(INode& writer) override;

    TMercuryState FState = TMercuryState::msTest;
};

class TMercury230 : public TMercury {
public:
    TMercury230();
    std::unique_ptr<TDevice> CloneSelf() const override;
    void Assign(const TDevice& source) override;
    void GetDeviceTypeString(std::string& text) override { text = MercuryDeviceTexts::TypeName; }

    TMerc230KoeffType FUseKoef = TMerc230KoeffType::ktNone;
    double FKi = 1.0;
    double FKu = 1.0;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void GenerateParams() override;
    void GeneratePermanentTags() override;
    void InitPermanentTags() override;
    void EnableAuxilBlocks(bool enable, std::uint8_t index) override;
    void EnableBlocks(bool enable) override;
    TBlock* SelectReadBlock() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void ProcessIncomingData() override;
    void ProcessSystemTag(TTag* tag) override;
    void LoadIndividualSettings(const TXmlNode& node) override;
    void SaveIndividualSettings(INode& writer) override;

private:
    // The catalogue groups.
    void GenerateCurrentValues();
    void GenerateCurrentDataParams();
    void GenerateCurrentStateParams();
    void GenerateDateTimeParams();
    TMercuryBlock* BlockOf(const std::string& fullName) const;

    // A step of the poll state: the automatic correction and the pending commands first.
    TBlock* SelectPollBlock();
    std::uint16_t DecodeAnswer(TMercuryBlock* block, std::span<const std::uint8_t> answer,
                               std::size_t length);
    void SetEnergyArrayMistake(TBlock* block, bool mistake);
    void FailAnswer(TMercuryBlock* block, std::uint16_t quality, bool errorStatus);
    TMercuryRatios Ratios();

    TSystemTag* FUseKoefTag = nullptr;
    TSystemTag* FPowerCmdTag = nullptr;
    TMercuryTag* FKiTag = nullptr;
    TMercuryTag* FKuTag = nullptr;
    TMercuryTag* FATag = nullptr;
    TMercuryTag* FEnableArchiveTag = nullptr;
    TMercuryTag* FMemory3Tag = nullptr;
    TMercuryTag* FVersionTag = nullptr;
    TMercuryTag* FTiTag = nullptr;
    TMercuryTag* FEnergyTime = nullptr;
    TMercuryTag* FEnergyOffsetTag = nullptr;
    TMercuryTag* FEnergyOverflowTag = nullptr;
    TMercuryTag* FPowerLossTag = nullptr;
    TMercuryTag* FCurrTimeTag = nullptr;
    TMercuryBlock* FKiKuBlock = nullptr;
    TMercuryBlock* FABlock = nullptr;
    TMercuryBlock* FVersionBlock = nullptr;
    TMercuryBlock* FEnergyOffestBlock = nullptr;
    TMercuryBlock* FPowerLossBlock = nullptr;
    TMercuryBlock* FCurrTimeBlock = nullptr;
    TMercuryBlock* FPowerCmdBlock = nullptr;
    std::uint32_t FVersion = 0;
    bool FEnergyMistake = false;
    bool FPowerLoss = false;
    std::uint8_t FPowerCmd = 0;
    TGroup* FOperationGroup = nullptr;
};

// Puts the meter into the configuration's factory.
void RegisterMercury230();

}  // namespace orvik
