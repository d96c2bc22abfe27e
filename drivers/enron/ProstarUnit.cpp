#include "drivers/enron/ProstarUnit.h"

#include <algorithm>

#include <fmt/printf.h>

#include "core/Config.h"
#include "drivers/enron/EnronCodec.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/LogQuote.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
constexpr std::uint16_t NoParam = 0xFFFF;
constexpr std::uint32_t ProstarTagPeriod = 1000;

bool BoolValue(const TVariant& v) {
    try {
        return !v.IsNull() && !v.IsEmpty() && v.AsBool();
    } catch (const std::exception&) {
        return false;
    }
}

double NumberValue(const TVariant& v) {
    try {
        return v.IsNull() || v.IsEmpty() ? 0.0 : v.AsDouble();
    } catch (const std::exception&) {
        return 0.0;
    }
}

// The two bytes of a register in the tag's byte order: low byte first only for mf_01.
std::array<std::uint8_t, 2> RegisterBytes(std::uint16_t value, TModbusFormat format) {
    const auto hi = static_cast<std::uint8_t>(value >> 8), lo = static_cast<std::uint8_t>(value & 0xFF);
    if (format == mf_01) return {lo, hi};
    return {hi, lo};
}
}  // namespace

// ---- tag ----

TProstarTag::TProstarTag() {
    FAddr = NoParam;
    FWriteAddr = NoParam;
    SetPeriod(0, ProstarTagPeriod);
    SetPeriod(1, ProstarTagPeriod);
}

std::unique_ptr<TTag> TProstarTag::CloneSelf() const {
    return CloneTag(*this);
}

std::string TProstarTag::FullAddrToString() const {
    return ProstarAddrToString(FAddr);
}

// ---- device: set-up and settings ----

void TProstarPR6100::SpecificInit() {
    TModbusDevice::SpecificInit();
    FPermissions = ENABLE_EDIT_DEVICE | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    FTryDelay = 1000;
    FTryCount = 3;
    FDeviceType = dtProstarPR6100;
    FStartFlag = FOldStartFlag = false;
    FFreq = FOldFreq = 0;
}

void TProstarPR6100::MakeSystemTags() {
    TModbusDevice::MakeSystemTags();
    auto group = std::make_unique<TGroup>(true);
    group->SetName(ProstarTexts::ControlGroup);
    group->SetParent(FSystemGroup);
    FControlGroup = group.get();
    FSystemGroups.Add(std::move(group));
    FStartTag = CreateSystemTag(ProstarTexts::StartTag, ProstarTexts::StartTagDesc, &FSystemTags,
                                FControlGroup, TTagAccessType::atFull, TVariant(false), varBoolean);
    FFreqTag = CreateSystemTag(ProstarTexts::FreqTag, ProstarTexts::FreqTagDesc, &FSystemTags, FControlGroup,
                               TTagAccessType::atFull, TVariant(0.0f), varSingle);
}

std::unique_ptr<TDevice> TProstarPR6100::CloneSelf() const {
    return CloneDevice(*this);
}

std::unique_ptr<TTag> TProstarPR6100::CreateTag() {
    return std::make_unique<TProstarTag>();
}

const TSettingsTable<TDevice>& TProstarPR6100::Settings() {
    using R = TSettingRows<TDevice, TProstarPR6100>;
    static const R::TTable table =
        R::Table(&TModbusDevice::Settings(),
                 {
                     R::Int("trydelay", R::Field<&TProstarPR6100::FTryDelay>(), 1000).Clamped(0, 0xFFFFFFFF),
                     R::Int("trycount", R::Field<&TProstarPR6100::FTryCount>(), 3).Clamped(0, 0xFFFFFFFF),
                 });
    return table;
}

void TProstarPR6100::AddTag(TTag* tag) {
    TModbusDevice::AddTag(tag);
    // Diagnostic parameters are read-only on the drive.
    if (auto* t = dynamic_cast<TModbusRegister*>(tag))
        if (const TProstarParam* param = FindParam(t->FAddr); param && param->ReadOnly)
            t->SetAccessType(TTagAccessType::atRead);
}

