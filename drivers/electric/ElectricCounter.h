#pragma once
// The base of the meters that talk a binary request/answer protocol with a parameter catalogue:
// the registry of parameters (group, name, request block, place in the answer), the request blocks,
// the permanent tags the driver needs for itself, the session system tags (session, fixation, time
// correction), the session state machine (test, open, fixation, time correction, a command of the
// meter's own, poll) with the answer handling and retries, the common settings, and the handling of
// lost channels, the enable tag, block failures and tag qualities. A driver gives the frames, the
// error texts and the decoding of the poll answers.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/DevicesUnit.h"
#include "drivers/modbus/ModbusSpace.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace ElectricTexts {
inline constexpr const char* BlockName = "Блок";
inline constexpr const char* TimeCorrectionGroup = "Time Correction";
inline constexpr const char* SessionOpenedDesc = "Сессия открыта";
inline constexpr const char* FixDesc = "Команда фиксации данных в счетчике";
inline constexpr const char* FixTimeDesc = "Дата и время фиксации данных в счетчике";
inline constexpr const char* SecondDesc = "Секунда для коррекции времени счетчика";
inline constexpr const char* MinuteDesc = "Минута для коррекции времени счетчика";
inline constexpr const char* HourDesc = "Час для коррекции времени счетчика";
inline constexpr const char* CorrectDesc = "Команда коррекции времени счетчика";
inline constexpr const char* StatusDesc = "Результат по последней коррекции";
inline constexpr const char* AutoDesc = "Автоматическая коррекция времени";
inline constexpr const char* CorrectionStart = "Запуск процедуры корректировки времени";
inline constexpr const char* CorrectionDone = "Успешно выполнена операция коррекции времени";
inline constexpr const char* FixStart = "Запуск процедуры фиксации данных";
}  // namespace ElectricTexts

enum class TMercuryAccess : std::uint8_t { maUser = 0, maAdmin = 1 };
enum class TMercuryHistOperation : std::uint8_t { choNone, choAux, choQueue, choData };
// The step of the meter session; ssCommand sends a command of the meter's own.
enum class TSessionState : std::uint8_t { ssTest, ssOpenSession, ssFix, ssPoll, ssCorrectTime, ssCommand };

inline constexpr std::uint32_t MercuryNoPeriod = 0xFFFFFFFF;

// One request: command, parameter and sub-parameter (MercuryNoSubParam: none sent).
class TMercuryBlock : public TBlock {
public:
    // Both periods "none" until tags bound at the start lower them.
    void Start() override;

    std::uint8_t FCmd = 0;
    std::uint8_t FParam = 0;
    std::uint16_t FSubParam = 0xFFFF;
    std::uint8_t FBytes = 0;
    bool FEnergy = false;  // depends on the transformer ratios
    bool FPowerThreshHold = false;
};

// One catalogue entry.
class TMercuryParam {
public:
    void SetGroupName(const std::string& value);
    void SetIntName(const std::string& value);
    const std::string& GetGroupName() const { return FGroupName; }
    const std::string& GetIntName() const { return FIntName; }
    const std::string& GetFullName() const { return FFullName; }

    std::string Description;
    TMercuryAccess AccessLevel = TMercuryAccess::maUser;
    TMercuryBlock* Block = nullptr;  // not owned
    TVarType vType = varDouble;
    std::uint8_t Index = 0;
    std::uint8_t SubIndex = 0;
    bool ReadOnly = true;

private:
    void SetFullName() { FFullName = FGroupName + "." + FIntName; }
    std::string FGroupName, FIntName, FFullName;
};

// A user tag bound to a catalogue entry by the entry's full name ("intname").
class TMercuryTag : public TSimpleTag {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;
    void BindParam(const TMercuryParam* param, bool newTag);
    void SetParam(TMercuryParam* param);

    TMercuryAccess FAccessLevel = TMercuryAccess::maUser;
    TMercuryBlock* FBlock = nullptr;
    std::string FIntName;
    TMercuryParam* FParam = nullptr;
};

