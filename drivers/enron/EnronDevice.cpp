/*
 * Polls and writes Modbus slaves whose addresses name points, and keeps the results in a shared
 * register image. The spaces filled in through AddEnronSpace tie the two together: they give each
 * point its size and its place in the image. Requests are computed from a block's points, answers
 * are checked and stored at the block's image address, and tags then read their values back from
 * the image. Blocks must exist before the base start runs, and a block whose first point lies in
 * no space cannot be stored. Failures take the same path, as a quality written over the block's
 * image range and passed on to its tags.
 */
#include "drivers/enron/EnronDevice.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/printf.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/LogQuote.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
constexpr std::uint32_t EnronTagPeriod = 10000;

// Write functions share the space of the matching read function, so a written value lands where
// the next poll would put it. The default covers 3, 6 and 16 but also takes unknown codes, so
// callers must filter those themselves.
TModbusSpaceType FunctionSpace(std::uint8_t function) {
    switch (function) {
        case 1:
        case 5:
        case 15:
            return msRC;
        case 2:
            return msRDI;
        case 4:
            return msRIR;
        default:
            return msRHR;
    }
}
}  // namespace

// ---- block and tag ----

const TSettingsTable<TBlock>& TEnronBlock::Settings() {
    using R = TSettingRows<TBlock, TEnronBlock>;
    // Zero is accepted for the point size, which is why BlockImageRegisters raises it to one
    // before multiplying.
    static const R::TTable table =
        R::Table(&TModbusBlock::Settings(),
                 {
                     R::Int("regsize", R::Field<&TEnronBlock::FPointSize>(), 0).Clamped(0, 0xFFFF),
                 });
    return table;
}

void TEnronBlock::SaveSettings(INode& writer) {
    TModbusBlock::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TEnronBlock::LoadSettings(const TXmlNode& node) {
    TModbusBlock::LoadSettings(node);
    Settings().Load(this, node);
}

TEnronTag::TEnronTag() {
    // Slots 0 and 1 are the ones that the CSV columns period and rperiod fill.
    SetPeriod(0, EnronTagPeriod);
    SetPeriod(1, EnronTagPeriod);
}

std::unique_ptr<TTag> TEnronTag::CloneSelf() const {
    return CloneTag(*this);
}

std::string TEnronTag::FullAddrToString() const {
    return std::to_string(FAddr);
}

std::string TEnronTag::CSVMainColumns() const {
    return EnronTexts::TagsCSVHeader;
}

bool TEnronTag::GetSpecificDataFromCSV(const std::string& field, const std::string& value,
                                       TGroupList* groups) {
    // Periods are plain decimal here, unlike the rows' wider CSV reading.
    if (field == "period" || field == "rperiod") {
        std::uint32_t period = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), period);
        // The whole text must be digits: "12x" stops before the end, "-5" is no unsigned number,
        // and 4294967296 overflows. Each of these ends in an exception and leaves the tag's period
        // as it was.
        if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
            // Says why where the wider reading also refuses; a form only it takes ("+5", "$10") is no
            // plain decimal all the same.
            (void)TextAsInteger(value, 0, std::numeric_limits<std::uint32_t>::max());
            throw EConvertError(fmt::sprintf(VariantTexts::NotAnIntegerForm, LogQuote(value)));
        }
        SetPeriod(field == "period" ? 0 : 1, static_cast<std::uint32_t>(period));
        return true;
    }
    return TModbusRegister::GetSpecificDataFromCSV(field, value, groups);
}

// ---- device: settings ----

void TEnronDevice::SpecificInit() {
    // The base runs first, so the defaults below stand whatever it has set.
    TModbusDevice::SpecificInit();
    FTryDelay = 1000;
    FTryCount = 3;
    FModicon = false;
}

void TEnronDevice::AddEnronSpace(std::uint16_t start, std::uint16_t count, std::uint16_t offset,
                                 std::uint16_t pointSize) {
    // The parameters come as offset, then point size, while the structure takes point size, then
    // offset. Both are 16-bit, so a mix-up would compile without an error.
    FSpacesList.AddSpace(TEnronSpace{start, count, pointSize, offset});
}

std::unique_ptr<TTag> TEnronDevice::CreateTag() {
    return std::make_unique<TEnronTag>();
}

const TSettingsTable<TDevice>& TEnronDevice::Settings() {
    using R = TSettingRows<TDevice, TEnronDevice>;
    static const R::TTable table =
        R::Table(&TModbusDevice::Settings(),
                 {
                     R::Int("trydelay", R::Field<&TEnronDevice::FTryDelay>(), 1000).Clamped(0, 0xFFFFFFFF),
                     R::Int("trycount", R::Field<&TEnronDevice::FTryCount>(), 3).Clamped(0, 0xFFFFFFFF),
                     R::Bool("modicon", R::Field<&TEnronDevice::FModicon>(), false),
                 });
    return table;
}

