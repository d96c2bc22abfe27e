#include "drivers/heat/SuperFloDevice.h"

#include <algorithm>

#include <fmt/printf.h>

#include "core/Config.h"
#include "core/DeviceTypes.h"
#include "core/OPCQuality.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/XmlUnit.h"

namespace orvik {

namespace {

// Bytes in front of the CRC each handler reads.
constexpr std::size_t TimeRecordEnd = 23;
constexpr std::size_t FlowRecordEnd = 85;
constexpr std::size_t PipeRecordEnd = 45;
constexpr std::size_t OrificeRecordEnd = 41;
constexpr std::size_t GasRecordEnd = 29;

enum TClockIndex { ciCurrentTime, ciTimeZone, ciDaylight, ciContractTime, ciCurrRTCError, ciTotalRTCError };

template <typename F>
void ForEachTag(TBlock* block, F&& f) {
    const TTagsList& tags = block->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<DeviceWithParams::TParamTag*>(tags.GetItem(static_cast<long>(i))))
            f(tag, tag->FParam ? tag->FParam->FIndex : -1);
}

// A tag whose index the answer does not carry.
void SetUnknown(TTag* tag) {
    tag->SetVQT(TVariant(), OPC_QUALITY_UNCERTAIN, TDateTime());
}

TDateTime LocalTime(std::uint32_t unixTime) {
    return TDateTime::FromUnixLocal(static_cast<std::time_t>(unixTime));
}

TVariant WriteValueOr(const TTag* tag, const TVariant& fallback) {
    const TVariant v = tag->GetWriteValue();
    return v.IsNull() || v.IsEmpty() ? fallback : v;
}

bool IsTrue(const TVariant& v) {
    try {
        return !v.IsNull() && !v.IsEmpty() && v.AsBool();
    } catch (const std::exception&) {
        return false;
    }
}

void ClearWriteValues(TBlock* block) {
    const TTagsList& tags = block->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i)
        tags.GetItem(static_cast<long>(i))->SetWriteValue(TVariant());
}

}  // namespace

// ---- blocks ----

std::vector<std::uint8_t> TSuperFlo21BBlock::MakeRequest(TSuperFloDevice& device) {
    return MakeSuperFloFrame(device.CurrentID(), FCmd, Payload());
}

std::vector<std::uint8_t> TWriteGasSettBlock::Payload() {
    if (!FReadBlock) return {};
    float values[4] = {FReadBlock->FDensity, FReadBlock->FCaloricity, FReadBlock->FN2, FReadBlock->FCO2};
    ForEachTag(this, [&](TTag* tag, int index) {
        if (index < 0 || index > 3) return;
        const TVariant v = tag->GetWriteValue();
        if (v.IsEmpty() || v.IsNull()) return;
        try {
            values[index] = static_cast<float>(v.AsDouble());
        } catch (const std::exception&) {
        }
    });
    return SuperFloGasWritePayload(FRun, values[0], values[1], values[2], values[3]);
}

// ---- set-up and settings ----

std::unique_ptr<TDevice> TSuperFloDevice::CloneSelf() const {
    auto copy = std::make_unique<TSuperFloDevice>();
    copy->Init();
    copy->Assign(*this);
    return copy;
}

void TSuperFloDevice::SpecificInit() {
    TParamsDevice::SpecificInit();
    FDeviceType = dtSuperFlo21B;
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    FID = 1;
    FEnableCorr = false;
    FHourCorr = DefaultHourCorr;
    FMinuteCorr = 0;
    FSecondCorr = 0;
    FMaxCorrectionTime = MaxCorrectionLimit;
    FMinCorrectionTime = 0;
    // A failed block fails its own tags only.
    FAllBloksCommFail = true;
}

void TSuperFloDevice::SetMaxCorrectionTime(std::uint16_t seconds) {
    FMaxCorrectionTime = std::min(seconds, MaxCorrectionLimit);
}

void TSuperFloDevice::SetMinCorrectionTime(std::uint16_t seconds) {
    FMinCorrectionTime = std::min<std::uint16_t>(seconds, FMaxCorrectionTime / 2);
}

