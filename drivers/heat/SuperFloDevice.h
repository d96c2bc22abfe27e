#pragma once
// The SuperFlo-21B flow computer: a parameter device whose catalogue is built in code (the clock
// and, for each of four metering runs, flow, pipe, gas and orifice groups and the archive groups).
// Every group has its own request block; each block carries its command, its answer handler and
// its failure handler. Archive records are read on a client's command through the archive groups'
// tags; the device clock is brought to the server's by a correction procedure run in steps.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/DeviceWithParams.h"
#include "drivers/heat/SuperFloFrames.h"
#include "foundation/DateTimeUnit.h"

namespace orvik {

namespace SuperFloDeviceTexts {
inline constexpr const char* TypeName = "SuperFlo-21B";
inline constexpr const char* BlockName = "Блок";
inline constexpr const char* GroupClock = "Системное время";
inline constexpr const char* GroupFlow = "Параметры потока";
inline constexpr const char* GroupPipe = "Свойства трубопровода";
inline constexpr const char* GroupGas = "Свойства газа";
inline constexpr const char* GroupOrifice = "Параметры диафрагмы";
inline constexpr const char* RunGroup = "%s %u";
inline constexpr const char* TimeCorrectionGroup = "Time Correction";
inline constexpr const char* CorrectCmdDesc = "Команда коррекции времени счетчика";
inline constexpr const char* AutoCorrectDesc = "Режим автоматической коррекции времени";
inline constexpr const char* StatusDesc = "Результат процедуры коррекции времени";
inline constexpr const char* SGasWriteFailed =
    "Не удалось выполнить процедуру записи компонентного состава для ТП%u";
inline constexpr const char* SNoAnswerSuffix = ", устройство не отвечает";

// Archive groups and rows.
inline constexpr const char* GroupMinuteArchive = "Минутный архив";
inline constexpr const char* GroupHourArchive = "Часовой архив";
inline constexpr const char* GroupDayArchive = "Суточный архив";
inline constexpr const char* GroupGasArchive = "Архив свойств газа";
inline constexpr const char* GroupEventsArchive = "Архив событий";
// The device's own spelling.
inline constexpr const char* CommandDesc = "Команда чтения: 1-начать чтение, сбрасыаается в 0 по завершению";
inline constexpr const char* ArchiveStatusDesc = "Статус выполнения команды";
inline constexpr const char* ArchiveDateDesc = "Дата и время архивной записи";

// Archive statuses.
inline constexpr const char* ArchiveTimeFormat = "dd.mm.yyyy hh:nn:ss";
inline constexpr const char* SBadArchiveTime = "Задано некорректное время архива";
inline constexpr const char* SArchiveFromCache = "Чтение архива за \"%s\" успешно завершено (кэш)";
inline constexpr const char* SFlowArchiveRead = "Чтение архива, начальная дата %s";
inline constexpr const char* SGasArchiveRead = "Чтение архива свойств газа, начальная дата %s";
inline constexpr const char* SEventsArchiveRead = "Чтение архива событий, начальная дата %s";
inline constexpr const char* SNoArchiveData =
    "Не удалось прочитать архивные данные, возможно отсутствуют в приборе";
inline constexpr const char* SArchiveDone = "Чтение архива успешно завершено";
inline constexpr const char* SArchiveFailed = "Не удалось выполнить чтение архивов";

// Clock correction statuses; the two "already running" texts differ in the device's own words.
inline constexpr const char* SCorrectionStart = "Запуск процедуры коррекции времени";
inline constexpr const char* SCorrectionRunning = "Процедура коррекции времени уже запущена";
inline constexpr const char* SCorrectionStillRunning = "Процедуры коррекции времени уже запущена";
inline constexpr const char* SNoCorrectionNeeded =
    "Прибор не нуждается в синхронизации, текущее расхожение менее %d секунд";
inline constexpr const char* SCorrectionBy = "Коррекция времени на %d секунд";
inline constexpr const char* SCorrectionStarted = "Запущена процедура коррекции времени в приборе";
inline constexpr const char* SCorrectionFailed = "Не удалось выполнить коррекцию времени";
}  // namespace SuperFloDeviceTexts

class TSuperFloDevice;

class TSuperFlo21BBlock : public DeviceWithParams::TParamBlock {
public:
    using TResponseFunction = std::function<std::uint16_t(TSuperFlo21BBlock*, const TSuperFloResponse&)>;
    using TFailFunction = std::function<void(TSuperFlo21BBlock*, const TSuperFloResponse&)>;

