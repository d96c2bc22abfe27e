/*
 * Groups device tags into address ranges that each fit one Modbus request, and keeps a block's
 * start, count and end in step while a range grows or shrinks. PrepareBlocks fits tags into the
 * lasting read blocks, adds blocks where none fits, then trims the unfixed ones.
 * GenerateWriteBlocksList sorts the tags to write and hands them to TTemporaryBuilder, which
 * converts each value, places it in a scratch register image and copies finished ranges from there
 * into write blocks. The block setters take their limits from FCmd, so a read function must be set
 * before any range is given.
 */
#include "drivers/modbus/ModbusBlocksUnit.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include <fmt/printf.h>

#include "core/CSVUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
// Data bytes match between registers and bits: 123 * 2 = 1968 / 8 = 246 for writes, 125 * 2 = 2000
// / 8 = 250 for reads. A write request has less room because it carries a byte count beside its
// address and quantity.
constexpr std::uint32_t WriteRegsLimit = 123, ReadRegsLimit = 125;
constexpr std::uint32_t WriteBitsLimit = 1968, ReadBitsLimit = 2000;

// In these spaces an address names a single bit, so tags there count as one item and use the coil
// limits instead of the register limits.
bool IsBitSpace(TModbusSpaceType space) {
    return space == TModbusSpaceType::msRC || space == TModbusSpaceType::msRDI;
}
bool IsReadFunction(std::uint8_t cmd) {
    return cmd >= 1 && cmd <= 4;
}

void Message(const TModbusBlocksContext& context, const std::string& text) {
    if (context.DeviceMessage)
        context.DeviceMessage(text);
    else
        SaveAppLog(text);
}

// Reports a failed write twice: as a result on the tag, if the device gave a callback for that,
// and as text through Message.
void FailWrite(const TModbusBlocksContext& context, TTag* tag, const std::string& text) {
    if (context.SetErrorForTagWriteOperation) context.SetErrorForTagWriteOperation(tag, HR_E_FAIL);
    Message(context, text);
}
}  // namespace

// ---- TModbusBlock ----

void TModbusBlock::SetCount(std::int64_t value) {
    // The limit follows FCmd, and any function outside 1 to 4 leaves the block untouched without
    // an error. The end moves with the count while the start stays: start 100 and value 10 give
    // end 109.
    std::int64_t limit;
    const char* above;
    if (FCmd == 1 || FCmd == 2) {
        limit = 2000;
        above = SQuantityAbove2000;
    } else if (FCmd == 3 || FCmd == 4) {
        limit = 125;
        above = SQuantityAbove125;
    } else {
        return;
    }
    if (value < 1) throw Exception(SQuantityBelowOne);
    if (value > limit) throw Exception(above);
    FCount = static_cast<std::uint16_t>(value);
    FEndReg = static_cast<std::uint16_t>(FStartReg + value - 1);
}

void TModbusBlock::SetStartReg(std::int64_t value) {
    if (!IsReadFunction(FCmd)) return;
    // The block keeps its count and moves as a whole, so the end is what gets tested. With a count
    // of 10, start 65526 ends at 65535 and passes, while 65527 is refused.
    if (value < 0 || value + FCount - 1 > 0xFFFF) throw Exception(SInvalidStartAddress);
    FStartReg = static_cast<std::uint16_t>(value);
    FEndReg = static_cast<std::uint16_t>(value + FCount - 1);
}

void TModbusBlock::SetStopReg(std::int64_t value) {
    if (!IsReadFunction(FCmd)) return;
    if (value < 0 || value > 0xFFFF) throw Exception(SInvalidStartAddress);
    // A stop below the start is caught through the count: start 10 and stop 9 give 0, refused as
    // below one, and stop 5 gives -4, which becomes 65532 in 16 bits and is refused as above the
    // limit.
    const auto count = static_cast<std::uint16_t>(value - FStartReg + 1);
    SetCount(count);
    FEndReg = static_cast<std::uint16_t>(value);
}

std::string TModbusBlock::GetShortLabel() const {
    return fmt::sprintf("%s (%d - %d)", FName, static_cast<int>(FStartReg), static_cast<int>(FEndReg));
}

// FEnableDublicate has no row in Settings(), so it has to be copied by hand. The table check comes
// before the static_cast, which would be undefined for a source of another class.
void TModbusBlock::Assign(const TBlock& source) {
    TBlock::Assign(source);
    // The source's class holds this level when its table chain does.
    if (source.GetSettingsTable().Includes(Settings()))
        FEnableDublicate = static_cast<const TModbusBlock&>(source).FEnableDublicate;
}