// An archive tag.
class TMercuryHistoryTag : public THistoryTag {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
    void Assign(const TTag& source) override;

    std::uint8_t FIndex = 0;
    std::uint8_t FArrNumm = 0;
    bool FEnergy = false;
};

// A load-profile time as whole minutes since the date origin (a hair is added, so a whole minute
// stored as a double is not floored to the one before), and back.
std::int64_t ProfileMinuteOf(TDateTime t);
TDateTime ProfileMinuteTime(std::int64_t minute);

class TElectricCounter : public TDevice {
public:
    static constexpr std::uint32_t MaxReceive = 512;
    // The error codes of a status answer (the low four bits of the byte after the address) the
    // session acts on; the same in every protocol of the family.
    static constexpr std::uint8_t StatusBadCommand = 1;
    static constexpr std::uint8_t StatusSessionClosed = 5;

    ~TElectricCounter() override;
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TMercuryTag>(); }
    void Start(bool manual) override;
    void Stop() override;

    // ---- registry ----
    void AddParamGroup(const std::string& name);
    TMercuryBlock* CreateMercBlock(std::uint8_t cmd, std::uint8_t param, std::uint16_t subParam);
    TMercuryParam* CreateParam(std::uint8_t index, std::uint8_t subIndex, bool readOnly,
                               const std::string& description, TVarType vType, TMercuryAccess access,
                               TMercuryBlock* block, const std::string& groupName,
                               const std::string& intName);
    TMercuryTag* CreatePermanentTag(TVarType vType);
    TMercuryHistoryTag* CreateHistoryTag(const std::string& name, const std::string& description,
                                         TVarType vType, bool energy, std::uint8_t arrNumm,
                                         std::uint8_t index, TGroup* group);
    // The first entry of that full name (case-sensitive), or null.
    TMercuryParam* FindParam(const std::string& fullName) const;
    // Null out of range.
    TMercuryParam* GetParam(long index) const;
    std::size_t GetParamsCount() const { return FParams.size(); }
    // The internal names of a group's entries in catalogue order, each with its entry.
    std::vector<std::pair<std::string, TMercuryParam*>> GetParamsList(const std::string& groupName) const;
    const std::vector<std::string>& GetParamsGroups() const { return FParamsGroups; }
    bool IsAuxilBlock(const TBlock* block) const;
    TTagsList& GetPermanentTags() { return FPermanentTags; }
    TSystemTag* GetSessionOpenedTag() const { return FSessionOpenedTag; }
    TSessionState GetState() const { return FState; }

    // ---- settings ----
    std::uint32_t FTryDelay = 1000;
    std::uint32_t FTryCount = 3;
    std::uint32_t FTestPeriod = 20000;
    std::uint16_t FMaxInSize = 16;
    bool FAutoCorrectTime = false;
    std::uint8_t FHourCorr = 0, FMinCorr = 0, FSecondCorr = 0;