    // Header and payload (no CRC); empty: nothing to send.
    virtual std::vector<std::uint8_t> MakeRequest(TSuperFloDevice& device);

    std::uint8_t FCmd = 0;
    TResponseFunction FResponseFunction;
    TFailFunction FFailFunction;  // runs on every failed answer; acts on the last try itself

protected:
    virtual std::vector<std::uint8_t> Payload() { return {}; }
};

class TReadTimeBlock : public TSuperFlo21BBlock {
public:
    // Most time between two clock reads while a correction is being compensated, ms.
    static constexpr std::uint32_t WaitPeriod = 256000;

    // While the end of a correction is awaited the clock is read even without tags.
    bool GetEnable() const override { return FWaitCorrectionEnd || TSuperFlo21BBlock::GetEnable(); }
    std::uint32_t GetPeriod(int index) const override;

    std::int16_t FCurrRTCError = 0;  // of the last clock answer; non-zero while the device compensates
    bool FWaitCorrectionEnd = false;
};

class TWriteTimeBlock : public TSuperFlo21BBlock {
public:
    void Start() override {}
    std::vector<std::uint8_t> MakeRequest(TSuperFloDevice& device) override;
    std::int16_t FCorrection = 0;  // seconds

protected:
    std::vector<std::uint8_t> Payload() override { return SuperFloCorrectionPayload(FCorrection); }
};

class TBlockWithRun : public TSuperFlo21BBlock {
public:
    std::uint16_t FRun = 0;  // 0-3

protected:
    std::vector<std::uint8_t> Payload() override { return SuperFloRunPayload(FRun); }
};

class TGasSettBlock : public TBlockWithRun {
public:
    // A write waits for a reading taken after it was asked for.
    void EnableImmediateRun() override {
        FTimeStamp = 0;
        TBlockWithRun::EnableImmediateRun();
    }

    float FDensity = 0;
    float FCaloricity = 0;
    float FN2 = 0;
    float FCO2 = 0;
    std::int64_t FTimeStamp = 0;  // ms tick of the last good answer; 0: none since the last request
};

class TWriteGasSettBlock : public TBlockWithRun {
public:
    bool GetEnable() const override {
        return TBlockWithRun::GetEnable() && FReadBlock && FReadBlock->FTimeStamp != 0;
    }
    void SetEnable(bool value) override {
        TBlockWithRun::SetEnable(value);
        if (value && FReadBlock) FReadBlock->EnableImmediateRun();
    }
    void Start() override {}
    // Asked for, whether or not the fresh reading has come.
    bool GetPending() const { return TBlockWithRun::GetEnable(); }

    TGasSettBlock* FReadBlock = nullptr;

protected:
    std::vector<std::uint8_t> Payload() override;
};

// One archive group's block: a write block that runs when a client writes the group's tags. It
// reads the record of the time the group's date and time parts give once "Command" is set, keeps
// every record an answer brings and serves later requests for a time it holds without a request.
class TArchiveBlock : public TBlockWithRun {
public:
    // Parameter indexes of the group's rows.
    enum TIndex {
        aiCommand = -1,
        aiYear = -2,
        aiMonth = -3,
        aiDay = -4,
        aiHour = -5,
        aiMinute = -6,
        aiSecond = -7,
        aiStatus = -8,
        aiDate = 2,
    };

    void Start() override;
    std::vector<std::uint8_t> MakeRequest(TSuperFloDevice& device) override;
    // The block's answer handler.
    virtual TResponseFunction PrepareResponseFunction();
    // Acts on the last try: "Command" back to false and the failure in "Status".
    TFailFunction PrepareFailFunction();
    // The local time the date and time tags give, as Unix seconds; 0 when they give no time.
    std::uint32_t MakeArchiveTime() const;
    // Logs a non-empty text and shows it in "Status".
    void SetStatusTagValue(const std::string& text);
    // True when the last request asked for nothing: the written values were taken as they are.
    bool GetWriteTaken() const { return FWriteTaken; }