const TSettingsTable<TBlock>& TModbusBlock::Settings() {
    using R = TSettingRows<TBlock, TModbusBlock>;
    // Built on the first call and shared by all blocks afterwards. The rows bind to the fields
    // themselves and not to the setters, so each number is held to its own range here, without the
    // limits that depend on the function.
    static const R::TTable table =
        R::Table(&TBlock::Settings(),
                 {
                     R::Int("startreg", R::Field<&TModbusBlock::FStartReg>(), 0).Range(0, 0xFFFF).Strict(),
                     R::Int("endreg", R::Field<&TModbusBlock::FEndReg>(), 0).Range(0, 0xFFFF).Strict(),
                     R::Int("count", R::Field<&TModbusBlock::FCount>(), 1).Range(0, 0xFFFF).Strict(),
                     R::Int("cmd", R::Field<&TModbusBlock::FCmd>(), 3).Range(0, 0xFF).Strict(),
                     R::Bool("fixed", R::Field<&TModbusBlock::FFixed>(), false).Strict(),
                 });
    return table;
}

std::string TModbusBlock::MakeCSVExportString() {
    // The column order is the same as the row order in Settings(): start, end, count, function,
    // fixed. A block for registers 0 to 9 adds ";0;9;10;3;" and then its fixed flag.
    return TBlock::MakeCSVExportString() + ";" + MakeString(static_cast<unsigned>(FStartReg)) + ";" +
           MakeString(static_cast<unsigned>(FEndReg)) + ";" + MakeString(static_cast<unsigned>(FCount)) +
           ";" + MakeString(static_cast<unsigned>(FCmd)) + ";" + MakeString(FFixed);
}

bool TModbusBlock::GetBlockDataFormCSV(const std::string& field, const std::string& value) {
    // The base class gets the first chance at a column, and false tells the caller that neither
    // level knows it. Start, end and count are only staged, since they can be checked only
    // together; the function is stored at once, so ProcessCSVData applies its setters under the
    // row's own function.
    if (TBlock::GetBlockDataFormCSV(field, value)) return true;
    const auto number = [&](std::int64_t hi) { return TextAsInteger(value, 0, hi); };
    if (field == "startreg") {
        FTempStartReg = static_cast<std::uint16_t>(number(0xFFFF));
    } else if (field == "endreg") {
        FTempEndReg = static_cast<std::uint16_t>(number(0xFFFF));
        FEndFromCSV = true;
    } else if (field == "count") {
        FTempCount = static_cast<std::uint16_t>(number(0xFFFF));
        FCountFromCSV = true;
    } else if (field == "cmd")
        FCmd = static_cast<std::uint8_t>(number(0xFF));
    else if (field == "fixed")
        FFixed = CSVStrToBool(value);
    else
        return false;
    return true;
}

void TModbusBlock::ProcessCSVData(const std::vector<std::string>& fields,
                                  const std::vector<std::string>& values) {
    // A start the row leaves out is the block's own; a missing end follows from the start and the
    // count, a missing count from the start and the end, so a row giving one of them moves the other.
    FTempStartReg = FStartReg;
    FTempCount = FCount;
    // The flags belong to one row. Left over from an earlier row, they would make a stale
    // FTempEndReg or FTempCount look as if this row had given it.
    FEndFromCSV = FCountFromCSV = false;
    TBlock::ProcessCSVData(fields, values);
    // Unwrapped: an end past the last address is refused by the setter, not taken modulo 65536.
    const std::int64_t start = FTempStartReg;
    // For a block at 10 to 19, a row giving only start 100 yields end 109 and count 10. A row
    // giving only count 5 yields end 14, and one giving start 100 and end 104 yields count 5.
    const std::int64_t end = FEndFromCSV ? FTempEndReg : start + FTempCount - 1;
    const std::int64_t count = FCountFromCSV ? FTempCount : end - start + 1;
    // The start goes first because SetStopReg measures the count from it. The count goes last and
    // so wins where a row contradicts itself: start 0, end 9 and count 5 leave the block at 0 to
    // 4.
    SetStartReg(start);
    SetStopReg(end);
    SetCount(count);
}