void TSuperFloDevice::Assign(const TDevice& source) {
    TParamsDevice::Assign(source);
    const auto* s = dynamic_cast<const TSuperFloDevice*>(&source);
    if (!s) return;
    FID = s->FID;
    FHourCorr = s->FHourCorr;
    FMinuteCorr = s->FMinuteCorr;
    FSecondCorr = s->FSecondCorr;
    FEnableCorr = s->FEnableCorr;
    SetMaxCorrectionTime(s->FMaxCorrectionTime);
    SetMinCorrectionTime(s->FMinCorrectionTime);
}

void TSuperFloDevice::SaveSettings(INode& writer) {
    TParamsDevice::SaveSettings(writer);
    writer.AppendNumber("id", TVariant(FID));
    writer.AppendBool("esync", FEnableCorr);
    // Written whatever "esync" says, so the configured time survives switching it off.
    writer.AppendNumber("hsync", TVariant(FHourCorr));
    writer.AppendNumber("msync", TVariant(FMinuteCorr));
    writer.AppendNumber("ssync", TVariant(FSecondCorr));
    writer.AppendNumber("maxcorr", TVariant(FMaxCorrectionTime));
    writer.AppendNumber("mincorr", TVariant(FMinCorrectionTime));
}

void TSuperFloDevice::LoadSettings(const TXmlNode& node) {
    TParamsDevice::LoadSettings(node);
    const auto byteKey = [&](const char* name, std::int64_t def) {
        return static_cast<std::uint8_t>(std::clamp<std::int64_t>(GetAttributeInt(node, name, def), 0, 0xFF));
    };
    const auto wordKey = [&](const char* name, std::int64_t def) {
        return static_cast<std::uint16_t>(
            std::clamp<std::int64_t>(GetAttributeInt(node, name, def), 0, 0xFFFF));
    };
    FID = byteKey("id", 1);
    FEnableCorr = GetAttributeBool(node, "esync", false);
    FHourCorr = byteKey("hsync", DefaultHourCorr);
    FMinuteCorr = byteKey("msync", 0);
    FSecondCorr = byteKey("ssync", 0);
    SetMaxCorrectionTime(wordKey("maxcorr", MaxCorrectionLimit));
    SetMinCorrectionTime(wordKey("mincorr", 0));
}

void TSuperFloDevice::MakeSystemTags() {
    TParamsDevice::MakeSystemTags();
    MakeIDTag(varByte);
    using namespace SuperFloDeviceTexts;
    auto group = std::make_unique<TGroup>(true);
    group->SetName(TimeCorrectionGroup);
    group->SetParent(FSystemGroup);
    TGroup* correction = group.get();
    FSystemGroups.Add(std::move(group));
    const auto full = TTagAccessType::atFull, read = TTagAccessType::atRead;
    FCorrectTimeTag =
        CreateSystemTag("CorrectCmd", CorrectCmdDesc, nullptr, correction, full, TVariant(false), varBoolean);
    FEnableCorrectTag = CreateSystemTag("AutoCorrect", AutoCorrectDesc, nullptr, correction, full,
                                        TVariant(false), varBoolean);
    FCorrStatus =
        CreateSystemTag("Status", StatusDesc, nullptr, correction, read, TVariant(std::string()), varOleStr);
}

void TSuperFloDevice::InitSystemTagsState() {
    TParamsDevice::InitSystemTagsState();
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
    if (FEnableCorrectTag) FEnableCorrectTag->InitValues(TVariant(FEnableCorr));
}

void TSuperFloDevice::ProcessSystemTag(TTag* tag) {
    if (tag == FCorrectTimeTag) {
        // A running correction cannot be cancelled and a repeated command changes nothing.
        const TVariant written = WriteValueOr(tag, TVariant(false));
        if (!IsTrue(tag->GetValue()) && IsTrue(written)) {
            tag->SetValue(written);
            tag->UpdateEventProc(written);
        } else {
            tag->SetWriteValue(tag->GetValue());
        }
        return;
    }
    if (tag == FEnableCorrectTag) {
        const TVariant written = WriteValueOr(tag, tag->GetValue());
        tag->SetValue(written);
        tag->UpdateEventProc(written);
        return;
    }
    TParamsDevice::ProcessSystemTag(tag);
}