    TSuperFloDevice* FDevice = nullptr;
    TTag* FStatusTag = nullptr;  // found at start
    TTag* FCmdTag = nullptr;     // found at start
    std::set<int> FInfoSet;      // indexes of the record's values
    std::uint16_t FBaseIndex = 0;

protected:
    virtual std::size_t RecordSize() const = 0;
    virtual std::size_t MinAnswerSize() const = 0;
    // Status of a request that goes to the device.
    virtual const char* ReadText() const = 0;
    // Index of the cached record that serves the time, or -1.
    virtual long FindCached(std::uint32_t time) const;
    // Status of a time served from the cache; empty: none.
    virtual std::string CachedText(std::uint32_t) const { return {}; }
    // The record's values by index (besides "Date").
    virtual void SetRecordValues(std::span<const std::uint8_t> row) = 0;

    std::uint16_t Response(TSuperFlo21BBlock* block, const TSuperFloResponse& r);
    void Fail(TSuperFlo21BBlock* block, const TSuperFloResponse& r);
    // Shows a record: "Date" and the values; "Command" back to false.
    void SetRowTags(std::span<const std::uint8_t> row);
    void SetCommandFalse();
    void SetValueTag(int index, const TVariant& value);
    void Publish();

    std::vector<std::vector<std::uint8_t>> FBase;  // the cached records, as received
    bool FWriteTaken = false;
};

class TFlowArchiveBlock : public TArchiveBlock {
public:
    TFlowArchiveBlock();

protected:
    std::size_t RecordSize() const override { return SuperFloFlowRowSize; }
    std::size_t MinAnswerSize() const override { return SuperFloMinFlowArchive; }
    const char* ReadText() const override { return SuperFloDeviceTexts::SFlowArchiveRead; }
    std::string CachedText(std::uint32_t time) const override;
    void SetRecordValues(std::span<const std::uint8_t> row) override;
};

// Gas and events archives: a time between two cached records is served by the later one.
class TGasArchiveBlock : public TArchiveBlock {
public:
    TGasArchiveBlock();

protected:
    std::size_t RecordSize() const override { return SuperFloGasRowSize; }
    std::size_t MinAnswerSize() const override { return SuperFloMinGasArchive; }
    const char* ReadText() const override { return SuperFloDeviceTexts::SGasArchiveRead; }
    long FindCached(std::uint32_t time) const override;
    void SetRecordValues(std::span<const std::uint8_t> row) override;
};

class TEventsArchiveBlock : public TArchiveBlock {
public:
    TEventsArchiveBlock();

protected:
    std::size_t RecordSize() const override { return SuperFloEventsRowSize; }
    std::size_t MinAnswerSize() const override { return SuperFloMinEventsArchive; }
    const char* ReadText() const override { return SuperFloDeviceTexts::SEventsArchiveRead; }
    long FindCached(std::uint32_t time) const override;
    void SetRecordValues(std::span<const std::uint8_t> row) override;
};

class TSuperFlo21BParam : public DeviceWithParams::TParam {
public:
    TSuperFlo21BParam(std::string name, bool pollOnce, bool readOnly, int index, std::uint16_t type,
                      std::string description, std::string group)
        : TParam(std::move(name), std::move(group), std::move(description), readOnly, type, index, pollOnce) {
    }
};

class TSuperFloDevice : public TParamsDevice {
public:
    enum class TState { stPoll, stCorrectTime, stReadArchive };

    static constexpr std::uint16_t MaxCorrectionLimit = 300;
    static constexpr std::uint8_t DefaultHourCorr = 3;
    static constexpr int RunCount = 4;

    std::unique_ptr<TDevice> CloneSelf() const override;
    std::unique_ptr<TBlock> CreateBlock() override { return nullptr; }
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void GetDeviceTypeString(std::string& text) override { text = SuperFloDeviceTexts::TypeName; }
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    void GetDeviceID(TVariant& value) override { value = TVariant(FID); }
    void Stop() override;
    // A gas write waiting for its fresh reading keeps its write task open.
    bool IsActiveWriteBlocks() override;

