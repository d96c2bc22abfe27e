#include "drivers/wake/WAKEDevice.h"

#include <algorithm>
#include <limits>

#include <fmt/printf.h>

#include "foundation/OPCQuality.h"

namespace orvik {

void TWAKEBlock::Assign(const TBlock& source) {
    TBlock::Assign(source);
    if (const auto* s = dynamic_cast<const TWAKEBlock*>(&source)) FCmd = s->FCmd;
}

std::unique_ptr<TTag> TWAKETag::CloneSelf() const {
    return CloneTag(*this);
}

// ---- set-up and catalogue ----

void TWAKEDevice::SpecificInit() {
    TSimplePollDevice::SpecificInit();
    // A failed answer fails its own block; the others keep their values.
    FAllBloksCommFail = true;
    // Frame faults count as communication failures; the device keeps no count of bad packets.
    FCountsOwnBadPackets = true;
    FID = 1;
    FTryDelay = NewTryDelay;
    FTryCount = NewDeviceTryCount;
    FParams = std::make_unique<ParamUnit::TParamsList>(true);
    GenerateParams();
}

void TWAKEDevice::MakeSystemTags() {
    TSimplePollDevice::MakeSystemTags();
    MakeIDTag(varByte);
}

void TWAKEDevice::InitSystemTagsState() {
    TSimplePollDevice::InitSystemTagsState();
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
}

void TWAKEDevice::GenerateParams() {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<ParamUnit::TParamTag*>(FTags.GetItem(static_cast<long>(i))))
            tag->UnbindParam();
    FParamsGroups.clear();
    FParams->Clear();
    // The previous catalogue's blocks would otherwise pile up on every copy.
    FReadBlocks.Clear();
    FWriteBlocks.Clear();
    FEchoBlock = AddCommandBlock(WakeCmdEcho, false);
}

TWAKEBlock* TWAKEDevice::AddCommandBlock(std::uint8_t command, bool writeable) {
    auto block = std::make_unique<TWAKEBlock>();
    block->FCmd = command;
    block->SetName(WAKEDeviceTexts::BlockName);
    block->FTemporary = false;
    block->SetEnable(false);
    block->FEnableConfig = false;
    block->FEnableOPC = false;
    block->FWriteable = writeable;
    TWAKEBlock* result = block.get();
    (writeable ? FWriteBlocks : FReadBlocks).Add(std::move(block));
    return result;
}

void TWAKEDevice::AddParam(std::unique_ptr<TWAKEParam> param) {
    if (std::find(FParamsGroups.begin(), FParamsGroups.end(), param->GetGroupName()) == FParamsGroups.end())
        FParamsGroups.push_back(param->GetGroupName());
    FParams->Add(param.release());
}

void TWAKEDevice::BindParams() {
    for (std::size_t i = 0; i < FParams->GetCount(); ++i)
        FParams->GetItem(static_cast<long>(i))->ReleaseTags();
    std::vector<TTag*> unbound;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<ParamUnit::TParamTag*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag) continue;
        if (ParamUnit::TParam* param = FParams->FindParam(tag->FInternalName)) {
            tag->BindParam(param, false);
            continue;
        }
        // The tag would be kept but never polled, and lost at the next save anyway: say so now.
        MessageString(fmt::sprintf(WAKEDeviceTexts::TagDropped, tag->GetFullName(), tag->FInternalName));
        tag->FInternalName.clear();
        tag->UnbindParam();
        unbound.push_back(tag);
    }
    for (TTag* tag : unbound) RemoveTag(tag);
}

// ---- settings ----

const TSettingsTable<TDevice>& TWAKEDevice::Settings() {
    using R = TSettingRows<TDevice, TWAKEDevice>;
    static const R::TTable table = R::Table(
        &TSimplePollDevice::Settings(), {
                                            R::Int("id", R::Field<&TWAKEDevice::FID>(), 1).Clamped(0, 0xFF),
                                        });
    return table;
}

void TWAKEDevice::Assign(const TDevice& source) {
    TSimplePollDevice::Assign(source);
    GenerateParams();
    BindParams();
}

void TWAKEDevice::SaveSettings(INode& writer) {
    TSimplePollDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TWAKEDevice::LoadTryDelay(const TXmlNode& node) {
    FTryDelay = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
        GetAttributeInt(node, "trydelay", LoadedTryDelay), 0, std::numeric_limits<std::uint32_t>::max()));
}

void TWAKEDevice::LoadSettings(const TXmlNode& node) {
    TSimplePollDevice::LoadSettings(node);
    Settings().Load(this, node);
    LoadTryDelay(node);
    BindParams();
}

// ---- run ----

void TWAKEDevice::Start(bool manual) {
    BindParams();
    TSimplePollDevice::Start(manual);
}

void TWAKEDevice::InitBlocksOnStart() {
    // A catalogue block polls only for the tags this run binds to it, at the shortest of their periods.
    for (TBlocksList* list : {&FReadBlocks, &FWriteBlocks})
        for (TBlock* block : *list) {
            block->GetTags().Clear();
            block->SetPeriod(0, std::numeric_limits<std::uint32_t>::max());
            block->SetPeriod(1, std::numeric_limits<std::uint32_t>::max());
            block->SetEnable(false);
        }
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<ParamUnit::TParamTag*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag || !tag->FParam) continue;
        if (TBlock* block = tag->FParam->FReadBlock) {
            block->AddTag(tag);
            for (int slot = 0; slot < 2; ++slot)
                block->SetPeriod(slot, std::min(block->GetPeriod(slot), tag->GetPeriod(slot)));
        }
        if (TBlock* block = tag->FParam->FWriteBlock) block->AddTag(tag);
    }
    // Try settings, then every read block with a tag enabled.
    TSimplePollDevice::InitBlocksOnStart();
}

