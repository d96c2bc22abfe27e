// The load profile of the SET-4TM family: history reads served from a profile array's memory. The
// memory is a ring of hour blocks, each an 8-byte header (BCD hour, day, month and year with an
// 8-bit sum) and one 8-byte record per slice of the hour. A read waits for fresh auxiliary values
// of its array (meter constant, ratios, integration time, last slice and pointer), fixes its window
// and the address of the first hour block, then reads whole records, a chunk per queue step.
#include <fmt/printf.h>
#include <algorithm>
#include <cmath>

#include "core/OPCWriteSection.h"
#include "drivers/electric/Set4tm.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
// The largest whole number of records one count byte can ask for.
constexpr std::uint32_t MaxChunk = 248;
// Hour headers and slice records have the same size, so one step moves over either kind, and read
// sizes are kept to multiples of it. MaxChunk is 31 such records.
constexpr std::uint32_t Record = 8;

// Rounds down to the start of the hour. The extra + 60 and second % 60 are for minutes below zero,
// where % gives a negative remainder: -10 becomes -60, not 0.
TDateTime HourOf(TDateTime t) {
    const std::int64_t m = ProfileMinuteOf(t);
    return ProfileMinuteTime(m - ((m % 60) + 60) % 60);
}
// Negative, zero or positive as a is earlier than, equal to or later than b. Slice times are built
// by adding fractions of a day, so order is tested through this and not on the raw doubles.
int Compare(TDateTime a, TDateTime b) {
    return CompareHistoryTime(a, b);
}

// One possible tag of a profile array. A power row and an energy row may share an Index: P+ and
// EP+ both read the word at 0 and differ in the formula SliceValue applies.
struct THistRow {
    const char* Name;
    const char* Description;
    TVarType Type;
    bool Energy;
    // Byte offset of the tag's 16-bit word inside the slice record. SliceValue reads this byte and
    // the next, so it may be at most 6.
    std::uint8_t Index;
    std::uint16_t Mask;
};
// Sets one bit per type from..to, in the layout SetModelIn tests: Mask(37, 38) sets bits 12 and
// 13, 0x3000. Both ends must lie in 25 to 40; a lower type would shift by a negative count and a
// higher one would lose its bit in the cast.
constexpr std::uint16_t Mask(int from, int to) {
    std::uint16_t m = 0;
    for (int t = from; t <= to; ++t) m = static_cast<std::uint16_t>(m | 1u << (t - SetFirstType));
    return m;
}
constexpr std::uint16_t M25_35 = Mask(25, 35);
constexpr std::uint16_t M40 = Mask(40, 40), M39 = Mask(39, 39), M37_38 = Mask(37, 38);

// In the order the tags are made; the SEB-1TM.02M has its voltage right after P+.
constexpr THistRow HistoryRows[] = {
    {"P+", "Активная мощность прямого направления", varDouble, false, 0, Mask(25, 40)},
    {"U", "Напряжение", varDouble, false, 2, M39},
    {"P-", "Активная мощность обратного направления", varDouble, false, 2, M25_35 | M40},
    {"Q+", "Рективная мощность прямого направления", varDouble, false, 4, M25_35 | M39 | M40},
    {"Q-", "Рективная мощность обратного направления", varDouble, false, 6, M25_35 | M39 | M40},
    {"U", "Напряжение", varDouble, false, 2, M37_38},
    {"I", "Ток", varDouble, false, 4, M37_38},
    {"T", "Температура", varSmallint, false, 6, M37_38},
    {"EP+", "Активная прямая энергия", varDouble, true, 0, Mask(25, 37) | Mask(39, 40)},
    {"EP+", "Активная прямая энер,гия", varDouble, true, 0, Mask(38, 38)},
    {"EP-", "Активная обратная энергия", varDouble, true, 2, M25_35 | M40},
    {"EQ+", "Рективная прямая энергия", varDouble, true, 4, M25_35 | M39 | M40},
    {"EQ-", "Рективная обратная энергия", varDouble, true, 6, M25_35 | M39 | M40},
    {"Valid", "Достоверный срез", varBoolean, false, 0, Mask(25, 40)},
};
}  // namespace

