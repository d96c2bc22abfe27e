#pragma once
// The SuperFlo-21B flow computer: a parameter device whose catalogue is built in code (the clock
// and, for each of four metering runs, flow, pipe, gas and orifice groups). Every group has its
// own request block; each block carries its command, its answer handler and its failure handler,
// so further block kinds (archives, clock correction) plug in without touching the poll step.
#include <cstdint>
#include <functional>
#include <memory>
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
    std::int16_t FCurrRTCError = 0;
    bool FWaitCorrectionEnd = false;
};

class TWriteTimeBlock : public TSuperFlo21BBlock {
public:
    void Start() override {}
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
    void Assign(const TDevice& source) override;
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

    void PrepareTask(TChannelTask* task, TBlock* block, int channelIndex);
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

    std::vector<TBlock*> FActiveBlocks;  // not owned: the enabled read blocks of this run

private:
    std::uint16_t FMaxCorrectionTime = MaxCorrectionLimit;
    std::uint16_t FMinCorrectionTime = 0;
};

void RegisterSuperFlo();

}  // namespace orvik