std::uint8_t TSuperFloDevice::CurrentID() const {
    if (FIDTag) {
        try {
            const TVariant v = FIDTag->GetValue();
            if (!v.IsNull() && !v.IsEmpty()) return static_cast<std::uint8_t>(v.AsInt64());
        } catch (const std::exception&) {
        }
    }
    return FID;
}

TDateTime TSuperFloDevice::GetDeviceCurrentTime() const {
    if (FCurrentTimeStamp == 0) return FCurrentTime;
    return FCurrentTime.IncMilliSeconds(NowAsSignedInt64() - FCurrentTimeStamp);
}

// ---- run ----

void TSuperFloDevice::InitVariablesOnStart() {
    TParamsDevice::InitVariablesOnStart();
    FState = TState::stPoll;
    FCurrentTime = TDateTime();
    FCurrentTimeStamp = 0;
}

void TSuperFloDevice::InitBlocksOnStart() {
    TParamsDevice::InitBlocksOnStart();
    // The clock is read once at start even without tags.
    if (FReadTimeBlock) {
        FReadTimeBlock->SetEnable(true);
        if (FReadTimeBlock->GetTags().GetIsEmpty()) {
            FReadTimeBlock->SetPeriod(0, 0);
            FReadTimeBlock->SetPeriod(1, 0);
        }
    }
    FActiveBlocks.clear();
    for (TBlock* block : FReadBlocks)
        if (block->GetEnable()) FActiveBlocks.push_back(block);
    for (TBlock* block : FWriteBlocks) {
        block->FTryCount = FTryCount;
        block->FTryDelay = FTryDelay;
        block->Start();
    }
}

void TSuperFloDevice::Stop() {
    TParamsDevice::Stop();
    FActiveBlocks.clear();
}

bool TSuperFloDevice::IsActiveWriteBlocks() {
    if (TParamsDevice::IsActiveWriteBlocks()) return true;
    for (TBlock* block : FWriteBlocks)
        if (const auto* gas = dynamic_cast<const TWriteGasSettBlock*>(block); gas && gas->GetPending())
            return true;
    return false;
}

bool TSuperFloDevice::EnableReadData() {
    return TParamsDevice::EnableReadData() && !FActiveBlocks.empty();
}

TBlock* TSuperFloDevice::SelectReadBlock() {
    switch (FState) {
        case TState::stReadArchive:
        case TState::stCorrectTime:
            return nullptr;
        case TState::stPoll:
            break;
    }
    return TParamsDevice::SelectReadBlock();
}

// ---- catalogue ----

template <typename TB>
TB* TSuperFloDevice::AddBlock(std::uint8_t cmd, bool writeable) {
    auto block = std::make_unique<TB>();
    block->SetName(SuperFloDeviceTexts::BlockName);
    block->FCmd = cmd;
    block->SetEnable(false);
    block->FEnableConfig = false;
    block->FEnableOPC = false;
    block->FTemporary = false;
    block->FWriteable = writeable;
    TB* made = block.get();
    (writeable ? FWriteBlocks : FReadBlocks).Add(std::move(block));
    return made;
}

TSuperFlo21BParam* TSuperFloDevice::AddSuperFloParam(const std::string& name, bool pollOnce, bool readOnly,
                                                     int index, std::uint16_t type,
                                                     const std::string& description, const std::string& group,
                                                     TSuperFlo21BBlock* readBlock,
                                                     TSuperFlo21BBlock* writeBlock) {
    if (std::find(FParamsGroups.begin(), FParamsGroups.end(), group) == FParamsGroups.end())
        FParamsGroups.push_back(group);
    auto param =
        std::make_unique<TSuperFlo21BParam>(name, pollOnce, readOnly, index, type, description, group);
    param->FReadBlock = readBlock;
    param->FWriteBlock = writeBlock;
    return static_cast<TSuperFlo21BParam*>(AddParam(std::move(param)));
}

