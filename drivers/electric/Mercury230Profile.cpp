// The Mercury 230 power profile: history reads served from the records of memory 3. A walk fixes
// its window and the address of its first record from fresh permanent values (the last record's
// time and address, the period, the memory size), then reads chunks of records, a chunk per queue
// step, and puts one value per record and tag into the operation's sets.
#include <algorithm>
#include <cmath>

#include "core/OPCWriteSection.h"
#include "drivers/electric/Mercury.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
// The largest chunk one count byte can ask for: 17 whole records.
constexpr std::uint32_t Mercury230ProfileMaxChunk = 255;

// Gives a negative, zero or positive result. The walk compares times through this function instead
// of comparing the raw numbers, so slots, stamps and window ends are judged by one rule.
int Mercury230ProfileCompare(TDateTime a, TDateTime b) {
    return CompareHistoryTime(a, b);
}
}  // namespace

void TMercury230::PrepareHistoricalTags() {
    auto group = std::make_unique<THistoryGroup>();
    group->SetName(MercuryDeviceTexts::ProfileGroup);
    // The pointer is taken before ownership moves to FGroups, because the tags created below still
    // need the group.
    TGroup* raw = group.get();
    FGroups->Add(std::move(group));
    FGroups->UpdateKeys();
    struct THist {
        const char* Name;
        const char* Description;
        TVarType Type;
        bool Energy;
        std::uint8_t Index;
    };
    // A power and an energy tag share one Index, since both are worked out from the same count of
    // the record; the Energy flag picks the formula in AddRecordValues. The last two rows are
    // answered from other fields of the record, and their Index is not used there.
    static const THist tags[] = {
        {"P+", "Активная мощность прямого направления", varDouble, false, 7},
        {"P-", "Активная мощность обратного направления", varDouble, false, 9},
        {"Q+", "Рективная мощность прямого направления", varDouble, false, 11},
        {"Q-", "Рективная мощность обратного направления", varDouble, false, 13},
        {"EP+", "Активная прямая энергия", varDouble, true, 7},
        {"EP-", "Активная обратная энергия", varDouble, true, 9},
        {"EQ+", "Рективная прямая энергия", varDouble, true, 11},
        {"EQ-", "Рективная обратная энергия", varDouble, true, 13},
        {"Valid", "Достоверный срез", varBoolean, false, 0},
        {"Duration", "Длительность периода", varByte, false, 0},
    };
    for (const THist& t : tags) {
        TMercuryHistoryTag* tag = CreateHistoryTag(t.Name, t.Description, t.Type, t.Energy, 0, t.Index, raw);
        // The two special tags are recognised by type alone. Another boolean or byte row would
        // take over the pointer and break the comparisons in AddRecordValues.
        if (t.Type == varBoolean) FValidTag = tag;
        if (t.Type == varByte) FDurationTag = tag;
    }
}

// Takes one step of the walk per call: start, wait for the permanent values, place the first
// record, then ask for chunks. A step that changes FHistOperation leaves the next one to a later
// call. The answers to the chunks arrive separately, in Cmd_ReadMemory, which takes the same
// guard.
void TMercury230::ProcessHistoryQueue() {
    TOPCWriteSectionGuard section;
    if (!CheckHistoryRequestsForExecution()) return;
    switch (FHistOperation) {
        case TMercuryHistOperation::choNone:
            HistoryStart();
            break;
        case TMercuryHistOperation::choAux:
            HistoryAux();
            break;
        case TMercuryHistOperation::choQueue:
            HistoryQueue();
            break;
        case TMercuryHistOperation::choData:
            HistoryData();
            break;
    }
}