protected:
    // What became of an answer that was not taken: the block's quality, whether it was an error
    // status answer, and the status bits of the byte after the address (0 without an answer).
    struct TAnswerOutcome {
        std::uint16_t Quality = OPC_QUALITY_COMM_FAILURE;
        bool ErrorAnswer = false;
        std::uint8_t Code = 0;
    };

    // ---- driver operations ----
    // The request of a session step; in ssPoll the read of the block.
    virtual std::vector<std::uint8_t> MakeRequest(TSessionState stage, TMercuryBlock& block) = 0;
    // The answer's data with one address byte before it, from a received answer CheckCRCAndID
    // found `length` long; by default its first `length` bytes.
    virtual std::vector<std::uint8_t> AcceptedAnswer(std::span<const std::uint8_t> answer,
                                                     std::size_t length);
    // The device message for an error status code.
    virtual std::string ErrorText(std::uint8_t code) = 0;
    // The quality of a poll answer (one address byte, then the data), the block's tags set from it.
    virtual std::uint16_t DecodePollAnswer(TMercuryBlock* block, std::span<const std::uint8_t> answer) = 0;
    // A due read block the poll passes over for now (its scaling not yet known).
    virtual bool PollHeld(const TMercuryBlock&) { return false; }
    // Whether the meter's own command is due, announced; FCommandBlock carries it.
    virtual bool CommandDue() { return false; }
    // The start of a time correction is told as a device message.
    virtual void ReportCorrectionStart();
    // Whether a failure in the poll sends the session back to the test (else on to the next block).
    virtual bool RetestAfter(const TAnswerOutcome& outcome) const { return outcome.ErrorAnswer; }
    // Whether a block's failure, after its tries, ends the history operation in hand: unless a
    // channel switch takes over.
    virtual bool FailureEndsOperation(const TMercuryBlock* block, std::uint16_t quality, bool switched) const;
    // Takes the answer in the task; false when it was not taken (the outcome says why).
    virtual bool TakeAnswer(TMercuryBlock* block, TAnswerOutcome& outcome);
    virtual bool AuxilParamsReady();
    // The answer's length without its CRC, or 0 (quality set, the bad packet counted).
    virtual std::size_t CheckCRCAndID(std::span<const std::uint8_t> answer, TMercuryBlock* block,
                                      std::uint16_t& quality) = 0;
    virtual void EnableAuxilBlocks(bool enable, std::uint8_t index) = 0;
    // The base empties the read blocks, the entries and the group names.
    virtual void GenerateParams();
    virtual void InitPermanentTags() = 0;
    virtual void GeneratePermanentTags() = 0;
    virtual void EnableBlocks(bool enable) = 0;
    // Each tag of the block (every device tag without one): the failure-value rule, then the change
    // report.
    virtual void UpdateTags(TBlock* block);
    virtual void LoadIndividualSettings(const TXmlNode& node) = 0;
    virtual void SaveIndividualSettings(INode& writer) = 0;
    // Marks whether the block failed while it was reading an energy array for history.
    virtual void SetEnergyArrayMistake(TBlock*, bool) {}

    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void ProcessEnableTag() override;
    void ProcessSystemTag(TTag* tag) override;
    bool ProcessChannelsDisconnectedState() override;
    bool ProcessCheckSecondChannelData(int index) override;
    TBlock* GetCheckSecondChannelBlock() override;
    bool EnableReadData() override;
    void SetBlockFailState(TBlock* block, std::uint16_t quality) override;
    TBlock* SelectReadBlock() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void ProcessIncomingData() override;
    // No write blocks: what the session sends the meter besides reads are its own steps.
    void PrepareWriteBlocks() override {}
    void ProcessWriteQueue() override {}

    // ---- helpers ----
    void InitPermanentTag(TMercuryTag* tag);
    // Only while the block carries no more tags than the given permanent ones.
    void EnableAuxilParam(bool enable, TMercuryBlock* block, std::initializer_list<TMercuryTag*> tags);
    static std::int64_t MinutesDiff(TDateTime a, TDateTime b);
    std::uint32_t GetMaxInSize() const { return std::min<std::uint32_t>(FMaxReceiveSize, FMaxInSize); }
    // The history helpers, run inside the OPC write section. The operation in hand (the first
    // queued) is answered with success and no values.
    void ClearCurrentOperation(bool success);
    struct THistoryWindow {
        TDateTime Start, End;
    };
    // The window a history operation asks for, `last` being the newest record and `tiDays` one
    // period. A bound it leaves out is counted from the other by its count of periods (back from
    // `last` when it gives neither); with no bounds and no count, from the first operation tag's
    // advised time to `last`; equal bounds make one period. Sets FSortAsc: a window counted back or
    // given end first is answered newest first.
    THistoryWindow HistoryWindow(const THistoryOperation& operation, TDateTime last, double tiDays);
    // The operation in hand gets its values sorted and cut to its bounds; answered once no history
    // tag is left to read for it.
    void FinishHistOperation();
    // Whether there is history work: answers everything while disconnected, drops canceled
    // operations.
    bool CheckHistoryRequestsForExecution();
    // Every queued operation answered, unsuccessful and without values.
    void AnswerHistoryOperations();
    // Hands a prepared task to the run's task pool (to the channel itself outside a run).
    void SendTask(TChannelTask* task, int channelIndex);
    bool SessionIdle() const;
    void SetSessionOpened(bool value);
    // The value of a tag as a number; none while it is Null or no number.
    static std::optional<double> TagNumber(TTag* tag);
    // The low byte of a tag's number; 0 for Null, empty or no number.
    static std::uint8_t TagByte(TTag* tag);
    // True when the tag holds a true value; false for Null, empty or no Boolean.
    static bool TagBool(TTag* tag);
    // True once in the second the automatic time correction is set for: the correction tags then
    // hold that time.
    bool AutoCorrectionDue();
    // A session step's block (test, open), unless its last failure still waits out the try delay.
    TMercuryBlock* SessionStepBlock(TMercuryBlock* block);
    // The next read block due on the current channel from FBlockIndex on, passing over those
    // PollHeld keeps back; none once the list is walked, and the next walk starts from the top.
    TMercuryBlock* NextDueBlock();
    // A step of the poll state: the automatic correction and the pending commands first.
    TBlock* SelectPollBlock();
    // The answer of a session step, or of a read in the poll; its quality.
    std::uint16_t TakeStepAnswer(TMercuryBlock* block, std::span<const std::uint8_t> answer);
    // An error status answer: logged, never retried.
    void TakeErrorAnswer(TMercuryBlock* block, std::uint8_t code);
    // A good answer to the block: the block and its tags good, the meter connected, on to the next.
    void AcceptGoodAnswer(TMercuryBlock* block);
    // Sends the block's request again while it has tries left; false once they are spent.
    bool RetryRequest(TMercuryBlock* block);
    // The request again while the block has tries, else the failure: the block or the channel, the
    // history operation, and the next step of the session.
    void FailAnswer(TMercuryBlock* block, const TAnswerOutcome& outcome);

    std::unique_ptr<TModbusSpace> FModbusSpace;
    TTagsList FPermanentTags{true};
    TBlocksList FAuxilBlocks{false};
    std::vector<std::string> FParamsGroups;
    std::vector<std::unique_ptr<TMercuryParam>> FParams;
    TSystemTag* FFix = nullptr;
    TSystemTag* FFixTime = nullptr;
    TSystemTag* FCorrSecond = nullptr;
    TSystemTag* FCorrMinute = nullptr;
    TSystemTag* FCorrHour = nullptr;
    bool FCorrCmdFlag = false;
    TSystemTag* FCorrCmd = nullptr;
    TSystemTag* FCorrState = nullptr;
    TSystemTag* FAutoCorrectTimeTag = nullptr;
    TSystemTag* FSessionOpenedTag = nullptr;
    TMercuryBlock* FTestBlock = nullptr;
    TMercuryBlock* FOpenBlock = nullptr;
    TMercuryBlock* FCloseBlock = nullptr;
    TMercuryBlock* FFixBlock = nullptr;
    TMercuryBlock* FCorrectTimeBlock = nullptr;
    TMercuryBlock* FCommandBlock = nullptr;  // the meter's own command, where it has one
    TMercuryBlock* FArchiveReadBlock = nullptr;
    TMercuryHistOperation FHistOperation = TMercuryHistOperation::choNone;
    TSessionState FState = TSessionState::ssTest;
    bool FSortAsc = true;
    TTagsList FOperTags{false};
    std::int64_t FLastPollTime = 0;
    bool FWasCorrection = false;
    bool FFixFlag = false;
    TGroup* FCorrectionGroup = nullptr;
};

}  // namespace orvik
