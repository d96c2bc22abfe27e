#pragma once
// The CE303 electricity meter over IEC 61107 mode C: its catalogue of 217 parameters read by 50
// R1 commands, the decoders of its date, time and summer-time answers, the reads that ask for the
// previous day or month, and the correction of its clock ("CTIME") on a command or once a day.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "drivers/electric/IEC61107Unit.h"
#include "foundation/DateTimeUnit.h"

namespace orvik {

namespace CE303Texts {
inline constexpr const char* TypeString = "CE303";
inline constexpr const char* CorrectionGroup = "Time Correction";
inline constexpr const char* CorrectTagDesc = "Команда коррекции времени счетчика";
inline constexpr const char* StatusTagDesc = "Команда коррекции времени счетчика";
inline constexpr const char* AutoTagDesc = "Автоматическая коррекция времени";
inline constexpr const char* OPCCorrection = "По OPC интерфейсу поступила команда коррекции времени";
inline constexpr const char* AutoCorrection = "Автоматическая коррекция времени";
inline constexpr const char* NoDifference =
    "Не удалось расчитать разницу между временем ЭВМ и временем счётчика.";
inline constexpr const char* OverHour =
    "Расхождение между временем ЭВМ и временем прибора, больше часа. Синхронизация отклонена";
inline constexpr const char* OverLimit = "Расхождение времени превышает заданную величину: %u";
inline constexpr const char* Corrected = "Время прибора успешно скорректировано.";
inline constexpr const char* Refused = "Не удалось выполнить корректировку времени, отказ прибора.";
}  // namespace CE303Texts

// The local wall clock of the CE303 driver (dated requests, the correction); tests set their own and
// restore it.
using TCE303Clock = std::function<TDateTime()>;
TCE303Clock& CE303Clock();
TDateTime CE303Now();

class TCE303Device;

// The CE303's own blocks, apart from other meters' blocks of the same names.
namespace CE30xUnit {

// A read whose request carries a month: "CMD( M.YY)".
class TReadMonthDataBlock : public IEC61107Blocks::TReadWriteBlock {
public:
    using IEC61107Blocks::TReadWriteBlock::TReadWriteBlock;
    void PrepareBuffer(unsigned month, unsigned year);
};

// The month before the current one, asked for whenever the request goes out.
class TReadPrevMonthBlock : public TReadMonthDataBlock {
public:
    using TReadMonthDataBlock::TReadMonthDataBlock;
    void PrepareReadBuffer() override;
    void PrepareSend() override { PrepareReadBuffer(); }
};

// A read whose request carries a day: "CMD( D. M.YY)".
class TReadDayDataBlock : public IEC61107Blocks::TReadWriteBlock {
public:
    using IEC61107Blocks::TReadWriteBlock::TReadWriteBlock;
    void PrepareBuffer(unsigned day, unsigned month, unsigned year);
};

// The day 24 hours before the moment the request goes out.
class TReadPrevDayBlock : public TReadDayDataBlock {
public:
    using TReadDayDataBlock::TReadDayDataBlock;
    void PrepareReadBuffer() override;
    void PrepareSend() override { PrepareReadBuffer(); }
};

// Reads the meter's time ("TIME_"), then writes "CTIME(n)" with n = computer time - meter time in
// seconds, so a positive n moves a late meter forward.
class TCorrectTimeBlock : public IEC61107Blocks::TReadWriteBlock {
public:
    enum TStep : std::uint8_t { stepRead, stepCorrect };
    // No difference is known.
    static constexpr std::int64_t NoDiff = 134217728;

    explicit TCorrectTimeBlock(TCE303Device* device);
    void Reset() override { FCurrentStep = stepRead; }
    std::uint8_t ProcessIncomingData(std::span<const std::uint8_t> data, std::uint16_t& quality) override;
    std::uint32_t GetWriteBuffSize() const override;
    std::size_t GetWriteBuff(std::span<std::uint8_t> data) const override;
    std::span<const std::uint8_t> GetWriteBuffPointer() const override;
    void PrepareCorrectBuffer();

    TStep FCurrentStep = stepRead;
    TIEC61107Bytes FCorrectBuff;
    std::int64_t FDiffTime = NoDiff;

private:
    std::uint8_t ProcessCorrectTimeReply(std::span<const std::uint8_t> data, std::uint16_t& quality);
    void SetStatusMessage(const std::string& text);
    TCE303Device* FOwner;
};

}  // namespace CE30xUnit

class TCE303Device : public TIEC61107Device {
public:
    static constexpr std::uint8_t DefaultMaxCorrection = 29;
    static constexpr std::int64_t CorrectionCheckPeriod = 30000;

    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = CE303Texts::TypeString; }
    bool GetExclusiveAccessFlag() override { return true; }
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void Start(bool manual) override;
    void ProcessSystemTag(TTag* tag) override;

    // The correction outcome: shown in "Status" and logged.
    void SetCorrectionStatus(const std::string& text);

    TSystemTag* GetCorrectTag() const { return FCorrCmd; }
    TSystemTag* GetStatusTag() const { return FCorrStatus; }
    TSystemTag* GetAutoTag() const { return FAutoCorrectTimeTag; }
    CE30xUnit::TCorrectTimeBlock* GetCorrectTimeBlock() const { return FCorrectTimeBlock; }

    bool FCorrCmdFlag = false;
    bool FAutoCorrectTime = false;
    std::uint8_t FHourCorr = 0;
    std::uint8_t FMinCorr = 0;
    std::uint8_t FMaxCorrection = DefaultMaxCorrection;
    bool FWasCorrection = false;
    std::int64_t FLastCorrCheckTime = 0;

protected:
    void GenerateParams() override;
    void PrepareInternalBlocks() override;
    void PrepareSystemTagsTimeCorrection() override;
    TIEC61107Block* ProcessCorrectTime() override { return FCorrectTimeBlock; }
    bool EnablePollStart() override;
    void SpecificInit() override;
    void InitSystemTagsState() override;
    TBlock* SelectReadBlock() override;

private:
    void GenerateInformationParams();
    void GenerateDateTimeParams();
    void GenerateQualityParams();
    void GenerateCalcGroupParams();
    void GenerateEnergyParams(const std::string& group, const char* const commands[4], int blockKind);
    IEC61107Blocks::TReadWriteBlock* CreatePrevDayReadBlock(const std::string& command);
    IEC61107Blocks::TReadWriteBlock* CreatePrevMonthReadBlock(const std::string& command);
    void CheckCorrectionFlags();

    TSystemTag* FCorrCmd = nullptr;
    TSystemTag* FCorrStatus = nullptr;
    TSystemTag* FAutoCorrectTimeTag = nullptr;
    CE30xUnit::TCorrectTimeBlock* FCorrectTimeBlock = nullptr;
};

// Reply decoders of the CE303.
TDataProcessMethod ProcessTRSUMMethod();
TDataProcessMethod ProcessDateMethod();
TDataProcessMethod ProcessTimeMethod();

void RegisterCE303();

}  // namespace orvik