// Builds the group tree of the profile arrays: a root, one group per array the model has, and the
// tags in each. It can be called again, since an existing tree with tags is left alone and a root
// without tags is removed and rebuilt.
void TSetCounter::PrepareHistoricalTags() {
    if (FGroups->FindGroup(SetDeviceTexts::ProfilesGroup) && !FHistoryTags.GetIsEmpty()) return;
    if (TGroup* stale = FGroups->FindGroup(SetDeviceTexts::ProfilesGroup)) RemoveGroup(stale);
    // Cleared before the early return below, so a model without arrays keeps no pointer to a
    // removed group.
    FProfilesGroup = nullptr;
    const int arrays = Type() == dtSeb1TM01 ? 0 : Type() == dtSeb1TM02D ? 1 : Type() == dtSet4TM03M ? 3 : 2;
    if (arrays == 0) return;
    auto root = std::make_unique<THistoryGroup>();
    root->SetName(SetDeviceTexts::ProfilesGroup);
    // The raw pointer is taken before the move, because afterwards the unique_ptr is empty and the
    // children still need their parent.
    FProfilesGroup = root.get();
    FGroups->Add(std::move(root));
    for (int k = 0; k < arrays; ++k) {
        auto group = std::make_unique<THistoryGroup>();
        // Group names count from 1, while the tags carry the array number from 0 that is used to
        // index the auxiliary values.
        group->SetName(fmt::sprintf(SetDeviceTexts::ArrayGroup, k + 1));
        group->SetParent(FProfilesGroup);
        TGroup* raw = group.get();
        FGroups->Add(std::move(group));
        CreateHistoryTags(raw, static_cast<std::uint8_t>(k));
    }
    FGroups->UpdateKeys();
}

// Row order is tag order, which is why U stands in the table twice with different masks.
void TSetCounter::CreateHistoryTags(TGroup* group, std::uint8_t array) {
    for (const THistRow& row : HistoryRows)
        if (IsModel(row.Mask))
            CreateHistoryTag(row.Name, row.Description, row.Type, row.Energy, array, row.Index, group);
}

// One step of the history state machine per call: choNone picks the tags, choAux waits for the
// array's auxiliary values, choQueue fixes window and address, choData asks for chunks. The
// answers arrive in Cmd_ReadMemory, which shares this state and holds the same write section.
void TSetCounter::ProcessHistoryQueue() {
    TOPCWriteSectionGuard section;
    if (!CheckHistoryRequestsForExecution()) return;
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    switch (FHistOperation) {
        case TMercuryHistOperation::choNone: {
            // Refilled when empty, not on each pass: tags left over from an earlier grouping are
            // served first.
            if (FReadHistoryTags.GetIsEmpty())
                for (std::size_t i = 0; i < operation->GetItemsCount(); ++i) {
                    THistoryValuesSet* set = operation->GetItems(i);
                    // Tags of another class are skipped here, and the static_casts further down
                    // rely on that.
                    if (!dynamic_cast<TMercuryHistoryTag*>(set->FTag)) continue;
                    // The time is copied to the tag because the grouping below compares it there,
                    // after the value set is out of reach.
                    set->FTag->FAdwiseTime = set->FAdwiseTime;
                    FReadHistoryTags.Add(set->FTag);
                }
            FOperTags.Clear();
            if (FReadHistoryTags.GetIsEmpty()) {
                ClearCurrentOperation(true);  // nothing of this device to read
                return;
            }
            // Tags of one array and one advise time are read together; the others wait.
            const auto* first = static_cast<TMercuryHistoryTag*>(FReadHistoryTags.GetItem(0));
            FArrNum = first->FArrNumm;
            const TDateTime advise = first->FAdwiseTime;
            for (long i = 0; i < static_cast<long>(FReadHistoryTags.GetCount());) {
                auto* tag = static_cast<TMercuryHistoryTag*>(FReadHistoryTags.GetItem(i));
                if (tag->FArrNumm == FArrNum && Compare(tag->FAdwiseTime, advise) == 0) {
                    FOperTags.Add(tag);
                    // Delete moves the next tag into this position, so i must not advance here.
                    FReadHistoryTags.Delete(i);
                } else {
                    ++i;
                }
            }
            EnableAuxilBlocks(true, FArrNum);
            // A failure flag left from an earlier read would end this one in choAux before the
            // fresh values arrive.
            FEnergyMistake[FArrNum % 3] = false;
            FHistOperation = TMercuryHistOperation::choAux;
            break;
        }
        case TMercuryHistOperation::choAux: {
            const std::uint8_t k = FArrNum % 3;
            // An integration time of 0 places no slice: a failure of the array like a failed read.
            if (!FEnergyMistake[k] && AuxilParamsReady() && TagNumber(FTiTag[k]).value_or(0) < 1)
                FEnergyMistake[k] = true;
            if (FEnergyMistake[k]) {
                ClearCurrentOperation(false);
                EnableAuxilBlocks(false, 255);
                return;
            }
            // Stays in choAux, so the next step of the queue looks again.
            if (!AuxilParamsReady()) return;
            EnableAuxilBlocks(false, 255);
            // The value exists and is at least 1, since a missing or smaller one was turned into a
            // failure above. HistoryQueue and SliceValue divide by FTi and depend on this.
            FTi = static_cast<std::uint32_t>(*TagNumber(FTiTag[k]));
            FHistOperation = TMercuryHistOperation::choQueue;
            break;
        }
        case TMercuryHistOperation::choQueue:
            HistoryQueue(*operation);
            break;
        case TMercuryHistOperation::choData:
            HistoryData(*operation);
            break;
    }
}