void TModbusBlock::SaveSettings(INode& writer) {
    TBlock::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TModbusBlock::LoadSettings(const TXmlNode& node) {
    TBlock::LoadSettings(node);
    Settings().Load(this, node);
    LogRefusedNumbers(Settings(), this, node, SBadBlockKeyValue, FName);
}

// ---- tags and spaces ----

std::uint8_t ModbusReadFunction(TModbusSpaceType space) {
    // Depends on the numeric order of TModbusSpaceType: each value plus one must be the function
    // that ModbusFunctionSpace maps back to the same space. Reordering the enum would send
    // requests to the wrong space.
    return static_cast<std::uint8_t>(static_cast<int>(space) + 1);
}

TModbusSpaceType ModbusFunctionSpace(std::uint8_t function) {
    // Function 3 and everything unlisted, write functions included, fall to the holding registers.
    // PrepareBlocks therefore tests IsReadFunction before it asks.
    switch (function) {
        case 1:
            return TModbusSpaceType::msRC;
        case 2:
            return TModbusSpaceType::msRDI;
        case 4:
            return TModbusSpaceType::msRIR;
        default:
            return TModbusSpaceType::msRHR;
    }
}

int ModbusTagItemCount(const TModbusRegister& tag) {
    return IsBitSpace(tag.FSpaceType) ? 1 : tag.GetRegsCount();
}

TModbusRegister* FindModbusTagByAddr(const std::vector<TModbusRegister*>& tags, std::uint16_t address,
                                     TModbusSpaceType space) {
    // A linear search where the first match wins. A tag at 10 with two registers matches 10 and 11
    // but not 12, and a tag of no registers matches nothing.
    for (TModbusRegister* tag : tags) {
        if (tag->FSpaceType != space || tag->GetWriteOnly()) continue;
        const int count = ModbusTagItemCount(*tag);
        if (address >= tag->FAddr && address < static_cast<std::int64_t>(tag->FAddr) + count) return tag;
    }
    return nullptr;
}

void QuickSortTags(std::vector<TModbusRegister*>& tags, bool byWriteAddress) {
    // Only addresses are compared, not spaces, and std::sort is not stable, so tags sharing an
    // address may come out in any order.
    std::sort(tags.begin(), tags.end(), [byWriteAddress](const TModbusRegister* a, const TModbusRegister* b) {
        return byWriteAddress ? a->FWriteAddr < b->FWriteAddr : a->FAddr < b->FAddr;
    });
}

// ---- read blocks ----

void RemoveUnfixedBlocks(TBlocksList& readBlocks) {
    // Runs backwards so that a deletion does not shift the items still to be visited. The signed
    // index lets an empty list start at -1 and skip the loop. Blocks of other classes stay.
    for (long i = static_cast<long>(readBlocks.GetCount()) - 1; i >= 0; --i) {
        const auto* block = dynamic_cast<const TModbusBlock*>(readBlocks.GetItem(i));
        if (block && !block->FFixed) readBlocks.Delete(i);
    }
}

void PrepareBlocks(TBlocksList& readBlocks, const std::vector<TModbusRegister*>& tags,
                   const TModbusBlocksContext& context) {
    // Works in stages: choose the tags that can be polled, empty the existing blocks, place each
    // tag in a covering, growable or new block, then trim. Fixed blocks can receive tags, but
    // their range is left alone throughout.
    std::vector<TModbusRegister*> candidates;
    for (TModbusRegister* tag : tags) {
        if (tag->GetWriteOnly()) continue;
        const int count = ModbusTagItemCount(*tag);
        if (count > context.MaxRegsCount) {
            if (context.Starting) Message(context, fmt::sprintf(STagExcludedFromPolling, tag->GetFullName()));
            continue;
        }
        if (count < 1) continue;  // a text of no registers has nothing to read
        if (context.OnlyReferencedTags && tag->FReferences == 0) continue;
        candidates.push_back(tag);
    }
    // Ascending order lets a block grow upwards from tag to tag, so neighbouring tags gather in
    // one request.
    QuickSortTags(candidates, false);

    std::vector<TModbusBlock*> blocks;
    for (TBlock* b : readBlocks) {
        auto* block = dynamic_cast<TModbusBlock*>(b);
        if (!block) continue;
        // Every tag is placed again below, so an assignment kept from an earlier run would leave
        // tags in the block twice, or tags that are no longer polled.
        block->GetTags().Clear();
        // The device's limits may be lower than the block's present size. Cutting keeps the start:
        // 0 to 124 under a limit of 60 becomes 0 to 59, and tags beyond that find another place.
        if (!block->FFixed) {
            if ((block->FCmd == 1 || block->FCmd == 2) && block->FCount > context.MaxCoilsCount)
                block->SetCount(context.MaxCoilsCount);
            else if ((block->FCmd == 3 || block->FCmd == 4) && block->FCount > context.MaxRegsCount)
                block->SetCount(context.MaxRegsCount);
        }
        blocks.push_back(block);
    }

    for (TModbusRegister* tag : candidates) {
        const std::uint8_t function = ModbusReadFunction(tag->FSpaceType);
        const bool bits = IsBitSpace(tag->FSpaceType);
        const std::int64_t limit = bits ? context.MaxCoilsCount : context.MaxRegsCount;
        const std::int64_t gap = bits ? context.BitsBreak : context.RegsBreak;
        const std::int64_t first = tag->FAddr;
        const std::int64_t last = first + ModbusTagItemCount(*tag) - 1;

        bool placed = false;
        for (TModbusBlock* block : blocks) {
            if (block->FCmd != function || block->FStartReg > first || last > block->FEndReg) continue;
            if (!block->FEnableDublicate) {
                block->AddTag(tag);
                placed = true;
            }
            // Only the first block covering the whole tag is considered. If it has
            // FEnableDublicate set, it does not take the tag here, and the tag goes on to the
            // growing step below and, failing that, to a block of its own.
            break;
        }
        for (auto it = blocks.begin(); !placed && it != blocks.end(); ++it) {
            TModbusBlock* block = *it;
            if (block->FCmd != function || block->FFixed) continue;
            const std::int64_t start = block->FStartReg, end = block->FEndReg;
            // The gap is a difference of addresses, so 1 admits direct neighbours only. Beside a
            // block at 0 to 9, a tag at 10 gives 10 - 9 = 1 and may join, while one at 11 gives 2
            // and may not.
            if (start - last > gap || first - end > gap) continue;
            // Grows the block upwards: 0 to 9 with a tag at 10 to 11 needs 11 + 1 - 0 = 12 items.
            // The max below keeps the old count when the tag ends inside the block.
            if (first >= start && last + 1 - start <= limit) {
                block->SetCount(std::max<std::int64_t>(block->FCount, last + 1 - start));
                block->AddTag(tag);
                placed = true;
            } else if (end >= last && end - first + 1 <= limit) {
                // Grows downwards with the end kept: 10 to 19 with a tag at 8 to 9 moves to 8 to
                // 17, then count 12 restores 19. The end was copied before, as SetStartReg changes
                // FEndReg. A tag reaching past both ends meets neither condition and does not
                // join.
                block->SetStartReg(first);
                block->SetCount(end - first + 1);
                block->AddTag(tag);
                placed = true;
            }
        }
        if (placed) continue;

        auto block = std::make_unique<TModbusBlock>();
        // The defaults come first so that the function, range and write flag set afterwards hold
        // whatever the callback stored. SetCount needs the function, and SetStartReg needs the
        // final count to test the end.
        if (context.SetBlockDefaultSettings) context.SetBlockDefaultSettings(*block);
        block->FCmd = function;
        block->SetCount(last - first + 1);
        block->SetStartReg(first);  // refuses a block that would run past the last address
        block->FWriteable = false;
        block->AddTag(tag);
        // This list only borrows the pointer so that later tags can join the new block; readBlocks
        // receives the ownership.
        blocks.push_back(block.get());
        readBlocks.Add(block.release());
    }

    // Trim non-fixed blocks until a tag covers both ends.
    const auto covered = [&](std::int64_t address, TModbusSpaceType space) {
        // Coverage is asked of the device's lookup or of the full tag list, not of the block's own
        // tags or the candidates. Any tag found at an address is enough to keep it.
        const auto a = static_cast<std::uint16_t>(address);
        return (context.FindTagByAddr ? context.FindTagByAddr(a, space)
                                      : FindModbusTagByAddr(tags, a, space)) != nullptr;
    };
    for (long i = static_cast<long>(readBlocks.GetCount()) - 1; i >= 0; --i) {
        auto* block = dynamic_cast<TModbusBlock*>(readBlocks.GetItem(i));
        if (!block || block->FFixed || !IsReadFunction(block->FCmd)) continue;
        const TModbusSpaceType space = ModbusFunctionSpace(block->FCmd);
        std::int64_t start = block->FStartReg, count = block->FCount;
        // A block at 0 to 19 whose only covered addresses are 5 and 6 first moves to start 5,
        // count 15, then drops to count 2. Uncovered addresses between two tags stay, and a block
        // with nothing covered reaches 0 and is deleted.
        while (count > 0 && !covered(start, space)) {
            ++start;
            --count;
        }
        while (count > 0 && !covered(start + count - 1, space)) --count;
        if (count < 1) {
            readBlocks.Delete(i);
            continue;
        }
        // The fields are set directly because the range can only have shrunk inside its former
        // bounds. All three must change together to keep the end equal to start plus count minus
        // one.
        block->FStartReg = static_cast<std::uint16_t>(start);
        block->FCount = static_cast<std::uint16_t>(count);
        block->FEndReg = static_cast<std::uint16_t>(start + count - 1);
    }
}

// ---- temporary blocks ----

bool NeedNewBlock(TModbusBlock& block, const TModbusRegister& tag, std::uint16_t address, std::uint32_t limit,
                  std::uint32_t maximum) {
    // The sizes are simply added, so an overlap counts twice: 122 registers plus a tag of 2 exceed
    // 123 even if they share one. The stricter of the two limits decides.
    const std::int64_t n = block.FCount, r = ModbusTagItemCount(tag);
    if (n + r > limit || n + r > maximum) return true;
    // No hole may arise, since a write block would then send registers that no tag supplied. After
    // a block ending at 11, address 12 joins and 13 starts anew. Addresses below the block are not
    // tested, so tags must arrive in ascending order.
    if (static_cast<std::int64_t>(address) - block.FEndReg > 1) return true;
    const std::int64_t last = static_cast<std::int64_t>(address) + r - 1;
    // Answering false also stretches the block over the tag, so the caller must then add that tag.
    // A tag lying inside the range changes nothing.
    if (last > block.FEndReg) block.SetStopReg(last);
    return false;
}

namespace {
// The write of one tag into the scratch image, with every conversion of its write value done up front
// so that a value that does not convert fails before any block is touched.
using TScratchWrite = std::function<void(TModbusSpace& scratch)>;

// Turns sorted tags into temporary blocks, for writing or for re-reading. Build may run several
// times on one builder, and the runs share the scratch image and the set of loaded registers. The
// context and lists are held by reference and must outlive the builder.
class TTemporaryBuilder {
public:
    TTemporaryBuilder(bool write, TBlocksList& readBlocks, TBlocksList& writeBlocks,
                      const TModbusBlocksContext& context)
        : FWrite(write), FReadBlocks(readBlocks), FWriteBlocks(writeBlocks), FContext(context) {}

    void Build(const std::vector<TModbusRegister*>& tags, bool bits) {
        std::unique_ptr<TModbusBlock> block;
        TModbusRegister* lastTag = nullptr;
        // This is the protocol's limit for the request, while the next line takes the device's own
        // setting. NeedNewBlock enforces both.
        const std::uint32_t limit =
            bits ? (FWrite ? WriteBitsLimit : ReadBitsLimit) : (FWrite ? WriteRegsLimit : ReadRegsLimit);
        const std::uint32_t maximum = bits ? FContext.MaxCoilsCount : FContext.MaxRegsCount;
        for (TModbusRegister* tag : tags) {
            const std::uint16_t address = FWrite ? tag->FWriteAddr : tag->FAddr;
            TScratchWrite scratchWrite;
            // Converting comes before any block is finished or opened, so a tag that fails here
            // leaves the current block open for the next tag.
            if (FWrite) {
                try {
                    scratchWrite =
                        bits ? PrepareBitWrite(*tag, address) : PrepareRegisterWrite(*tag, address);
                } catch (const std::exception&) {
                    FailWrite(FContext, tag,
                              fmt::sprintf(STagWriteFailed, tag->GetFullName(),
                                           ExceptionMessage(std::current_exception())));
                    continue;
                }
                if (!scratchWrite) continue;  // refused, already reported
            }
            if (block) {
                // A write block holds tags of one access type only. lastTag is set whenever a
                // block is open, because both are assigned in the same pass.
                const bool otherAccess = FWrite && tag->GetAccessType() != lastTag->GetAccessType();
                if (otherAccess || NeedNewBlock(*block, *tag, address, limit, maximum))
                    Finish(std::move(block), bits);
            }
            // Also entered right after Finish above: the pointer was moved into it, so block is
            // null again and this tag opens the next one.
            if (!block) {
                try {
                    block = NewBlock(*tag, address, bits);
                } catch (const std::exception&) {
                    // A tag that would carry a request past the last address is not sent.
                    if (FWrite)
                        FailWrite(FContext, tag,
                                  fmt::sprintf(STagWriteFailed, tag->GetFullName(),
                                               ExceptionMessage(std::current_exception())));
                    continue;
                }
            }
            // The value enters the scratch image only after an earlier block has been finished.
            // Finish copies its bytes out of that image, so a tag writing the same register in a
            // later block cannot change what the earlier one sends.
            if (scratchWrite) scratchWrite(*FScratch);
            block->AddTag(tag);
            lastTag = tag;
        }
        if (block) Finish(std::move(block), bits);
        // Runs after the last write block, so this pass's pre-reads follow its writes in the list.
        AddPreReads();
    }

private:
    // One read of a register a time, ahead of the write of its tags.
    void AddPreReads() {
        // Tags waiting for the same register share one block, so two bit tags on register 40 cost
        // a single read. The new block relies on its defaults, function 3 and count 1.
        for (auto& [address, tags] : FWaiting) {
            auto block = std::make_unique<TModbusBlock>();
            block->SetStartReg(address);
            block->FTemporary = true;
            block->SetEnable(true);
            block->FPreRead = true;
            for (TModbusRegister* tag : tags) block->AddTag(tag);
            FWriteBlocks.Add(block.release());
        }
        // Without this, the next Build on the same builder would queue the same reads again.
        FWaiting.clear();
    }

    std::unique_ptr<TModbusBlock> NewBlock(const TModbusRegister& tag, std::uint16_t address, bool bits) {
        auto block = std::make_unique<TModbusBlock>();
        block->FCmd = bits ? 1 : 3;  // the limits of the space while the block grows
        block->SetCount(bits ? 1 : ModbusTagItemCount(tag));
        // Comes after SetCount so that the tag's full length is tested against the last address.
        // The exception is caught in Build, which skips the tag.
        block->SetStartReg(address);
        block->FTemporary = true;
        block->SetEnable(true);
        block->FWriteable = FWrite;
        return block;
    }

    void Finish(std::unique_ptr<TModbusBlock> block, bool bits) {
        if (!FWrite) {
            block->FCmd = bits ? 1 : 3;
            FReadBlocks.Add(block.release());
            return;
        }
        // The write function is stored last because the range setters ignore functions outside 1
        // to 4. A single item uses function 5 or 6 if the device allows it; otherwise 15 or 16 is
        // used, even for one item.
        const std::uint16_t count = block->FCount;
        if (bits) {
            std::vector<std::uint8_t> buffer(count / 8 + 1, 0);
            FScratch->SpaceToBuff(block->FStartReg, count, TModbusSpaceType::msRC, buffer);
            block->SetWriteBuff(buffer);
            block->FCmd = count == 1 && FContext.Use05Cmd ? 5 : 15;
        } else {
            // Two bytes for each register: a block of 3 registers sends 6 bytes.
            std::vector<std::uint8_t> buffer(2 * std::size_t{count}, 0);
            FScratch->SpaceToBuff(block->FStartReg, count, TModbusSpaceType::msRHR, buffer);
            block->SetWriteBuff(buffer);
            block->FCmd = count == 1 && FContext.Use06Cmd ? 6 : 16;
        }
        FWriteBlocks.Add(block.release());
    }

    TScratchWrite PrepareBitWrite(const TModbusRegister& tag, std::uint16_t address) {
        // Converted here and not inside the returned function, so that a failure is thrown while
        // Build can still report it for this tag alone.
        const bool value = tag.GetWriteValue().AsBool();
        return [value, address](TModbusSpace& s) {
            s.BitToSpace(value, address, TModbusFormat::mf_None, TModbusSpaceType::msRC, 0);
        };
    }

    // Merging into a register keeps its other bits: it starts from the last word read of the holding
    // register written (the tag may read another register, or an input register). Without one the
    // write would clear the device's other bits: the register is read first where the device can,
    // else the write is refused.
    bool DeviceWordKnown(TModbusRegister& tag, std::uint16_t address) {
        if (FContext.Image &&
            FContext.Image->QualityFromSpace(address, 1, TModbusSpaceType::msRHR) == OPC_QUALITY_GOOD)
            return true;
        // A waiting tag gets no error result, since its write is only postponed until the pre-read
        // has answered.
        if (FContext.Image && FContext.ReadUnknownWords)
            FWaiting[address].push_back(&tag);
        else
            FailWrite(FContext, &tag, fmt::sprintf(STagRegisterNotRead, tag.GetFullName()));
        // The caller answers false with an empty function, which makes Build leave the tag out of
        // the blocks.
        return false;
    }

    // Loads the register once per write address in this call with the device's word of it.
    void LoadDeviceWord(TModbusSpace& s, const TModbusRegister& tag, std::uint16_t address) {
        // Loading again would wipe bits merged by an earlier tag. With a device word of 0, setting
        // bit 0 and then bit 3 must give 0x0009; a second load would leave 0x0008.
        if (!FLoaded.insert(address).second) return;
        s.WordToSpace(FContext.Image->WordFromSpace(address, TModbusSpaceType::msRHR, tag.FDataFormat),
                      address, tag.FDataFormat, TModbusSpaceType::msRHR);
    }

    TScratchWrite PrepareRegisterWrite(TModbusRegister& tag, std::uint16_t address) {
        const TVariant value = tag.GetWriteValue();
        const TModbusFormat f = tag.FDataFormat;
        constexpr TModbusSpaceType hr = TModbusSpaceType::msRHR;
        switch (tag.GetVarType()) {
            case varBoolean: {
                if (!DeviceWordKnown(tag, address)) return {};
                const bool on = value.AsBool();
                const std::uint8_t bit = tag.FBitAddr;
                TModbusRegister* t = &tag;
                // Loading the word is left to this function, which runs only once the tag has a
                // block. It captures the builder and the tag by pointer, and Build calls it within
                // the same pass, while both exist.
                return [this, on, bit, t, address, f](TModbusSpace& s) {
                    LoadDeviceWord(s, *t, address);
                    s.BitToSpace(on, address, f, hr, bit);
                };
            }
            case varWord:
                if (tag.FEnableBits) {
                    // Must precede the mask, whose shift by 15 - last needs a last bit of at most
                    // 15. Reversed bounds would give an empty mask and write nothing.
                    if (tag.FFirstBit > tag.FLastBit || tag.FLastBit > 15)
                        throw Exception::Fmt(TModbusRegister::SBadBits, static_cast<int>(tag.FFirstBit),
                                             static_cast<int>(tag.FLastBit));
                    if (!DeviceWordKnown(tag, address)) return {};
                    const auto v = static_cast<std::uint32_t>(VarAsType(value, varWord).AsUInt64());
                    const unsigned first = tag.FFirstBit, last = tag.FLastBit;
                    TModbusRegister* t = &tag;
                    return [this, v, first, last, t, address, f](TModbusSpace& s) {
                        LoadDeviceWord(s, *t, address);
                        // For bits 4 to 7: 0xFFF0 & 0x00FF = 0x00F0. Writing 0xA into 0x1234 keeps
                        // 0x1204 and adds 0x00A0, giving 0x12A4. Value bits beyond the field are
                        // masked off, so 0x1A gives the same word.
                        const std::uint32_t mask = ((0xFFFFu << first) & (0xFFFFu >> (15 - last))) & 0xFFFFu;
                        // Read from the scratch image and not from the device image, so fields
                        // that earlier tags put into this register are kept.
                        const std::uint32_t word = s.WordFromSpace(address, hr, f);
                        s.WordToSpace(static_cast<std::uint16_t>((word & ~mask) | ((v << first) & mask)),
                                      address, f, hr);
                    };
                } else {
                    const auto v = static_cast<std::uint16_t>(VarAsType(value, varWord).AsUInt64());
                    return [v, address, f](TModbusSpace& s) { s.WordToSpace(v, address, f, hr); };
                }
            case varSmallint: {
                const auto v = static_cast<std::int16_t>(VarAsType(value, varSmallint).AsInt64());
                return [v, address, f](TModbusSpace& s) { s.ShortToSpace(v, address, f, hr); };
            }
            case varInteger: {
                const auto v = static_cast<std::int32_t>(VarAsType(value, varInteger).AsInt64());
                return [v, address, f](TModbusSpace& s) { s.IntToSpace(v, address, f, hr); };
            }
            case varLongWord: {
                // Goes through 64 bits and keeps the low 32, so -1 is sent as 0xFFFFFFFF.
                const auto v = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value.AsInt64()));
                return [v, address, f](TModbusSpace& s) { s.DWordToSpace(v, address, f, hr); };
            }
            case varInt64: {
                const std::int64_t v = value.AsInt64();
                return [v, address, f](TModbusSpace& s) { s.Int64ToSpace(address, hr, f, v); };
            }
            case varUInt64: {
                const std::uint64_t v = value.AsUInt64();
                return [v, address, f](TModbusSpace& s) { s.UInt64ToSpace(address, hr, f, v); };
            }
            case varSingle: {
                const auto v = static_cast<float>(value.AsDouble());
                return [v, address, f](TModbusSpace& s) { s.FloatToSpace(address, hr, f, v); };
            }
            case varDate:
                if (tag.FUnixTime) {
                    // Seconds since 1970 as they stand, without a zone.
                    const double days = value.AsDateTime().Value() - UnixDateDelta;
                    // Days become seconds: 1.5 days after the epoch give 129600. Rounding is
                    // needed because a fraction of a day is seldom exact in binary, and truncation
                    // could lose a second.
                    const auto v =
                        static_cast<std::uint32_t>(static_cast<std::int64_t>(std::llround(days * 86400.0)));
                    return [v, address, f](TModbusSpace& s) { s.DWordToSpace(v, address, f, hr); };
                } else {
                    // Without FUnixTime the date goes out as its day number with fraction, in the
                    // same form as a varDouble.
                    const double v = value.AsDateTime().Value();
                    return [v, address, f](TModbusSpace& s) { s.DoubleToSpace(address, hr, f, v); };
                }
            case varDouble: {
                const double v = value.AsDouble();
                return [v, address, f](TModbusSpace& s) { s.DoubleToSpace(address, hr, f, v); };
            }
            case varOleStr: {
                const std::string v = value.AsString();
                const TModbusStringType type = tag.FStringType;
                // Floored at 0 before the cast, as a negative count would turn into a huge
                // unsigned one.
                const auto count = static_cast<std::uint32_t>(std::max(tag.GetRegsCount(), 0));
                return [v, type, count, address, f](TModbusSpace& s) {
                    s.StringToSpace(v, address, type, f, hr, count);
                };
            }
            default:
                // A type the register tag does not hold fails its write rather than sending zeros.
                throw Exception(
                    fmt::sprintf(STypeNotWritable, TTag::VarTypeName(tag.GetVarType(), tag.FUnixTime)));
        }
    }

    bool FWrite;
    TBlocksList& FReadBlocks;
    TBlocksList& FWriteBlocks;
    const TModbusBlocksContext& FContext;
    // Registers and coils occupy separate spaces of this image, so a register run and a bit run
    // can share it.
    std::unique_ptr<TModbusSpace> FScratch = std::make_unique<TModbusSpace>();
    // Write addresses whose device word is already in the scratch image; see LoadDeviceWord.
    std::set<std::uint16_t> FLoaded;
    std::map<std::uint16_t, std::vector<TModbusRegister*>> FWaiting;  // by the register to read first
};
}  // namespace