void TMercury230::HistoryStart() {
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    if (operation->GetItemsCount() == 0) {
        // Nothing to read: answered at once.
        ClearCurrentOperation(true);
        return;
    }
    // The list is refilled only once it is empty, so tags left over from an earlier walk of this
    // operation get their turn first.
    if (FReadHistoryTags.GetIsEmpty())
        for (std::size_t i = 0; i < operation->GetItemsCount(); ++i) {
            THistoryValuesSet* set = operation->GetItems(i);
            if (!set->FTag) continue;
            set->FTag->FAdwiseTime = set->FAdwiseTime;
            FReadHistoryTags.Add(set->FTag);
        }
    FOperTags.Clear();
    if (FReadHistoryTags.GetIsEmpty()) {
        ClearCurrentOperation(true);
        return;
    }
    // Tags of one advise time are walked together; the others wait for a later walk.
    const TDateTime advise = static_cast<THistoryTag*>(FReadHistoryTags.GetItem(0))->FAdwiseTime;
    // Deleting moves the next tag into position i, so the index advances only when a tag is kept.
    // The first tag supplies the time compared against, so it is taken itself.
    for (long i = 0; i < static_cast<long>(FReadHistoryTags.GetCount());) {
        auto* tag = static_cast<THistoryTag*>(FReadHistoryTags.GetItem(i));
        if (Mercury230ProfileCompare(tag->FAdwiseTime, advise) == 0) {
            FOperTags.Add(tag);
            FReadHistoryTags.Delete(i);
        } else {
            ++i;
        }
    }
    EnableAuxilBlocks(true, 0);
    FHistOperation = TMercuryHistOperation::choAux;
    FEnergyMistake = false;
}

void TMercury230::HistoryAux() {
    // A failure is looked at before readiness, so a walk whose values cannot be read ends instead
    // of waiting.
    if (FEnergyMistake) {
        ClearCurrentOperation(false);
        EnableAuxilBlocks(false, 0);
        return;
    }
    // Leaves the state as it is; the same check is made again at the next step.
    if (!AuxilParamsReady()) return;
    EnableAuxilBlocks(false, 0);
    if (!TagNumber(FEnableArchiveTag).value_or(0)) {
        ClearCurrentOperation(true);  // no profile kept: nothing to read
        return;
    }
    // A missing value counts as zero and ends the walk here. Later steps divide by the period, so
    // it must be at least one by then.
    const double ti = TagNumber(FTiTag).value_or(0);
    if (ti < 1) {
        // A period of zero cannot place any record.
        ClearCurrentOperation(false);
        return;
    }
    FTi = static_cast<std::uint32_t>(ti);
    FHistOperation = TMercuryHistOperation::choQueue;
}

void TMercury230::HistoryQueue() {
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    FLastRecordTime = TDateTime(TagNumber(FEnergyTime).value_or(0));
    const THistoryWindow window = HistoryWindow(*operation, FLastRecordTime, TiDays());
    FStartTime = window.Start, FEndTime = window.End;
    if (Mercury230ProfileCompare(FStartTime, FLastRecordTime) > 0) {
        FinishHistOperation();  // nothing recorded yet in that window
        return;
    }
    // The distance to the start is counted in whole minutes, as the period is.
    const std::int64_t lastMinute = ProfileMinuteOf(FLastRecordTime);
    FCurrTime = ProfileMinuteTime(lastMinute);
    auto pointer = static_cast<std::int64_t>(TagNumber(FEnergyOffsetTag).value_or(0));
    FMaxRowsCount = 4096;
    // The larger memory keeps the pointer whole; in the other case it is cut to its low 16 bits.
    if (TagNumber(FMemory3Tag).value_or(0) == 1048 && !TagNumber(FPowerLossTag).value_or(0))
        FMaxRowsCount = 8192;
    else
        pointer &= 0xFFFF;
    // With a period of 30 and a start 600 minutes before the last record, this gives 20 rows back.
    // The cap keeps the walk from going back more than once round the memory.
    std::int64_t rows =
        std::min<std::int64_t>(std::llabs(lastMinute - ProfileMinuteOf(FStartTime)) / FTi, FMaxRowsCount);
    std::int64_t address = pointer - rows * static_cast<std::int64_t>(MercuryProfileRecordStep);
    // Suppose the pointer is 5 records in and 20 rows are wanted: the address is 15 records below
    // zero. If the memory has overflowed, the older records lie at its end, so with 4096 rows the
    // walk starts at record 4081. If not, nothing precedes address 0, and rows drops to 5.
    if (address < 0) {
        if (TagNumber(FEnergyOverflowTag).value_or(0)) {
            address += static_cast<std::int64_t>(FMaxRowsCount) * MercuryProfileRecordStep;  // wrapped
        } else {
            address = 0;
            rows = pointer / static_cast<std::int64_t>(MercuryProfileRecordStep);
        }
    }
    FCurrentAddr = static_cast<std::uint32_t>(address);
    FReadCounter = 0;
    FProcessedRows = 0;
    // Uses the corrected row count, so the expected time belongs to the record at FCurrentAddr.
    // From here on the two must move together.
    FMustBeTime = ProfileMinuteTime(lastMinute - rows * FTi);
    FTimesList.clear();
    FHistOperation = TMercuryHistOperation::choData;
}