// Turns the time window into a start address by counting back from the last slice. With 30-minute
// slices an hour block is 24 bytes. Last slice 11:30 and pointer 280 put the block of 11:00 at 280
// - 2 * 8 = 264; a window starting at 08:15 goes three blocks back, to 192.
void TSetCounter::HistoryQueue(const THistoryOperation& operation) {
    const std::uint8_t k = FArrNum % 3;
    FLastSlice = TDateTime(TagNumber(FEnergyTime[k]).value_or(0));
    const THistoryWindow window = HistoryWindow(operation, FLastSlice, FTi / 1440.0);
    FStartTime = window.Start, FEndTime = window.End;
    if (Compare(FStartTime, FLastSlice) > 0) {
        FinishHistOperation();  // nothing recorded yet in that window
        return;
    }
    const auto block = static_cast<std::int64_t>(HourBlockSize());
    const auto pointer = static_cast<std::int64_t>(TagNumber(FEnergyOffsetTag[k]).value_or(0));
    const std::int64_t lastMinute = ProfileMinuteOf(FLastSlice);
    // The pointer gives the record of the last slice. Going back over the slices before it in the
    // hour, and one record more for the header, reaches the start of the block.
    const std::int64_t lastHourBlock = pointer - ((lastMinute % 60) / FTi + 1) * Record;
    FCurrTime = HourOf(FLastSlice);
    const std::int64_t wholeBlocks = static_cast<std::int64_t>(FMaxRowsCount) * Record / block;
    const std::int64_t minutes = ProfileMinuteOf(FCurrTime) - ProfileMinuteOf(HourOf(FStartTime));
    const std::int64_t hoursBack =
        std::min<std::int64_t>((std::max<std::int64_t>(minutes, 0) + 59) / 60, wholeBlocks);
    // With pointer 40 in the same example the sum is 24 - 72 = -48. If the ring has wrapped, the
    // length of its whole blocks is added: 8192 rows would make 65520, so the read starts at
    // 65472. Without a wrap there is nothing older than address 0.
    std::int64_t address = lastHourBlock - hoursBack * block;
    // The ring holds whole hour blocks only: a wrapped read goes back from its end (one block more
    // would point past the memory, and the read would start again at address 0).
    if (address < 0) address = FEnergyOverflow[k] ? address + wholeBlocks * block : 0;
    FReadCounter = 0;
    // Zero means that no valid header has been read yet; HistoryData and Cmd_ReadMemory both test
    // for it.
    FFirstTime = TDateTime(0.0);
    FCurrentAddr = static_cast<std::uint16_t>(address & 0xFFFF);
    // Counted from the start of an hour block, so a multiple of the block size marks a header.
    // This holds because the start address is itself a block boundary.
    FReadenBytes = 0;
    FCorrectArchiveDT = false;
    FHistOperation = TMercuryHistOperation::choData;
}