void PrepareTemporaryBlocks(const std::vector<TModbusRegister*>& registerTags,
                            const std::vector<TModbusRegister*>& bitTags, bool write, TBlocksList& readBlocks,
                            TBlocksList& writeBlocks, const TModbusBlocksContext& context) {
    // One builder serves both runs, so register blocks and their pre-reads enter the list ahead of
    // the bit blocks.
    TTemporaryBuilder builder(write, readBlocks, writeBlocks, context);
    builder.Build(registerTags, false);
    builder.Build(bitTags, true);
}

void GenerateWriteBlocksList(const std::vector<TModbusRegister*>& writeTags, TBlocksList& readBlocks,
                             TBlocksList& writeBlocks, const TModbusBlocksContext& context) {
    std::vector<TModbusRegister*> registers, bits;
    for (TModbusRegister* tag : writeTags) {
        if (!IsBitSpace(tag->FSpaceType)) {
            // Checked before sorting because a tag cannot be split over several blocks. Bit tags
            // skip both size checks, as each is one item.
            if (tag->GetRegsCount() > context.MaxRegsCount) {
                FailWrite(context, tag, fmt::sprintf(STagTooLargeToWrite, tag->GetFullName()));
                continue;
            }
            if (tag->GetRegsCount() < 1) {
                FailWrite(context, tag, fmt::sprintf(STagWriteFailed, tag->GetFullName(), SQuantityBelowOne));
                continue;
            }
            registers.push_back(tag);
        } else {
            bits.push_back(tag);
        }
    }
    // The builder walks write addresses here, and NeedNewBlock depends on them ascending.
    QuickSortTags(registers, true);
    QuickSortTags(bits, true);
    // Marks where this call's blocks begin, so that the search for pre-reads below passes over
    // blocks queued earlier.
    const auto made = static_cast<long>(writeBlocks.GetCount());
    PrepareTemporaryBlocks(registers, bits, true, readBlocks, writeBlocks, context);
    if (!context.PollAfterWrite) return;
    // A tag waiting for its register's word is re-read after its own write, not now.
    std::set<const TTag*> waiting;
    for (long i = made; i < static_cast<long>(writeBlocks.GetCount()); ++i)
        if (const auto* block = dynamic_cast<const TModbusBlock*>(writeBlocks.GetItem(i));
            block && block->FPreRead)
            for (std::size_t t = 0; t < block->GetTags().GetCount(); ++t)
                waiting.insert(block->GetTags().GetItem(static_cast<long>(t)));
    // Only the register list needs this, because only merges into a register can wait for a
    // pre-read.
    std::erase_if(registers, [&](const TModbusRegister* t) { return waiting.contains(t); });
    // Selects the tags to drop from both lists: a write-only tag has no value to read back.
    const auto readable = [](const TModbusRegister* t) { return t->GetWriteOnly(); };
    std::erase_if(registers, readable);
    std::erase_if(bits, readable);
    // Sorted afresh because a tag may be read at another address than it is written to, and the
    // read run walks FAddr.
    QuickSortTags(registers, false);
    QuickSortTags(bits, false);
    PrepareTemporaryBlocks(registers, bits, false, readBlocks, writeBlocks, context);
}

}  // namespace orvik
