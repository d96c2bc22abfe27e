#pragma once
// The Mercury 230 three-phase meter: the protocol level (address, access level and password, the
// answer check, the error texts) and the meter itself (transformer-ratio modes, permanent tags,
// auxiliary blocks, the requests of the session steps, load control as the meter's own command,
// the decoding of the answers). Requests go through the run's task pool.
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "drivers/electric/ElectricCounter.h"
#include "drivers/electric/MercuryFrames.h"

namespace orvik {

namespace MercuryDeviceTexts {
inline constexpr const char* TypeName = "Меркурий 230";
inline constexpr const char* ArchiveBlockName = "Блок чтения архивов";
inline constexpr const char* OperationGroup = "Operation control";
inline constexpr const char* PowerOnStart = "Запуск процедуры включения нагрузки";
inline constexpr const char* PowerOffStart = "Запуск процедуры выключения нагрузки";
inline constexpr const char* ProfileGroup = "Профиль мощности";
}  // namespace MercuryDeviceTexts

enum class TMerc230KoeffType : std::uint8_t { ktNone = 0, ktDevice = 1, ktManual = 2 };

class TMercury : public TElectricCounter {
public:
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void Assign(const TDevice& source) override;
    void GetIDString(std::string& text) override { text = std::to_string(FID); }

    // The address requests carry: the low byte of the ID tag's value.
    std::uint8_t GetAddress();

    std::uint8_t FID = 1;
    std::uint8_t FUserLevel = 0;  // 0 user, 1 administrator
    std::string FUserPassword;    // plain in memory, enciphered in the file; never logged
    bool FHexPassword = true;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    std::size_t CheckCRCAndID(std::span<const std::uint8_t> answer, TMercuryBlock* block,
                              std::uint16_t& quality) override;
    std::string ErrorText(std::uint8_t code) override { return MercuryErrorText(code); }
    void LoadIndividualSettings(const TXmlNode& node) override;
    void SaveIndividualSettings(INode& writer) override;
};

class TMercury230 : public TMercury {
public:
    TMercury230();
    std::unique_ptr<TDevice> CloneSelf() const override;
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void Assign(const TDevice& source) override;
    void GetDeviceTypeString(std::string& text) override { text = MercuryDeviceTexts::TypeName; }

    // The stage of the history walk; read under the OPC write section.
    TMercuryHistOperation GetHistStage() const { return FHistOperation; }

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
    std::vector<std::uint8_t> MakeRequest(TSessionState stage, TMercuryBlock& block) override;
    std::uint16_t DecodePollAnswer(TMercuryBlock* block, std::span<const std::uint8_t> answer) override;
    // Energy blocks wait for the ratios the meter is to give.
    bool PollHeld(const TMercuryBlock& block) override;
    // A load switch asked for.
    bool CommandDue() override;
    // A failed archive read ends the walk, whatever else happens; so does a lost meter, and an error
    // status of any block but the loss-profile block (whose refusal means a profile without losses)
    // while a walk is under way.
    bool FailureEndsOperation(const TMercuryBlock* block, std::uint16_t quality,
                              bool switched) const override;
    void ProcessSystemTag(TTag* tag) override;
    void LoadIndividualSettings(const TXmlNode& node) override;
    void SaveIndividualSettings(INode& writer) override;
    // The ratio mode of an older file: true when it gave the mode.
    bool LoadLegacyRatioFlag(const TXmlNode& node);
    void PrepareHistoricalTags() override;
    void ProcessHistoryQueue() override;

private:
    // The catalogue groups.
    void GenerateCurrentValues();
    void GenerateCurrentDataParams();
    void GenerateFixedValues();
    void GenerateCurrentStateParams();
    void GenerateEnergyArrays();
    void GenerateJournalsParams();
    TMercuryBlock* BlockOf(const std::string& fullName) const;

    // A read of commands 4, 5 and 8 (the address byte, then the data).
    std::uint16_t DecodeAnswer(TMercuryBlock* block, std::span<const std::uint8_t> answer);
    void SetEnergyArrayMistake(TBlock* block, bool mistake) override;
    TMercuryRatios Ratios();

    // ---- the power profile walk ----
    // One stage each: take the next tags, wait for the permanent values, fix the window and the
    // start address, ask for the next chunk.
    void HistoryStart();
    void HistoryAux();
    void HistoryQueue();
    void HistoryData();
    // The answer to a memory read (the data after the address); the block's quality.
    std::uint16_t Cmd_ReadMemory(TMercuryBlock* block, std::span<const std::uint8_t> data);
    // With advance the walk moves to the next record: address, rows and the expected time.
    void NextRecord(bool advance);
    void MistakeInBlock();
    // Every walked tag gets a value for the record (Null at 64 for a gap when record is null).
    void AddRecordValues(const TMercuryProfileRecord* record, TDateTime at);
    // Past the last record or the window's end.
    bool WalkPastEnd() const;
    double TiDays() const { return FTi / 1440.0; }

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
    std::uint32_t FVersion = 0;
    bool FEnergyMistake = false;
    bool FPowerLoss = false;
    std::uint8_t FPowerCmd = 0;
    TGroup* FOperationGroup = nullptr;

    TMercuryHistoryTag* FValidTag = nullptr;
    TMercuryHistoryTag* FDurationTag = nullptr;
    // The walk in hand.
    TDateTime FStartTime, FEndTime;  // the window
    TDateTime FLastRecordTime;
    TDateTime FCurrTime, FMustBeTime;
    std::uint32_t FTi = 0;  // minutes
    std::uint32_t FCurrentAddr = 0;
    std::uint32_t FMaxRowsCount = 4096;
    std::uint32_t FProcessedRows = 0;
    std::uint32_t FReadCounter = 0;
    std::set<std::int64_t> FTimesList;  // minutes of the records taken
};

// Puts the meter into the configuration's factory.
void RegisterMercury230();

}  // namespace orvik