// Ends the operation when enough slices are read or the window is passed, otherwise sizes the next
// chunk and enables the read block. FFirstTime is part of the end test because FCurrTime holds the
// hour of the last slice until a header is read; an older window would otherwise finish before its
// first read.
void TSetCounter::HistoryData(const THistoryOperation& operation) {
    if ((operation.FCount != 0 && FReadCounter >= operation.FCount) ||
        (Compare(FCurrTime, FEndTime) > 0 && FFirstTime.Value() != 0)) {
        FinishHistOperation();
        return;
    }
    // Bytes in whole hour blocks; the division drops a tail too short for one. Restarting at 0
    // from there keeps FReadenBytes in step with the headers.
    const std::uint32_t usable = FMaxRowsCount * Record / HourBlockSize() * HourBlockSize();
    // Whole records that fit the input size, 100 bytes giving 96; the cap keeps the count within
    // the one byte of FBytes.
    const std::uint32_t maxIn = std::min(GetMaxInSize() / Record * Record, MaxChunk);
    std::uint32_t bytes;
    // The first test keeps the unsigned subtraction from going below zero. A chunk stops at the
    // end of the ring and the next one starts at 0.
    if (FCurrentAddr < usable && usable - FCurrentAddr > 7) {
        bytes = usable - FCurrentAddr;
    } else {
        FCurrentAddr = 0;
        bytes = maxIn;
    }
    bytes = std::min(bytes / Record * Record, maxIn);
    FArchiveReadBlock->FBytes = static_cast<std::uint8_t>(bytes);
    FArchiveReadBlock->SetEnable(true);
    FArchiveReadBlock->WriteLastPollTime(0);
}

// Runs in the loop header of Cmd_ReadMemory, so records skipped with continue advance both
// counters too and the header positions stay right.
void TSetCounter::NextRecord() {
    FReadenBytes += Record;
    FCurrentAddr = static_cast<std::uint16_t>(FCurrentAddr + Record);
}

// Converts one slice record for one tag; nullopt, when a scale value is missing or the result is
// not finite, means no value is stored. With 1000 pulses, A 5000, 30-minute slices and ratios of
// 1, energy is 1000 / 10000 = 0.1 and power is 1000 * 60 / 300000 = 0.2.
std::optional<TVariant> TSetCounter::SliceValue(const TMercuryHistoryTag* tag,
                                                std::span<const std::uint8_t> record) {
    // The top bit of the first word marks the slice as not valid. It is no part of a count, so the
    // values below mask it off.
    const std::uint16_t word0 = static_cast<std::uint16_t>(record[0] << 8 | record[1]);
    if (tag->GetVarType() == varBoolean) return TVariant((word0 & 0x8000) == 0);
    const std::size_t at = tag->FIndex;
    const double w = static_cast<double>((record[at] << 8 | record[at + 1]) & 0x7FFF);
    const bool meter = FUseKoef == 1;
    const int type = Type();
    const bool seb = type == dtSeb1TM02 || type == dtSeb1TM02D;
    // On these types the word at 2 is voltage in hundredths, unless the tag is an energy one:
    // 23050 with a ratio of 1 is 230.5. The ratio comes from the meter or from the configuration,
    // as FUseKoef says.
    if (!tag->FEnergy && (seb || type == dtSeb1TM02M) && at == 2) {
        const std::optional<double> kn = meter ? TagNumber(FKnTag) : std::optional<double>(FKu);
        if (!kn) return std::nullopt;
        return TVariant(w * *kn / 100);
    }
    if (!tag->FEnergy && seb && at == 4) {
        const std::optional<double> ki = meter ? TagNumber(FKiTag) : std::optional<double>(FKi);
        if (!ki) return std::nullopt;
        return TVariant(w * *ki / 100);
    }
    // Temperature is the signed low byte of its word: 0xF6 is -10.
    if (!tag->FEnergy && seb && at == 6)
        return TVariant(static_cast<std::int16_t>(static_cast<std::int8_t>(record[7])));
    const std::optional<double> a = TagNumber(FATag);
    std::optional<double> coef = FKu * FKi;
    if (meter) {
        const auto kn = TagNumber(FKnTag), ki = TagNumber(FKiTag);
        coef = kn && ki ? std::optional<double>(*kn * *ki) : std::nullopt;
    }
    if (!a || !coef) return std::nullopt;
    const double value = tag->FEnergy ? w / (2 * *a) * *coef : w * 60 / (2 * *a * FTi) * *coef;
    // A meter constant of 0 would divide by zero; the infinite or undefined result is dropped
    // here.
    if (!std::isfinite(value)) return std::nullopt;
    return TVariant(value);
}