void TEnronDevice::SaveSettings(INode& writer) {
    TModbusDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TEnronDevice::LoadSettings(const TXmlNode& node) {
    TModbusDevice::LoadSettings(node);
    Settings().Load(this, node);
}

// ---- addressing ----

std::uint16_t TEnronDevice::GetNextAddress(const TModbusRegister& tag) const {
    // A tag outside the spaces gets its own address back, so a caller sees no step forward. Inside
    // a space the step is in points: four registers at 7001 with two per point lead to 7003.
    if (!FSpacesList.FindByAddress(tag.FAddr)) return tag.FAddr;
    return static_cast<std::uint16_t>(tag.FAddr + ModbusTagItemCount(tag) / GetPointSize(tag.FAddr));
}

TModbusRegister* TEnronDevice::FindTagByAddr(std::uint16_t address, TModbusSpaceType space) {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TModbusRegister*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag || tag->FSpaceType != space) continue;
        // The span is counted in points and is at least one, so a tag with fewer registers than
        // its point still answers for its own address. Four registers at 7001 with two per point
        // cover 7001 and 7002. The first matching tag in list order wins.
        const std::int64_t span = std::max(ModbusTagItemCount(*tag) / GetPointSize(tag->FAddr), 1);
        if (address >= tag->FAddr && address <= tag->FAddr + span - 1) return tag;
    }
    return nullptr;
}

bool TEnronDevice::BlockImageRange(const TModbusBlock& block, std::uint16_t& address,
                                   std::uint32_t& count) const {
    // Only the first point is looked up, and both outputs stay untouched on failure. The count is
    // not cut to the end of the image, so callers have to do that.
    const auto image = CalcAddressInModbusSpace(block.FStartReg);
    if (!image) return false;
    address = *image;
    const auto* eb = dynamic_cast<const TEnronBlock*>(&block);
    count = eb ? BlockImageRegisters(*eb) : block.FCount;
    return true;
}

std::uint32_t TEnronDevice::BlockImageRegisters(const TEnronBlock& block) const {
    // The product is formed in 32 unsigned bits, since points times registers can exceed 16 bits.
    // Five points of two registers fill ten.
    return std::uint32_t{block.FCount} * std::max<std::uint16_t>(block.FPointSize, 1);
}

// ---- run ----

void TEnronDevice::Start(bool manual) {
    // The descendant builds the read blocks first, so that they are already in place when the base
    // start runs.
    PrepareReadBlocks();
    TModbusDevice::Start(manual);
}

void TEnronDevice::InitBlocksOnStart() {
    TModbusDevice::InitBlocksOnStart();
    for (TBlock* block : FReadBlocks) {
        // The device's own retry settings replace whatever the base has put into the read blocks,
        // so this must follow the base call.
        block->FTryDelay = FTryDelay;
        block->FTryCount = FTryCount;
    }
}

void TEnronDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    auto* mt = dynamic_cast<TModbusTask*>(task);
    auto* mb = dynamic_cast<TModbusBlock*>(block);
    if (!mt || !mb) return;
    const auto* eb = dynamic_cast<const TEnronBlock*>(mb);
    const std::uint16_t pointSize = eb ? eb->FPointSize : GetPointSize(mb->FStartReg);
    // The conversion affects the request alone. The block keeps its point address and count, which
    // ProcessIncomingData needs later to find the image range.
    const TEnronRange range = EnronRequestRange(mb->FCmd, mb->FStartReg, mb->FCount, pointSize, FModicon);
    SendReadRequest(mt, mb, range.Address, range.Quantity, channelIndex);
}

void TEnronDevice::ProcessWriteQueue() {
    if (FWriteBlocks.GetIsEmpty()) return;
    auto* task = dynamic_cast<TModbusTask*>(FTask.get());
    // The first block is read but not taken out of the queue, so it stays there while its request
    // is under way.
    auto* block = dynamic_cast<TModbusBlock*>(FWriteBlocks.GetItem(0));
    if (!task || !block) return;
    const auto* eb = dynamic_cast<const TEnronBlock*>(block);
    const std::uint16_t pointSize = eb ? eb->FPointSize : GetPointSize(block->FStartReg);
    const TEnronRange range =
        EnronRequestRange(block->FCmd, block->FStartReg, block->FCount, pointSize, FModicon);
    SendWriteRequest(task, block, [&](const TModbusFraming& framing, std::uint16_t id) {
        return MakeEnronWriteRequest(framing, id, GetUnitID(), block->FCmd, range,
                                     static_cast<std::uint16_t>(block->FCount * pointSize),
                                     block->GetWriteBuffPointer());
    });
}

