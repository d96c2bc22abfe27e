#pragma once
// The SET-4TM, PSCh-4TM and SEB-1TM meters: the driver core shared by the sixteen models (address
// byte or extended four-byte address, the requests of the session steps with the user password,
// the answer check with the meter's error texts, the decoding of the answers, permanent tags and
// auxiliary blocks), its catalogue, the load-profile archive served to history reads and the model
// classes. Requests go through the run's task pool.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drivers/electric/ElectricCounter.h"
#include "drivers/electric/Set4tmFrames.h"

namespace orvik {

namespace SetDeviceTexts {
inline constexpr const char* ArchiveBlockName = "Блок чтения архивов";
inline constexpr const char* ProfilesGroup = "Профили мощностей";
inline constexpr const char* ArrayGroup = "Массив %d";
inline constexpr const char* HeaderSumError = "Несовпала контрольная сумма в заголовке архивной записи";
}  // namespace SetDeviceTexts

// One model of the family.
struct TSetModelInfo {
    TDeviceType Type;
    const char* Display;
    std::uint32_t Rows;  // profile records of 8 bytes
};
// The sixteen models in type order (25 to 40); null outside.
const TSetModelInfo* FindSetModel(int type);

class TSetCounter : public TElectricCounter {
public:
    explicit TSetCounter(TDeviceType type);
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void Assign(const TDevice& source) override;
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    void GetDeviceTypeString(std::string& text) override;

    int Type() const { return static_cast<int>(FDeviceType); }
    // The address requests carry: the ID tag's value as a 32-bit number.
    std::uint32_t GetAddress();

    std::uint8_t FUseKoef = 1;
    double FKi = 1.0;
    double FKu = 1.0;
    std::uint32_t FID = 1;
    bool FExtendedID = false;
    std::string FUserPassword;   // plain in memory, enciphered in the file; never logged
    std::string FAdminPassword;  // kept and saved; no request sends it
    std::uint32_t FMaxRowsCount = 8192;
    double FKc = 0.0;  // scale of the 3-byte powers
    double FCi = 0.0;  // scale of the 3-byte current

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    std::vector<std::uint8_t> MakeRequest(TSessionState stage, TMercuryBlock& block) override;
    std::size_t CheckCRCAndID(std::span<const std::uint8_t> answer, TMercuryBlock* block,
                              std::uint16_t& quality) override;
    // The answer CheckCRCAndID kept, its extended address cut to one byte.
    std::vector<std::uint8_t> AcceptedAnswer(std::span<const std::uint8_t>, std::size_t) override {
        return FAnswer;
    }
    std::string ErrorText(std::uint8_t code) override { return SetErrorText(code); }
    std::uint16_t DecodePollAnswer(TMercuryBlock* block, std::span<const std::uint8_t> answer) override;
    // Energy blocks wait for the meter constant and the ratios, power thresholds for the constant
    // and the integration time.
    bool PollHeld(const TMercuryBlock& block) override;
    // The start of a time correction goes to the application log too.
    void ReportCorrectionStart() override;
    // Any failed answer whose status bits are not 0 tests the session again, a data answer's too.
    bool RetestAfter(const TAnswerOutcome& outcome) const override { return outcome.Code != 0; }
    // An exception while the answer is taken still runs the failure before it goes on.
    bool TakeAnswer(TMercuryBlock* block, TAnswerOutcome& outcome) override;
    bool AuxilParamsReady() override;
    void EnableAuxilBlocks(bool enable, std::uint8_t index) override;
    void GenerateParams() override;
    void InitPermanentTags() override;
    void GeneratePermanentTags() override;
    void EnableBlocks(bool enable) override;
    void LoadIndividualSettings(const TXmlNode& node) override;
    void SaveIndividualSettings(INode& writer) override;

    // ---- answers ----
    // The decoders of commands 5, 8, 9 and 10; the quality of the block.
    std::uint16_t DecodeAnswer(TMercuryBlock* block, std::span<const std::uint8_t> answer);
    // The profile memory (command 6); outside a memory read it takes nothing.
    virtual std::uint16_t Cmd_ReadMemory(TMercuryBlock* block, std::span<const std::uint8_t> answer);
    void SetEnergyArrayMistake(TBlock* block, bool value) override;
    TSetScale Scale();

    // ---- catalogue ----
    void GenerateModelParams();
    void GenerateStatusWordFlags(const std::string& group);
    void GenerateStatusExtWordFlags(const std::string& group);
    void GenerateProgrammedFlags();
    // fixed: the group of the values fixed by the fixation command.
    void GenerateCurrentValues(bool fixed);
    void GenerateCurrentValues3(bool fixed);
    void GeneratePowerThreshHold();
    void GenerateEnergyParams();
    void GenerateCurrentTariffEnergy();
    // The blocks of one energy array (code a, number n) in its own group.
    void GenerateEnergyArrays(const std::string& group, std::uint8_t a, std::uint8_t n);
    TMercuryBlock* EnergyBlock(std::uint8_t cmd, std::uint8_t param, std::uint8_t a, std::uint8_t n);
    void GenerateJournalsParams();
    void GenerateEventsJournal();
    void GenerateQualityJournal();
    void GeneratePowerJournal();
    // records blocks (9, p, record) of one layout.
    void GenerateJournal(const std::string& group, std::uint8_t p, int layout, const char* text,
                         const char* text2, int records);