    void SetMaxCorrectionTime(std::uint16_t seconds);
    void SetMinCorrectionTime(std::uint16_t seconds);
    std::uint16_t GetMaxCorrectionTime() const { return FMaxCorrectionTime; }
    std::uint16_t GetMinCorrectionTime() const { return FMinCorrectionTime; }
    // The device clock now, from the last clock answer.
    TDateTime GetDeviceCurrentTime() const;
    // The device number the answers must carry: the "ID" tag's value.
    std::uint8_t CurrentID() const;
    // The server's local time the clock correction compares with (FLocalClock when set).
    TDateTime LocalNow() const;
    // The step the correction request carries, logged: device time minus local time in whole
    // seconds, held to the largest step.
    std::int16_t PrepareCorrection();

    // Checks one answer of the block; messages go to the log.
    std::uint16_t CheckPacket(TSuperFlo21BBlock* block, std::span<const std::uint8_t> received,
                              TSuperFloResponse& response);
    // 192 when the answer holds the handler's record (minSize over the received bytes, recordEnd
    // within the length byte and the frame), else the error quality, logged with the block's name.
    std::uint16_t CheckInDataSize(TSuperFlo21BBlock* block, const TSuperFloResponse& response,
                                  std::size_t minSize, std::size_t recordEnd);

    std::uint8_t FID = 1;
    bool FEnableCorr = false;
    std::uint8_t FHourCorr = DefaultHourCorr;
    std::uint8_t FMinuteCorr = 0;
    std::uint8_t FSecondCorr = 0;
    TState FState = TState::stPoll;
    TDateTime FCurrentTime;
    std::int64_t FCurrentTimeStamp = 0;
    std::int32_t FTimeZone = 0;

    TReadTimeBlock* FReadTimeBlock = nullptr;      // owned by the read blocks
    TWriteTimeBlock* FCorrectTimeBlock = nullptr;  // owned by the write blocks
    TSystemTag* FCorrectTimeTag = nullptr;
    TSystemTag* FEnableCorrectTag = nullptr;
    TSystemTag* FCorrStatus = nullptr;
    // Stands in for the local clock in tests.
    std::function<TDateTime()> FLocalClock;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void ProcessSystemTag(TTag* tag) override;
    void InitVariablesOnStart() override;
    void InitBlocksOnStart() override;
    bool EnableReadData() override;
    TBlock* SelectReadBlock() override;
    void GenerateParams() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) override;
    std::uint16_t ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) override;
    bool ProcessCheckSecondChannelData(int index) override;

    void PrepareTask(TChannelTask* task, TBlock* block, int channelIndex, bool counted);
    TSuperFlo21BParam* AddSuperFloParam(const std::string& name, bool pollOnce, bool readOnly, int index,
                                        std::uint16_t type, const std::string& description,
                                        const std::string& group, TSuperFlo21BBlock* readBlock,
                                        TSuperFlo21BBlock* writeBlock);
    // A block owned by the read or write list.
    template <typename TB>
    TB* AddBlock(std::uint8_t cmd, bool writeable);

    // Answer handlers of the current data.
    std::uint16_t ReadTimeResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r);
    std::uint16_t FlowResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r);
    std::uint16_t PipeResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r);
    std::uint16_t OrificeResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r);
    std::uint16_t GasReadResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r);
    std::uint16_t GasWriteResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r);
    void GasWriteFail(TSuperFlo21BBlock* block, const TSuperFloResponse& r);

    // ---- clock correction ----
    // Starts a procedure on a client's command or at the daily time.
    void CheckCorrectionStart();
    bool AutoCorrectionDue();
    void StartTimeCorrection();
    TBlock* SelectCorrectionTimeBlock();
    std::uint16_t CorrectTimeResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r);
    void TimeBlockFail(TSuperFlo21BBlock* block, const TSuperFloResponse& r);
    void UpdateTagsByTimeInfo(const TSuperFlo21BSystemTime& t);
    void SetCorrectionStatus(const std::string& text);
    void SetCorrectCmdFalse();

    std::vector<TBlock*> FActiveBlocks;  // not owned: the enabled read blocks of this run
    // The clock read the correction chose: the read stage has counted its send.
    TBlock* FCorrectionRead = nullptr;
    // Local date of the last automatic start (0: none yet).
    TDateTime FLastAutoCorrection;

private:
    std::uint16_t FMaxCorrectionTime = MaxCorrectionLimit;
    std::uint16_t FMinCorrectionTime = 0;
};

void RegisterSuperFlo();

}  // namespace orvik