// Works in stages: take the block, check the framing, check the packet, find the image range,
// store, finish. A stage that fails goes through fail and returns, so nothing reaches the image
// before the whole answer has passed.
void TEnronDevice::ProcessIncomingData() {
    TModbusBlock* mb = TakeAnsweredBlock();
    if (!mb) return;
    // The cast is unchecked and relies on TakeAnsweredBlock returning a block only while FTask is
    // a Modbus task.
    auto* task = static_cast<TModbusTask*>(FTask.get());
    TBlock* block = mb;
    // Repeated even while the block is switched off: the request already went.
    const auto fail = [&](std::uint16_t quality) { RepeatOrGiveUp(block, quality); };
    // Silence counts as a communication failure and is left out of FRecTag, which counts answers
    // that brought bytes.
    if (task->GetRecSize() == 0) {
        fail(OPC_QUALITY_COMM_FAILURE);
        return;
    }
    IncCounter(FRecTag);
    const std::span<const std::uint8_t> answer(FAnswer.data(), task->GetRecBuff(FAnswer));
    // The mask keeps the index at 0 or 1, one transaction id per channel. The packet found here is
    // a view into FAnswer, so that buffer must stay unchanged until the data is stored.
    const TModbusPacket where = GetEnronPacket(answer, GetFraming(), FMTPCId[FCurrChannel & 1]);
    if (!where) {
        SetBlockModbusError(mb, 0);
        SetPacketError(where.Error);
        fail(OPC_QUALITY_COMM_FAILURE);
        return;
    }
    const auto packet = answer.subspan(where.Offset, where.Length);
    const TEnronAnswer check = CheckEnronPacket(packet, GetUnitID(), mb->FCmd, mb->FCount);
    if (!check.Good) {
        if (check.EndTries) {
            // An exception answer would come back the same on a repeat, so the counter jumps to
            // its limit before fail decides whether to try again.
            block->FTryCounter = block->FTryCount;
            SetBlockModbusError(mb, check.ExceptionCode);
            IncCounter(FBadTag);
        } else {
            SetPacketError(check.Message);
        }
        fail(check.Quality);
        return;
    }
    std::uint16_t image = 0;
    std::uint32_t registers = 0;
    if (!BlockImageRange(*mb, image, registers)) {
        // Block building keeps such blocks out; a block made elsewhere has nowhere to go.
        fail(QualityConfigError);
        return;
    }
    // Counts the items left from the block's first image address to the end of the image; each
    // store below is cut to it.
    const std::uint32_t room = ModbusItemCount - image;
    const TModbusSpaceType space = FunctionSpace(mb->FCmd);
    switch (mb->FCmd) {
        case 1:
        case 2: {
            // Cut to the requested count because the last byte can hold padding: 10 bits arrive in
            // two bytes, and the spare six must not overwrite neighbours.
            const std::uint32_t bits = std::min<std::uint32_t>(mb->FCount, room);
            FModbusSpace->BuffToSpace(image, bits, space, packet.subspan(check.DataOffset, check.DataBytes));
            FModbusSpace->QualityToSpace(image, bits, space, OPC_QUALITY_GOOD);
            block->WriteLastPollTime(NowAsSignedInt64());
            break;
        }
        case 3:
        case 4: {
            // The whole answer is kept (the Omni's first ranges are read with one request for one
            // point), but never past the image.
            const std::uint32_t regs =
                std::min<std::uint32_t>(static_cast<std::uint32_t>(check.DataBytes / 2), room);
            FModbusSpace->BuffToSpace(image, regs, space,
                                      packet.subspan(check.DataOffset, 2 * std::size_t{regs}));
            FModbusSpace->QualityToSpace(image, regs, space, OPC_QUALITY_GOOD);
            block->WriteLastPollTime(NowAsSignedInt64());
            break;
        }
        case 5:
        case 15:
            // Without a poll after the write, the image would keep the old value until the next
            // regular read, so the confirmed data is copied from the write buffer. The quality is
            // left as it is.
            if (!FPollAfterWrite) {
                const auto buff = block->GetWriteBuffPointer();
                const std::uint32_t bits = std::min<std::uint32_t>(
                    {std::uint32_t{mb->FCount}, room, static_cast<std::uint32_t>(buff.size() * 8)});
                FModbusSpace->BuffToSpace(image, bits, msRC, buff);
            }
            break;
        case 6:
        case 16:
            if (!FPollAfterWrite) {
                // Only what the write buffer holds: a confirmed write may claim more registers.
                const auto buff = block->GetWriteBuffPointer();
                // The smallest limit wins: with 4 registers claimed but 6 bytes buffered, three
                // registers are copied.
                const std::uint32_t regs =
                    std::min({registers, room, static_cast<std::uint32_t>(buff.size() / 2)});
                FModbusSpace->BuffToSpace(image, regs, msRHR, buff.first(2 * std::size_t{regs}));
            }
            break;
        default:
            break;
    }
    IncCounter(FGoodTag);
    // The block starts its next request with a full set of tries, so earlier failures do not add
    // up across good answers.
    block->FTryCounter = 0;
    SetBlockModbusError(mb, 0);
    FinishGoodAnswer(block);
}