void TSuperFloDevice::GenerateParams() {
    TParamsDevice::GenerateParams();
    FReadBlocks.Clear();
    FWriteBlocks.Clear();
    using namespace SuperFloDeviceTexts;
    using namespace std::placeholders;
    struct TRow {
        const char* Name;
        std::uint16_t Type;
        const char* Description;
    };

    FReadTimeBlock = AddBlock<TReadTimeBlock>(SuperFloCmdReadTime, false);
    FReadTimeBlock->SetName(GroupClock);
    FReadTimeBlock->FResponseFunction = std::bind(&TSuperFloDevice::ReadTimeResponse, this, _1, _2);
    FCorrectTimeBlock = AddBlock<TWriteTimeBlock>(SuperFloCmdWriteTime, true);
    static constexpr TRow clockRows[] = {
        {"CurrentTime", varDate, "Текущее время"},
        {"TimeZone", varInteger, "Часовой пояс, сек"},
        {"Daylight", varBoolean, "Флаг разрешения автоматического перехода на летнее время"},
        {"ContractTime", varLongWord, "Время начала контрактных суток по местному времени, сек"},
        {"CurrRTCError", varSmallint, "Текущая ошибка RTC по времени, сек"},
        {"TotalRTCError", varSmallint, "Суммарная скомпенсированная ошибка RTC по времени, сек"},
    };
    int index = 0;
    for (const TRow& row : clockRows)
        AddSuperFloParam(row.Name, false, true, index++, row.Type, row.Description, GroupClock,
                         FReadTimeBlock, nullptr);

    static constexpr TRow flowRows[] = {
        {"AtmPress", varDouble, "Атмосферное давление, Па"},
        {"GuagePress", varDouble, "Избыточное давление, Па"},
        {"AbsPress", varDouble, "Абсолютное давление, Па"},
        {"Qv", varDouble, "Расход при рабочих условиях, м3/сек (Дифференциальное давление, Па)"},
        {"Temperature", varDouble, "Температура, °C"},
        {"FlowRate", varDouble, "Приведённый объёмный расход, м3/сек"},
        {"Power", varDouble, "Расход энергии, Дж/сек"},
        {"Volume", varDouble, "Приведённый объём с начала контрактного часа, м3"},
        {"Energy", varDouble, "Энергия с начала контрактного часа, Дж"},
    };
    static constexpr TRow pipeRows[] = {
        {"RunName", varOleStr, "Наименование ТП"},
        {"FluidType", varWord, "Тип измеряемой среды: 0-газ NX19; 1-газ GERG91; 2-вода/пар"},
        {"RunType", varWord,
         "Тип измерительного т/п: 0-диафрагма; 1-аннубар; 2-турбина; 3-объёмный расходомер"},
    };
    static constexpr TRow gasRows[] = {
        {"Density", varDouble, "Плотность газа при стандартных условиях, кг/м3"},
        {"Caloricity", varDouble, "Объемная теплота сгорания газа, Дж/м3"},
        {"N2", varDouble, "Молярная доля N2"},
        {"CO2", varDouble, "Молярная доля CO2"},
    };
    static constexpr TRow orificeRows[] = {
        {"PipeDiam", varSingle, "Внутренний диаметр измерительного трубопровода"},
        {"PipeTempco", varSingle,
         "Температурный коэффициент линейного расширения материала измерительного трубопровода"},
        {"PipeRsh", varSingle,
         "Эквивалентный радиус шероховатости внутренней поверхности измерительного трубопровода"},
        {"OrifDiam", varSingle, "Диаметр отверстия измерительной диафрагмы"},
        {"OrifTempco", varSingle,
         "Температурный коэффициент линейного расширения материала измерительной диафрагмы"},
        {"OrifEdge", varSingle, "Радиус притупления входной кромки диафрагмы"},
        {"TapType", varLongWord,
         "Способ отбора дифференциального давления: 0-угловой; 1-фланцевый; 2-трехрадиусный"},
    };

    // One loop per group kind keeps the catalogue in group order: all flow groups, then pipes ...
    const auto runGroups =
        [&](const char* base, std::span<const TRow> rows, std::uint8_t cmd, bool pollOnce,
            std::uint16_t (TSuperFloDevice::*handler)(TSuperFlo21BBlock*, const TSuperFloResponse&)) {
            for (unsigned run = 1; run <= RunCount; ++run) {
                const std::string group = fmt::sprintf(RunGroup, base, run);
                auto* block = AddBlock<TBlockWithRun>(cmd, false);
                block->SetName(group);
                block->FRun = static_cast<std::uint16_t>(run - 1);
                block->FResponseFunction = std::bind(handler, this, _1, _2);
                int i = 0;
                for (const TRow& row : rows)
                    AddSuperFloParam(row.Name, pollOnce, true, i++, row.Type, row.Description, group, block,
                                     nullptr);
            }
        };
    runGroups(GroupFlow, flowRows, SuperFloCmdFlow, false, &TSuperFloDevice::FlowResponse);
    runGroups(GroupPipe, pipeRows, SuperFloCmdPipe, true, &TSuperFloDevice::PipeResponse);
    for (unsigned run = 1; run <= RunCount; ++run) {
        const std::string group = fmt::sprintf(RunGroup, GroupGas, run);
        auto* read = AddBlock<TGasSettBlock>(SuperFloCmdGasRead, false);
        read->SetName(group);
        read->FRun = static_cast<std::uint16_t>(run - 1);
        read->FResponseFunction = std::bind(&TSuperFloDevice::GasReadResponse, this, _1, _2);
        auto* write = AddBlock<TWriteGasSettBlock>(SuperFloCmdGasWrite, true);
        write->SetName(group);
        write->FRun = read->FRun;
        write->FReadBlock = read;
        write->FResponseFunction = std::bind(&TSuperFloDevice::GasWriteResponse, this, _1, _2);
        write->FFailFunction = std::bind(&TSuperFloDevice::GasWriteFail, this, _1, _2);
        int i = 0;
        for (const TRow& row : gasRows)
            AddSuperFloParam(row.Name, false, false, i++, row.Type, row.Description, group, read, write);
    }
    runGroups(GroupOrifice, orificeRows, SuperFloCmdOrifice, false, &TSuperFloDevice::OrificeResponse);
}