void TProstarPR6100::SaveSettings(INode& writer) {
    TModbusDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TProstarPR6100::LoadSettings(const TXmlNode& node) {
    TModbusDevice::LoadSettings(node);
    // Read blocks exist only while the device runs.
    FReadBlocks.Clear();
    Settings().Load(this, node);
}

std::vector<std::pair<std::string, const TProstarParam*>> TProstarPR6100::GetParamsList(
    const std::string& group) const {
    std::vector<std::pair<std::string, const TProstarParam*>> lines;
    for (const TProstarParam& param : ProstarParams())
        if (group == param.GroupName)
            lines.emplace_back(fmt::sprintf(ProstarTexts::ParamLine, param.Name, param.Description), &param);
    return lines;
}

// ---- run ----

void TProstarPR6100::PrepareReadBlocks() {
    FReadBlocks.Clear();
    for (TModbusRegister* tag : ModbusTags()) {
        if (const TProstarParam* param = FindParam(tag->FAddr); param && param->ReadOnly)
            tag->SetAccessType(TTagAccessType::atRead);
        auto block = std::make_unique<TModbusBlock>();
        block->FCmd = 3;
        block->FStartReg = tag->FAddr;
        block->FEndReg = tag->FAddr;
        block->FCount = 1;
        block->FEnableConfig = true;
        block->SetEnable(true);
        block->FEnableOPC = false;
        block->FTryDelay = FTryDelay;
        block->FTryCount = FTryCount;
        block->SetPeriod(0, tag->GetPeriod(0));
        block->SetPeriod(1, tag->GetPeriod(1));
        block->AddTag(tag);
        FReadBlocks.Add(std::move(block));
    }
}

void TProstarPR6100::Start(bool manual) {
    PrepareReadBlocks();
    TModbusDevice::Start(manual);
}

void TProstarPR6100::Stop() {
    TModbusDevice::Stop();
    FReadBlocks.Clear();
}

void TProstarPR6100::InitBlocksOnStart() {
    TModbusDevice::InitBlocksOnStart();
    for (TBlock* block : FReadBlocks) {
        block->FTryCount = FTryCount;
        block->FTryDelay = FTryDelay;
    }
}

// ---- control tags and the command ----

void TProstarPR6100::ProcessSystemTag(TTag* tag) {
    if (tag != FStartTag && tag != FFreqTag) {
        TModbusDevice::ProcessSystemTag(tag);
        return;
    }
    const TVariant written = tag->GetWriteValue();
    // An empty write value is a tag nobody wrote yet (as at a run's start), not a setpoint of nothing.
    if (written.IsNull() || written.IsEmpty()) return;
    // Taken once: the command follows changes of the value, not repeats of one write.
    tag->SetWriteValue(TVariant::Null());
    // The drive takes 0.01 Hz in one register: a setpoint it cannot hold is refused whole.
    if (tag == FFreqTag && !ProstarFrequencyWord(NumberValue(written))) {
        SetErrorForTagWriteOperation(tag, HR_E_FAIL);
        MessageString(fmt::sprintf(ProstarTexts::FreqOutOfRange, LogQuoteValue(written)));
        return;
    }
    tag->SetValue(written);
    tag->UpdateEventProc(written);
}

void TProstarPR6100::ProcessSystemTags() {
    TModbusDevice::ProcessSystemTags();
    GenerateCmdBlock();
}

void TProstarPR6100::GenerateCmdBlock() {
    if (!FStartTag || !FFreqTag) return;
    FFreq = NumberValue(FFreqTag->GetValue());
    FStartFlag = BoolValue(FStartTag->GetValue());
    const bool send =
        FStartFlag ? (FFreq != FOldFreq || FStartFlag != FOldStartFlag) : FStartFlag != FOldStartFlag;
    if (send) MakeCmdBlock();
    FOldFreq = FFreq;
    FOldStartFlag = FStartFlag;
}

void TProstarPR6100::MakeCmdBlock() {
    if (FStartFlag && FFreq < 0) {
        FFreq = 0;
        FFreqTag->SetValue(TVariant(0.0f));
        FFreqTag->UpdateEventProc(TVariant(0.0f));
    }
    const std::uint16_t command = FStartFlag ? ProstarRunWord : ProstarStopWord;
    const std::uint16_t frequency = ProstarFrequencyWord(FFreq).value_or(0);
    FModbusSpace->WordToSpace(command, ProstarCommandRegister, mf_10, msRHR);
    FModbusSpace->WordToSpace(frequency, ProstarCommandRegister + 1, mf_10, msRHR);
    auto block = std::make_unique<TModbusBlock>();
    block->FTemporary = true;
    block->FWriteable = true;
    block->FCmd = 16;
    block->FStartReg = ProstarCommandRegister;
    block->FCount = 2;
    block->FEndReg = ProstarCommandRegister + 1;
    block->FTryCount = FTryCount;
    block->FTryDelay = FTryDelay;
    block->SetWriteBuff(FModbusSpace->GetPointerToValue(ProstarCommandRegister, msRHR, 2));
    FWriteBlocks.Add(std::move(block));
}

// ---- parameter writes ----

void TProstarPR6100::GenerateWriteBlocksList() {
    std::vector<TModbusRegister*> tags;
    for (std::size_t i = 0; i < FWriteTags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TModbusRegister*>(FWriteTags.GetItem(static_cast<long>(i))))
            tags.push_back(tag);
    FWriteTags.Clear();
    PrepareTemporaryBlocks(tags, true);
    if (!FPollAfterWrite) return;
    std::erase_if(tags, [](TModbusRegister* tag) { return tag->GetWriteOnly(); });
    PrepareTemporaryBlocks(tags, false);
}

void TProstarPR6100::PrepareTemporaryBlocks(const std::vector<TModbusRegister*>& tags, bool write) {
    for (TModbusRegister* tag : tags) {
        auto block = std::make_unique<TModbusBlock>();
        block->FTemporary = true;
        block->FWriteable = write;
        block->FStartReg = tag->FAddr;
        block->FEndReg = tag->FAddr;
        block->FCount = 1;
        block->FTryCount = FTryCount;
        block->FTryDelay = FTryDelay;
        block->AddTag(tag);
        if (!write) {
            block->FCmd = 3;
            FReadBlocks.Add(std::move(block));
            continue;
        }
        const auto refuse = [&](const std::string& text) {
            MessageString(text);
            SetErrorForTagWriteOperation(tag, HR_E_FAIL);
        };
        if (const TProstarParam* param = FindParam(tag->FAddr); param && param->ReadOnly) {
            refuse(fmt::sprintf(ProstarTexts::ReadOnlyParam, tag->GetName()));
            continue;
        }
        const bool inWord = tag->IsBitInRegister() || tag->FEnableBits;
        std::uint16_t lastRead = 0;
        if (inWord) {
            // Bits merge into the word last read; a word never read would clear the others.
            if (FModbusSpace->QualityFromSpace(tag->FAddr, 1, msRHR) != OPC_QUALITY_GOOD) {
                refuse(fmt::sprintf(STagRegisterNotRead, tag->GetName()));
                continue;
            }
            lastRead = FModbusSpace->WordFromSpace(tag->FAddr, msRHR, tag->FDataFormat);
        }
        std::optional<std::uint16_t> word;
        try {
            const TVariant v = tag->GetWriteValue();
            const std::int64_t value = tag->GetVarType() == varBoolean ? (v.AsBool() ? 1 : 0) : v.AsInt64();
            if (tag->IsBitInRegister())
                word = MergeRegisterValue(value, true, tag->FBitAddr, tag->FBitAddr, lastRead);
            else
                word = MergeRegisterValue(value, tag->FEnableBits, tag->FFirstBit, tag->FLastBit, lastRead);
        } catch (const std::exception&) {
            word.reset();
        }
        if (!word) {
            refuse(fmt::sprintf(ProstarTexts::ValueOutOfRange, tag->GetName(),
                                LogQuoteValue(tag->GetWriteValue())));
            continue;
        }
        block->FCmd = 16;
        block->SetWriteBuff(RegisterBytes(*word, tag->FDataFormat));
        FWriteBlocks.Add(std::move(block));
    }
}

void TProstarPR6100::ProcessWriteQueue() {
    if (FWriteBlocks.GetIsEmpty()) return;
    auto* task = dynamic_cast<TModbusTask*>(FTask.get());
    auto* block = dynamic_cast<TModbusBlock*>(FWriteBlocks.GetItem(0));
    if (!task || !block) return;
    const TModbusFraming& framing = GetFraming();
    const std::uint16_t id = NextTransactionID(framing, FCurrChannel);
    const std::vector<std::uint8_t> frame = MakeModbusWriteRequest(
        framing, id, GetUnitID(), 16, block->FStartReg, block->FCount, block->GetWriteBuffPointer());
    SendFrame(task, frame, framing, false, block, true, FCurrChannel);
    IncCounter(FSentTag);
}

// ---- answers ----

void TProstarPR6100::ProcessIncomingData() {
    TModbusBlock* mb = TakeAnsweredBlock();
    if (!mb) return;
    auto* task = static_cast<TModbusTask*>(FTask.get());
    TBlock* block = mb;
    std::uint16_t quality = OPC_QUALITY_NOT_CONNECTED;
    const auto fail = [&] { ProcessIncomingDataFinally(block, quality); };
    if (task->GetRecSize() == 0) return fail();
    IncCounter(FRecTag);
    const std::span<const std::uint8_t> answer(FAnswer.data(), task->GetRecBuff(FAnswer));
    const TModbusFraming& framing = GetFraming();
    const TModbusPacket where = framing.Kind == TModbusFramingKind::RTU
                                    ? GetModbusPacket(answer, framing, 0, false)
                                    : GetStrictModbusPacket(answer, framing, FMTPCId[FCurrChannel & 1]);
    if (!where || where.Length < 3) {
        quality = OPC_QUALITY_COMM_FAILURE;
        SetBlockModbusError(mb, 0);
        SetPacketError(where ? EnronTexts::PacketTooSmall : where.Error);
        return fail();
    }
    const auto packet = answer.subspan(where.Offset, where.Length);
    quality = OPC_QUALITY_DEVICE_FAILURE;
    if (packet[0] != GetUnitID()) {
        SetPacketError(EnronTexts::OtherUnit);
        return fail();
    }
    if (packet[1] & 0x80) {
        block->FTryCounter = block->FTryCount;
        SetBlockModbusError(mb, packet[2]);
        IncCounter(FBadTag);
        return fail();
    }
    if ((packet[1] & 0x7F) != mb->FCmd) {
        SetPacketError(EnronTexts::FunctionMismatch);
        return fail();
    }
    if (mb->FCmd == 3) {
        const std::size_t bytes = 2 * std::size_t{mb->FCount};
        if (packet.size() < 3 + bytes) {
            quality = OPC_QUALITY_COMM_FAILURE;
            SetPacketError(EnronTexts::ShortRegisters);
            return fail();
        }
        FModbusSpace->BuffToSpace(mb->FStartReg, mb->FCount, msRHR, packet.subspan(3, bytes));
        FModbusSpace->QualityToSpace(mb->FStartReg, mb->FCount, msRHR, OPC_QUALITY_GOOD);
        block->FTryCounter = 0;
        block->WriteLastPollTime(NowAsSignedInt64());
        SetBlockModbusError(mb, 0);
    } else if (mb->FCmd == 16 && !FPollAfterWrite) {
        FModbusSpace->BuffToSpace(mb->FStartReg, mb->FCount, msRHR, block->GetWriteBuffPointer());
    }
    IncCounter(FGoodTag);
    FinishGoodAnswer(block);
}

void TProstarPR6100::ProcessExceedTryCounter(TBlock* block, std::uint16_t quality) {
    if (!block->FTemporary || FWriteBlocks.IndexOf(block) < 0) {
        TModbusDevice::ProcessExceedTryCounter(block, quality);
        return;
    }
    // A failed parameter write tells its tag, and nothing else changes.
    DropFailedTemporaryWrite(block, quality);
}

void RegisterProstarPR6100() {
    RegisterDeviceCreator(dtProstarPR6100, [] { return std::make_unique<TProstarPR6100>(); });
}

}  // namespace orvik
