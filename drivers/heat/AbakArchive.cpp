#include "drivers/heat/AbakArchive.h"

#include <algorithm>

#include <fmt/printf.h>

#include "core/GroupUnit.h"
#include "core/HistoryUnit.h"
#include "core/OPCWriteSection.h"
#include "drivers/heat/AbakDevice.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

constexpr double MinutesPerDay = 24.0 * 60.0;

// Encoded again from its parts, so record times computed by steps equal those encoded directly.
TDateTime Canonical(TDateTime time) {
    const TDateTimeParts p = time.Decode();
    TDateTime out;
    return TDateTime::TryEncode(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.MilliSecond, out)
               ? out
               : time;
}

TDateTime AddMinutes(TDateTime time, std::int64_t minutes) {
    return Canonical(TDateTime(time.Value() + static_cast<double>(minutes) / MinutesPerDay));
}

// Months keep the day where the month has it, else its last day.
TDateTime AddMonths(TDateTime time, int n) {
    const TDateTimeParts p = time.Decode();
    int month = p.Month - 1 + n;
    int year = p.Year + month / 12;
    month %= 12;
    if (month < 0) {
        month += 12;
        --year;
    }
    const int day = std::min(p.Day, DaysInMonth(year, month + 1));
    TDateTime out;
    if (!TDateTime::TryEncode(year, month + 1, day, p.Hour, p.Minute, p.Second, p.MilliSecond, out))
        return time;
    return out;
}

// ---- the archived objects ----

constexpr TAbakArchiveTagDef LineTags[] = {
    {"Vru", "Объем в рабочих условиях"},
    {"Vsu", "Объем в стандартных условиях"},
    {"Energy", "Энергия"},
    {"Mbrutto", "Масса брутто"},
    {"Mnetto", "Масса нетто"},
    {"Pressure", "Давление"},
    {"Temperature", "Температура"},
    {"PressDiff", "Перепад"},
    {"Quality", "Качество"},
    {"Density", "Плотность"},
    {"VruSumm", "Объем в рабочих условиях, несбрасываемый накопитель"},
    {"VsuSumm", "Объем в стандартных условиях, несбрасываемый накопитель"},
    {"MbruttoSumm", "Масса брутто, несбрасываемый накопитель"},
    {"MnettoSumm", "Масса нетто, несбрасываемый накопитель"},
};

constexpr TAbakArchiveTagDef SostavTags[] = {
    {"CH4", "Метан или Массовая доля воды в нефти, %"},
    {"C2H6", "Этан или Массовая доля свободного газа в нефти, %"},
    {"C3H8", "Пропан, %"},
    {"nC4H10", "Нормальный бутан, %"},
    {"iC4H10", "Изобутан, %"},
    {"nC5H12", "Нормальный пентан, %"},
    {"iC5H12", "Изопентан, %"},
    {"C6H14", "Гексан, %"},
    {"CO2", "Диоксид углерода, %"},
    {"N2", "Азот, %"},
    {"O2", "Кислород, %"},
    {"He", "Гелий, %"},
    {"H2O", "Пары воды, %"},
    {"H2", "Водород, %"},
    {"H2S", "Сероводород, %"},
    {"neoC5H12", "Неопентан, %"},
    {"C7H16", "Гептан, %"},
    {"C8H18", "Октан, %"},
    {"Ar", "Аргон, %"},
    {"CO", "Оксид углерода, %"},
    {"C2H4", "Этилен, %"},
    {"Density", "Плотность, кг/м3"},
};

constexpr TAbakArchiveTagDef DensityTags[] = {
    {"DensWC", "Плотность в рабочих условиях, кг/м3"},
    {"DensStC", "Плотность в стандартных условиях, кг/м3"},
    {"Pressure", "Давление"},
    {"Temperature", "Температура"},
    {"DensStC2", "Плотность в стандартных условиях по второму расчёту, кг/м3"},
};

constexpr TAbakArchiveTagDef GygroTags[] = {
    {"WaterDP", "Точка росы по воде в рабочих условиях, °С"},
    {"HydrocarbonDP", "Точка росы по углеводородам в рабочих условиях, °С"},
    {"Pressure", "Давление"},
    {"WaterDPContract", "Точка росы по воде при контрактном давлении, °С"},
};