// Takes one chunk of profile memory and walks it record by record. Headers set the time, slice
// records add a value per tag and move the time on by one slice. Position and time live in fields
// because an hour block can span two chunks: after 248 bytes of 24-byte blocks the next chunk
// starts at a slice record, not a header.
std::uint16_t TSetCounter::Cmd_ReadMemory(TMercuryBlock* block, std::span<const std::uint8_t> answer) {
    TOPCWriteSectionGuard section;
    if (FHistOperation != TMercuryHistOperation::choData || FHistOperations.GetCount() == 0)
        return OPC_QUALITY_COMM_FAILURE;
    const std::span<const std::uint8_t> data = answer.empty() ? answer : answer.subspan(1);
    // FBytes is the count HistoryData asked for. On a mismatch neither the address nor the
    // counters move, so the same chunk is still the next one to read.
    if (data.size() != block->FBytes) {
        IncCounter(FBadTag);
        return OPC_QUALITY_COMM_FAILURE;
    }
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    const std::vector<std::uint8_t> buffer(data.begin(), data.end());
    const std::uint32_t hourBlock = HourBlockSize();
    const double ti = FTi / 1440.0;
    for (std::size_t at = 0; buffer.size() - at >= Record; at += Record, NextRecord()) {
        const std::span<const std::uint8_t> record(buffer.data() + at, Record);
        if (FReadenBytes % hourBlock == 0) {
            FCorrectArchiveDT = false;
            std::uint8_t sum = 0;
            // An all-zero header has a matching sum of 0, so the checksum alone would accept it.
            bool zero = true;
            for (std::size_t i = 0; i < 6; ++i) {
                sum = static_cast<std::uint8_t>(sum + record[i]);
                zero = zero && record[i] == 0;
            }
            TDateTime hour;
            if (zero || sum != record[6] ||
                !TDateTime::TryEncode(2000 + BCDByteToByte(record[3]), BCDByteToByte(record[2]),
                                      BCDByteToByte(record[1]), BCDByteToByte(record[0]), 0, 0, 0, hour)) {
                // The records up to the next header cannot be placed in time.
                MessageString(SetDeviceTexts::HeaderSumError);
                // The loop step still runs, and the cleared flag makes the following slices be
                // skipped until the next header.
                continue;
            }
            FCurrTime = hour;
            if (FFirstTime.Value() == 0) FFirstTime = hour;
            FCorrectArchiveDT = true;
            continue;
        }
        if (!FCorrectArchiveDT) continue;
        // A header older than the first one means the ring has run past its newest data into the
        // oldest. The other tests stop at the window's end, the requested count and the last
        // recorded slice.
        if (Compare(FCurrTime, FFirstTime) < 0 || Compare(FCurrTime, FEndTime) > 0 ||
            (operation->FCount != 0 && FReadCounter >= operation->FCount) ||
            Compare(FCurrTime, FLastSlice) > 0) {
            FinishHistOperation();
            return OPC_QUALITY_GOOD;
        }
        // The read starts at a full hour, so slices before the window move the time on but are not
        // counted.
        if (Compare(FCurrTime, FStartTime) < 0) {
            FCurrTime = TDateTime(FCurrTime.Value() + ti);
            continue;
        }
        for (std::size_t i = 0; i < FOperTags.GetCount(); ++i) {
            auto* tag = dynamic_cast<TMercuryHistoryTag*>(FOperTags.GetItem(static_cast<long>(i)));
            THistoryValuesSet* set = tag ? operation->GetValuesSetByTag(tag) : nullptr;
            if (!set) continue;
            // Moves on to the next slice even if this one yields no value for the tag.
            set->FAdwiseTime = TDateTime(FCurrTime.Value() + ti);
            try {
                if (const auto value = SliceValue(tag, record)) set->Add(*value, OPC_QUALITY_GOOD, FCurrTime);
            } catch (const std::exception&) {
                // that value is left out
            }
        }
        FCurrTime = TDateTime(FCurrTime.Value() + ti);
        // Counts slices, not values, so FCount limits the rows per tag however many tags are read
        // together.
        ++FReadCounter;
    }
    block->SetEnable(false);  // the next step asks for the next chunk
    return OPC_QUALITY_GOOD;
}

}  // namespace orvik