    // ---- profile archive ----
    // Groups "Профили мощностей" and "Массив k" with the tags of each array of the model; again
    // after a copy of the groups, which leaves them out.
    void PrepareHistoricalTags() override;
    void CreateHistoryTags(TGroup* group, std::uint8_t array);
    void ProcessHistoryQueue() override;
    void HistoryQueue(const THistoryOperation& operation);
    void HistoryData(const THistoryOperation& operation);
    // Steps over one 8-byte record of the memory.
    void NextRecord();
    std::uint32_t HourBlockSize() const { return (60 / FTi + 1) * 8; }
    // The slice word's value for one tag, or none when it cannot be computed.
    std::optional<TVariant> SliceValue(const TMercuryHistoryTag* tag, std::span<const std::uint8_t> record);
    bool IsModel(std::uint16_t mask) const { return SetModelIn(mask, Type()); }

    std::uint8_t FArrNum = 0;
    std::uint16_t FCurrentAddr = 0;
    TGroup* FProfilesGroup = nullptr;
    std::array<bool, 3> FEnergyMistake{};
    std::array<bool, 3> FEnergyOverflow{};
    std::vector<std::uint8_t> FAnswer;  // the accepted answer: one address byte and the data

    // The history read in hand.
    TDateTime FStartTime, FEndTime, FCurrTime, FFirstTime, FLastSlice;
    std::uint32_t FTi = 0;  // minutes
    std::uint32_t FReadCounter = 0;
    std::uint32_t FReadenBytes = 0;
    bool FCorrectArchiveDT = false;

    TMercuryTag* FATag = nullptr;
    TMercuryTag* FKnTag = nullptr;
    TMercuryTag* FKiTag = nullptr;
    std::array<TMercuryTag*, 3> FTiTag{};
    std::array<TMercuryTag*, 3> FEnergyTime{};
    std::array<TMercuryTag*, 3> FEnergyOffsetTag{};
    TMercuryTag* FTi0Tag = nullptr;
    TMercuryBlock* FABlock = nullptr;
    TMercuryBlock* FKnKiBlock = nullptr;
    std::array<TMercuryBlock*, 3> FTiBlock{};
    std::array<TMercuryBlock*, 3> FEnergyOffestBlock{};
};

// A model: its type, display text and profile size.
template <TDeviceType Model>
class TSetModel : public TSetCounter {
public:
    TSetModel() : TSetCounter(Model) {}
    std::unique_ptr<TDevice> CloneSelf() const override { return CloneDevice(*this); }
    // The oldest meters know only the one-byte address.
    void LoadSettings(const TXmlNode& node) override {
        TSetCounter::LoadSettings(node);
        if constexpr (Model == dtSet4TM01 || Model == dtSet4TM02 || Model == dtSet4TM03) {
            if (FID > 255) FID = 0;
            FExtendedID = false;
        }
    }

protected:
    // This model reads no transformation ratios: its values are taken unscaled.
    TBlock* SelectReadBlock() override {
        if constexpr (Model == dtSeb1TM02D)
            for (TMercuryTag* tag : {FKnTag, FKiTag}) tag->SetValue(TVariant(1.0));
        return TSetCounter::SelectReadBlock();
    }
};

using TPSch4TM05 = TSetModel<dtPSCh405>;
using TPSch4TM05M = TSetModel<dtPSCh405M>;
using TPSch4TM05D = TSetModel<dtPSCh405D>;
using TPSch4TM05MD = TSetModel<dtPSCh405MD>;
using TPSch4TM05MK = TSetModel<dtPSCh405MK>;
using TPSch4TM05MN = TSetModel<dtPSCh405MN>;
using TSet4TM01 = TSetModel<dtSet4TM01>;
using TSet4TM02 = TSetModel<dtSet4TM02>;
using TSet4TM03 = TSetModel<dtSet4TM03>;
using TSet4TM02M = TSetModel<dtSet4TM02M>;
using TSet4TM03M = TSetModel<dtSet4TM03M>;
using TSeb1TM01 = TSetModel<dtSeb1TM01>;
using TSeb1TM02 = TSetModel<dtSeb1TM02>;
using TSeb1TM02D = TSetModel<dtSeb1TM02D>;
using TSeb1TM02M = TSetModel<dtSeb1TM02M>;
using TSeb1TM03 = TSetModel<dtSeb1TM03>;

// A new, uninitialised device of the family's type; null for any other type.
std::unique_ptr<TDevice> CreatePSChDevice(TDeviceType type);
// Puts the sixteen models into the configuration's factory.
void RegisterSet4tm();

}  // namespace orvik