constexpr TAbakArchiveTagDef ViscoTags[] = {
    {"ViscDin", "Динамическая вязкость, сПз"},
    {"Temperature", "Температура"},
    {"ViskKin", "Кинематическая вязкость, сСт"},
    {"ViskKin15", "Кинематическая вязкость при 15 °С, сСт"},
    {"ViskKin20", "Кинематическая вязкость при 20 °С, сСт"},
};

constexpr std::uint16_t LineNumbers[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
constexpr std::uint16_t SostavNumbers[] = {14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
constexpr std::uint16_t DensityNumbers[] = {26, 27, 28, 29, 30, 31};
constexpr std::uint16_t GygroNumbers[] = {32, 33, 40};
constexpr std::uint16_t ViscoNumbers[] = {37, 38, 39};

template <typename T, std::size_t N>
constexpr std::size_t Count(const T (&)[N]) {
    return N;
}

constexpr TAbakArchiveObjectDef ObjectKinds[] = {
    {AbakArchiveTexts::Lines, "Линия №", TAbakArchiveType::atLine, LineNumbers, Count(LineNumbers), LineTags,
     Count(LineTags)},
    {AbakArchiveTexts::Sostav, "Компонентный состав №", TAbakArchiveType::atSostav, SostavNumbers,
     Count(SostavNumbers), SostavTags, Count(SostavTags)},
    {AbakArchiveTexts::Densitometers, "Плотномер №", TAbakArchiveType::atDensity, DensityNumbers,
     Count(DensityNumbers), DensityTags, Count(DensityTags)},
    {AbakArchiveTexts::Hygrometers, "Гигрометр №", TAbakArchiveType::atGygro, GygroNumbers,
     Count(GygroNumbers), GygroTags, Count(GygroTags)},
    {AbakArchiveTexts::Viscometers, "Вискозиметр №", TAbakArchiveType::atVisco, ViscoNumbers,
     Count(ViscoNumbers), ViscoTags, Count(ViscoTags)},
};

constexpr TAbakPeriod TreePeriods[] = {TAbakPeriod::apHour, TAbakPeriod::ap2Hour, TAbakPeriod::apDay};

}  // namespace

const char* GetPeriodName(TAbakPeriod period) {
    switch (period) {
        case TAbakPeriod::apHour:
            return "Почасовые архивы";
        case TAbakPeriod::ap2Hour:
            return "Двухчасовые архивы";
        case TAbakPeriod::apDay:
            return "Посуточные архивы";
        case TAbakPeriod::apParty:
            return "Архивы по партиям";
        case TAbakPeriod::apShift:
            return "Посменные архивы";
        case TAbakPeriod::apMonth:
            return "Архивы по месяцам";
    }
    return "";
}

TDateTime CalcDateTimeHourByArchivePeriod(TDateTime time, TAbakPeriod period, std::uint16_t contractHour) {
    if (period == TAbakPeriod::ap2Hour && time.Decode().Hour % 2 != contractHour % 2)
        time = AddMinutes(time, -60);
    const TDateTimeParts p = time.Decode();
    const int hour = period == TAbakPeriod::apDay ? contractHour % 24 : p.Hour;
    TDateTime out;
    return TDateTime::TryEncode(p.Year, p.Month, p.Day, hour, 0, 0, 0, out) ? out : time;
}

TDateTime ShiftTime(TDateTime time, TAbakPeriod period, int n) {
    switch (period) {
        case TAbakPeriod::ap2Hour:
            return AddMinutes(time, 120LL * n);
        case TAbakPeriod::apDay:
            return AddMinutes(time, 24LL * 60 * n);
        case TAbakPeriod::apShift:
            return AddMinutes(time, 12LL * 60 * n);
        case TAbakPeriod::apMonth:
            return AddMonths(time, n);
        default:
            return AddMinutes(time, 60LL * n);
    }
}

std::size_t AbakArchiveObjectKinds() {
    return Count(ObjectKinds);
}

const TAbakArchiveObjectDef& AbakArchiveObjectKind(std::size_t index) {
    return ObjectKinds[index];
}

// ---- history tags ----

TAbakHistoryTag::TAbakHistoryTag() {
    SetVarType(varDouble);
    SetAccessType(TTagAccessType::atRead);
}

std::unique_ptr<TTag> TAbakHistoryTag::CloneSelf() const {
    return CloneTag(*this);
}

void TAbakHistoryTag::Assign(const TTag& source) {
    THistoryTag::Assign(source);
    if (const auto* s = dynamic_cast<const TAbakHistoryTag*>(&source)) {
        FArchivePeriod = s->FArchivePeriod;
        FArchiveType = s->FArchiveType;
        FArchiveNum = s->FArchiveNum;
        FAddrOffset = s->FAddrOffset;
    }
}

// ---- the device's archive tree and blocks ----

void TAbakDevice::PrepareHistoricalTags() {
    FReadHistoryTags.Clear();
    FOperTags.Clear();
    FHistoryTags.Clear();
    FHistoryGroups.clear();
    const auto group = [this](const std::string& name, TGroup* parent) {
        auto owned = std::make_unique<THistoryGroup>();
        owned->SetName(name);
        owned->SetParent(parent);
        TGroup* raw = owned.get();
        FHistoryGroups.push_back(std::move(owned));
        return raw;
    };
    TGroup* root = group(AbakArchiveTexts::Root, nullptr);
    group(AbakArchiveTexts::Protocol, root);
    group(AbakArchiveTexts::Journal, root);
    for (const TAbakArchiveObjectDef& kind : ObjectKinds) {
        TGroup* parent = group(kind.Parent, root);
        for (std::size_t n = 0; n < kind.ObjectCount; ++n) {
            TGroup* object = group(kind.ObjectFormat + std::to_string(n + 1), parent);
            for (TAbakPeriod period : TreePeriods) {
                TGroup* periodGroup = group(GetPeriodName(period), object);
                for (std::size_t i = 0; i < kind.TagCount; ++i) {
                    auto tag = std::make_unique<TAbakHistoryTag>();
                    tag->SetName(kind.Tags[i].Name);
                    tag->SetDescription(kind.Tags[i].Description);
                    tag->FArchivePeriod = period;
                    tag->FArchiveType = kind.Type;
                    tag->FArchiveNum = kind.Numbers[n];
                    tag->FAddrOffset = static_cast<std::uint16_t>(i);
                    tag->SetGroup(periodGroup);
                    tag->SetOwner(this);
                    FHistoryTags.Add(tag.release());
                }
            }
        }
    }
}

TModbusBlock* TAbakDevice::GetArchiveCmdBlock() const {
    // Looked up each time: loading and importing replace the write blocks.
    for (TBlock* block : FWriteBlocks)
        if (!block->FTemporary && block->GetName() == AbakArchiveTexts::CmdBlock)
            return dynamic_cast<TModbusBlock*>(block);
    return nullptr;
}

void TAbakDevice::MakeArchiveCmdBlock() {
    if (GetArchiveCmdBlock()) return;
    auto block = std::make_unique<TModbusBlock>();
    block->SetName(AbakArchiveTexts::CmdBlock);
    block->FCmd = 16;
    block->FStartReg = AbakArchiveRegs::Day;
    block->FCount = AbakArchiveRegs::CmdCount;
    block->FEndReg = AbakArchiveRegs::ReadFlag;
    block->FWriteable = true;
    block->FEnableConfig = false;
    block->FEnableOPC = false;
    block->FTemporary = false;
    block->FTryCount = FTryCount;
    block->FTryDelay = FTryDelay;
    block->SetEnable(false);
    FWriteBlocks.Add(block.release());
}

void TAbakDevice::MakeArchiveReadBlock() {
    auto block = std::make_unique<TModbusBlock>();
    block->SetName(AbakArchiveTexts::ReadBlock);
    block->FCmd = 3;
    block->FStartReg = AbakArchiveRegs::ReadFlag;
    block->FCount = AbakArchiveRegs::ReadCount;
    block->FEndReg = static_cast<std::uint16_t>(AbakArchiveRegs::ReadFlag + AbakArchiveRegs::ReadCount - 1);
    block->FWriteable = false;
    block->FEnableConfig = false;
    block->FEnableOPC = false;
    block->FTemporary = false;
    block->FFixed = true;
    block->FEnableDublicate = true;
    block->FTryCount = FTryCount;
    block->FTryDelay = FTryDelay;
    block->SetPeriod(0, 0);
    block->SetPeriod(1, 0);
    block->Start();
    block->SetEnable(false);
    FArchiveReadBlock = block.get();
    FReadBlocks.Add(block.release());
}

void TAbakDevice::DisableArchiveBlocks() {
    if (TModbusBlock* cmd = GetArchiveCmdBlock()) cmd->SetEnable(false);
    if (FArchiveReadBlock) FArchiveReadBlock->SetEnable(false);
}

// ---- the history step ----

bool TAbakDevice::CurrentOperationHeld() const {
    return FCurrOperation && FHistOperations.GetOperation(0) == FCurrOperation;
}

void TAbakDevice::ResetArchiveState() {
    FHistOperation = TAbakHistOperation::ahoNone;
    FCurrOperation = nullptr;
    DisableArchiveBlocks();
    FReadHistoryTags.Clear();
    FOperTags.Clear();
    FHistOperations.FailAll();
}

void TAbakDevice::ClearCurrentOperation(bool success) {
    TOPCWriteSectionGuard section;
    FReadHistoryTags.Clear();
    FOperTags.Clear();
    // A block left switched on would still send its request for a read that is over.
    DisableArchiveBlocks();
    FHistOperation = TAbakHistOperation::ahoNone;
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    const bool held = CurrentOperationHeld();
    FCurrOperation = nullptr;
    // A read the reader took back is not ours to end; the next one has not started.
    if (!operation || !held) return;
    FHistOperations.Delete(0);
    operation->ClearResults();
    operation->FSuccess = success;
    operation->SetReady(true);
}

void TAbakDevice::NextStep() {
    FHistOperation = TAbakHistOperation::ahoNone;
    THistoryOperation* operation = FCurrOperation;
    if (operation) {
        for (std::size_t i = 0; i < operation->GetItemsCount(); ++i) {
            THistoryValuesSet* set = operation->GetItems(i);
            if (set->FTag && FOperTags.IndexOfObject(set->FTag) >= 0) set->FAdwiseTime = FCurrTime;
        }
    }
    FOperTags.Clear();
    if (operation && FReadHistoryTags.GetIsEmpty()) {
        FHistOperations.Remove(operation);
        FCurrOperation = nullptr;
        operation->SetReady(true);
    }
}

void TAbakDevice::PrepareArchiveCmdBlock() {
    TModbusBlock* block = GetArchiveCmdBlock();
    if (!block || FOperTags.GetIsEmpty()) return;
    FCurrentArchiveTime = NowAsSignedInt64();
    block->FStartReg = AbakArchiveRegs::Day;
    block->FCount = AbakArchiveRegs::CmdCount;
    block->FEndReg = AbakArchiveRegs::ReadFlag;
    block->FCmd = 16;
    block->WriteLastPollTime(0);
    block->FFail = false;
    block->FTryCounter = 0;
    const auto* tag = static_cast<const TAbakHistoryTag*>(FOperTags.GetItem(0));
    const TDateTimeParts p = FCurrTime.Decode();
    const auto put = [this](std::uint16_t address, int value) {
        FModbusSpace->WordToSpace(static_cast<std::uint16_t>(value), address, mf_10, msRHR);
    };
    put(AbakArchiveRegs::Day, p.Day);
    put(AbakArchiveRegs::Month, p.Month);
    put(AbakArchiveRegs::Year, p.Year);
    put(AbakArchiveRegs::Hour, p.Hour);
    put(AbakArchiveRegs::NumLog, tag->FArchiveNum);
    // A batch archive keeps the kind the window already holds.
    if (tag->FArchivePeriod != TAbakPeriod::apParty)
        put(AbakArchiveRegs::TypeLog, static_cast<int>(tag->FArchivePeriod));
    put(AbakArchiveRegs::ReadFlag, 1);
    // The registers the device does not set go out as the image holds them.
    block->SetWriteBuff(
        FModbusSpace->GetPointerToValue(AbakArchiveRegs::Day, msRHR, AbakArchiveRegs::CmdCount));
    block->SetEnable(true);
}

void TAbakDevice::StartTagGroup() {
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    FCurrOperation = operation;
    for (std::size_t i = 0; i < operation->GetItemsCount(); ++i) {
        THistoryValuesSet* set = operation->GetItems(i);
        if (set->FTag) set->FTag->FAdwiseTime = set->FAdwiseTime;
    }
    if (FReadHistoryTags.GetIsEmpty())
        for (std::size_t i = 0; i < operation->GetItemsCount(); ++i)
            if (auto* tag = dynamic_cast<TAbakHistoryTag*>(operation->GetItems(i)->FTag);
                tag && FReadHistoryTags.IndexOfObject(tag) < 0)
                FReadHistoryTags.Add(tag);
    if (FReadHistoryTags.GetIsEmpty()) {
        // No archive of this device among the items: answered without values.
        FHistOperations.Delete(0);
        FCurrOperation = nullptr;
        operation->SetReady(true);
        return;
    }
    const auto* first = static_cast<const TAbakHistoryTag*>(FReadHistoryTags.GetItem(0));
    const TAbakPeriod period = first->FArchivePeriod;
    const TDateTime adwise = first->FAdwiseTime;
    FOperTags.Clear();
    for (long i = 0; i < static_cast<long>(FReadHistoryTags.GetCount());) {
        auto* tag = static_cast<TAbakHistoryTag*>(FReadHistoryTags.GetItem(i));
        if (tag->FArchiveType == first->FArchiveType && tag->FArchivePeriod == period &&
            tag->FArchiveNum == first->FArchiveNum && CompareHistoryTime(tag->FAdwiseTime, adwise) == 0) {
            FOperTags.Add(tag);
            FReadHistoryTags.Delete(i);
            continue;
        }
        ++i;
    }

    if (operation->FStartTime.Value() == 0 && operation->FEndTime.Value() == 0 && operation->FCount == 0)
        operation->FStartTime = adwise;
    const TDateTime start = operation->FStartTime, end = operation->FEndTime;
    const int order = CompareHistoryTime(start, end);
    if (order < 0)
        FTimeShift = start.Value() != 0 ? 1 : -1;
    else if (order > 0)
        FTimeShift = end.Value() != 0 ? -1 : 1;
    else
        FTimeShift = 1;
    // An open end stays open: aligning it would make up a time nobody asked for.
    const auto align = [&](TDateTime time) {
        if (time.Value() == 0) return time;
        const TDateTime aligned = CalcDateTimeHourByArchivePeriod(time, period, FContractHour);
        return CompareHistoryTime(aligned, time) != 0 ? ShiftTime(aligned, period, FTimeShift) : aligned;
    };
    TDateTime alignedStart = align(start);
    const TDateTime alignedEnd = align(end);
    if (alignedEnd.Value() > 0 && alignedStart.Value() == 0) {
        alignedStart = alignedEnd;
        operation->FStartTime = alignedStart;
        operation->FEndTime = TDateTime(0);
    }
    FCurrTime = alignedStart;
    if (operation->FEndTime.Value() == 0 && operation->FCount == 0 &&
        CompareHistoryTime(FAbakDateTime, FCurrTime) < 0) {
        // The record is not written yet.
        FOperTags.Clear();
        if (FReadHistoryTags.GetIsEmpty()) {
            FHistOperations.Delete(0);
            FCurrOperation = nullptr;
            operation->SetReady(true);
        }
        return;
    }
    FReadCounter = 0;
    FHistOperation = TAbakHistOperation::ahoCmd;
}

void TAbakDevice::ProcessHistoryQueue() {
    TOPCWriteSectionGuard section;
    TModbusBlock* cmd = GetArchiveCmdBlock();
    if (!cmd || !FArchiveReadBlock) return;  // not running
    switch (FHistOperation) {
        case TAbakHistOperation::ahoCmd:
            if (!CurrentOperationHeld() || FCurrOperation->GetCanceled()) {
                ClearCurrentOperation(true);
                return;
            }
            if (!cmd->GetEnable()) PrepareArchiveCmdBlock();
            return;
        case TAbakHistOperation::ahoData:
            if (!CurrentOperationHeld() || FCurrOperation->GetCanceled()) {
                ClearCurrentOperation(true);
                return;
            }
            if (FArchiveReadBlock->GetEnable()) return;
            FArchiveReadBlock->SetEnable(true);
            FArchiveReadBlock->WriteLastPollTime(0);
            FArchiveReadBlock->FFail = false;
            FArchiveReadBlock->FTryCounter = 0;
            return;
        case TAbakHistOperation::ahoNone:
            break;
    }
    if (!TagBool(FConnectedTag)) {
        ResetArchiveState();
        return;
    }
    if (FHistOperations.RemoveCancelled()) {
        FReadHistoryTags.Clear();
        FOperTags.Clear();
    }
    if (FHistOperations.GetCount() == 0) return;
    // A different first read (the reader took the last one back) starts from its first tag.
    if (FHistOperations.GetOperation(0) != FCurrOperation) FReadHistoryTags.Clear();
    StartTagGroup();
}

void TAbakDevice::ProcessArchiveAnswer(TBlock* block, bool good) {
    TOPCWriteSectionGuard section;
    block->SetEnable(false);
    // An answer that comes after its read was ended has nobody to serve.
    if (FHistOperation == TAbakHistOperation::ahoNone) return;
    if (!CurrentOperationHeld() || FOperTags.GetIsEmpty()) {
        ClearCurrentOperation(false);
        return;
    }
    if (!good) {
        ClearCurrentOperation(false);
        return;
    }
    if (block != FArchiveReadBlock) {
        FHistOperation = TAbakHistOperation::ahoData;
        return;
    }
    const auto* first = static_cast<const TAbakHistoryTag*>(FOperTags.GetItem(0));
    bool stored = false;
    const std::uint16_t readFlag = FModbusSpace->WordFromSpace(AbakArchiveRegs::ReadFlag, msRHR, mf_10);
    if (readFlag != 0) {
        const std::int64_t passed = NowAsSignedInt64() - FCurrentArchiveTime;
        if (passed < static_cast<std::int64_t>(FArchiveTime)) {
            FHistOperation = TAbakHistOperation::ahoData;
            return;
        }
        // The window may still hold the record before: nothing is stored for this time.
        MessageString(fmt::sprintf(AbakArchiveTexts::RecordNotReady,
                                   FormatDateTime(AbakArchiveTexts::RecordTimeFormat, FCurrTime),
                                   static_cast<unsigned>(FArchiveTime)));
    } else if (FModbusSpace->WordFromSpace(AbakArchiveRegs::Valid, msRHR, mf_10) > 0) {
        stored = true;
        for (std::size_t i = 0; i < FOperTags.GetCount(); ++i) {
            const auto* tag = static_cast<const TAbakHistoryTag*>(FOperTags.GetItem(static_cast<long>(i)));
            if (tag->FAddrOffset >= AbakArchiveRegs::ParamsCount) continue;
            const double value = FModbusSpace->DoubleFromSpace(
                static_cast<std::uint16_t>(AbakArchiveRegs::Params + 4 * tag->FAddrOffset), msRHR,
                mf_10325476);
            // An item named twice in one read has a set of its own each time.
            for (std::size_t k = 0; k < FCurrOperation->GetItemsCount(); ++k) {
                THistoryValuesSet* set = FCurrOperation->GetItems(k);
                if (set->FTag == tag) set->Add(TVariant(value), OPC_QUALITY_GOOD, FCurrTime);
            }
        }
    }
    FCurrTime = ShiftTime(FCurrTime, first->FArchivePeriod, FTimeShift);
    ++FReadCounter;
    FHistOperation = TAbakHistOperation::ahoCmd;

    const THistoryOperation& operation = *FCurrOperation;
    bool done;
    if (operation.FEndTime.Value() != 0) {
        if (operation.FCount != 0 && FReadCounter >= operation.FCount) {
            done = true;
        } else {
            const int order = CompareHistoryTime(FCurrTime, operation.FEndTime);
            done = order == 0 ? !operation.FBound : order * FTimeShift > 0;
        }
    } else if (FTimeShift < 0) {
        // Backwards with an open end nothing in time stops the walk: it ends at the count asked for,
        // else at the archive's first record (before it the controller holds nothing).
        done = !stored || (operation.FCount != 0 && FReadCounter >= operation.FCount);
    } else if (operation.FCount == 0) {
        done = CompareHistoryTime(FCurrTime, FAbakDateTime) >= 0;
    } else {
        done = FReadCounter >= operation.FCount;
    }
    if (done) NextStep();
}

}  // namespace orvik
