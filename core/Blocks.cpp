/*
 * Keeps a block's settings, write buffer and poll timing, and the lists that hold blocks. Settings
 * arrive from XML through the settings table or from CSV as name and value pairs, and the
 * configured enable state takes effect only when Start copies it to the running one. From then on
 * GetExecuteTime works out the next due tick from the last poll time, using the period normally
 * and the retry delay after SetFailedState.
 */
#include "core/Blocks.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "core/CSVUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/LogQuote.h"

namespace orvik {

namespace {
// Unsigned 32-bit settings. A negative number wraps as it always has, so "-1" reads as the largest
// value ("no period"); text that is no number, or a number beyond 32 bits, is a conversion error.
std::uint32_t StrToCardinal(const std::string& text) {
    const long long v = StrToInt64(text);
    // The lower bound is that of a signed number and the upper that of an unsigned one: "-2"
    // becomes 4294967294 and "4294967295" is kept, while "4294967296" and "-2147483649" are
    // refused.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::uint32_t>::max())
        throw EConvertError(fmt::format(SBlockNotInteger, text));
    return static_cast<std::uint32_t>(v);
}

// Widens only after the wrap, so "-1" reaches the settings table as 4294967295 and not as -1.
std::int64_t CardinalText(std::string_view text) {
    return StrToCardinal(std::string(text));
}

// The same read from a CSV field, whose refusal says why.
std::uint32_t CSVCardinal(std::string_view text) {
    return static_cast<std::uint32_t>(TextAsInteger(text, std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::uint32_t>::max()));
}

void CheckSlot(int index) {
    if (index < 0 || index > 1) throw Exception(fmt::format(SBlockSlotOutOfRange, index));
}
}  // namespace

// ---- TBlock ----

TBlock::TBlock() = default;

void TBlock::Assign(const TBlock& source) {
    if (&source == this) return;
    GetSettingsTable().CopyShared(this, source.GetSettingsTable(), &source);
}

// Reads the base's own buffer, not the virtual GetWriteBuffPointer, so a kind that gives out
// another buffer has to override both.
std::size_t TBlock::GetWriteBuff(std::span<std::uint8_t> data) const {
    const std::size_t n = std::min<std::size_t>(data.size(), FWriteBuffSize);
    std::copy_n(FWriteBuff.begin(), n, data.begin());
    return n;
}

std::span<const std::uint8_t> TBlock::GetWriteBuffPointer() const {
    if (FWriteBuff.empty()) return {};
    // The length is that of the last write, not the capacity. The view is good only until a
    // SetWriteBuff that grows the buffer, which replaces the storage.
    return std::span<const std::uint8_t>(FWriteBuff.data(), FWriteBuffSize);
}

void TBlock::SetWriteBuff(std::span<const std::uint8_t> data) {
    if (FWriteBuff.size() < data.size()) {
        // The old bytes are not carried over because the copy below covers the whole new length.
        // Writing 8 bytes and then 3 keeps a capacity of 8 with a held size of 3; bytes 3 to 7
        // keep their old values but are not given out.
        std::vector<std::uint8_t> grown(data.size(), 0);
        FWriteBuff.swap(grown);
    }
    std::copy(data.begin(), data.end(), FWriteBuff.begin());
    FWriteBuffSize = static_cast<std::uint32_t>(data.size());
}

// False tells a derived kind that the column is not one of the base's. Setting "enable" here does
// not touch the running state until the next Start.
bool TBlock::GetBlockDataFormCSV(const std::string& field, const std::string& value) {
    if (field == "name")
        FName = value;
    else if (field == "period")
        FPeriod[0] = CSVCardinal(value);
    else if (field == "rperiod")
        FPeriod[1] = CSVCardinal(value);
    else if (field == "enable")
        FEnableConfig = CSVStrToBool(value);
    else if (field == "trycount")
        FTryCount = CSVCardinal(value);
    else if (field == "trydelay")
        FTryDelay = CSVCardinal(value);
    else if (field == "enableopc")
        FEnableOPC = CSVStrToBool(value);
    else
        return false;
    return true;
}

void TBlock::ProcessCSVData(const std::vector<std::string>& fields, const std::vector<std::string>& values) {
    // Names and values are paired by position; whatever one list has beyond the other is ignored.
    // A name nobody knows is passed over too, as the result of the call below is not looked at.
    const std::size_t n = std::min(fields.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Values are stored one by one, so when a field is refused those before it have already
        // been changed and stay so.
        try {
            GetBlockDataFormCSV(fields[i], values[i]);
        } catch (const std::exception&) {
            // The line names the block; this names the field.
            throw EConvertError(fmt::sprintf(CSVTexts::FieldRefused, LogQuote(fields[i]),
                                             ExceptionMessage(std::current_exception())));
        }
    }
}

std::string TBlock::MakeCSVExportString() {
    // The order must match SBlockCSVHeader, since a reader finds the meaning of a value only by
    // its column.
    return AddQuotes(FName) + ";" + MakeString(FPeriod[0]) + ";" + MakeString(FPeriod[1]) + ";" +
           MakeString(FEnableConfig) + ";" + MakeString(FTryCount) + ";" + MakeString(FTryDelay) + ";" +
           MakeString(FEnableOPC);
}

const TSettingsTable<TBlock>& TBlock::Settings() {
    using R = TSettingRows<TBlock>;
    // Built on the first call and shared by all blocks; the null parent makes it the root of the
    // tables of derived kinds. The periods use getter and setter pairs because a member pointer
    // cannot name one element of an array.
    static const R::TTable table =
        R::Table(nullptr, {
                              R::Text("name", R::Field<&TBlock::FName>()),
                              R::Int("period",
                                     R::Via<std::uint32_t, [](const TBlock& b) { return b.FPeriod[0]; },
                                            [](TBlock& b, std::uint32_t v) { b.FPeriod[0] = v; }>(),
                                     1000)

                                  .Strict(CardinalText),
                              R::Int("rperiod",
                                     R::Via<std::uint32_t, [](const TBlock& b) { return b.FPeriod[1]; },
                                            [](TBlock& b, std::uint32_t v) { b.FPeriod[1] = v; }>(),
                                     1000)

                                  .Strict(CardinalText),
                              R::Bool("enable", R::Field<&TBlock::FEnableConfig>(), true).Strict().AsNumber(),
                              R::Int("trycount", R::Field<&TBlock::FTryCount>(), 3).Strict(CardinalText),
                              // Saved blocks without the key predate it and expect a pause after a failure.
                              R::Int("trydelay", R::Field<&TBlock::FTryDelay>(), 10).Strict(CardinalText),
                              R::Bool("enableopc", R::Field<&TBlock::FEnableOPC>(), false).Strict(),
                          });
    return table;
}

void TBlock::SaveSettings(INode& writer) {
    // Settings() is static, so this writes the base level's values whatever the block's real
    // class; Assign, by contrast, goes through the virtual GetSettingsTable.
    Settings().Save(this, writer);
}

void TBlock::LoadSettings(const TXmlNode& node) {
    Settings().Load(this, node);
}

std::uint32_t TBlock::GetPeriod(int index) const {
    CheckSlot(index);
    return FPeriod[static_cast<std::size_t>(index)];
}

void TBlock::SetPeriod(int index, std::uint32_t value) {
    // Checked before the cast, which would turn -1 into a huge index.
    CheckSlot(index);
    FPeriod[static_cast<std::size_t>(index)] = value;
}

void TBlock::Start() {
    // With zero as the last poll the due tick is just the period, say 1000, which a larger current
    // tick has already passed.
    FLastPollTime = 0;
    FFail = false;
    FQuality = 64;
    FTryCounter = 0;
    // Drops whatever SetEnable or EnableImmediateRun did during the previous run.
    FEnable = FEnableConfig;
    CheckPollOnce();
}

void TBlock::CheckPollOnce() {
    FPolledOnce = false;
    const std::size_t count = FTags.GetCount();
    // A block without tags is not poll-once, and one missing or ordinary tag is enough to make the
    // whole block poll repeatedly. Tags added later count only when this runs again.
    bool all = count > 0;
    for (std::size_t i = 0; all && i < count; ++i) {
        const TTag* tag = FTags.GetItem(static_cast<long>(i));
        all = tag != nullptr && tag->FPollOnce;
    }
    FPollOnce = all;
}

void TBlock::AddTag(TTag* tag) {
    FTags.Add(tag);
}

void TBlock::EnableImmediateRun() {
    // Changes the running state alone, so the next Start returns to the configured one. Clearing
    // the fail flag and the last poll time below also ends a pending retry delay.
    SetEnable(true);
    FPolledOnce = false;
    FLastPollTime = 0;
    FFail = false;
}

std::int64_t TBlock::GetExecuteTime(int index) const {
    // Bad slots are answered here and never reach GetPeriod, which would raise for them.
    if (index < 0 || index >= 2 || !GetEnable() || FPolledOnce) return BlockNeverDue;
    if (FFail) return FLastPollTime + static_cast<std::int64_t>(FTryDelay);
    // With a last poll at 5000, a period of 1000 gives 6000; after a failure with a delay of 10
    // the line above gives 5010 on either slot. The sum is 64-bit, so the largest period does not
    // wrap into the past.
    return FLastPollTime + static_cast<std::int64_t>(GetPeriod(index));
}

void TBlock::SetFailedState(std::uint16_t quality) {
    FQuality = quality;
    // The retry delay is counted from this moment.
    FLastPollTime = static_cast<std::int64_t>(NowAsInt64());
    // Left set, this flag would make GetExecuteTime answer BlockNeverDue and the failed block
    // would not be retried.
    FPolledOnce = false;
    FFail = true;
    FTryCounter = 0;
}

void TBlock::SetNullToAllTags() {
    const std::size_t count = FTags.GetCount();
    for (std::size_t i = 0; i < count; ++i)
        if (TTag* tag = FTags.GetItem(static_cast<long>(i))) tag->SetValue(TVariant::Null());
}

// ---- TBlocksList ----

long TBlocksList::Add(TBlock* block) {
    if (block->FName.empty()) {
        // Takes the lowest free number: with 1 and 3 in use the block gets 2. Only unnamed blocks
        // get this check; a given name may repeat one already in the list.
        for (unsigned n = 1;; ++n) {
            std::string name = SBlockDefaultName + std::to_string(n);
            if (FindBlockByName(name) < 0) {
                block->FName = std::move(name);
                break;
            }
        }
    }
    return static_cast<long>(FBlocks.Add(block));
}

void TBlocksList::Insert(long index, TBlock* block) {
    // A negative index inserts at the front. Unlike Add, this leaves an unnamed block unnamed.
    FBlocks.Insert(static_cast<std::size_t>(std::max(0L, index)), block);
}

void TBlocksList::Delete(long index) {
    // A negative index, such as a failed search's -1, is ignored; cast to an unsigned type it
    // would become a huge position.
    if (index >= 0) FBlocks.Delete(static_cast<std::size_t>(index));
}

void TBlocksList::Remove(TBlock* block) {
    FBlocks.Remove(block);
}

TBlock* TBlocksList::GetItem(long index) const {
    return index < 0 ? nullptr : FBlocks.GetItem(static_cast<std::size_t>(index));
}

long TBlocksList::FindBlockByName(const std::string& name) const {
    long i = 0;
    for (const TBlock* block : FBlocks) {
        if (block->FName == name) return i;
        ++i;
    }
    return -1;
}

void TBlocksList::FillList(const TBlocksList& other) {
    // The blocks stay owned where they are; a second owner would free them twice.
    if (GetOwnsObjects()) throw Exception(SBlockListOwnsBlocks);
    // Goes past Add, so no names are made up for blocks that belong to another list. Temporary
    // blocks are left out because the device removes them after their job, and this list would
    // keep pointing at them.
    for (TBlock* block : other)
        if (!block->FTemporary) FBlocks.Add(block);
}

}  // namespace orvik