std::uint8_t TWAKEDevice::GetAddress() {
    return static_cast<std::uint8_t>(GetIDTagNumber().value_or(FID) & 0xFF);
}

void TWAKEDevice::SendFrame(TChannelTask* task, TBlock* block, int channelIndex, std::uint8_t command,
                            std::span<const std::uint8_t> data) {
    const std::vector<std::uint8_t> frame = MakeWakeFrame(GetAddress(), command, data);
    AddTaskToChannelQueue(task, block, channelIndex, frame);
}

void TWAKEDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    auto* wake = dynamic_cast<TWAKEBlock*>(block);
    if (!wake) return;
    std::optional<std::vector<std::uint8_t>> data;
    if (wake->FCmd == WakeCmdEcho)
        data = WakeEchoData();
    else if (wake->FCmd == WakeCmdInfo || wake->FCmd == WakeCmdWord)
        data.emplace();
    else
        data = PrepareReadBlock(wake);
    if (!data) {
        block->SetEnable(false);
        return;
    }
    SendFrame(task, block, channelIndex, wake->FCmd, *data);
}

void TWAKEDevice::PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) {
    auto* wake = dynamic_cast<TWAKEBlock*>(block);
    if (!wake) return;
    SendFrame(task, block, channelIndex, wake->FCmd, block->GetWriteBuffPointer());
}

void TWAKEDevice::PrepareWriteBlocks() {
    TSimplePollDevice::PrepareWriteBlocks();
    if (!FWriteTags.GetIsEmpty()) FillBlocksToWrite();
}

void TWAKEDevice::FillBlocksToWrite() {
    while (!FWriteTags.GetIsEmpty()) {
        SetErrorForTagWriteOperation(FWriteTags.GetItem(0), HR_E_FAIL);
        FWriteTags.Delete(0);
    }
}

TWakeAnswer TWAKEDevice::CheckAnswer(std::span<const std::uint8_t> received, std::uint8_t command, bool log) {
    TWakeAnswer answer = CheckWakeAnswer(received, GetAddress(), command);
    if (answer.Result != TWakeCheck::wcOk && log) MessageString(WakeCheckText(answer.Result));
    return answer;
}

std::uint16_t TWAKEDevice::ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) {
    auto* wake = dynamic_cast<TWAKEBlock*>(block);
    if (answer.empty() || !wake) return OPC_QUALITY_COMM_FAILURE;
    const TWakeAnswer frame = CheckAnswer(answer, wake->FCmd, true);
    if (frame.Result != TWakeCheck::wcOk) return OPC_QUALITY_COMM_FAILURE;
    if (!block->FWriteable) return ProcessData(frame, wake);
    // Written: read the record back at once, or take the written values as they are.
    const TTagsList& tags = block->GetTags();
    auto* first = tags.GetIsEmpty() ? nullptr : dynamic_cast<ParamUnit::TParamTag*>(tags.GetItem(0));
    if (first && first->GetAccessType() != TTagAccessType::atWrite && FPollAfterWrite && first->FParam &&
        first->FParam->FReadBlock)
        first->FParam->FReadBlock->WriteLastPollTime(0);
    else
        SetTagsValueAfterWrite(block);
    return OPC_QUALITY_GOOD;
}

void TWAKEDevice::ProcessIncomingDataFinally(TBlock* block, std::uint16_t quality) {
    if (!block->FWriteable || block->FTryCounter < FTryCount) {
        TSimplePollDevice::ProcessIncomingDataFinally(block, quality);
        return;
    }
    // A write whose tries are spent is reported failed, its tags showing the failure quality; it
    // neither marks the line down nor asks for a switch, which would send it again on the other line.
    ++FWriteIndex;
    block->SetFailedState(quality);
    SetErrorForBlockWriteOperation(block, HR_E_FAIL);
    block->SetEnable(false);
    SetTagsQuality(quality, block);
    UpdateTags(block);
}

std::uint16_t TWAKEDevice::ProcessData(const TWakeAnswer& answer, TWAKEBlock* block) {
    const TTagsList& tags = block->GetTags();
    TVariant value;
    switch (block->FCmd) {
        case WakeCmdEcho:
            return OPC_QUALITY_GOOD;
        case WakeCmdInfo:
            value = TVariant(WakeDataText(answer.Data()));
            break;
        case WakeCmdWord: {
            const auto data = answer.Data();
            if (data.size() < 2) return OPC_QUALITY_DEVICE_FAILURE;
            value = TVariant(static_cast<std::uint16_t>(data[0] | (data[1] << 8)));
            break;
        }
        default:
            return OPC_QUALITY_DEVICE_FAILURE;
    }
    for (std::size_t i = 0; i < tags.GetCount(); ++i) tags.GetItem(static_cast<long>(i))->SetValue(value);
    return OPC_QUALITY_GOOD;
}

TBlock* TWAKEDevice::GetCheckSecondChannelBlock() {
    return GetChannel(1) ? FEchoBlock : nullptr;
}

bool TWAKEDevice::ProcessCheckSecondChannelData(int) {
    if (!FCheckTask || !FCheckBlock) return false;
    const std::vector<std::uint8_t> answer = FCheckTask->GetRecBuff();
    return CheckAnswer(answer, WakeCmdEcho, false).Result == TWakeCheck::wcOk;
}

}  // namespace orvik