void TEnronDevice::ProcessExceedTryCounter(TBlock* block, std::uint16_t quality) {
    // Only a temporary block that is still in the write queue is handled here; the rest follow the
    // base rules.
    if (!block->FTemporary || FWriteBlocks.IndexOf(block) < 0) {
        TModbusDevice::ProcessExceedTryCounter(block, quality);
        return;
    }
    // A failed write tells its tags, and nothing else changes.
    DropFailedTemporaryWrite(block, quality);
}

void TEnronDevice::SetEnronBlockRangeQuality(TBlock* block, std::uint16_t quality) {
    auto* mb = dynamic_cast<TModbusBlock*>(block);
    // Write functions are left out, so a failed write does not spoil the quality of values that
    // were read earlier.
    if (!mb || mb->FCmd < 1 || mb->FCmd > 4) return;
    std::uint16_t image = 0;
    std::uint32_t count = 0;
    if (!BlockImageRange(*mb, image, count)) return;
    FModbusSpace->QualityToSpace(image, std::min<std::uint32_t>(count, ModbusItemCount - image),
                                 FunctionSpace(mb->FCmd), quality);
    UpdateTags(block);
}

void TEnronDevice::SetBlockFailState(TBlock* block, std::uint16_t quality) {
    // Names an ancestor above TModbusDevice, so a version in TModbusDevice itself is passed over.
    // The range is marked below instead, through the Enron spaces.
    TImportCSVDevice::SetBlockFailState(block, quality);
    if (block) {
        SetEnronBlockRangeQuality(block, quality);
        return;
    }
    // A null block stands for the whole device, so the quality goes to each read block.
    for (TBlock* b : FReadBlocks) SetEnronBlockRangeQuality(b, quality);
}

// ---- tags from the image ----

void TEnronDevice::UpdateTags(TBlock* block) {
    const TTagsList& list = block ? block->GetTags() : FTags;
    for (std::size_t i = 0; i < list.GetCount(); ++i) {
        auto* tag = dynamic_cast<TModbusRegister*>(list.GetItem(static_cast<long>(i)));
        if (!tag) continue;
        const auto image = TagImageAddress(*tag);
        if (!image) {
            // Such a tag has no image register to read, so it reports a configuration error and
            // the loop moves on.
            tag->SetQuality(QualityConfigError);
            tag->UpdateOnChange();
            continue;
        }
        // A boolean takes one item whatever its register count, and other types take at least one,
        // so the quality covers just what the tag reads.
        const std::uint32_t items = tag->GetVarType() == varBoolean
                                        ? 1
                                        : static_cast<std::uint32_t>(std::max(tag->GetRegsCount(), 1));
        // Read before the try block, so the handler can still set it when the value cannot be
        // read. One bad tag then does not stop the rest.
        const std::uint16_t quality = FModbusSpace->QualityFromSpace(*image, items, tag->FSpaceType);
        try {
            // At its image register (not its point address); these devices know no bit ranges and
            // keep no Unix times.
            tag->SetVQT(ReadModbusTagValue(*FModbusSpace, *tag, *image, TModbusTagReading::Plain), quality,
                        TDateTime(0));
        } catch (const std::exception& e) {
            MessageString(EnronTexts::TagUpdateStart + tag->GetName() + EnronTexts::TagUpdateMiddle +
                          e.what());
            tag->SetQuality(quality);
        }
        tag->SetFailValue();
        tag->UpdateOnChange();
    }
    // With no read blocks there is no poll to judge by, so the state of the tags decides.
    const bool connected = FReadBlocks.GetIsEmpty() ? !FAllTagsBad : IsConnected(block);
    // Blocks polled once keep their last poll time.
    if (!connected)
        for (TBlock* b : MarkPolledOnceBlocksLost(false)) UpdateTags(b);
    // Set after the nested updates, so the state found by the outermost call is the one that
    // remains.
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(connected));
}

}  // namespace orvik