// ---- requests ----

void TSuperFloDevice::PrepareTask(TChannelTask* task, TBlock* block, int channelIndex) {
    auto* superFlo = dynamic_cast<TSuperFlo21BBlock*>(block);
    std::vector<std::uint8_t> request;
    if (superFlo) request = superFlo->MakeRequest(*this);
    if (request.empty()) {
        if (block->FWriteable) block->SetEnable(false);
        return;
    }
    SuperFloSetCRC(request);
    AddTaskToChannelQueue(task, block, channelIndex, SuperFloSetStartEnd(request));
}

void TSuperFloDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    PrepareTask(task, block, channelIndex);
}

void TSuperFloDevice::PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) {
    PrepareTask(task, block, channelIndex);
}

// ---- answers ----

std::uint16_t TSuperFloDevice::CheckPacket(TSuperFlo21BBlock* block, std::span<const std::uint8_t> received,
                                           TSuperFloResponse& response) {
    response = CheckSuperFloPacket(received, CurrentID(), block->FCmd);
    if (!response.Message.empty()) MessageString(response.Message);
    // The device refused the request: asking again gets the same answer.
    if (!response.Failed && response.Status != 0) block->FTryCounter = FTryCount;
    return response.Quality;
}

std::uint16_t TSuperFloDevice::CheckInDataSize(TSuperFlo21BBlock* block, const TSuperFloResponse& response,
                                               std::size_t minSize, std::size_t recordEnd) {
    if (response.Status != 0) return response.Quality;
    if (!SuperFloDataHolds(response, minSize, recordEnd)) {
        ErrorMessage(fmt::sprintf(SuperFloTexts::SBadInfo, block->GetName()));
        return OPC_QUALITY_DEVICE_FAILURE;
    }
    return OPC_QUALITY_GOOD;
}