// The walk ends at whichever comes first, the last record or the end of the window. A slot exactly
// on either end is still read.
bool TMercury230::WalkPastEnd() const {
    return Mercury230ProfileCompare(FMustBeTime, FLastRecordTime) > 0 ||
           Mercury230ProfileCompare(FMustBeTime, FEndTime) > 0;
}

void TMercury230::HistoryData() {
    const THistoryOperation* operation = FHistOperations.GetOperation(0);
    // An FCount of zero means no limit on the number of values.
    if ((operation->FCount != 0 && FReadCounter >= operation->FCount) ||
        Mercury230ProfileCompare(FMustBeTime, FEndTime) > 0) {
        FinishHistOperation();
        return;
    }
    const std::uint32_t memory = FMaxRowsCount * MercuryProfileRecordStep;
    const std::uint32_t maxIn = GetMaxInSize();
    std::uint32_t rows;
    // When no whole record fits before the end of memory, reading goes on from address 0.
    // Otherwise the chunk is cut at the end, so one request does not cross it.
    if (FCurrentAddr + MercuryProfileRecordStep > memory) {
        FCurrentAddr = 0;
        rows = maxIn / MercuryProfileRecordStep;
    } else {
        rows = (memory - FCurrentAddr) / MercuryProfileRecordStep;
    }
    // Addresses advance by the record step, but the request counts record sizes. The limit is
    // rounded down to whole records: at 15 bytes each, a limit of 200 gives 195 bytes, or 13
    // records.
    std::uint32_t bytes = rows * MercuryProfileRecordSize;
    if (maxIn < bytes) bytes = maxIn / MercuryProfileRecordSize * MercuryProfileRecordSize;
    // One count byte: 17 records at most.
    bytes = std::min(bytes, Mercury230ProfileMaxChunk);
    FArchiveReadBlock->FBytes = static_cast<std::uint8_t>(bytes);
    FArchiveReadBlock->SetEnable(true);
    FArchiveReadBlock->WriteLastPollTime(0);
}

void TMercury230::NextRecord(bool advance) {
    if (!advance) return;
    // Address, row count and expected time advance together, for skipped records as well; moving
    // one without the others would attach values to the wrong slots.
    FCurrentAddr += MercuryProfileRecordStep;
    ++FProcessedRows;
    FMustBeTime = TDateTime(FMustBeTime.Value() + TiDays());
    FCurrTime = FMustBeTime;
}

void TMercury230::MistakeInBlock() {
    IncCounter(FBadTag);
}

// Puts one slot into the sets of the tags being walked. A null record marks an empty slot, which
// gives a null value of uncertain quality.
void TMercury230::AddRecordValues(const TMercuryProfileRecord* record, TDateTime at) {
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    if (!operation) return;
    const TMercuryRatios ratios = Ratios();
    const double a = TagNumber(FATag).value_or(0);
    for (std::size_t i = 0; i < FOperTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TMercuryHistoryTag*>(FOperTags.GetItem(static_cast<long>(i)));
        THistoryValuesSet* set = tag ? operation->GetValuesSetByTag(tag) : nullptr;
        if (!set) continue;
        // Moves the set on to the slot after this one, before the record is looked at, so empty
        // slots move it too.
        set->FAdwiseTime = TDateTime(at.Value() + TiDays());
        if (!record) {
            set->Add(TVariant::Null(), OPC_QUALITY_UNCERTAIN, at);
            continue;
        }
        if (tag == FValidTag) {
            set->Add(TVariant(record->Trusted), OPC_QUALITY_GOOD, at);
            continue;
        }
        if (tag == FDurationTag) {
            set->Add(TVariant(record->Duration), OPC_QUALITY_GOOD, at);
            continue;
        }
        const std::uint16_t w = record->Count(tag->FIndex);
        if (w == MercuryNoCount) {
            set->Add(TVariant::Null(), OPC_QUALITY_UNCERTAIN, at);
            continue;
        }
        // With w = 500, a = 1000 and a period of 30, the energy is 500 / 2000 = 0.25 and the power
        // 500 × 60 / 60000 = 0.5, which agree over half an hour. A zero constant gives infinity,
        // or NaN when w is zero as well, and the next line catches both.
        const double value = tag->FEnergy ? w / (2.0 * a) : w * 60.0 / (2.0 * a * FTi);
        if (!std::isfinite(value)) continue;  // no meter constant: nothing to add
        set->Add(TVariant(value * ratios.Ki * ratios.Ku), OPC_QUALITY_GOOD, at);
    }
}