std::uint16_t TSuperFloDevice::ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) {
    auto* superFlo = dynamic_cast<TSuperFlo21BBlock*>(block);
    if (!superFlo) return OPC_QUALITY_COMM_FAILURE;
    TSuperFloResponse response;
    const std::uint16_t quality = CheckPacket(superFlo, answer, response);
    if (response.Failed) {
        if (superFlo->FFailFunction) superFlo->FFailFunction(superFlo, response);
        return quality;
    }
    if (!superFlo->FResponseFunction) return quality;
    try {
        return superFlo->FResponseFunction(superFlo, response);
    } catch (const std::exception& e) {
        // A handler that broke down has not delivered: the values are unknown.
        ErrorMessage(e.what());
        ForEachTag(block, [](TTag* tag, int) { tag->SetValue(TVariant()); });
        return OPC_QUALITY_DEVICE_FAILURE;
    }
}

bool TSuperFloDevice::ProcessCheckSecondChannelData(int) {
    auto* block = dynamic_cast<TSuperFlo21BBlock*>(FCheckBlock);
    if (!FCheckTask || !block) return false;
    const std::vector<std::uint8_t> answer = FCheckTask->GetRecBuff();
    TSuperFloResponse response;
    return CheckPacket(block, answer, response) == OPC_QUALITY_GOOD;
}

std::uint16_t TSuperFloDevice::ReadTimeResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    const std::uint16_t q = CheckInDataSize(block, r, SuperFloMinTime, TimeRecordEnd);
    if (q != OPC_QUALITY_GOOD) return q;
    const TSuperFlo21BSystemTime t = TSuperFlo21BSystemTime::Decode(r.Body());
    FCurrentTime = LocalTime(t.UniversalTime);
    FCurrentTimeStamp = NowAsSignedInt64();
    FTimeZone = t.TimeZone;
    if (auto* readTime = dynamic_cast<TReadTimeBlock*>(block)) readTime->FCurrRTCError = t.CurrRTCError;
    ForEachTag(block, [&](TTag* tag, int index) {
        switch (index) {
            case ciCurrentTime:
                tag->SetVQT(TVariant(FCurrentTime), OPC_QUALITY_GOOD, FCurrentTime);
                break;
            case ciTimeZone:
                tag->SetVQT(TVariant(t.TimeZone), OPC_QUALITY_GOOD, FCurrentTime);
                break;
            case ciDaylight:
                tag->SetVQT(TVariant(t.Daylight != 0), OPC_QUALITY_GOOD, FCurrentTime);
                break;
            case ciContractTime:
                tag->SetVQT(TVariant(t.ContractTime), OPC_QUALITY_GOOD, FCurrentTime);
                break;
            case ciCurrRTCError:
                tag->SetVQT(TVariant(t.CurrRTCError), OPC_QUALITY_GOOD, FCurrentTime);
                break;
            case ciTotalRTCError:
                tag->SetVQT(TVariant(t.TotalRTCError), OPC_QUALITY_GOOD, FCurrentTime);
                break;
            default:
                SetUnknown(tag);
        }
    });
    // Read once at start for the device clock; polled on only for tags.
    if (block->GetTags().GetIsEmpty()) {
        block->SetEnable(false);
        std::erase(FActiveBlocks, block);
    }
    return OPC_QUALITY_GOOD;
}

std::uint16_t TSuperFloDevice::FlowResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    const std::uint16_t q = CheckInDataSize(block, r, SuperFloMinFlow, FlowRecordEnd);
    if (q != OPC_QUALITY_GOOD) return q;
    const auto body = r.Body();
    const TDateTime time = LocalTime(SuperFloLongWord(body, SuperFloFlowTimeAt));
    ForEachTag(block, [&](TTag* tag, int index) {
        if (index < 0 || index >= static_cast<int>(SuperFloFlowValueCount)) return SetUnknown(tag);
        tag->SetVQT(
            TVariant(SuperFloDouble(body, SuperFloFlowValuesAt + 8 * static_cast<std::size_t>(index))),
            OPC_QUALITY_GOOD, time);
    });
    return OPC_QUALITY_GOOD;
}