std::uint16_t TMercury230::Cmd_ReadMemory(TMercuryBlock* block, std::span<const std::uint8_t> data) {
    TOPCWriteSectionGuard section;
    // An answer that arrives when no walk is reading data is refused, since there is no slot to
    // put it in.
    if (FHistOperation != TMercuryHistOperation::choData || FHistOperations.GetCount() == 0)
        return OPC_QUALITY_COMM_FAILURE;
    if (data.size() < MercuryProfileRecordSize) {
        MistakeInBlock();
        return OPC_QUALITY_COMM_FAILURE;
    }
    const THistoryOperation* operation = FHistOperations.GetOperation(0);
    // A tail shorter than one record is left out. The address has moved only past whole records,
    // so the next chunk starts with that tail.
    for (std::size_t at = 0; data.size() - at >= MercuryProfileRecordSize; at += MercuryProfileRecordSize) {
        const TMercuryProfileRecord record = DecodeMercuryProfileRecord(data.subspan(at));
        if (!record.Time) {
            NextRecord(true);
            if (WalkPastEnd()) {
                FinishHistOperation();
                return OPC_QUALITY_GOOD;
            }
            continue;
        }
        // Stops a walk that has been through the whole memory, which could otherwise go round
        // again.
        if (FProcessedRows >= FMaxRowsCount) {
            FinishHistOperation();
            return OPC_QUALITY_GOOD;
        }
        const std::int64_t minute = ProfileMinuteOf(*record.Time);
        if (FTimesList.contains(minute)) {
            // A stamp seen before: stepped over like an undecodable one, or the same address
            // would be asked for again and again.
            NextRecord(true);
            if (WalkPastEnd()) {
                FinishHistOperation();
                return OPC_QUALITY_GOOD;
            }
            continue;
        }
        if (WalkPastEnd()) {
            FinishHistOperation();
            return OPC_QUALITY_GOOD;
        }
        // A stamp belongs to its slot if it is later than the previous slot and not later than
        // this one: with a period of 30 and a slot at 10:00, 09:31 and 10:00 fit, 09:30 and 10:01
        // do not.
        const bool expected =
            Mercury230ProfileCompare(*record.Time, TDateTime(FMustBeTime.Value() - TiDays())) > 0 &&
            Mercury230ProfileCompare(*record.Time, FMustBeTime) <= 0;
        if (expected) {
            FCurrTime = FMustBeTime;
            if (operation->FCount != 0 && FReadCounter >= operation->FCount) {
                FinishHistOperation();
                return OPC_QUALITY_GOOD;
            }
            // Records before the window are stepped over without using up the count.
            if (Mercury230ProfileCompare(FCurrTime, FStartTime) < 0) {
                NextRecord(true);
                continue;
            }
            FTimesList.insert(minute);
            // The value is stamped with the time of the slot, not with the record's own time, so
            // values stay evenly spaced.
            AddRecordValues(&record, FCurrTime);
            NextRecord(true);
            ++FReadCounter;
        } else {
            // Out of its slot: the slot stays empty.
            FTimesList.insert(minute);
            AddRecordValues(nullptr, FMustBeTime);
            NextRecord(true);
        }
    }
    // HistoryData enables the block again after setting the new size, and checks first whether the
    // walk is done.
    block->SetEnable(false);  // the next step asks for the next chunk
    return OPC_QUALITY_GOOD;
}

}  // namespace orvik