std::uint16_t TSuperFloDevice::PipeResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    const std::uint16_t q = CheckInDataSize(block, r, SuperFloMinPipe, PipeRecordEnd);
    if (q != OPC_QUALITY_GOOD) return q;
    const auto body = r.Body();
    const auto name = body.subspan(SuperFloPipeNameAt, SuperFloRunNameSize);
    const std::string runName(name.begin(), std::find(name.begin(), name.end(), 0));
    ForEachTag(block, [&](TTag* tag, int index) {
        switch (index) {
            case 0:
                tag->SetValue(TVariant(AnsiToUtf8(runName)));
                break;
            case 1:
                tag->SetValue(TVariant(SuperFloWord(body, SuperFloPipeFluidAt)));
                break;
            case 2:
                tag->SetValue(TVariant(SuperFloWord(body, SuperFloPipeRunTypeAt)));
                break;
            default:
                SetUnknown(tag);
        }
    });
    return OPC_QUALITY_GOOD;
}

std::uint16_t TSuperFloDevice::OrificeResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    const std::uint16_t q = CheckInDataSize(block, r, SuperFloMinOrifice, OrificeRecordEnd);
    if (q != OPC_QUALITY_GOOD) return q;
    const auto body = r.Body();
    const TDateTime time = LocalTime(SuperFloLongWord(body, SuperFloOrificeTimeAt));
    ForEachTag(block, [&](TTag* tag, int index) {
        if (index >= 0 && index < static_cast<int>(SuperFloOrificeValueCount))
            tag->SetVQT(
                TVariant(SuperFloSingle(body, SuperFloOrificeValuesAt + 4 * static_cast<std::size_t>(index))),
                OPC_QUALITY_GOOD, time);
        else if (index == static_cast<int>(SuperFloOrificeValueCount))
            tag->SetVQT(TVariant(SuperFloLongWord(body, SuperFloOrificeTapAt)), OPC_QUALITY_GOOD, time);
        else
            SetUnknown(tag);
    });
    return OPC_QUALITY_GOOD;
}

std::uint16_t TSuperFloDevice::GasReadResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    const std::uint16_t q = CheckInDataSize(block, r, SuperFloMinGas, GasRecordEnd);
    if (q != OPC_QUALITY_GOOD) return q;
    const auto body = r.Body();
    const TDateTime time = LocalTime(SuperFloLongWord(body, SuperFloGasTimeAt));
    float values[SuperFloGasValueCount];
    for (std::size_t i = 0; i < SuperFloGasValueCount; ++i)
        values[i] = SuperFloSingle(body, SuperFloGasValuesAt + 4 * i);
    if (auto* gas = dynamic_cast<TGasSettBlock*>(block)) {
        gas->FDensity = values[0];
        gas->FCaloricity = values[1];
        gas->FN2 = values[2];
        gas->FCO2 = values[3];
        gas->FTimeStamp = std::max<std::int64_t>(NowAsSignedInt64(), 1);
    }
    ForEachTag(block, [&](TTag* tag, int index) {
        if (index < 0 || index >= static_cast<int>(SuperFloGasValueCount)) return SetUnknown(tag);
        tag->SetVQT(TVariant(static_cast<double>(values[index])), OPC_QUALITY_GOOD, time);
    });
    return OPC_QUALITY_GOOD;
}

std::uint16_t TSuperFloDevice::GasWriteResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    const std::uint16_t q = CheckInDataSize(block, r, SuperFloMinGas, GasRecordEnd);
    if (q != OPC_QUALITY_GOOD) return q;
    auto* write = dynamic_cast<TWriteGasSettBlock*>(block);
    ClearWriteValues(write && write->FReadBlock ? static_cast<TBlock*>(write->FReadBlock) : block);
    return OPC_QUALITY_GOOD;
}

void TSuperFloDevice::GasWriteFail(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    if (block->FTryCounter < FTryCount) return;
    auto* write = dynamic_cast<TWriteGasSettBlock*>(block);
    std::string text =
        fmt::sprintf(SuperFloDeviceTexts::SGasWriteFailed, write ? static_cast<unsigned>(write->FRun) : 0u);
    if (r.Data.empty()) text += SuperFloDeviceTexts::SNoAnswerSuffix;
    MessageString(text);
    ClearWriteValues(write && write->FReadBlock ? static_cast<TBlock*>(write->FReadBlock) : block);
}

void RegisterSuperFlo() {
    RegisterDeviceCreator(dtSuperFlo21B, [] { return std::make_unique<TSuperFloDevice>(); });
}

}  // namespace orvik
